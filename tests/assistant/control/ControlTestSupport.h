/*
 * Supports the desktop-control suites in two ways. `FakeScreenInput` stands in for the desktop: it
 * records each `ScreenInput` call as a line of text in `events` and answers with the opposite of
 * `refuse`. `Xvfb` launches a private virtual X server and learns the display number it chose.
 * `Recorder` runs the recorder program on that display and parses its newline-separated JSON
 * output into events. The expected order is: start `Xvfb`, pass its `display()` to
 * `Recorder::start`, drive input, then call `sync` before checking events, so that everything
 * already sent has been seen.
 */
#pragma once

// Shared by the desktop-control suites: a recording stand-in for the
// desktop, an X server of the test's own and the recorder window on it.

#include "common/EventWaits.h"
#include "common/TestSupport.h"
#include "platform/ScreenInput.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QtTest>

#include <memory>

namespace ControlTestSupport {

// Records every call as one line of text and answers as told.
class FakeScreenInput : public ScreenInput {
public:
    // Reported by `screenSize`; tests may change it before a call.
    QSize size{1280, 800};
    // When set, each input call still records its line but returns false, and `capture` records
    // its line and then yields nothing.
    bool refuse = false;
    // Returned by `capture`. The constructor makes it 6 by 4 in one colour, and `png()` encodes it
    // for comparison with what a caller passed on.
    QImage picture;
    // One line per call, in call order.
    QStringList events;

    FakeScreenInput()
        : picture(6, 4, QImage::Format_RGB32)
    {
        picture.fill(QColor(10, 20, 30));
    }

    QSize screenSize() override { return size; }
    std::optional<QImage> capture() override
    {
        events << QStringLiteral("capture");
        if (refuse) return std::nullopt;
        return picture;
    }
    bool move(QPoint to) override { return record(QStringLiteral("move %1 %2").arg(to.x()).arg(to.y())); }
    // For example, a right double click at (10, 20) records "click right 10 20 2"; any button
    // other than right is written as "left".
    bool click(QPoint at, Button button, int count) override
    {
        return record(QStringLiteral("click %1 %2 %3 %4")
                          .arg(button == Button::right ? QStringLiteral("right") : QStringLiteral("left"))
                          .arg(at.x())
                          .arg(at.y())
                          .arg(count));
    }
    bool drag(QPoint from, QPoint to) override
    {
        return record(QStringLiteral("drag %1 %2 %3 %4").arg(from.x()).arg(from.y()).arg(to.x()).arg(to.y()));
    }
    bool scroll(QPoint at, int vertical, int horizontal) override
    {
        return record(QStringLiteral("scroll %1 %2 %3 %4").arg(at.x()).arg(at.y()).arg(vertical).arg(horizontal));
    }
    // Each Unicode scalar is written as unpadded lowercase hex, so "Aé" records "type 41 e9".
    bool type(const std::u32string& scalars) override
    {
        QStringList hex;
        for (char32_t s : scalars) hex << QString::number(uint(s), 16);
        return record(QStringLiteral("type ") + hex.join(u' '));
    }
    bool key(int modifiers, Key key) override
    {
        QString k;
        switch (key.named) {
        case NamedKey::character: k = QChar(key.character); break;
        case NamedKey::returnKey: k = QStringLiteral("Return"); break;
        case NamedKey::tab: k = QStringLiteral("Tab"); break;
        case NamedKey::space: k = QStringLiteral("space"); break;
        case NamedKey::backspace: k = QStringLiteral("BackSpace"); break;
        case NamedKey::escape: k = QStringLiteral("Escape"); break;
        case NamedKey::left: k = QStringLiteral("Left"); break;
        case NamedKey::right: k = QStringLiteral("Right"); break;
        case NamedKey::down: k = QStringLiteral("Down"); break;
        case NamedKey::up: k = QStringLiteral("Up"); break;
        }
        // Modifiers are always written in ctrl, alt, shift order, whatever bits are set; control
        // plus shift on "a" records "key ctrl+shift+a".
        QString mods;
        if (modifiers & int(Modifier::control)) mods += QStringLiteral("ctrl+");
        if (modifiers & int(Modifier::alt)) mods += QStringLiteral("alt+");
        if (modifiers & int(Modifier::shift)) mods += QStringLiteral("shift+");
        return record(QStringLiteral("key ") + mods + k);
    }

    QByteArray png() const
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        return bytes;
    }

private:
    // Every input method goes through here, so each refused call is still recorded.
    bool record(const QString& event)
    {
        events << event;
        return !refuse;
    }
};

// An Xvfb of the test's own, with a screen of the given size.
class Xvfb {
public:
    // Stopping in the destructor keeps a server from outliving its test.
    ~Xvfb() { stop(); }

