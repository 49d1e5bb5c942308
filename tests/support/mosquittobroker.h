#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

// A mosquitto of the test's own, on free ports of 127.0.0.1 (never another
// address): users with passwords, an ACL, and a TLS listener whose
// certificates the test makes. Stopped, it can be started again on the
// same ports (a broker restart).
class MosquittoBroker
{
public:
    struct User
    {
        QString name;
        QString password;
        QStringList acl; // "topic read|write|readwrite PATTERN" lines
    };

    static QString program()
    {
        return QStandardPaths::findExecutable(QStringLiteral("mosquitto"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    }

    // Anonymous clients may do anything unless users are given.
    bool make(const QList<User> &users = {}, bool tls = false)
    {
        if (program().isEmpty() || !folder.isValid())
            return false;
        port = freePort();
        tlsPort = tls ? freePort() : 0;
        // As whoever runs the test (root's mosquitto would become the
        // "mosquitto" user, who may not read the test's folder).
        const passwd *self = getpwuid(geteuid());
        // Persistent, as a factory's is: a subscriber's session (and what
        // waits for it) outlives a restart.
        QByteArray conf = "user " + QByteArray(self ? self->pw_name : "root") + "\npersistence true\npersistence_location "
                + QFile::encodeName(folder.path()) + "/\nlog_dest file " + QFile::encodeName(folder.filePath(QStringLiteral("broker.log")))
                + "\nlog_type all\nper_listener_settings false\n";
        conf += "listener " + QByteArray::number(port) + " 127.0.0.1\n";
        if (tls) {
            if (!makeCertificates())
                return false;
            conf += "listener " + QByteArray::number(tlsPort) + " 127.0.0.1\n";
            conf += "cafile " + QFile::encodeName(path("ca.pem")) + "\ncertfile " + QFile::encodeName(path("server.pem"))
                    + "\nkeyfile " + QFile::encodeName(path("server.key")) + "\n";
        }
        if (users.isEmpty()) {
            conf += "allow_anonymous true\n";
        } else {
            conf += "allow_anonymous false\npassword_file " + QFile::encodeName(path("passwords")) + "\nacl_file "
                    + QFile::encodeName(path("acl")) + "\n";
            QByteArray acl;
            QFile::remove(path("passwords"));
            for (const User &user : users) {
                QStringList arguments {QStringLiteral("-b")};
                if (!QFile::exists(path("passwords")))
                    arguments << QStringLiteral("-c");
                if (QProcess::execute(QStringLiteral("mosquitto_passwd"), arguments << path("passwords") << user.name << user.password) != 0)
                    return false;
                acl += "user " + user.name.toUtf8() + '\n';
                for (const QString &line : user.acl)
                    acl += line.toUtf8() + '\n';
            }
            if (!write("acl", acl))
                return false;
        }
        return write("mosquitto.conf", conf);
    }

    bool start()
    {
        process.setProgram(program());
        process.setArguments({QStringLiteral("-c"), path("mosquitto.conf")});
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
        if (!process.waitForStarted())
            return false;
        // Up when it takes a connection.
        return QTest::qWaitFor([this] {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
            return probe.waitForConnected(200);
        }, 10000);
    }
    void stop()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }
    ~MosquittoBroker()
    {
        if (process.state() != QProcess::NotRunning)
            stop();
    }

    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(port); }
    QString tlsUrl() const { return QStringLiteral("mqtts://localhost:%1").arg(tlsPort); }
    QString path(const char *name) const { return folder.filePath(QLatin1String(name)); }
    // Its log, and what it printed before it had one.
    QString log()
    {
        QFile file(path("broker.log"));
        return QString::fromUtf8(process.readAll()) + (file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString());
    }

    int port = 0;
    int tlsPort = 0;

private:
    static int freePort()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        return server.serverPort();
    }
    bool write(const char *name, const QByteArray &bytes)
    {
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
    bool openssl(const QStringList &arguments)
    {
        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStringLiteral("openssl"), arguments);
        return run.waitForFinished(30000) && run.exitCode() == 0;
    }
    // A certificate authority, and the server's certificate for localhost
    // signed by it.
    bool makeCertificates()
    {
        return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=test CA", "-keyout", path("ca.key"), "-out", path("ca.pem")})
                && openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                            "/CN=localhost", "-keyout", path("server.key"), "-out", path("server.csr")})
                && write("server.ext", "subjectAltName=DNS:localhost\n")
                && openssl({"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                            "-CAcreateserial", "-days", "2", "-extfile", path("server.ext"), "-out", path("server.pem")});
    }

    QTemporaryDir folder;
    QProcess process;
};
