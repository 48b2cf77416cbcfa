/*
 * Checks a terminal emulator against tmux, used as a reference terminal, and against fixed
 * expectations. Generated escape-heavy scripts are written to a temporary directory and fed to a
 * TerminalEmulation in uneven chunks. The same files are `cat`-ed into detached tmux panes of the
 * same size, and the captured pane text must match `screenText()` row for row. Other slots drive
 * the emulation directly with byte strings and inspect cells, the scroll-back, tracked modes and
 * replies sent through `onReply`. TerminalMouseEncoder, TerminalLineCodec and the colour scheme's
 * palette are also exercised on their own.
 */
#include "platform/terminal/TerminalEmulation.h"
#include "platform/terminal/TerminalLineCodec.h"
#include "platform/terminal/TerminalModeTracker.h"
#include "platform/terminal/TerminalMouseEncoder.h"
#include "platform/terminal/TerminalPalette.h"

#include <QProcess>
#include <QTest>

#include <clocale>
#include <string>

#include <locale.h>
#include <wchar.h>

#include "common/TestSupport.h"
#include "tst_terminal_emulation_script.h"

namespace {

// A private tmux server used as the reference terminal.
class Tmux {
public:
    // The socket lives inside the test's own directory, so every Tmux object starts and talks to a
    // server of its own rather than any server a user may be running.
    explicit Tmux(const QString& dir)
        : m_socket(dir + QStringLiteral("/tmux.sock"))
    {
    }
    // Killing the server also ends the panes that the scripts leave parked in `sleep 600`.
    ~Tmux() { run({QStringLiteral("kill-server")}); }

    // Runs one tmux client command against this server. It returns tmux's exit code, -1 if the
    // client could not be started, or -2 if it ran past `timeoutMs` and had to be killed. Standard
    // output is copied to `out` only when a pointer is given and the client finished in time.
    int run(const QStringList& args, QByteArray* out = nullptr, int timeoutMs = EventWaits::minimumMs)
    {
        QProcess p;
        // A UTF-8 locale and the `-u` flag below make tmux read the script bytes as UTF-8. `-f
        // /dev/null` keeps any user configuration out of the reference.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // Dropping TMUX keeps a tmux session that the test runner may itself be inside from being
        // mistaken for this private server.
        env.remove(QStringLiteral("TMUX"));
        p.setProcessEnvironment(env);
        // With standard input on the null device, the client never reads from the terminal the
        // tests were started from.
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-u"), QStringLiteral("-S"), m_socket,
                                                    QStringLiteral("-f"), QStringLiteral("/dev/null")}
                                            + args);
        if (!p.waitForStarted(EventWaits::minimumMs))
            return -1;
        // On a timeout the client is killed and then waited for, so no unreaped process is left
        // behind before -2 is returned.
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            return -2;
        }
        if (out)
            *out = p.readAllStandardOutput();
        return p.exitCode();
    }

    // Runs `cat file` in a new detached pane of the given size and returns
    // the pane's text once it is done.
    QString screenAfterCat(const QString& file, int columns, int rows)
    {
        // Session names count up per Tmux object (s1, s2, ...), so each pane and its wait-for
        // channel are distinct within one server.
        const QString name = QStringLiteral("s%1").arg(++m_sessions);
        // `stty -opost` stops the pane's tty from turning each LF into CR LF, so tmux receives the
        // script's bytes as written. `-echo` turns off echo. After the `cat`, the shell signals
        // channel done-<name> and then sleeps, keeping the pane open so its contents can still be
        // captured. For example, the first call waits on done-s1.
        const QString command = QStringLiteral("stty -opost -echo; cat '%1'; tmux -S '%2' wait-for -S done-%3; exec sleep 600")
                                    .arg(file, m_socket, name);
        // Each failure returns a marker string in place of a screen, so the comparison fails and
        // prints that marker as the pane's text.
        if (run({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-s"), name, QStringLiteral("-x"),
                 QString::number(columns), QStringLiteral("-y"), QString::number(rows), command})
            != 0)
            return QStringLiteral("<tmux new-session failed>");
        // Blocks until the pane's shell has signalled that `cat` finished; this wait is bounded by
        // run's default timeout.
        if (run({QStringLiteral("wait-for"), QStringLiteral("done-") + name}) != 0)
            return QStringLiteral("<tmux wait-for failed>");
        return paneText(name, columns, rows);
    }

    // Reads the visible text of a pane, but only after confirming that tmux really gave the pane
    // the requested size. A differently sized pane would wrap differently and produce misleading
    // diffs.
    QString paneText(const QString& name, int columns, int rows)
    {
        QByteArray size;
        run({QStringLiteral("display-message"), QStringLiteral("-p"), QStringLiteral("-t"), name,
             QStringLiteral("#{pane_width}x#{pane_height}")},
            &size);
        // The format string prints the size as, for example, "80x24" for 80 columns and 24 rows.
        if (size.trimmed() != QByteArray::number(columns) + 'x' + QByteArray::number(rows))
            return QStringLiteral("<tmux pane size %1>").arg(QString::fromUtf8(size.trimmed()));
        QByteArray out;
        // `capture-pane -p` prints the pane's visible rows, one per line.
        run({QStringLiteral("capture-pane"), QStringLiteral("-p"), QStringLiteral("-t"), name}, &out);
        QString text = QString::fromUtf8(out);
        // Only the final newline is removed, so the last row carries no newline of its own and the
        // text can be compared with `screenText()` as a whole.
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        return text;
    }

    // Runs `cat` over the parts in a new pane, resizing the pane to the
    // next size between two parts. Returns the pane's text after each part
    // and after each resize that keeps the width (a narrower pane rewraps
    // its lines, which ours does not).
    QStringList screensAcrossParts(const QStringList& parts, const QList<QSize>& sizes)
    {
        // A pane that runs several `cat`s, with a two-channel handshake between them. After part i
        // the shell signals part-i-<name> and then blocks on go-i-<name>. This gives the test a
        // moment when output is paused to capture the pane and resize it.
        const QString name = QStringLiteral("s%1").arg(++m_sessions);
        QString command = QStringLiteral("stty -opost -echo");
        for (int i = 0; i < parts.size(); ++i) {
            command += QStringLiteral("; cat '%1'").arg(parts[i]);
            // The last part gets no handshake; it is followed only by the done signal appended
            // after the loop.
            if (i + 1 < parts.size())
                command += QStringLiteral("; tmux -S '%1' wait-for -S part-%2-%3; tmux -S '%1' wait-for go-%2-%3")
                               .arg(m_socket, QString::number(i), name);
        }
        command += QStringLiteral("; tmux -S '%1' wait-for -S done-%2; exec sleep 600").arg(m_socket, name);
        // The pane starts at the first size, the same size the emulation is constructed with.
        if (run({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-s"), name, QStringLiteral("-x"),
                 QString::number(sizes[0].width()), QStringLiteral("-y"), QString::number(sizes[0].height()), command})
            != 0)
            return {QStringLiteral("<tmux new-session failed>")};
        QStringList screens;
        // One handshake per boundary between parts: wait until the part is written, capture at the
        // old size, resize, capture again if the width is kept, then release the pane. Capturing
        // before the resize is what records the screen the part produced at its own size.
        for (int i = 0; i + 1 < parts.size(); ++i) {
            const QString n = QString::number(i) + u'-' + name;
            if (run({QStringLiteral("wait-for"), QStringLiteral("part-") + n}) != 0)
                return {QStringLiteral("<tmux wait-for failed>")};
            screens << paneText(name, sizes[i].width(), sizes[i].height());
            if (run({QStringLiteral("resize-window"), QStringLiteral("-t"), name, QStringLiteral("-x"),
                     QString::number(sizes[i + 1].width()), QStringLiteral("-y"), QString::number(sizes[i + 1].height())})
                != 0)
                return {QStringLiteral("<tmux resize-window failed>")};
            // Resizes that change the width are not captured, because tmux rewraps lines on a
            // width change; the emulation side skips the same screen.
            if (sizes[i + 1].width() == sizes[i].width())
                screens << paneText(name, sizes[i + 1].width(), sizes[i + 1].height());
            // The result of the release is not checked. If it fails, the pane never reaches done
            // and the wait after the loop reports the failure.
            run({QStringLiteral("wait-for"), QStringLiteral("-S"), QStringLiteral("go-") + n});
        }
        if (run({QStringLiteral("wait-for"), QStringLiteral("done-") + name}) != 0)
            return {QStringLiteral("<tmux wait-for failed>")};
        // With 4 parts and sizes 80x24, 80x17, 80x30, 57x30, the list ends with 6 screens: 2 + 2 +
        // 1 from the loop and this final one.
        screens << paneText(name, sizes.last().width(), sizes.last().height());
        return screens;
    }

private:
    QString m_socket;
    int m_sessions = 0;
};

