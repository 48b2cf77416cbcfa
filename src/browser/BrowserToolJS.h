#pragma once

#include <QString>

#include <optional>

// The page scripts of the browser tools. Each is one expression; a missing
// element throws "not-found: <selector>", a wait that runs out rejects with
// "timeout: <selector>".
namespace BrowserToolJS {

// Any text as a script string literal (JSON string syntax).
QString lit(const QString& text);

QString read(const std::optional<QString>& selector);
QString click(const QString& selector);
QString type(const QString& selector, const QString& text);
QString scroll(const std::optional<QString>& to, const std::optional<QString>& selector);
QString waitFor(const QString& selector, qint64 timeoutMs);

} // namespace BrowserToolJS
