#pragma once

#include <QFunctionPointer>
#include <QString>

// A module of the application's own that is loaded when first needed rather
// than linked, so that a launch does not pay for its libraries. It is looked
// for beside the program, in ../lib/corvanta/ once installed, and at the path
// the build gave it. Never unloaded.
namespace RuntimeModule {

// The entry point `symbol` of the first module named `fileName` found, or
// nullptr with the reasons in `error`.
QFunctionPointer resolve(const QString& fileName, const QString& buildPath, const char* symbol, QString* error);

} // namespace RuntimeModule