// Splits both texts into rows and describes the first row where they differ. A row present on only
// one side is shown as "<missing>". Returns an empty string when every row matches.
QString firstDifference(const QString& ours, const QString& theirs)
{
    const QStringList a = ours.split(QLatin1Char('\n'));
    const QStringList b = theirs.split(QLatin1Char('\n'));
    for (int i = 0; i < std::max(a.size(), b.size()); ++i) {
        const QString x = i < a.size() ? a[i] : QStringLiteral("<missing>");
        const QString y = i < b.size() ? b[i] : QStringLiteral("<missing>");
        if (x != y)
            return QStringLiteral("row %1\n ours: [%2]\n tmux: [%3]").arg(i).arg(x, y);
    }
    return {};
}

} // namespace

class TestTerminalEmulation : public QObject {
    Q_OBJECT
private slots:
    void sameScreenAsTmux_data()
    {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("endInAlternate");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rows");
        // About 2,000 lines in all.
        QTest::newRow("mixed 1") << 1u << 600 << false << 80 << 24;
        QTest::newRow("mixed 2") << 2u << 600 << false << 80 << 24;
        QTest::newRow("ends on alternate screen") << 3u << 400 << true << 80 << 24;
        QTest::newRow("narrow and short") << 4u << 400 << false << 37 << 11;
        QTest::newRow("wide") << 5u << 400 << false << 132 << 40;
        QTest::newRow("emoji-rich") << 6u << 500 << false << 80 << 24;
    }
    // One generated script per data row is compared with tmux after the whole script has been
    // written. The emulation is checked first, so a wrong alternate-screen state shows up as its
    // own failure before the text diff.
    void sameScreenAsTmux()
    {
        QFETCH(unsigned, seed);
        QFETCH(int, lines);
        QFETCH(bool, endInAlternate);
        QFETCH(int, columns);
        QFETCH(int, rows);
        TerminalScriptOptions options;
        options.lines = lines;
        options.endInAlternate = endInAlternate;
        options.columns = columns;
        options.rows = rows;
        // The emoji option depends on the data tag, so renaming that row silently turns emoji
        // generation off.
        options.emoji = QByteArray(QTest::currentDataTag()) == "emoji-rich";
        const QByteArray script = generateTerminalScript(seed, options);
        const QString dir = TestSupport::makeTempDir(QStringLiteral("tmux"));
        const QString file = dir + QStringLiteral("/script.txt");
        QVERIFY(TestSupport::writeFile(file, script));

        TerminalEmulation emulation(rows, columns);
        // Fed in uneven chunks so that sequences are split across writes.
        for (qsizetype at = 0, step = 1; at < script.size(); at += step, step = step * 7 % 4093 + 1)
            emulation.feed(script.mid(at, step));
        QCOMPARE(emulation.isAlternateScreen(), endInAlternate);

        // The Tmux object is created only here; its destructor kills the server when the test
        // ends, on failure as well as success.
        Tmux tmux(dir);
        const QString reference = tmux.screenAfterCat(file, columns, rows);
        const QString ours = emulation.screenText();
        if (ours != reference)
            QFAIL(qPrintable(firstDifference(ours, reference)));
    }

    // Characters inserted and deleted inside lines (the cells move within a
    // row), wide characters at the right margin, and the pane resized in the
    // middle of the output, cut inside an escape sequence: shorter (lines go
    // to the scroll-back), taller (they come back), then narrower, after
    // which the program redraws as full-screen programs do.
    void sameScreenAsTmuxAcrossResizes_data()
    {
        QTest::addColumn<unsigned>("seed");
        QTest::newRow("seed 11") << 11u;
        QTest::newRow("seed 12") << 12u;
        QTest::newRow("seed 13") << 13u;
    }
    void sameScreenAsTmuxAcrossResizes()
    {
        QFETCH(unsigned, seed);
        // These sizes make the pane shorter, then taller, then narrower; each part is generated
        // for the size it will be shown at.
        const QList<QSize> sizes{{80, 24}, {80, 17}, {80, 30}, {57, 30}};
        QList<QByteArray> parts;
        for (int i = 0; i < sizes.size(); ++i) {
            TerminalScriptOptions options;
            options.lines = 150;
            options.columns = sizes[i].width();
            options.rows = sizes[i].height();
            options.marginWork = true;
            // Wide characters only where the margin work puts them: tmux and
            // ours disagree on one cut in half by a cursor put on its right.
            options.wideCharacters = false;
            // Before the screen grows taller, its history must be the same.
            options.scrollRegions = i >= 2;
            // Each part gets its own seed; for seed 11 the parts use 110, 111, 112 and 113.
            QByteArray part = generateTerminalScript(seed * 10 + unsigned(i), options);
            // The part that follows the narrowing starts with cursor home and erase display, the
            // redraw that full-screen programs do after a resize.
            if (i == 3)
                part.prepend("\x1b[H\x1b[2J");
            parts << part;
        }
        // Each resize comes with the cursor on the last row (tmux drops the
        // rows below the cursor, ours only blank ones), in the middle of a
        // colour sequence.
        for (int i = 0; i + 1 < parts.size(); ++i) {
            // Moves the cursor to the last row of the current size (for 80x24 the bytes are ESC
            // [24H), scrolls once with CR LF, and then stops after "ESC [3". The next part begins
            // with "2m", so the resize lands inside a green-foreground sequence that both
            // terminals must finish after the resize.
            parts[i] += "\x1b[" + QByteArray::number(sizes[i].height()) + "H\r\n\x1b[3";
            parts[i + 1].prepend("2mgreen\x1b[0m ");
        }
        const QString dir = TestSupport::makeTempDir(QStringLiteral("tmux"));
        QStringList files;
        for (int i = 0; i < parts.size(); ++i) {
            files << dir + QStringLiteral("/part%1.txt").arg(i);
            QVERIFY(TestSupport::writeFile(files.last(), parts[i]));
        }

        // The emulation mirrors the tmux side step for step. It resizes before feeding each later
        // part and records a screen after a same-width resize and after every part, giving the
        // same 6 screens in the same order.
        TerminalEmulation emulation(sizes[0].height(), sizes[0].width());
        QStringList ours;
        for (int i = 0; i < parts.size(); ++i) {
            if (i > 0) {
                emulation.resize(sizes[i].height(), sizes[i].width());
                if (sizes[i].width() == sizes[i - 1].width())
                    ours << emulation.screenText();
            }
            const QByteArray& script = parts[i];
            for (qsizetype at = 0, step = 1; at < script.size(); at += step, step = step * 7 % 4093 + 1)
                emulation.feed(script.mid(at, step));
            ours << emulation.screenText();
        }

        Tmux tmux(dir);
        const QStringList reference = tmux.screensAcrossParts(files, sizes);
        // The counts must match before rows are compared, otherwise the two lists would pair up
        // the wrong screens.
        QCOMPARE(reference.size(), ours.size());
        for (int i = 0; i < ours.size(); ++i) {
            if (ours[i] != reference[i])
                QFAIL(qPrintable(QStringLiteral("screen %1, ").arg(i) + firstDifference(ours[i], reference[i])));
        }
    }

    // Scrolling a region as wide as the screen turns rows in a ring: no row
    // of cells is copied, however tall the screen. Only a region narrower
    // than the screen moves cells, one row segment per row.
    void scrollingCopiesNoRows_data()
    {
        // `setup` runs before the output. Any "%1" in it is replaced with rows minus 1, the
        // 1-based row above the last one.
        QTest::addColumn<QByteArray>("setup"); // %1: the row above the last
        QTest::addColumn<int>("bottomFromEnd"); // the region's last row, counted from the screen's
        QTest::addColumn<bool>("movesCells");
        QTest::newRow("whole screen") << QByteArray() << 0 << false;
        // For 24 rows the setup becomes ESC [2;23r, a region from row 2 to row 23. With
        // bottomFromEnd 1, bottom is 22 (0-based), which is that region's last row.
        QTest::newRow("region of part of the height") << QByteArray("\x1b[2;%1r") << 1 << false;
        QTest::newRow("alternate screen") << QByteArray("\x1b[?1049h") << 0 << false;
        // Mode 69 enables left and right margins, and ESC [1;40s sets them to columns 1 to 40.
        // This makes the region narrower than the 80-column screen.
        QTest::newRow("region of part of the width") << QByteArray("\x1b[?69h\x1b[1;40s") << 0 << true;
    }
    void scrollingCopiesNoRows()
    {
        QFETCH(QByteArray, setup);
        QFETCH(int, bottomFromEnd);
        QFETCH(bool, movesCells);
        // Two heights are used, so a cost that grows with the screen's height would show up as a
        // different count.
        for (const int rows : {24, 96}) {
            TerminalEmulation e(rows, 80);
            e.feed(QByteArray(setup).replace("%1", QByteArray::number(rows - 1)));
            const int bottom = rows - 1 - bottomFromEnd;
            // Puts the cursor on the region's bottom row (1-based), so that every following line
            // feed scrolls the region.
            e.feed("\x1b[" + QByteArray::number(bottom + 1) + ";1H");
            constexpr int lines = 500;
            QByteArray out;
            for (int i = 0; i < lines; ++i)
                out += "\r\nline " + QByteArray::number(i);
            // Only the difference in the counter is checked, so rows copied during setup do not
            // count.
            const std::uint64_t before = e.rowsCopied();
            e.feed(out);
            const std::uint64_t copied = e.rowsCopied() - before;
            // Each line feed on the region's last row scrolls it once.
            QCOMPARE(copied, movesCells ? std::uint64_t(lines) * std::uint64_t(rows - 1) : std::uint64_t(0));
            // Whichever way the scroll was done, the last two lines must end on the region's
            // bottom two rows.
            QCOMPARE(e.lineText(bottom), QStringLiteral("line %1").arg(lines - 1));
            QCOMPARE(e.lineText(bottom - 1), QStringLiteral("line %1").arg(lines - 2));
        }
    }

