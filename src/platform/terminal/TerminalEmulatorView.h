#pragma once

#include <QByteArray>
#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QHash>
#include <QSet>
#include <QKeyCombination>
#include <QList>
#include <QPoint>
#include <QRawFont>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "platform/terminal/TerminalPalette.h"
#include "platform/terminal/TerminalParser.h"

#include <array>
#include <deque>
#include <memory>

class PtyProcess;
class TerminalEmulation;

// A terminal: runs a program in a pseudo-terminal, parses its output into a
// screen and scroll-back, paints it and turns keys, paste and the mouse wheel
// into bytes for the program. Main thread only; the program's output is parsed
// on a worker thread, and every query waits until what was read is parsed.
class TerminalEmulatorView : public QWidget {
    Q_OBJECT
public:
    enum class MouseMode { off, x10, normal, buttonEvent, anyEvent };
    Q_ENUM(MouseMode)
    enum class MouseEncoding { x10, utf8, sgr, urxvt };
    Q_ENUM(MouseEncoding)

    explicit TerminalEmulatorView(QWidget* parent = nullptr);
    ~TerminalEmulatorView() override;

    // Starts program in a new pty; environment entries are "NAME=value" (an
    // empty list passes our own environment on); the child gets no inherited
    // descriptors beyond 0-2. Returns false, with errorString(), on failure.
    bool startProcess(const QString& program, const QStringList& arguments,
                      const QStringList& environment, const QString& workingDirectory);
    // Closes the pty and sends the child's process group SIGTERM.
    void terminateProcess();
    qint64 processId() const;
    bool isRunning() const;
    QString errorString() const { return m_errorString; }

    // Called on the main thread with each chunk the process wrote. The default
    // feeds it to the emulator; subclasses override and call feed(), which
    // here only queues the chunk for parsing.
    virtual void processOutput(const QByteArray& chunk);
    // Parses and renders bytes (also usable without a process); parsed before it returns.
    void feed(const QByteArray& bytes);
    // Raw bytes to the process, as the user's input.
    void send(const QByteArray& bytes);
    // Text as if typed (UTF-8).
    void sendText(const QString& text);
    // Text as if pasted: wrapped in the paste markers when the program asked for them.
    void pasteText(const QString& text);
    // Grows with every input sent to the program (keys, text, pastes, send());
    // the terminal's own answers and mouse reports do not count.
    quint64 inputSerial() const { return m_inputSerial; }

    int columns() const;
    int rows() const;
    // Sets the grid explicitly, at once; the process gets SIGWINCH. The grid
    // follows the widget's size again at its next resize.
    void resizeTerminal(int columns, int rows);
    // A shown view follows its widget's size once the layout has settled:
    // an animation or a drag sets the program's size once, not once a frame.
    static constexpr int layoutSettleMs = 100;
    QSizeF cellSize() const { return {m_cellWidth, qreal(m_cellHeight)}; }
    // The cell (column, row; 0-based, clamped to the grid) under a point of the widget.
    QPoint cellAtPoint(const QPoint& position) const;

    // Key combinations a focused terminal leaves to the application's menus
    // (compared with Shift, Ctrl, Alt and Meta); every other Ctrl or Alt key
    // goes to the program. One list for every terminal.
    static void setApplicationShortcuts(const QList<QKeyCombination>& shortcuts);
    static QList<QKeyCombination> applicationShortcuts() { return applicationShortcutsList(); }

