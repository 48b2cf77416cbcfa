#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>

// The four settings windows, each made on its first use and kept (hidden
// when closed) until the registry goes, so the next use shows the same
// window where the user left it.
class AuxiliaryWindows : public QObject {
    Q_OBJECT
public:
    enum class Slot { mcp, remote, email, control };

    struct Contents {
        QString title;
        QSize contentSize;
        bool minimumSize = true; // 480 by 320
        std::function<QWidget*()> makePane;
    };

    using QObject::QObject;
    ~AuxiliaryWindows() override;

    // Brings the slot's window forward, making it first when the slot is empty.
    QWidget* open(Slot slot, const Contents& contents);
    QWidget* window(Slot slot) const { return m_windows[int(slot)]; }

    static constexpr QSize minimumContentSize{480, 320};

private:
    QPointer<QWidget> m_windows[4];
};
