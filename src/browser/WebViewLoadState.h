#pragma once

#include <QString>

// Where the preview's web view stands with its last navigation.
struct WebViewLoadState {
    enum class Kind { failed, loading, loaded };
    Kind kind = Kind::loading;
    QString error; // the engine's text, for failed

    static WebViewLoadState failed(const QString& text) { return {Kind::failed, text}; }
    static WebViewLoadState loading() { return {Kind::loading, {}}; }
    static WebViewLoadState loaded() { return {Kind::loaded, {}}; }
    bool isFailed() const { return kind == Kind::failed; }
    bool operator==(const WebViewLoadState&) const = default;
};
