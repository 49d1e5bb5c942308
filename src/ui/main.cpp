#include "mainwindow.h"

#include <QApplication>

#ifdef UPDATER_STATIC_QT
// A static Qt has its plugins linked in: the platform and the style the
// window needs, registered here so that Qt finds them without a disk search.
#include <QtPlugin>
Q_IMPORT_PLUGIN(QWindowsIntegrationPlugin)
Q_IMPORT_PLUGIN(QWindowsVistaStylePlugin)
#endif

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    MainWindow window;
    window.show();
    return application.exec();
}