    // `extra` arguments go after the defaults. Returns false if the process does not start, or if
    // no full line arrives before it ends or the wait runs out.
    bool start(QSize size, const QStringList& extra = {})
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // Stderr is discarded; stdout is kept because `-displayfd 1` writes the number there.
        m_process.setStandardErrorFile(QProcess::nullDevice());
        // -displayfd picks a free display number itself and writes it once ready.
        m_process.start(QStringLiteral("Xvfb"),
                        QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                    QStringLiteral("0"),
                                    QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()),
                                    QStringLiteral("-nolisten"), QStringLiteral("tcp")}
                            + extra);
        if (!m_process.waitForStarted(EventWaits::minimumMs)) return false;
        // A busy machine can take long to get the server going: it is waited
        // for as an event, until it has said its number or ended.
        QByteArray out;
        const QDeadlineTimer wait(EventWaits::minimumMs);
        // Polls in slices of at most 100 ms until a full line is in, the server has ended, or the
        // deadline passes.
        while (!out.contains('\n') && m_process.state() == QProcess::Running && !wait.hasExpired()) {
            m_process.waitForReadyRead(100);
            out += m_process.readAllStandardOutput();
        }
        // A last read picks up output that came after the final poll, such as when the server
        // wrote and then exited.
        out += m_process.readAllStandardOutput();
        if (!out.contains('\n')) return false;
        // Output "99\n" gives ":99".
        m_display = ':' + out.trimmed();
        return true;
    }
    // A polite terminate comes first, with a hard kill only if the server is still running after 5
    // s.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Empty until `start` succeeds.
    QByteArray display() const { return m_display; }

private:
    QProcess m_process;
    QByteArray m_display;
};

inline QString recorderProgram()
{
    return TestSupport::binaryDir() + QStringLiteral("/tests/assistant/control/control_recorder");
}

// The recorder window on a display: one JSON object per line for each mouse,
// wheel and key event it receives and each change of its line edit.
class Recorder {
public:
    // Killed outright with no terminate, since only the window's events matter.
    ~Recorder()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Inherits the system environment but points at the given display with the xcb platform.
    // `WAYLAND_DISPLAY` is removed so Qt cannot pick Wayland. Returns true once a "ready" event
    // has been read.
    bool start(const QByteArray& display)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        m_process.setProcessEnvironment(env);
        // The recorder's stderr passes through to the test's own, leaving stdout for events alone.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(recorderProgram(), QStringList());
        if (!m_process.waitForStarted(EventWaits::minimumMs)) return false;
        return waitFor([](const QJsonObject& e) { return e.value("e").toString() == QLatin1String("ready"); });
    }

    // Events read so far, oldest first.
    QList<QJsonObject> events()
    {
        read();
        return m_events;
    }
    // Reads pending output before clearing, so events already sent do not show up afterwards.
    void clear()
    {
        read();
        m_events.clear();
    }
    QStringList kinds()
    {
        QStringList out;
        for (const QJsonObject& e : events()) out << e.value("e").toString();
        return out;
    }

    // The match is tried against every event read so far, not only new ones, so an older event can
    // satisfy it; call `clear` first to wait for a fresh one.
    bool waitFor(const std::function<bool(const QJsonObject&)>& match, int timeoutMs = EventWaits::minimumMs)
    {
        return QTest::qWaitFor(
            [&] {
                read();
                for (const QJsonObject& e : std::as_const(m_events))
                    if (match(e)) return true;
                return false;
            },
            EventWaits::atLeastMinimum(timeoutMs));
    }
    // Waits for a "mark" event, which follows every event sent before it.
    bool sync(int timeoutMs = EventWaits::minimumMs)
    {
        // Marks increase for each `Recorder`, so a mark left from an earlier `sync` cannot satisfy
        // this one.
        ++m_marks;
        m_process.write(QByteArray::number(m_marks) + '\n');
        const int mark = m_marks;
        return waitFor([mark](const QJsonObject& e) { return e.value("e").toString() == QLatin1String("mark") && e.value("n").toInt() == mark; },
                       timeoutMs);
    }

private:
    // A zero wait lets pending output in without blocking. A trailing partial line stays in
    // `m_buffer` for the next call. Lines that do not parse as a JSON object, and empty objects,
    // are dropped.
    void read()
    {
        m_process.waitForReadyRead(0);
        m_buffer += m_process.readAllStandardOutput();
        qsizetype nl;
        while ((nl = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(nl);
            m_buffer.remove(0, nl + 1);
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (!o.isEmpty()) m_events << o;
        }
    }

    QProcess m_process;
    // Holds bytes after the last newline until the rest of their line arrives.
    QByteArray m_buffer;
    QList<QJsonObject> m_events;
    // The number of the last mark written, which is the one `sync` waits for.
    int m_marks = 0;
};

} // namespace ControlTestSupport
