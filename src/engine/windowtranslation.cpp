#include "windowtranslation.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include <memory>

bool installWindowTranslation(const QLocale &locale, const QString &name)
{
    static std::unique_ptr<QTranslator> installed;
    if (installed) {
        QCoreApplication::removeTranslator(installed.get());
        installed.reset();
    }
    auto translator = std::make_unique<QTranslator>();
    // NAME_de_DE, then NAME_de, for each UI language in the user's order;
    // English finds a file only where a window has plural forms ("%n
    // update(s)"), and it holds those alone.
    if (!translator->load(locale, name, QStringLiteral("_"), QStringLiteral(":/i18n")))
        return false;
    QCoreApplication::installTranslator(translator.get());
    installed = std::move(translator);
    return true;
}
