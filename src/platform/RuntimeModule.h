#pragma once

#include <QFunctionPointer>
#include <QString>
#include <QtGlobal>

#include <expected>

// A module of the application's own that is loaded when first needed rather
// than linked, so that a launch does not pay for its libraries. Never unloaded.
namespace RuntimeModule {

// The entry point `symbol` of the module at `path`, or why there is none.
std::expected<QFunctionPointer, QString> resolve(const QString& path, const char* symbol);

// The same, as the entry's type; a failure goes to the log as "The <what>
// could not be loaded: …" and gives nullptr.
template <typename Entry>
Entry entry(const QString& path, const char* symbol, const char* what)
{
    const auto found = resolve(path, symbol);
    if (found)
        return reinterpret_cast<Entry>(*found);
    qCritical("The %s could not be loaded: %s", what, qPrintable(found.error()));
    return nullptr;
}

} // namespace RuntimeModule
