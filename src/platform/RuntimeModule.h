#pragma once

#include <QFunctionPointer>
#include <QString>
#include <QtGlobal>

#include <expected>

// A module of the application's own that is loaded when first needed rather
// than linked, so that a launch does not pay for its libraries. Never unloaded.
// Modules are looked for only in the application's own folder, where the
// build and an install put them: never in a place named at build time, which
// may be gone or belong to someone else by the time the program runs.
namespace RuntimeModule {

// Where the module file `fileName` is looked for: the application's folder.
QString path(const QString& fileName);

// The entry point `symbol` of the module file `fileName`, or why there is none.
std::expected<QFunctionPointer, QString> resolve(const QString& fileName, const char* symbol);

// The same, as the entry's type; a failure goes to the log as "The <what>
// could not be loaded: …" and gives nullptr.
template <typename Entry>
Entry entry(const QString& fileName, const char* symbol, const char* what)
{
    const auto found = resolve(fileName, symbol);
    if (found)
        return reinterpret_cast<Entry>(*found);
    qCritical("The %s could not be loaded: %s", what, qPrintable(found.error()));
    return nullptr;
}

// Tests only: the folder modules are looked for in instead of the
// application's (a test program has none beside it). Empty: beside again.
void setTestFolder(const QString& folder);

} // namespace RuntimeModule
