#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// The two texts the MCP servers window edits a server's arguments and
// environment in, and their reading back. Nothing is rejected: lines that
// do not form an argument or a pair are left out.
namespace MCPServerText {

// One argument per line, trimmed of spaces and tabs; empty lines dropped.
QStringList parseArguments(const QString& text);
QString argumentsText(const QStringList& args);

// "KEY=value" per line: leading "=" skipped, the key runs to the next "=",
// the value is the rest (more "=" included). Key and value are trimmed; a
// line without "=" or with an empty key is ignored; "KEY=" sets an empty
// value; a later line wins.
QMap<QString, QString> parseEnvironment(const QString& text);
// The lines sorted by Unicode code point after NFC normalisation; an empty
// value shows as "KEY=", which reads back as the same empty value.
QString environmentText(const QMap<QString, QString>& env);

} // namespace MCPServerText
