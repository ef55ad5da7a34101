/*
 * Installs Qt's Polish base translations from Qt's translations folder only once. A static pointer
 * records success for later calls, and a candidate that fails to load or install is deleted, so a
 * later call can try again.
 */
#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace tarsel {

bool LoadQtPolishTranslations() {
    // Lives as long as the application; installed once.
    static QTranslator* translator = nullptr;
    if (translator != nullptr)
        return true;
    auto* candidate = new QTranslator(QCoreApplication::instance());
    if (!candidate->load("qtbase_pl", QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(candidate)) {
        delete candidate;
        return false;
    }
    translator = candidate;
    return true;
}

} // namespace tarsel
