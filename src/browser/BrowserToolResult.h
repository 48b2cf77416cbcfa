#pragma once

#include <QByteArray>
#include <QString>

// What one tool of a local MCP endpoint answers: a text, a PNG image, or a
// failure text that the client sees as an error result.
struct BrowserToolResult {
    enum class Kind { text, image, failure };

    Kind kind = Kind::text;
    QString text;    // text and failure
    QByteArray png;  // image
    // What else the page did meanwhile (its dialogs, answered unseen), one
    // line each; the client gets it as a text after the answer.
    QString notes;

    static BrowserToolResult makeText(QString t) { return {Kind::text, std::move(t), {}, {}}; }
    static BrowserToolResult makeImage(QByteArray p) { return {Kind::image, {}, std::move(p), {}}; }
    static BrowserToolResult makeFailure(QString t) { return {Kind::failure, std::move(t), {}, {}}; }

    bool operator==(const BrowserToolResult&) const = default;
};