    // A region narrower than the screen scrolls only its own columns, and
    // nothing of it enters the scroll-back.
    void partialWidthRegions_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("screen");
        const QByteArray margins = "\x1b[?69h\x1b[3;6s";
        // The screen starts as rows aaaa…, bbbb…, cccc…, dddd…, with margins at columns 3 to 6.
        // Scrolling rows 2 to 4 up moves "cccc" into row 2 and "dddd" into row 3 only between the
        // margins. Row 4 is left blank there, and column 1, 2 and 7 onward stay as they were.
        QTest::newRow("scroll up") << margins + "\x1b[2;4r\x1b[S" << QStringLiteral("aaaaaaaaaa\nbbccccbbbb\nccddddcccc\ndd    dddd");
        QTest::newRow("scroll down") << margins + "\x1b[2;4r\x1b[T" << QStringLiteral("aaaaaaaaaa\nbb    bbbb\nccbbbbcccc\nddccccdddd");
        // No top or bottom margin is set, so the region covers all four rows. A line feed on row 4
        // scrolls only columns 3 to 6, which pulls "bbbb" into row 1.
        QTest::newRow("line feed on the last row")
            << margins + "\x1b[4;3H\n" << QStringLiteral("aabbbbaaaa\nbbccccbbbb\nccddddcccc\ndd    dddd");
        // 中 is written at columns 5 and 6, inside the margins, and moves up one row with the
        // scroll as a whole wide character.
        QTest::newRow("wide character across the margin")
            << margins + "\x1b[4;5H\xe4\xb8\xad\x1b[4;3H\n" << QStringLiteral("aabbbbaaaa\nbbccccbbbb\nccdd中cccc\ndd    dddd");
        // Inserting two blanks at column 4 shifts only the cells up to the right margin, column 6.
        // Columns 7 to 10 keep their "aaaa".
        QTest::newRow("insert inside the margins")
            << margins + "\x1b[1;4H\x1b[2@" << QStringLiteral("aaa  aaaaa\nbbbbbbbbbb\ncccccccccc\ndddddddddd");
    }
    void partialWidthRegions()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, screen);
        TerminalEmulation e(4, 10);
        e.feed("aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\r\ndddddddddd");
        e.feed(output);
        QCOMPARE(e.screenText(), screen);
        // Scrolls inside side margins must not push anything into the scroll-back, even though row
        // 1's text left its place.
        QCOMPARE(e.scrollbackCount(), 0);
    }

    // The modes the parser keeps to itself are followed from the output,
    // whichever way the program writes them.
    void modesFromOutput_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<bool>("bracketed");
        QTest::addColumn<int>("mouse");    // TerminalModeTracker::Mouse
        QTest::addColumn<int>("encoding"); // TerminalModeTracker::Encoding
        QTest::addColumn<bool>("appCursor");
        using M = TerminalModeTracker::Mouse;
        using E = TerminalModeTracker::Encoding;
        // The helper adds one data row. The application-cursor flag defaults to false, so most
        // rows leave it out.
        auto row = [](const char* name, QList<QByteArray> chunks, bool b, M m, E e, bool c = false) {
            QTest::newRow(name) << chunks << b << int(m) << int(e) << c;
        };
        row("nothing", {"plain text\r\n"}, false, M::off, E::x10);
        row("bracketed paste on", {"\x1b[?2004h"}, true, M::off, E::x10);
        row("bracketed paste off again", {"\x1b[?2004h", "text", "\x1b[?2004l"}, false, M::off, E::x10);
        row("combined with alternate screen", {"\x1b[?1049;2004h"}, true, M::off, E::x10);
        row("split in every place", {"\x1b", "[", "?", "20", "04", "h"}, true, M::off, E::x10);
        // Without "?" this sets ANSI mode 2004, which is a different mode from bracketed paste.
        row("not private", {"\x1b[2004h"}, false, M::off, E::x10);
        row("text of a title", {"\x1b]0;[?2004h\x07"}, false, M::off, E::x10);
        // ESC ends a title early, as the parser does: what follows is a new sequence.
        row("escape inside a title", {"\x1b]0;x\x1b[?2004h\x07"}, true, M::off, E::x10);
        row("after a title ended by ST", {"\x1b]2;t\x1b\\\x1b[?2004h"}, true, M::off, E::x10);
        // CAN (0x18) cancels the sequence that has started; "04h" is then printed as plain text.
        row("cancelled by CAN", {"\x1b[?20\x18" "04h"}, false, M::off, E::x10);
        // ESC c (RIS) resets all modes set in the first chunk, including mouse tracking and its
        // encoding.
        row("reset by RIS", {"\x1b[?2004;1000;1006;1h", "\x1b" "c"}, false, M::off, E::x10);
        row("x10 mouse", {"\x1b[?9h"}, false, M::x10, E::x10);
        row("normal mouse, SGR", {"\x1b[?1000h\x1b[?1006h"}, false, M::normal, E::sgr);
        row("button events, UTF-8", {"\x1b[?1002;1005h"}, false, M::buttonEvent, E::utf8);
        row("any events, urxvt", {"\x1b[?1003h\x1b[?1015h"}, false, M::anyEvent, E::urxvt);
        row("mouse off by any reset", {"\x1b[?1002h", "\x1b[?1000l"}, false, M::off, E::x10);
        // Resetting mode 1005 must not clear SGR encoding, which mode 1006 turned on.
        row("resetting another encoding keeps SGR", {"\x1b[?1006h\x1b[?1005l"}, false, M::off, E::sgr);
        row("SGR reset", {"\x1b[?1006h\x1b[?1006l"}, false, M::off, E::x10);
        row("application cursor keys", {"\x1b[?1h"}, false, M::off, E::x10, true);
        // The modes inside one list are applied one by one: mode 1 turns on application cursor
        // keys and 2004 turns on bracketed paste, while 25 and 12 leave the tracked modes alone.
        row("with other modes around", {"\x1b[?25;1;2004;12h"}, true, M::off, E::x10, true);
        row("charset escape does not confuse", {"\x1b(B\x1b[?2004h"}, true, M::off, E::x10);
    }
    void modesFromOutput()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(bool, bracketed);
        QFETCH(int, mouse);
        QFETCH(int, encoding);
        QFETCH(bool, appCursor);
        TerminalEmulation e(24, 80);
        for (const QByteArray& chunk : chunks)
            e.feed(chunk);
        QCOMPARE(e.modes().bracketedPaste(), bracketed);
        QCOMPARE(int(e.modes().mouse()), mouse);
        QCOMPARE(int(e.modes().encoding()), encoding);
        QCOMPARE(e.modes().applicationCursorKeys(), appCursor);
    }

    void mouseReports_data()
    {
        QTest::addColumn<int>("mouse");
        QTest::addColumn<int>("encoding");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("release");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("row");
        QTest::addColumn<QByteArray>("expected");
        using M = TerminalModeTracker::Mouse;
        using E = TerminalModeTracker::Encoding;
        // Columns and rows are 0-based here. In X10 bytes each value is sent as value plus 32,
        // with positions counted from 1. For example, wheel up (64) at 0,0 gives '`', '!', '!',
        // and button 65 at column 9, row 4 gives 'a', '*', '%'.
        auto row = [](const char* name, M m, E e, int b, bool r, int c, int y, QByteArray x) {
            QTest::newRow(name) << int(m) << int(e) << b << r << c << y << x;
        };
        row("off sends nothing", M::off, E::sgr, 64, false, 0, 0, "");
        row("wheel up, x10 bytes", M::normal, E::x10, 64, false, 0, 0, "\x1b[M`!!");
        row("wheel down, x10 bytes", M::normal, E::x10, 65, false, 9, 4, "\x1b[Ma*%");
        // Column 223 would need byte 223+1+32 = 256, which does not fit in one byte, so X10
        // encoding reports nothing.
        row("x10 beyond 223 columns", M::normal, E::x10, 64, false, 223, 0, "");
        row("wheel up, SGR", M::buttonEvent, E::sgr, 64, false, 4, 2, "\x1b[<64;5;3M");
        row("wheel down, SGR far right", M::anyEvent, E::sgr, 65, false, 399, 0, "\x1b[<65;400;1M");
        // SGR reports use decimal 1-based positions and end with 'm' for a release, while a press
        // ends with 'M'.
        row("press and release, SGR", M::normal, E::sgr, 0, true, 1, 1, "\x1b[<0;2;2m");
        // In X10 bytes a release is reported as button 3 whichever button was released, which
        // gives '#' (3+32).
        row("release, x10 bytes", M::normal, E::x10, 2, true, 0, 0, "\x1b[M#!!");
        // Under UTF-8 encoding, column 299 becomes value 332 (299+1+32). That is U+014C, written
        // as two bytes.
        row("UTF-8 large column", M::normal, E::utf8, 64, false, 299, 0, "\x1b[M`\xc5\x8c!");
        // urxvt encoding sends the button plus 32 (97) and the 1-based column and row, all in
        // decimal.
        row("urxvt", M::normal, E::urxvt, 65, false, 2, 3, "\x1b[97;3;4M");
        row("X10 mode ignores releases", M::x10, E::x10, 0, true, 0, 0, "");
        // Button 32 is motion. Normal tracking ignores it, while button-event tracking, in the
        // next row, reports it.
        row("normal mode ignores motion", M::normal, E::sgr, 32, false, 0, 0, "");
        row("button-event motion", M::buttonEvent, E::sgr, 32, false, 3, 0, "\x1b[<32;4;1M");
    }
    void mouseReports()
    {
        QFETCH(int, mouse);
        QFETCH(int, encoding);
        QFETCH(int, button);
        QFETCH(bool, release);
        QFETCH(int, column);
        QFETCH(int, row);
        QFETCH(QByteArray, expected);
        // The encoder is called statically with the mode and encoding, so no emulation state takes
        // part in the result.
        QCOMPARE(TerminalMouseEncoder::encode(TerminalModeTracker::Mouse(mouse), TerminalModeTracker::Encoding(encoding),
                                              button, release, column, row),
                 expected);
    }

    void titlesAndDirectory()
    {
        TerminalEmulation e(24, 80);
        QStringList titles;
        QStringList dirs;
        e.onTitle = [&](const QString& t) { titles << t; };
        e.onDirectory = [&](const QString& d) { dirs << d; };
        // OSC 0 and OSC 2 report a title. OSC 1 (icon name) reports nothing, and OSC 7's file URL
        // is reported without its host, with %20 decoded to a space.
        e.feed("\x1b]0;\xe2\x9c\xb3 Add a login form\x07");
        e.feed("\x1b]2;second\x1b\\");
        e.feed("\x1b]1;icon only\x07");
        e.feed("\x1b]7;file://host/tmp/with%20space\x07");
        QCOMPARE(titles, (QStringList{QStringLiteral("✳ Add a login form"), QStringLiteral("second")}));
        QCOMPARE(dirs, QStringList{QStringLiteral("/tmp/with space")});
    }

    void repliesGoBackToTheProgram()
    {
        TerminalEmulation e(24, 80);
        QByteArray replies;
        e.onReply = [&](const QByteArray& b) { replies += b; };
        // The cursor is placed at row 5, column 10, and the position request is answered with the
        // same 1-based position.
        e.feed("\x1b[5;10H\x1b[6n");
        QCOMPARE(replies, QByteArray("\x1b[5;10R"));
    }

    // Colour queries are answered with what the view paints, ending the way
    // the question ended, in order among the other answers, also when the
    // question arrives one byte at a time.
    void colorQueries_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // Colour answers repeat each 8-bit channel to 16 bits, so background 0x161616 is reported
        // as 1616/1616/1616.
        QTest::newRow("background, BEL") << QByteArray("\x1b]11;?\x07") << QByteArray("\x1b]11;rgb:1616/1616/1616\x07");
        QTest::newRow("background, ST") << QByteArray("\x1b]11;?\x1b\\") << QByteArray("\x1b]11;rgb:1616/1616/1616\x1b\\");
        QTest::newRow("foreground") << QByteArray("\x1b]10;?\x07") << QByteArray("\x1b]10;rgb:ffff/ffff/ffff\x07");
        // Two "?" in one OSC 10 query ask for foreground and then background. Each is answered as
        // a separate OSC 10 or 11 reply.
        QTest::newRow("foreground then background")
            << QByteArray("\x1b]10;?;?\x1b\\") << QByteArray("\x1b]10;rgb:ffff/ffff/ffff\x1b\\\x1b]11;rgb:1616/1616/1616\x1b\\");
        QTest::newRow("palette blue") << QByteArray("\x1b]4;4;?\x07") << QByteArray("\x1b]4;4;rgb:6a6a/9595/ffff\x07");
        // Index 67 is in the colour cube: 67-16 = 51 gives levels 1, 2, 3, which are 5f, 87, af.
        // Index 244 is on the grey ramp: 8 + 10*(244-232) = 128, which is 0x80.
        QTest::newRow("palette, cube and grey")
            << QByteArray("\x1b]4;9;?;67;?;244;?\x1b\\")
            << QByteArray("\x1b]4;9;rgb:ffff/8a8a/8080\x1b\\\x1b]4;67;rgb:5f5f/8787/afaf\x1b\\"
                          "\x1b]4;244;rgb:8080/8080/8080\x1b\\");
        // The second position report says column 2 because the 'x' printed between the two reports
        // moved the cursor.
        QTest::newRow("among other answers")
            << QByteArray("\x1b[6n\x1b]11;?\x07x\x1b[6n")
            << QByteArray("\x1b[1;1R\x1b]11;rgb:1616/1616/1616\x07\x1b[1;2R");
        QTest::newRow("setting is not answered") << QByteArray("\x1b]11;#000000\x07\x1b]4;1;rgb:00/00/00\x07") << QByteArray();
        QTest::newRow("index out of range") << QByteArray("\x1b]4;256;?\x07\x1b]4;-1;?\x07") << QByteArray();
        QTest::newRow("cancelled") << QByteArray("\x1b]11;?\x18") << QByteArray();
        // OSC 12, a DCS string and OSC 111 are all left unanswered, whatever they contain.
        QTest::newRow("other strings") << QByteArray("\x1b]12;?\x07\x1bP11;?\x1b\\\x1b]111;?\x07") << QByteArray();
    }
    void colorQueries()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        const TerminalColorScheme colors{0xFFFFFF, 0x161616, TerminalPalette::dark()};
        // Every input is fed whole and then byte by byte, so the query parsing must carry its
        // state across feeds.
        for (const bool bytewise : {false, true}) {
            TerminalEmulation e(24, 80);
            e.setColorScheme(colors);
            QByteArray replies;
            e.onReply = [&](const QByteArray& b) { replies += b; };
            if (bytewise) {
                for (char c : input)
                    e.feed(QByteArray(1, c));
            } else {
                e.feed(input);
            }
            QCOMPARE(replies, expected);
        }
    }

    // Status requests are answered; an unknown one is refused without
    // echoing what it asked, which would be typed into the program.
    void statusRequests_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // A status request for "r" is answered with the scrolling region, which by default covers
        // rows 1 to 24 of this screen.
        QTest::newRow("scrolling region") << QByteArray("\x1bP$qr\x1b\\") << QByteArray("\x1bP1$r1;24r\x1b\\");
        QTest::newRow("unknown") << QByteArray("\x1bP$q49h\x1b\\") << QByteArray("\x1bP0$r\x1b\\");
        // The CR bytes and command text inside the request are not echoed back; the reply is the
        // bare refusal, the same as for any unknown request.
        QTest::newRow("unknown with a command in it")
            << QByteArray("\x1bP$q\rtouch /tmp/x\r\x1b\\") << QByteArray("\x1bP0$r\x1b\\");
    }
    void statusRequests()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        TerminalEmulation e(24, 80);
        QByteArray replies;
        e.onReply = [&](const QByteArray& b) { replies += b; };
        e.feed(input);
        QCOMPARE(replies, expected);
    }

    void colorQueriesFollowTheScheme()
    {
        TerminalEmulation e(24, 80);
        QByteArray replies;
        e.onReply = [&](const QByteArray& b) { replies += b; };
        // The scheme here has the light palette and a light background. The answer follows the
        // scheme that is current when the query arrives, rather than the one the emulation was
        // constructed with.
        e.setColorScheme({0x222222, 0xE8E8E8, TerminalPalette::light()});
        e.feed("\x1b]11;?\x07\x1b]4;3;?\x07");
        QCOMPARE(replies, QByteArray("\x1b]11;rgb:e8e8/e8e8/e8e8\x07\x1b]4;3;rgb:8585/5f5f/0000\x07"));
    }

    // ANSI colours stay references into the view's palette (so an appearance
    // change recolours them); the 256-colour cube, grey ramp and true colour
    // are exact.
    void cellColors_data()
    {
        QTest::addColumn<QByteArray>("sgr");
        QTest::addColumn<uint>("fg");
        QTest::addColumn<uint>("bg");
        const uint none = TerminalCell::defaultColor;
        QTest::newRow("default") << QByteArray("0") << none << none;
        QTest::newRow("red") << QByteArray("31") << TerminalCell::ansiColor(1) << none;
        QTest::newRow("bright blue on white") << QByteArray("94;47") << TerminalCell::ansiColor(12) << TerminalCell::ansiColor(7);
        QTest::newRow("indexed low") << QByteArray("38;5;9;48;5;0") << TerminalCell::ansiColor(9) << TerminalCell::ansiColor(0);
        // Cube index 16 is black and 231 is white. Index 214 gives 214-16 = 198, which is levels
        // 5, 3, 0, or ff, af, 00.
        QTest::newRow("cube corners") << QByteArray("38;5;16;48;5;231") << 0x000000u << 0xFFFFFFu;
        QTest::newRow("cube") << QByteArray("38;5;67;48;5;214") << 0x5F87AFu << 0xFFAF00u;
        // Grey 232 is 8 (0x08) and grey 255 is 8 + 10*23 = 238 (0xEE).
        QTest::newRow("grey ramp") << QByteArray("38;5;232;48;5;255") << 0x080808u << 0xEEEEEEu;
        QTest::newRow("true colour") << QByteArray("38;2;1;2;3;48;2;250;251;252") << 0x010203u << 0xFAFBFCu;
    }
    void cellColors()
    {
        QFETCH(QByteArray, sgr);
        QFETCH(uint, fg);
        QFETCH(uint, bg);
        TerminalEmulation e(3, 20);
        // After the CR LF and two LFs, a 3-row screen has scrolled once, so the cell with 'x' is
        // read back from the scroll-back at line -1.
        e.feed("\x1b[" + sgr + "mx\x1b[0m\r\n\n\n");
        std::vector<TerminalCell> cells;
        e.lineCells(-1, cells); // through the scroll-back, too
        QCOMPARE(e.lineText(-1), QStringLiteral("x"));
        QCOMPARE(uint(cells[0].fg), fg);
        QCOMPARE(uint(cells[0].bg), bg);
    }

    // The reversed screen is the view's to paint: cells keep their own
    // reverse attribute, on the screen and on their way to the scroll-back.
    void reverseScreenLeavesCellsAlone()
    {
        TerminalEmulation e(2, 10);
        // Only 'b' is printed in reverse; ESC [?5h then reverses the whole screen.
        e.feed("a\x1b[7mb\x1b[0m\x1b[?5h");
        QVERIFY(e.reverseVideo());
        std::vector<TerminalCell> cells;
        e.lineCells(0, cells);
        QVERIFY(!(cells[0].flags & TerminalCell::reverse));
        QVERIFY(cells[1].flags & TerminalCell::reverse);
        QVERIFY(!(cells[2].flags & TerminalCell::reverse));
        // On 2 rows, the second CR LF scrolls "ab" into the scroll-back, where cell flags must
        // still be the same.
        e.feed("\r\n\r\n");
        e.lineCells(-1, cells);
        QCOMPARE(e.lineText(-1), QStringLiteral("ab"));
        QVERIFY(!(cells[0].flags & TerminalCell::reverse));
        QVERIFY(cells[1].flags & TerminalCell::reverse);
        e.feed("\x1b[?5l");
        QVERIFY(!e.reverseVideo());
    }

    // Pieces of a character split across reads still make one character.
    void utf8SplitAcrossChunks()
    {
        // The text is 12 bytes: ASCII, a 3-byte CJK character, a 4-byte emoji, e followed by a
        // 2-byte combining acute, and ASCII. Every pair of cuts is tried, 91 in all.
        const QByteArray text = "a\xe8\xaa\x9e\xf0\x9f\x98\x80" "e\xcc\x81" "b";
        for (int cut1 = 0; cut1 <= text.size(); ++cut1) {
            for (int cut2 = cut1; cut2 <= text.size(); ++cut2) {
                TerminalEmulation e(2, 20);
                e.feed(text.left(cut1));
                e.feed(text.mid(cut1, cut2 - cut1));
                e.feed(text.mid(cut2));
                QCOMPARE(e.lineText(0), QStringLiteral("a語😀e\u0301b"));
            }
        }
    }

    // With DEC graphics in use, ASCII right after UTF-8 text is drawn from
    // the graphics set, however the output was cut.
    void graphicsSetAfterUtf8Text()
    {
        // ESC ( 0 selects DEC graphics: 'm' and 'q' become └ and ─, while ';' has no graphics
        // form. ESC ( B goes back to ASCII, so the last 'q' stays a letter.
        const QByteArray text = "\x1b(0\xe6\x97\xa5;;mq\x1b(Bq";
        for (int cut = 0; cut <= text.size(); ++cut) {
            TerminalEmulation e(2, 20);
            e.feed(text.left(cut));
            e.feed(text.mid(cut));
            QCOMPARE(e.lineText(0), QStringLiteral("日;;└─q"));
        }
    }

    void scrollbackKeepsNewestTenThousand()
    {
        TerminalEmulation e(24, 80);
        QByteArray out;
        for (int i = 0; i < 10500; ++i)
            out += "\x1b[3" + QByteArray::number(i % 8) + "mline " + QByteArray::number(i) + "\x1b[0m\r\n";
        e.feed(out);
        QCOMPARE(e.scrollbackCount(), 10000);
        // 10,500 lines and an empty last row: 477 lines fell off the top.
        QCOMPARE(e.lineText(-10000), QStringLiteral("line 477"));
        QCOMPARE(e.lineText(-1), QStringLiteral("line 10476"));
        // The screen holds the last 23 lines (10477 to 10499) above the cursor's empty row, so
        // 10,477 lines left it in all.
        QCOMPARE(e.lineText(0), QStringLiteral("line 10477"));
    }

    // Lines keep text, colours and attributes on their way through the
    // scroll-back, and come back when the screen grows taller.
    void scrollbackRoundTrip()
    {
        TerminalEmulation e(3, 20);
        e.feed("\x1b[1;31mred\x1b[0m \x1b[38;2;1;2;3;48;5;21mrgb\x1b[0m \xe4\xb8\xad\xf0\x9f\x98\x80" "e\xcc\x81\r\n"
               "second\r\nthird\r\nfourth\r\nfifth");
        // Five lines on three rows push two of them into the scroll-back.
        QCOMPARE(e.scrollbackCount(), 2);
        std::vector<TerminalCell> cells;
        e.lineCells(-2, cells);
        // A line read from the scroll-back is padded back to the full 20 columns.
        QCOMPARE(int(cells.size()), 20);
        QCOMPARE(e.lineText(-2), QStringLiteral("red rgb 中😀e\u0301"));
        QVERIFY(cells[0].flags & TerminalCell::bold);
        QCOMPARE(cells[0].fg, TerminalCell::ansiColor(1)); // red of the view's palette
        QCOMPARE(cells[3].fg, TerminalCell::defaultColor);
        QCOMPARE(cells[4].fg, 0x010203u);
        QVERIFY(cells[4].bg != TerminalCell::defaultColor);
        // "red rgb " fills columns 0 to 7, so 中 takes cells 8 and 9 and the emoji takes 10 and 11.
        // The e with its combining mark is then cell 12.
        QCOMPARE(int(cells[8].width), 2);
        QVERIFY(cells[9].flags & TerminalCell::continuation);
        QCOMPARE(int(cells[12].charCount), 2); // e + combining acute

        // Growing by two rows pulls both lines back out of the scroll-back, with their attributes.
        e.resize(5, 20);
        QCOMPARE(e.scrollbackCount(), 0);
        QCOMPARE(e.lineText(0), QStringLiteral("red rgb 中😀e\u0301"));
        e.lineCells(0, cells);
        QVERIFY(cells[0].flags & TerminalCell::bold);
        QCOMPARE(cells[4].fg, 0x010203u);
        QCOMPARE(e.lineText(4), QStringLiteral("fifth"));
    }

    // Lines enter the scroll-back without their default blank tail, but
    // blanks in a colour, and the screen after many scrolls and a resize,
    // stay as they were.
    void scrolledLinesKeepColouredBlanks()
    {
        TerminalEmulation e(4, 20);
        // ESC [K fills the rest of the "blue" row with the blue background. Those coloured blanks
        // must survive the trip to the scroll-back, while the default blanks after "plain" do not.
        e.feed("\x1b[44mblue\x1b[K\x1b[0m\r\nplain\r\n\x1b[7m \x1b[0m\r\n");
        for (int i = 0; i < 50; ++i)
            e.feed("n" + QByteArray::number(i) + "\r\n");
        // 53 lines end in CR LF, and the screen keeps 3 of them above the cursor's row, so 50 are
        // in the scroll-back.
        QCOMPARE(e.scrollbackCount(), 50);
        std::vector<TerminalCell> cells;
        e.lineCells(-50, cells);
        QCOMPARE(int(cells.size()), 20);
        QCOMPARE(e.lineText(-50), QStringLiteral("blue"));
        QVERIFY(cells[19].bg != TerminalCell::defaultColor);
        e.lineCells(-49, cells);
        QCOMPARE(cells[19].bg, TerminalCell::defaultColor);
        e.lineCells(-48, cells);
        QVERIFY(cells[0].flags & TerminalCell::reverse);
        QCOMPARE(e.lineText(0), QStringLiteral("n47"));
        // Two more rows pull n45 and n46 back from the scroll-back, and the cursor's empty row
        // stays last, where "x" then appears.
        e.resize(6, 25);
        QCOMPARE(e.lineText(0), QStringLiteral("n45"));
        QCOMPARE(e.lineText(4), QStringLiteral("n49"));
        e.feed("x");
        QCOMPARE(e.lineText(5), QStringLiteral("x"));
    }

    // "Erase saved lines" empties the scroll-back at its place in the stream.
    void eraseSavedLines_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<int>("held");
        QByteArray lines;
        for (int i = 0; i < 30; ++i)
            lines += "line " + QByteArray::number(i) + "\r\n";
        QTest::newRow("alone") << QList<QByteArray>{lines, "\x1b[3J"} << 0;
        // 30 lines on 5 rows push 26 into the scroll-back. After the erase, the next 30 line feeds
        // push 30 more, so the count shows that the erase happened at its place in the stream.
        QTest::newRow("with lines after it") << QList<QByteArray>{lines + "\x1b[3J" + lines} << 30;
        QTest::newRow("split") << QList<QByteArray>{lines + "\x1b[", "3", "J" + lines} << 30;
        // ESC [2J, ESC [J and the private ESC [?3J leave all 26 saved lines in place.
        QTest::newRow("other erases keep it") << QList<QByteArray>{lines + "\x1b[2J\x1b[J\x1b[?3J"} << 26;
        QTest::newRow("after a character split across chunks")
            << QList<QByteArray>{lines + "\xe4\xb8", "\xad\x1b[3J" + lines} << 30;
    }
    void eraseSavedLines()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(int, held);
        TerminalEmulation e(5, 20);
        for (const QByteArray& c : chunks)
            e.feed(c);
        QCOMPARE(e.scrollbackCount(), held);
    }

    // Whatever the height, a line that leaves the top of the screen goes to
    // the scroll-back: the whole history reads the same with 1, 2 or 3 rows.
    void noLineLostWhateverTheHeight_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QStringList>("history");
        QTest::newRow("line feeds") << QByteArray("one\r\ntwo\r\nthree") << QStringList{"one", "two", "three"};
        QTest::newRow("wrapping at the edge")
            << QByteArray("abcdefghijklmnopqrstuvwxyz") << QStringList{"abcdefghij", "klmnopqrst", "uvwxyz"};
        QTest::newRow("wide characters wrapping")
            << QByteArray("abcdefgh\xe4\xb8\xad\xe6\x96\x87!") << QStringList{"abcdefgh中", "文!"};
        QTest::newRow("index and next line")
            << QByteArray("one\x1b" "Dtwo\x1b" "Ethree") << QStringList{"one", "   two", "three"};
        // VT and FF act as line feeds that keep the column.
        QTest::newRow("vertical tab and form feed") << QByteArray("a\vb\fc") << QStringList{"a", " b", "  c"};
        // ESC [S scrolls "one" up out of the way, and the cursor stays at column 3 for "two".
        QTest::newRow("scroll up") << QByteArray("one\x1b[Stwo") << QStringList{"one", "   two"};
        QTest::newRow("letters that end escapes, as text")
            << QByteArray("DES\r\nSED") << QStringList{"DES", "SED"};
        QTest::newRow("alternate screen keeps nothing")
            << QByteArray("\x1b[?1049hone\r\ntwo\r\nthree\x1b[?1049l") << QStringList{};
    }
    void noLineLostWhateverTheHeight()
    {
        QFETCH(QByteArray, output);
        QFETCH(QStringList, history);
        for (int rows = 1; rows <= 3; ++rows) {
            // Whole, and byte by byte: pieces may end anywhere.
            for (const bool split : {false, true}) {
                TerminalEmulation e(rows, 10);
                if (split) {
                    for (qsizetype i = 0; i < output.size(); ++i)
                        e.feed(output.mid(i, 1));
                } else {
                    e.feed(output);
                }
                QStringList seen;
                // Reads the history from the oldest scroll-back line through the last screen row.
                for (int line = -e.scrollbackCount(); line < rows; ++line)
                    seen << e.lineText(line);
                // Trailing empty rows (the cursor's row and unused rows) are dropped, so the
                // history does not depend on the height.
                while (!seen.isEmpty() && seen.last().isEmpty())
                    seen.removeLast();
                QVERIFY2(seen == history, qPrintable(QStringLiteral("%1 rows%2: %3")
                                                         .arg(rows)
                                                         .arg(split ? QStringLiteral(", split") : QString(), seen.join(u'|'))));
            }
        }
    }

    // One row less and back again (as a forced redraw does) leaves the
    // screen and the scroll-back as they were, wherever the cursor is.
    void shrinkAndGrowKeepsEverything_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("lines");
        QTest::newRow("full screen, cursor at the bottom") << 24 << 30;
        QTest::newRow("half-full screen") << 24 << 10;
        QTest::newRow("two rows to one") << 2 << 5;
    }
    void shrinkAndGrowKeepsEverything()
    {
        QFETCH(int, rows);
        QFETCH(int, lines);
        TerminalEmulation e(rows, 40);
        QByteArray out;
        for (int i = 0; i < lines; ++i)
            out += "line " + QByteArray::number(i) + (i + 1 < lines ? "\r\n" : "");
        e.feed(out);
        auto history = [&] {
            QStringList all;
            for (int line = -e.scrollbackCount(); line < e.rows(); ++line)
                all << e.lineText(line);
            while (!all.isEmpty() && all.last().isEmpty())
                all.removeLast();
            return all;
        };
        const QStringList before = history();
        const QString screenBefore = e.screenText();
        const int cursorRow = e.cursorRow();
        // Shrinking by one row must keep every line, on screen or in the scroll-back. Growing
        // again must give back the same screen and the same cursor row.
        e.resize(rows - 1, 40);
        QCOMPARE(history(), before);
        e.resize(rows, 40);
        QCOMPARE(history(), before);
        QCOMPARE(e.screenText(), screenBefore);
        QCOMPARE(e.cursorRow(), cursorRow);
    }

    // Lines leaving a one-row screen keep their colours and attributes.
    void oneRowScrollbackKeepsAttributes()
    {
        TerminalEmulation e(1, 20);
        e.feed("\x1b[1;31mred\x1b[0m plain\r\nnext");
        QCOMPARE(e.scrollbackCount(), 1);
        // One line was pushed by the single CR LF, and the emulation reports exactly that count.
        QCOMPARE(e.takePushedLines(), 1);
        std::vector<TerminalCell> cells;
        e.lineCells(-1, cells);
        // `cellsText` turns columns 0 to 20 of the cells into text, without the blank tail.
        QCOMPARE(TerminalEmulation::cellsText(cells, 0, 20), QStringLiteral("red plain"));
        QVERIFY(cells[0].flags & TerminalCell::bold);
        QCOMPARE(cells[0].fg, TerminalCell::ansiColor(1));
        QCOMPARE(cells[4].fg, TerminalCell::defaultColor);
        QCOMPARE(e.lineText(0), QStringLiteral("next"));
    }

    void alternateScreenHasNoScrollback()
    {
        TerminalEmulation e(4, 20);
        // The lines written while the alternate screen is shown never reach the scroll-back, and
        // leaving it shows the main screen's "a" again.
        e.feed("a\r\nb\r\n\x1b[?1049h");
        QVERIFY(e.isAlternateScreen());
        for (int i = 0; i < 50; ++i)
            e.feed("full screen\r\n");
        QCOMPARE(e.scrollbackCount(), 0);
        e.feed("\x1b[?1049l");
        QVERIFY(!e.isAlternateScreen());
        QCOMPARE(e.lineText(0), QStringLiteral("a"));
    }

    // Output the parser library cannot take on its own (too many parameters,
    // margins or a cursor left outside the grid by a resize, wide characters
    // on one column) is kept from it: nothing crashes or hangs, and the
    // terminal goes on answering and printing.
    void survivesHostileInput_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        // Bytes to feed; "resize RxC" resizes to R rows and C columns.
        QTest::addColumn<QList<QByteArray>>("steps");
        QTest::addColumn<int>("checkRow");
        QTest::addColumn<QString>("rowText");
        QByteArray lines;
        for (int i = 0; i < 60; ++i)
            lines += "line " + QByteArray::number(i) + "\r\n";
        const QByteArray semicolons(40, ';');
        // 40 semicolons make 41 empty parameters to one SGR sequence.
        QTest::newRow("41 empty parameters") << 24 << 80 << QList<QByteArray>{"\x1b[" + semicolons + "mok"} << 0
                                             << QStringLiteral("ok");
        QTest::newRow("20 colon sub-parameters")
            << 24 << 80 << QList<QByteArray>{"\x1b[38:2" + QByteArray(19, ':') + "1;4mok"} << 0 << QStringLiteral("ok");
        QTest::newRow("escape, a skipped byte, then 41 parameters")
            << 24 << 80 << QList<QByteArray>{"\x1b\x80[" + semicolons + "mok"} << 0 << QStringLiteral("ok");
        QTest::newRow("parameters split across chunks")
            << 24 << 80 << QList<QByteArray>{"\x1b[" + QByteArray(10, ';'), QByteArray(30, ';') + "1", ";2mok"} << 0
            << QStringLiteral("ok");
        // A parameter of 30 nines is far beyond any integer range; the cursor-left must still
        // leave "ok" printed on row 0.
        QTest::newRow("a parameter of 30 digits")
            << 24 << 80 << QList<QByteArray>{"ab\x1b[" + QByteArray(30, '9') + "Dok"} << 0 << QStringLiteral("ok");
        // Inside a title the semicolons are text. After BEL they are printed, so row 0 holds the
        // 40 semicolons.
        QTest::newRow("semicolons in a title are not parameters")
            << 24 << 80 << QList<QByteArray>{"\x1b]0;" + semicolons + "\x07" + semicolons} << 0
            << QString::fromLatin1(semicolons);
        // The region from rows 35 to 45 and the cursor at row 40 lie below a 30-row screen after
        // the resize. The 60 lines and "end" must still finish on the new last row, 29.
        QTest::newRow("shrink below the scrolling region, then scroll")
            << 48 << 80 << QList<QByteArray>{"\x1b[35;45r\x1b[40;1H", "resize 30x80", lines + "end"} << 29
            << QStringLiteral("end");
        // The margins at columns 70 to 80 and the cursor at column 75 lie outside a 40-column
        // screen after the resize.
        QTest::newRow("narrow past the left margin, then scroll")
            << 24 << 80 << QList<QByteArray>{"\x1b[?69h\x1b[70;80s\x1b[10;75H", "resize 24x40", lines + "end"} << 23
            << QStringLiteral("end");
        QTest::newRow("resize in the middle of a sequence")
            << 48 << 80 << QList<QByteArray>{"\x1b[35;45r\x1b[3", "resize 30x80", "1mred\r\n" + lines + "end"} << 29
            << QStringLiteral("end");
        QTest::newRow("double-width character on one column")
            << 24 << 1 << QList<QByteArray>{"\xe6\x97\xa5", "\xe6\x97\xa5\xe6\x9c\xac\r\n"} << 0
            << QStringLiteral("日");
        QTest::newRow("one column after a resize")
            << 24 << 80 << QList<QByteArray>{"resize 24x1", "\x1b[?1049h\xe6\x97\xa5"} << 0
            << QStringLiteral("日");
        QByteArray twelve;
        for (int i = 0; i < 12; ++i)
            twelve += "row " + QByteArray::number(i) + (i < 11 ? "\r\n" : "");
        // The cursor is at the top of 12 written rows when the screen shrinks to 10 rows. The
        // expected "Xow 2" shows that rows 0 and 1 left the screen and that X was written at row 0
        // of what remains.
        QTest::newRow("cursor above the top after a shrink")
            << 24 << 80 << QList<QByteArray>{twelve + "\x1b[H", "resize 10x80", "X"} << 0 << QStringLiteral("Xow 2");
        // ESC [b repeats the last printed character. After a lone combining mark, or before
        // anything was printed, there is nothing to repeat, and what follows must print normally.
        QTest::newRow("repeat after a zero-width character")
            << 24 << 80 << QList<QByteArray>{"ab\r\n\xcc\x81\x1b[b", "ok"} << 1 << QStringLiteral("ok");
        QTest::newRow("repeat before any character") << 24 << 80 << QList<QByteArray>{"\x1b[5bok"} << 0
                                                     << QStringLiteral("ok");
        // The zero-width space at row 3, column 5 gives nothing to repeat, so "ok" lands at column
        // 5 (four spaces before it on row 2).
        QTest::newRow("repeat after a zero-width space")
            << 24 << 80 << QList<QByteArray>{"\x1b[3;5H\xe2\x80\x8b\x1b[3bok"} << 2 << QStringLiteral("    ok");
        QTest::newRow("repeat of a printed character") << 24 << 80 << QList<QByteArray>{"x\x1b[3b|"}
                                                       << 0 << QStringLiteral("xxxx|");
        QTest::newRow("repeat of a wide character") << 24 << 80 << QList<QByteArray>{"\xe6\x97\xa5\x1b[2b|"}
                                                    << 0 << QStringLiteral("日日日|");
        QTest::newRow("repeat of a wide character with one column left")
            << 24 << 5 << QList<QByteArray>{"ab\xe6\x97\xa5\x1b[3b", "ok"} << 1 << QStringLiteral("ok");
        // The lead byte starts a 3-byte sequence that 0x01 cuts short. Row 0 then holds only the
        // "Q" that follows.
        QTest::newRow("a UTF-8 sequence cut short by a control, then one letter")
            << 24 << 80 << QList<QByteArray>{"\xe0\x01", "Q"} << 0 << QStringLiteral("Q");
        // ESC 7 saves the cursor at row 5, column 70. After narrowing to 40 columns, ESC 8
        // restores it clamped to the last column, so X is written at column 39.
        QTest::newRow("saved cursor restored after a shrink")
            << 24 << 80 << QList<QByteArray>{"\x1b[5;70H\x1b" "7", "resize 24x40", "\x1b" "8X"} << 4
            << QString(39, u' ') + u'X';
        // Line drawing applies to every ASCII letter however the writes are
        // cut, also after a wide character in the same write.
        QTest::newRow("line drawing after a wide character, one write")
            << 24 << 80 << QList<QByteArray>{"\x1b(0\xe6\x97\xa5qx\x1b(Bq"} << 0 << QStringLiteral("日─│q");
        QTest::newRow("line drawing after a wide character, cut writes")
            << 24 << 80 << QList<QByteArray>{"\x1b(0\xe6\x97", "\xa5q", "x\x1b(Bq"} << 0 << QStringLiteral("日─│q");
        // Sixteen parameters end in 7 (reverse), and the check after the loop confirms the reverse
        // flag reached the first cell.
        QTest::newRow("sixteen parameters stay whole")
            << 24 << 80 << QList<QByteArray>{"\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;7mok"} << 0 << QStringLiteral("ok");
    }
    void survivesHostileInput()
    {
        QFETCH(int, rows);
        QFETCH(int, columns);
        QFETCH(QList<QByteArray>, steps);
        QFETCH(int, checkRow);
        QFETCH(QString, rowText);
        TerminalEmulation e(rows, columns);
        QByteArray replies;
        e.onReply = [&](const QByteArray& b) { replies += b; };
        for (const QByteArray& step : steps) {
            // A step of the form "resize RxC" resizes the screen; for example, "resize 30x80"
            // gives 30 rows and 80 columns. Every other step is fed as bytes.
            if (step.startsWith("resize ")) {
                const QList<QByteArray> size = step.mid(7).split('x');
                e.resize(size[0].toInt(), size[1].toInt());
                // Right after every resize the cursor must already be inside the new grid.
                QVERIFY(e.cursorRow() >= 0 && e.cursorRow() < e.rows());
                QVERIFY(e.cursorColumn() >= 0);
            } else {
                e.feed(step);
            }
        }
        QCOMPARE(e.lineText(checkRow), rowText);
        QVERIFY(e.cursorRow() >= 0 && e.cursorRow() < e.rows());
        // The column may equal the number of columns, one past the last one, which the test allows
        // after writing into the last column.
        QVERIFY(e.cursorColumn() >= 0 && e.cursorColumn() <= e.columns());
        // Still parsing: a position report comes back.
        e.feed("\x1b[6n");
        QVERIFY2(replies.endsWith("R"), replies.constData());
        if (QByteArray(QTest::currentDataTag()) == "sixteen parameters stay whole") {
            std::vector<TerminalCell> cells;
            e.lineCells(0, cells);
            QVERIFY(cells[0].flags & TerminalCell::reverse);
        }
    }

    // Columns per character are the C library's, whatever locale the
    // process runs in: emoji of several Unicode versions, CJK, combining
    // marks and other zero-width characters, variation selectors.
    void widthsMatchTheCLibrary_data()
    {
        QTest::addColumn<uint>("codePoint");
        const std::pair<const char*, uint> points[] = {
            {"e acute", 0xE9}, {"lambda", 0x3BB}, {"box drawing", 0x2500}, {"arrow", 0x2192},
            {"sparkle", 0x2733}, {"heart", 0x2764}, {"watch", 0x231A}, {"check mark button", 0x2705},
            {"grinning face (6.1)", 0x1F600}, {"rocket", 0x1F680}, {"brain (10.0)", 0x1F9E0},
            {"partying face (11.0)", 0x1F973}, {"test tube (11.0)", 0x1F9EA}, {"green circle (12.0)", 0x1F7E2},
            {"magic wand (13.0)", 0x1FA84}, {"saluting face (14.0)", 0x1FAE1}, {"skin tone", 0x1F3FD},
            {"regional indicator", 0x1F1E9}, {"CJK ideograph", 0x4E2D}, {"hangul", 0xD55C},
            {"fullwidth A", 0xFF21}, {"ideographic space", 0x3000}, {"CJK extension B", 0x20000},
            {"combining acute", 0x301}, {"combining enclosing circle", 0x20DD}, {"hebrew point", 0x5B4},
            {"devanagari sign", 0x93C}, {"zero-width space", 0x200B}, {"zero-width joiner", 0x200D},
            {"variation selector 15", 0xFE0E}, {"variation selector 16", 0xFE0F},
            {"variation selector 17", 0xE0100}, {"hangul jungseong", 0x1160}, {"soft hyphen", 0xAD},
            {"C1 control", 0x85}, {"unassigned", 0x378}, {"private use", 0xE000},
        };
        for (const auto& [name, cp] : points)
            QTest::newRow(name) << uint(cp);
    }
    void widthsMatchTheCLibrary()
    {
        QFETCH(uint, codePoint);
        // The emulation must not depend on the process locale.
        const std::string before = setlocale(LC_ALL, nullptr);
        setlocale(LC_ALL, "C");
        // The expected width is taken from wcwidth under a C.UTF-8 locale, installed only for this
        // thread with uselocale and freed right after the call.
        const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
        QVERIFY(utf8);
        const locale_t previous = uselocale(utf8);
        const int expected = wcwidth(wchar_t(codePoint));
        uselocale(previous);
        freelocale(utf8);
        TerminalEmulation e(3, 20);
        const char32_t c = char32_t(codePoint);
        e.feed("a" + QString::fromUcs4(&c, 1).toUtf8() + "b");
        // The process locale is restored only after feeding, so the feed itself ran under "C".
        setlocale(LC_ALL, before.c_str());
        // Characters without width join the one before; unknown ones take one column.
        QCOMPARE(e.cursorColumn(), 2 + (expected < 0 ? 1 : expected));
        std::vector<TerminalCell> cells;
        e.lineCells(0, cells);
        // A zero-width character becomes a second code point in 'a''s cell instead of a cell of
        // its own.
        if (expected == 0) {
            QCOMPARE(int(cells[0].charCount), 2);
            QCOMPARE(uint(cells[0].chars[1]), codePoint);
        } else {
            QCOMPARE(uint(cells[1].chars[0]), codePoint);
            QCOMPARE(int(cells[1].width), expected < 0 ? 1 : expected);
        }
    }

    void cursorReportAfterNewEmoji()
    {
        TerminalEmulation e(24, 80);
        QByteArray replies;
        e.onReply = [&](const QByteArray& b) { replies += b; };
        // U+1F9E0 (brain, Unicode 10.0) takes two columns after 'b', so the cursor ends at column
        // 4 (1-based) of row 1.
        e.feed("b\xf0\x9f\xa7\xa0");
        e.feed("\x1b[6n");
        QCOMPARE(replies, QByteArray("\x1b[1;4R"));
    }

    void packedLineSize()
    {
        // An 80-column line of plain text costs about one byte per character.
        std::vector<TerminalCell> cells(80);
        for (int i = 0; i < 80; ++i) {
            cells[size_t(i)].chars[0] = char32_t('a' + i % 26);
            cells[size_t(i)].charCount = 1;
        }
        const QByteArray packed = TerminalLineCodec::encode(cells.data(), 80);
        // The limit of 92 bytes for 80 one-byte characters leaves 12 bytes for headers and runs.
        QVERIFY2(packed.size() <= 92, qPrintable(QString::number(packed.size())));
        std::vector<TerminalCell> back;
        QCOMPARE(TerminalLineCodec::decode(packed, back), 80);
        QCOMPARE(TerminalEmulation::cellsText(back, 0, 80), TerminalEmulation::cellsText(cells, 0, 80));
        // Corrupt input never reads past the end.
        for (int n = 0; n < packed.size(); ++n) {
            back.clear();
            TerminalLineCodec::decode(packed.left(n), back);
            QVERIFY(int(back.size()) <= 80);
        }
    }

    // A packed line gives back every cell as it was: runs of colours and
    // attributes, wide characters with their right half, combining marks,
    // characters of every UTF-8 length and empty cells in the middle.
    void packedLineRoundTrip()
    {
        std::vector<TerminalCell> cells;
        // Adds one cell with the given code points. A width of 2 also appends a right-half cell
        // marked continuation that carries the same colours.
        auto add = [&](std::initializer_list<char32_t> chars, std::uint32_t fg, std::uint32_t bg, std::uint16_t flags,
                       int width = 1) {
            TerminalCell c;
            for (const char32_t ch : chars)
                c.chars[c.charCount++] = ch;
            c.fg = fg;
            c.bg = bg;
            c.flags = flags;
            c.width = std::uint8_t(width);
            cells.push_back(c);
            if (width == 2) {
                TerminalCell rest;
                rest.fg = fg;
                rest.bg = bg;
                rest.flags = flags | TerminalCell::continuation;
                cells.push_back(rest);
            }
        };
        for (int round = 0; round < 40; ++round) {
            // Colours change per round and wrap to 24 bits. Round 0 gives 0x102030, and round 15
            // gives 0x1020300, which is masked to 0x020300.
            const std::uint32_t rgb = 0x102030u * std::uint32_t(round + 1) & 0xFFFFFFu;
            add({U'a'}, rgb, TerminalCell::defaultColor, TerminalCell::bold);
            add({U'\u00e9'}, rgb, TerminalCell::defaultColor, TerminalCell::bold);
            add({U'\u4e2d'}, TerminalCell::ansiColor(round % 16), rgb, TerminalCell::underline, 2);
            add({}, TerminalCell::defaultColor, TerminalCell::defaultColor, 0);
            // One cell holds six code points, an e and five combining marks.
            add({U'e', U'\u0301', U'\u0323', U'\u0308', U'\u030a', U'\u0332'}, rgb, rgb, TerminalCell::italic | TerminalCell::strike);
            add({U'\U0001F680', U'\uFE0F'}, TerminalCell::defaultColor, TerminalCell::defaultColor, 0, 2);
        }
        // Each round adds 8 cells (1 + 1 + 2 + 1 + 1 + 2), so 40 rounds give 320 cells.
        const int count = int(cells.size());
        const QByteArray packed = TerminalLineCodec::encode(cells.data(), count);
        std::vector<TerminalCell> back;
        QCOMPARE(TerminalLineCodec::decode(packed, back), count);
        QCOMPARE(int(back.size()), count);
        for (int i = 0; i < count; ++i) {
            const TerminalCell& a = cells[size_t(i)];
            const TerminalCell& b = back[size_t(i)];
            QCOMPARE(b.fg, a.fg);
            QCOMPARE(b.bg, a.bg);
            QCOMPARE(b.flags, a.flags);
            // Right-half cells are compared on colours and flags only; their width and characters
            // are not checked.
            if (a.flags & TerminalCell::continuation)
                continue;
            QCOMPARE(int(b.width), int(a.width));
            QCOMPARE(int(b.charCount), int(a.charCount));
            for (int k = 0; k < a.charCount; ++k)
                QCOMPARE(uint(b.chars[k]), uint(a.chars[k]));
        }
        // A value beyond Unicode comes back as the replacement character.
        TerminalCell bad;
        // 0x110000 is one past the last Unicode code point, U+10FFFF.
        bad.chars[0] = char32_t(0x110000);
        bad.charCount = 1;
        back.clear();
        TerminalLineCodec::decode(TerminalLineCodec::encode(&bad, 1), back);
        QCOMPARE(uint(back.at(0).chars[0]), uint(0xFFFD));
    }
};

// The test runs under a QCoreApplication; no window system is needed.
QTEST_GUILESS_MAIN(TestTerminalEmulation)
#include "tst_terminal_emulation.moc"
