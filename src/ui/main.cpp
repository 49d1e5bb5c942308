#include "mainwindow.h"
#include "windowtranslation.h"

#include <QApplication>
#include <QLocale>

#ifdef UPDATER_STATIC_QT
// A static Qt has its plugins linked in: the platform and the style the
// window needs, registered here so that Qt finds them without a disk search.
#include <QtPlugin>
Q_IMPORT_PLUGIN(QWindowsIntegrationPlugin)
Q_IMPORT_PLUGIN(QWindowsVistaStylePlugin)
#endif

int main(int argc, char **argv)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 does this by itself. Without it, on a screen at 200 % the fonts
    // grow while the form's widgets keep their pixel sizes, and text is cut;
    // at 150 % the factor is kept as it is rather than rounded to 2.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
    QApplication application(argc, argv);
    // The system's UI language where a translation is compiled in, else the
    // program's English.
    installWindowTranslation(QLocale());
    MainWindow window;
    window.show();
    return application.exec();
}