    void setTerminalFont(const QFont& font);
    // Colour glyph images kept for all terminals (for diagnostics and tests).
    static int cachedColorGlyphs();
    // Output read from the program and not parsed yet (for diagnostics and tests).
    qsizetype unparsedBytes() const { return m_parser->unparsed(); }
    QFont terminalFont() const { return m_font; }
    void setForegroundColor(const QColor& color);
    void setBackgroundColor(const QColor& color);
    QColor foregroundColor() const { return m_foreground; }
    QColor backgroundColor() const { return m_background; }
    // The 16 ANSI colours (TerminalPalette::dark() until set); text already
    // on screen and in the scroll-back takes the new ones.
    void setAnsiPalette(const TerminalPalette::Ansi& colors);
    const TerminalPalette::Ansi& ansiPalette() const { return m_ansi; }
    // false: clicks and drags select text and are never reported to the program.
    void setMouseReportingAllowed(bool allowed) { m_mouseReportingAllowed = allowed; }
    bool mouseReportingAllowed() const { return m_mouseReportingAllowed; }
    // Links are highlighted (and open on click) only while these modifiers are held.
    void setLinkHighlightModifier(Qt::KeyboardModifiers modifiers) { m_linkModifiers = modifiers; }
    Qt::KeyboardModifiers linkHighlightModifier() const { return m_linkModifiers; }

    bool isAlternateScreen() const;
    MouseMode mouseMode() const;
    MouseEncoding mouseEncoding() const;
    bool applicationCursorKeys() const;
    bool bracketedPasteMode() const;
    // One report in the encoding the program selected; nothing when it did
    // not ask for mouse events. Wheel is 64 (up) / 65 (down); column and row are 0-based.
    void sendMouseReport(int button, int column, int row);

    // Visible screen, rows joined by '\n', trailing blanks trimmed per row.
    QString screenText() const;
    // One line: 0 .. rows()-1 is the screen, negative indices are scroll-back (-1 newest).
    QString lineText(int line) const;
    QString windowTitle_() const { return m_title; }
    QString currentDirectory() const { return m_currentDirectory; }
    int scrollbackCount() const;
    static constexpr int scrollbackLimit = 10000;
    // Lines the view is scrolled up into the scroll-back (0 = at the bottom).
    int scrollOffset() const { return m_scrollOffset; }
    void setScrollOffset(int lines);

    // Selection in buffer lines (same numbering as lineText) and columns.
    bool hasSelection() const { return m_hasSelection; }
    QString selectedText() const;
    void selectAll();
    void clearSelection();
    void copySelection();
    void pasteClipboard();

signals:
    void titleChanged(const QString& title);
    void sizeChanged(int columns, int rows);
    void currentDirectoryChanged(const QString& directory);
    void processTerminated(bool hasExitCode, int exitCode);
    void bell();

protected:
    // The grid from the widget's size, at once (a size waiting to settle is dropped).
    void applyGridFromWidgetSize();
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent* event) override;

