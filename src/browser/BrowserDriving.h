#pragma once

#include "browser/BrowserToolResult.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The operations the browser tools act through, one per tool. Each answers
// through its callback on the main thread, once, perhaps later. The browser
// controller is the application's implementation; tests drive the tool
// dispatcher with their own.
class BrowserDriving : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDriving READ isDriving NOTIFY isDrivingChanged)
public:
    using Done = std::function<void(BrowserToolResult)>;

    using QObject::QObject;

    virtual void navigate(const QString& url, Done done) = 0;
    virtual void screenshot(Done done) = 0;
    virtual void read(const std::optional<QString>& selector, Done done) = 0;
    virtual void click(const QString& selector, Done done) = 0;
    virtual void type(const QString& selector, const QString& text, Done done) = 0;
    virtual void scroll(const std::optional<QString>& to, const std::optional<QString>& selector, Done done) = 0;
    virtual void waitFor(const QString& selector, qint64 timeoutMs, Done done) = 0;
    virtual void back(Done done) = 0;
    virtual void forward(Done done) = 0;
    virtual void eval(const QString& js, Done done) = 0;

    // True while the endpoint carries out at least one request for this
    // browser; a count, so that overlapping requests do not clear it early.
    bool isDriving() const { return m_driving > 0; }
    // Called after each successful navigate(url:); installed by the server.
    std::function<void()> onDidNavigate;
    void beginDriving()
    {
        if (m_driving++ == 0) emit isDrivingChanged();
    }
    void endDriving()
    {
        if (m_driving > 0 && --m_driving == 0) emit isDrivingChanged();
    }

signals:
    void isDrivingChanged();

private:
    int m_driving = 0;
};
