#pragma once

#include <QString>
#include <QStringList>

// Checks the chain of record files (see RecordChain): every record names
// the SHA-256 of the one before it, across the files given in order (the
// rotated ones first). A changed byte, a removed or inserted record is a
// break at the first record after it; records missing between two files
// are a gap; a line that is no record (torn by a crash: the file's last
// one without its newline, or one a restart wrote after) is told and
// skipped, not a break.
class RecordCheck
{
public:
    enum class Outcome {
        Holds,      // every chain holds
        Broken,     // a break or a gap: `failure` says where
        Unreadable, // a file cannot be read: `failure` says which
    };

    struct Result
    {
        Outcome outcome = Outcome::Holds;
        QStringList notes; // per file: what it holds; lines skipped; where the chain begins
        QString failure;   // the first break, gap or unreadable file
    };

    static Result check(const QStringList &paths);
};