private:
    static QList<QKeyCombination>& applicationShortcutsList();
    struct CellPos {
        int line = 0;
        int column = 0;
    };
    void scheduleRepaint();
    void followRowMoves(const TerminalEmulation::RowMoves& moved);
    // Bytes to the process that are not the user's input.
    void write(const QByteArray& bytes);
    // Milliseconds until the next frame may be painted (<= 0: now).
    qint64 untilNextFrame() const;
    void startFrame();
    void setGrid(int columns, int rows);
    void updateFontMetrics();
    void handleProcessFinished(bool hasExitCode, int exitCode);
    // The emulation once every byte read so far is parsed and its events ran.
    TerminalEmulation& emulation() const;
    // Waits for the parser, then runs what it recorded for the main thread.
    void syncOutput();
    void runDeferred();
    void applyEvent(const TerminalParser::Event& event);
    void outputParsed();
    CellPos cellAt(const QPoint& point, bool clampColumn = true) const;
    int firstVisibleLine() const;
    void updateLinkHover(const QPoint& point, Qt::KeyboardModifiers modifiers);
    void sendMouseEvent(int button, bool release, int column, int row, Qt::KeyboardModifiers modifiers);
    void selectWordAt(const CellPos& pos);
    bool reportsMouseToProgram(Qt::KeyboardModifiers modifiers) const;
    void updateColorScheme();
    // Whether text in this face is drawn from a colour font (0 no, 1 partly or
    // in layers that take the text colour, 2 all from colour bitmaps); remembered per text.
    int colorText(const QString& text, int faceIndex);
    // The glyph one character gets in a face (after Qt's font fallback), so
    // cells can be drawn as positioned glyphs without shaping each paint.
    struct CellGlyph {
        QRawFont font;
        quint32 index = 0;
        bool usable = false; // false: a colour glyph, or more than one glyph
        bool known = false;
        // Drawn before, so its bitmap is made: drawing it again is no
        // first-time work.
        mutable bool drawn = false;
    };
    const CellGlyph& cellGlyph(char32_t ch, int faceIndex);
    // known false: the lookup waits for a later frame.
    CellGlyph findCellGlyph(char32_t ch, int faceIndex);
    // Whether this paint may still do first-time glyph work.
    bool mayDoColdWork();
    // Text a paint needs shaped (font fallback, colour fonts) while output
    // arrives: shaping can load a font, so it runs after the paint, not in it.
    void queueLookup(char32_t cell, const QString& text, int faceIndex);
    void runLookups();
    // Adds the time of first-time glyph work to the paint's total.
    struct ColdWork {
        explicit ColdWork(TerminalEmulatorView* v)
            : view(v)
        {
            clock.start();
        }
        ~ColdWork();
        ColdWork(const ColdWork&) = delete;
        ColdWork& operator=(const ColdWork&) = delete;
        TerminalEmulatorView* view;
        QElapsedTimer clock;
    };
    const QFont& face(int faceIndex) const;

    std::unique_ptr<TerminalParser> m_parser;
    std::deque<TerminalParser::Event> m_deferred;
    bool m_fromProcess = false; // inside the pty's output handler
    bool m_painting = false; // holds the emulation as parsed so far
    std::unique_ptr<PtyProcess> m_process;
    quint64 m_inputSerial = 0;
    QString m_errorString;
    QString m_title;
    QString m_currentDirectory;

    QFont m_font;
    QFont m_boldFont;
    QFont m_italicFont;
    QFont m_boldItalicFont;
    QFont m_emojiFont;
    QString m_emojiFontKey;
    std::array<QString, 4> m_faceKeys; // regular, italic, bold, bold italic
    bool m_emojiTakesPen = true;
    QHash<QString, std::uint8_t> m_colorText;
    QHash<quint64, CellGlyph> m_cellGlyphs;
    std::array<std::array<CellGlyph, 128>, 4> m_asciiGlyphs; // by face, then character
    std::array<QRawFont, 4> m_faceRawFonts; // each face's own font, before any fallback
    std::array<CellGlyph, 4> m_replacementGlyphs; // by face: for characters no font has
    QColor m_foreground = QColor(0xe6, 0xe6, 0xe6);
    QColor m_background = QColor(0x16, 0x16, 0x16);
    TerminalPalette::Ansi m_ansi = TerminalPalette::dark();
    std::array<QColor, 16> m_ansiColors;
    qreal m_cellWidth = 8;
    int m_cellHeight = 16;
    int m_ascent = 12;

    bool m_mouseReportingAllowed = true;
    Qt::KeyboardModifiers m_linkModifiers = Qt::ControlModifier;
    int m_scrollOffset = 0;
    int m_wheelRemainder = 0;

    bool m_hasSelection = false;
    bool m_selecting = false;
    CellPos m_selectionAnchor;
    CellPos m_selectionEnd;
    int m_reportedButton = -1;

    // Link under the pointer while the modifier is held: its line and column span.
    int m_linkLine = 0;
    int m_linkStart = -1;
    int m_linkEnd = -1;
    QString m_linkUrl;

    QString m_preedit;
    bool m_outputSincePaint = false;
    bool m_coldLimited = false;
    bool m_coldDeferred = false;
    qint64 m_coldNs = 0;
    struct Lookup {
        char32_t cell = 0; // a cell's glyph; 0: the colour of text
        QString text;
        int faceIndex = 0;
    };
    std::vector<Lookup> m_lookups;
    QSet<QString> m_lookupKeys;
    QTimer m_lookupTimer;
    QTimer m_layoutSizeTimer;
    bool m_sizedFromLayout = false;
    QTimer m_repaintTimer;
    QElapsedTimer m_sinceRepaint;
    qsizetype m_bytesSinceFrame = 0;
    bool m_repaintPending = false;
};
