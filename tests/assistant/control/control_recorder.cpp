// A window that covers the whole X screen and writes one JSON object per line
// to standard output for every mouse, wheel and key event it receives and
// every change of its line edit. Each line read on standard input is echoed
// as a "mark" once the events the X server sent before it have been handled.
#include <QApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>

#include <cstdio>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

void emitEvent(const QJsonObject& o)
{
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QString buttonName(Qt::MouseButton b)
{
    switch (b) {
    case Qt::LeftButton: return QStringLiteral("left");
    case Qt::RightButton: return QStringLiteral("right");
    case Qt::MiddleButton: return QStringLiteral("middle");
    default: return QStringLiteral("other");
    }
}

QJsonObject mouse(const char* kind, QMouseEvent* e)
{
    return {{"e", kind},
            {"b", buttonName(e->button())},
            {"buttons", int(e->buttons())},
            {"x", qRound(e->globalPosition().x())},
            {"y", qRound(e->globalPosition().y())}};
}

class Recorder : public QWidget {
public:
    Recorder()
    {
        setWindowFlags(Qt::FramelessWindowHint);
        edit = new QLineEdit(this);
        edit->setObjectName("edit");
        edit->setGeometry(100, 600, 400, 40);
        connect(edit, &QLineEdit::textChanged, this,
                [](const QString& t) { emitEvent({{"e", "text"}, {"text", t}}); });
        connect(edit, &QLineEdit::selectionChanged, this,
                [this] { emitEvent({{"e", "selection"}, {"text", edit->selectedText()}}); });
        edit->installEventFilter(this);
    }

    QLineEdit* edit;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(0x12, 0x9a, 0xd6));
    }
    void mousePressEvent(QMouseEvent* e) override { emitEvent(mouse("press", e)); }
    void mouseReleaseEvent(QMouseEvent* e) override { emitEvent(mouse("release", e)); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { emitEvent(mouse("double", e)); }
    void mouseMoveEvent(QMouseEvent* e) override { emitEvent(mouse("move", e)); }
    void wheelEvent(QWheelEvent* e) override
    {
        emitEvent({{"e", "wheel"},
                   {"dx", e->angleDelta().x()},
                   {"dy", e->angleDelta().y()},
                   {"x", qRound(e->globalPosition().x())},
                   {"y", qRound(e->globalPosition().y())}});
    }
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
            auto* k = static_cast<QKeyEvent*>(e);
            emitEvent({{"e", e->type() == QEvent::KeyPress ? "keypress" : "keyrelease"},
                       {"key", k->key()},
                       {"mods", int(k->modifiers())},
                       {"text", k->text()}});
        }
        return QWidget::eventFilter(o, e);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Recorder window;
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    window.activateWindow();
    window.edit->setFocus();

    // Ready once the window has the keyboard and the line edit the focus.
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, &window, [&] {
        if (!window.isActiveWindow() || !window.edit->hasFocus()) {
            window.activateWindow();
            window.edit->setFocus();
            return;
        }
        ready.stop();
        emitEvent({{"e", "ready"},
                   {"width", window.width()},
                   {"height", window.height()},
                   {"editX", window.edit->mapToGlobal(QPoint()).x()},
                   {"editY", window.edit->mapToGlobal(QPoint()).y()}});
    });
    ready.start(50);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &window, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const int mark = pending.left(nl).toInt();
            pending.remove(0, nl + 1);
            // A round trip: every event the server sent before its answer is
            // in hand once it is back; then they are handled before the mark.
            auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
            if (xcb_connection_t* c = x11 ? x11->connection() : nullptr)
                free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            QTimer::singleShot(100, &window, [mark] {
                QCoreApplication::processEvents();
                emitEvent({{"e", "mark"}, {"n", mark}});
            });
        }
    });
    return app.exec();
}
