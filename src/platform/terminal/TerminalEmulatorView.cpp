#include "platform/terminal/TerminalEmulatorView.h"

#include "platform/FixedPitchFont.h"
#include "platform/terminal/PtyProcess.h"
#include "platform/terminal/TerminalEmulation.h"
#include "platform/terminal/TerminalKeyEncoder.h"
#include "platform/terminal/TerminalMouseEncoder.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPointer>
#include <QScopeGuard>
#include <QCache>
#include <QPainter>
#include <QGlyphRun>
#include <QPixmap>
#include <QRawFont>
#include <QTextLayout>
#include <QRegularExpression>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <limits>
#include <cmath>
#include <optional>
#include <vector>

namespace {

constexpr int frameMs = 16;
constexpr int bulkFrameMs = 33;
constexpr qsizetype bulkBytesPerFrame = 64 * 1024;
// First-time glyph work (new bitmaps, colour glyphs) one paint may do while a
// program writes, and font lookups one turn between frames may do; the rest
// is drawn in the following frames.
constexpr qint64 coldGlyphBudgetNs = 2'000'000;
// Output up to this size arriving while nothing waits to be parsed (typed
// text echoed, a prompt) is parsed at once rather than on a worker.
constexpr qsizetype inlineParseBytes = 1024;
constexpr int wheelLinesPerNotch = 3;
// Keys one wheel event may send at most (a fast flick is several notches).
constexpr int maxWheelArrows = 8 * wheelLinesPerNotch;

QColor rgb(std::uint32_t v)
{
    return QColor(int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF));
}

bool before(int lineA, int colA, int lineB, int colB)
{
    return lineA < lineB || (lineA == lineB && colA < colB);
}

// Characters a paste may not carry: they could end a bracketed paste early
// or act as keys. Line breaks become carriage returns, as typed.
QString sanitizedPaste(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        const char16_t u = ch.unicode();
        if (u == u'\r') {
            out.append(QLatin1Char('\r'));
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
        } else if (u == u'\n') {
            out.append(QLatin1Char('\r'));
        } else if (u == u'\t') {
            out.append(ch);
        } else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f)) {
            continue;
        } else {
            out.append(ch);
        }
    }
    return out;
}

// The fallback fonts would often give an emoji a plain outline glyph (or
// none); a colour emoji font, when there is one, draws them as expected.
QString emojiFamily()
{
    static const QString family = [] {
        for (const char* name : {"Noto Color Emoji", "Twemoji", "JoyPixels", "Apple Color Emoji"}) {
            if (QFontDatabase::hasFamily(QString::fromLatin1(name)))
                return QString::fromLatin1(name);
        }
        return QString();
    }();
    return family;
}

// Wide pictographs, and wide characters asking for emoji presentation.
bool isEmoji(const TerminalCell& cell)
{
    if (cell.width != 2 || cell.charCount == 0)
        return false;
    if (cell.chars[0] >= 0x1F000)
        return true;
    for (int i = 1; i < cell.charCount; ++i) {
        if (cell.chars[i] == 0xFE0F)
            return true;
    }
    return false;
}

// Colour glyphs come from bitmaps the font stores compressed; Qt's glyph cache
// does not keep them, so each paint would decode them again. They are drawn
// once per text, font, size and pixel ratio (and colour, when the glyphs take
// the text colour), and blitted from here on.
struct ColorGlyphKey {
    QString text;
    QString font;
    QRgb pen = 0;
    int width = 0; // in 1/64 pixel
    int height = 0;
    int ratio = 0; // in 1/100
    int baseline = -1; // -1: centred in the box
    bool operator==(const ColorGlyphKey&) const = default;
};

size_t qHash(const ColorGlyphKey& k, size_t seed = 0)
{
    return qHashMulti(seed, k.text, k.font, k.pen, k.width, k.height, k.ratio, k.baseline);
}

class ColorGlyphCache {
public:
    static constexpr qsizetype maxBytes = 32 << 20;

    // baseline < 0 centres the text in the box; otherwise it is drawn from
    // the box's left edge on that baseline, as plain text is.
    // penMatters false: the glyphs are colour bitmaps, the same in any text colour.
    // A glyph not drawn yet is drawn only when mayDraw() agrees; otherwise
    // the result is a null pixmap.
    template <typename MayDraw>
    static QPixmap glyph(const QString& text, const QFont& font, const QString& fontKey, const QColor& pen,
                         bool penMatters, QSizeF size, qreal ratio, qreal baseline, MayDraw&& mayDraw)
    {
        QCache<ColorGlyphKey, QPixmap>& cache = images();
        const ColorGlyphKey key{text,
                                fontKey,
                                penMatters ? pen.rgba() : QRgb(0),
                                int(std::lround(size.width() * 64)),
                                int(std::lround(size.height())),
                                int(std::lround(ratio * 100)),
                                baseline < 0 ? -1 : int(std::lround(baseline * 64))};
        if (const QPixmap* hit = cache.object(key))
            return *hit;
        if (!mayDraw())
            return {};
        QPixmap pixmap((size * ratio).toSize());
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        {
            QPainter p(&pixmap);
            p.setFont(font);
            p.setPen(pen);
            if (baseline < 0)
                p.drawText(QRectF(QPointF(0, 0), size), Qt::AlignCenter, text);
            else
                p.drawText(QPointF(0, baseline), text);
        }
        const qsizetype bytes = qsizetype(pixmap.width()) * pixmap.height() * 4;
        cache.insert(key, new QPixmap(pixmap), std::max<qsizetype>(1, bytes));
        return pixmap;
    }

    static QCache<ColorGlyphKey, QPixmap>& images()
    {
        static QCache<ColorGlyphKey, QPixmap> cache(maxBytes);
        return cache;
    }
};

// How a font family draws: plain outlines, colour layers (which may take the
// text colour) or colour bitmaps (which never do).
enum class FamilyColor : std::uint8_t { plain, layers, bitmaps };

// Whether a font that came out of Qt may be asked about itself. When no
// installed font covers a script (Syriac, Thaana, Devanagari on a machine with
// only Latin and CJK fonts), Qt's fallback for its characters is an engine with
// no font behind it: no family, no size, no tables; QRawFont::familyName() on
// it reads past an empty list. Real fonts always carry their pixel size.
bool isRealFont(const QRawFont& font)
{
    return font.isValid() && font.pixelSize() > 0;
}

FamilyColor familyColor(const QRawFont& font)
{
    if (!isRealFont(font))
        return FamilyColor::plain;
    static QHash<QString, FamilyColor> known;
    const QString family = font.familyName();
    auto it = known.constFind(family);
    if (it == known.constEnd()) {
        // The location tables are small; the bitmap data itself can be megabytes.
        const FamilyColor kind = !font.fontTable("COLR").isEmpty() ? FamilyColor::layers
            : (!font.fontTable("CBLC").isEmpty() || !font.fontTable("sbix").isEmpty()) ? FamilyColor::bitmaps
                                                                                          : FamilyColor::plain;
        it = known.insert(family, kind);
    }
    return *it;
}

bool isColorFamily(const QRawFont& font)
{
    return familyColor(font) != FamilyColor::plain;
}

// How text set in font (with Qt's fallbacks) draws: plain when no glyph comes
// from a colour font, bitmaps when every glyph is a colour bitmap (the pen
// changes nothing), layers otherwise.
FamilyColor textColor(const QString& text, const QFont& font)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    bool color = false;
    bool allBitmaps = !runs.isEmpty();
    for (const QGlyphRun& run : runs) {
        const FamilyColor kind = familyColor(run.rawFont());
        color = color || kind != FamilyColor::plain;
        allBitmaps = allBitmaps && kind == FamilyColor::bitmaps;
    }
    return !color ? FamilyColor::plain : allBitmaps ? FamilyColor::bitmaps : FamilyColor::layers;
}

} // namespace

TerminalEmulatorView::TerminalEmulatorView(QWidget* parent)
    : QWidget(parent)
    , m_parser(std::make_unique<TerminalParser>(24, 80, scrollbackLimit, [this] {
        // From a worker: the view outlives it (the destructor waits for it).
        QMetaObject::invokeMethod(this, [this] { outputParsed(); }, Qt::QueuedConnection);
    }))
{
    setAnsiPalette(m_ansi);

    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setCursor(Qt::IBeamCursor);

    m_lookupTimer.setSingleShot(true);
    connect(&m_lookupTimer, &QTimer::timeout, this, &TerminalEmulatorView::runLookups);
    m_layoutSizeTimer.setSingleShot(true);
    m_layoutSizeTimer.setInterval(layoutSettleMs);
    connect(&m_layoutSizeTimer, &QTimer::timeout, this, &TerminalEmulatorView::applyGridFromWidgetSize);
    m_repaintTimer.setSingleShot(true);
    connect(&m_repaintTimer, &QTimer::timeout, this, [this] {
        const qint64 wait = untilNextFrame();
        if (wait > 0)
            m_repaintTimer.start(int(wait));
        else
            startFrame();
    });

    QFont font = FixedPitchFont::font();
    font.setPointSize(11);
    setTerminalFont(font);
}

TerminalEmulatorView::~TerminalEmulatorView()
{
    // Waits for a worker still parsing this terminal's output.
    m_parser.reset();
}

// ---- process -------------------------------------------------------------

bool TerminalEmulatorView::startProcess(const QString& program, const QStringList& arguments,
                                        const QStringList& environment, const QString& workingDirectory)
{
    if (m_process && m_process->isRunning()) {
        m_errorString = QStringLiteral("A process is already running in this terminal.");
        return false;
    }
    auto process = std::make_unique<PtyProcess>();
    process->setOutputHandler([this](const QByteArray& chunk) {
        m_outputSincePaint = true;
        const bool outer = std::exchange(m_fromProcess, true);
        const QPointer<TerminalEmulatorView> alive(this);
        processOutput(chunk);
        if (alive)
            m_fromProcess = outer;
    });
    process->setFinishedHandler([this](bool hasCode, int code) { handleProcessFinished(hasCode, code); });
    const auto started = process->start(program, arguments, environment, workingDirectory, columns(), rows(),
                                        int(std::lround(columns() * m_cellWidth)), rows() * m_cellHeight);
    if (!started) {
        m_errorString = started.error();
        return false;
    }
    m_errorString.clear();
    m_process = std::move(process);
    return true;
}

void TerminalEmulatorView::terminateProcess()
{
    if (m_process)
        m_process->terminate();
}

qint64 TerminalEmulatorView::processId() const
{
    return m_process ? m_process->pid() : 0;
}

bool TerminalEmulatorView::isRunning() const
{
    return m_process && m_process->isRunning();
}

void TerminalEmulatorView::handleProcessFinished(bool hasExitCode, int exitCode)
{
    // The exit follows the last output on screen.
    const QPointer<TerminalEmulatorView> alive(this);
    syncOutput();
    if (alive)
        emit processTerminated(hasExitCode, exitCode);
}

void TerminalEmulatorView::processOutput(const QByteArray& chunk)
{
    feed(chunk);
}

void TerminalEmulatorView::feed(const QByteArray& bytes)
{
    m_bytesSinceFrame += bytes.size();
    // Only this call is the pty's output: a handler that feeds from the events run below is not.
    const bool fromProcess = std::exchange(m_fromProcess, false);
    if (fromProcess && bytes.size() <= inlineParseBytes && m_parser->parseIfIdle(bytes)) {
        runDeferred();
        return;
    }
    const bool full = m_parser->append(bytes);
    if (fromProcess) {
        // A worker parses it; outputParsed() follows. A backlog stops the
        // reader instead of growing without end.
        if (full && m_process)
            m_process->pause();
        return;
    }
    syncOutput();
}

TerminalEmulation& TerminalEmulatorView::emulation() const
{
    auto* self = const_cast<TerminalEmulatorView*>(this);
    if (!m_painting)
        self->syncOutput();
    return self->m_parser->emulation();
}

void TerminalEmulatorView::syncOutput()
{
    m_parser->drain();
    runDeferred();
}

void TerminalEmulatorView::outputParsed()
{
    runDeferred();
}

void TerminalEmulatorView::runDeferred()
{
    for (TerminalParser::Event& e : m_parser->takeEvents())
        m_deferred.push_back(std::move(e));
    if (m_parser->takeResume() && m_process)
        m_process->resume();
    if (m_deferred.empty())
        return;
    // A handler may query the view (running later events first would break
    // their order: they stay in m_deferred) or even delete it.
    const QPointer<TerminalEmulatorView> alive(this);
    bool parsed = false;
    while (alive && !m_deferred.empty()) {
        const TerminalParser::Event e = std::move(m_deferred.front());
        m_deferred.pop_front();
        parsed = parsed || e.kind == TerminalParser::Event::Kind::fed;
        applyEvent(e);
    }
    // Whoever parsed it (a worker, or a query here that waited for it), new output is shown.
    if (alive && parsed)
        scheduleRepaint();
}

void TerminalEmulatorView::applyEvent(const TerminalParser::Event& e)
{
    using Kind = TerminalParser::Event::Kind;
    switch (e.kind) {
    case Kind::reply:
        write(e.bytes);
        return;
    case Kind::title:
        m_title = e.text;
        emit titleChanged(e.text);
        return;
    case Kind::directory:
        if (e.text == m_currentDirectory)
            return;
        m_currentDirectory = e.text;
        emit currentDirectoryChanged(e.text);
        return;
    case Kind::bell:
        emit bell();
        return;
    case Kind::fed:
        break;
    }
    m_scrollOffset = std::min(m_scrollOffset, e.scrollback);
    if (e.alternate) {
        m_scrollOffset = 0;
    } else if (e.pushed > 0) {
        // Keep a scrolled-back view on the same text.
        if (m_scrollOffset > 0)
            m_scrollOffset = std::min(m_scrollOffset + e.pushed, e.scrollback);
        if (m_linkStart >= 0)
            m_linkLine -= e.pushed;
    }
    if (m_hasSelection || m_selecting)
        followRowMoves(e.moved);
}

// The selection keeps to the text it was made on while output moves it:
// into the scroll-back, within a scrolling region, on the alternate screen.
// Once that text leaves the rows that move, or only part of the selection
// moves, the selection goes.
void TerminalEmulatorView::followRowMoves(const TerminalEmulation::RowMoves& moved)
{
    if (moved.overflowed) {
        clearSelection();
        return;
    }
    CellPos* top = &m_selectionAnchor;
    CellPos* bottom = &m_selectionEnd;
    if (before(bottom->line, bottom->column, top->line, top->column))
        std::swap(top, bottom);
    for (const TerminalEmulation::RowMove& m : moved.moves) {
        // Into the scroll-back, every line above the region's bottom goes along.
        const int from = m.intoScrollback ? std::numeric_limits<int>::min() : m.top;
        const bool topIn = top->line >= from && top->line < m.bottom;
        const bool bottomIn = bottom->line >= from && bottom->line < m.bottom;
        if (!topIn && !bottomIn && (bottom->line < from || top->line >= m.bottom))
            continue;
        if (!topIn || !bottomIn || (!m.intoScrollback && top->line + m.delta < m.top)
            || bottom->line + m.delta >= m.bottom) {
            clearSelection();
            return;
        }
        top->line += m.delta;
        bottom->line += m.delta;
    }
}

void TerminalEmulatorView::send(const QByteArray& bytes)
{
    ++m_inputSerial;
    write(bytes);
}

void TerminalEmulatorView::write(const QByteArray& bytes)
{
    if (m_process)
        m_process->write(bytes);
}

void TerminalEmulatorView::sendText(const QString& text)
{
    send(text.toUtf8());
}

void TerminalEmulatorView::pasteText(const QString& text)
{
    const QString clean = sanitizedPaste(text);
    if (clean.isEmpty())
        return;
    setScrollOffset(0);
    if (bracketedPasteMode())
        send(QByteArray("\x1b[200~") + clean.toUtf8() + QByteArray("\x1b[201~"));
    else
        send(clean.toUtf8());
}

// ---- grid ----------------------------------------------------------------

// The grid changes only here on the main thread, after parsing has caught
// up: reading its size needs no wait for the parser.
int TerminalEmulatorView::columns() const
{
    return m_parser->emulation().columns();
}

int TerminalEmulatorView::rows() const
{
    return m_parser->emulation().rows();
}

void TerminalEmulatorView::resizeTerminal(int columns, int rows)
{
    // An explicit size wins over a layout size still waiting to settle.
    m_layoutSizeTimer.stop();
    setGrid(columns, rows);
}

void TerminalEmulatorView::setGrid(int columns, int rows)
{
    columns = std::clamp(columns, 1, 4096);
    rows = std::clamp(rows, 1, 4096);
    if (columns == this->columns() && rows == this->rows())
        return;
    TerminalEmulation& emu = emulation();
    emu.resize(rows, columns);
    emu.takePushedLines();
    emu.takeRowMoves();
    if (m_process)
        m_process->resize(columns, rows, int(std::lround(columns * m_cellWidth)), rows * m_cellHeight);
    m_scrollOffset = std::min(m_scrollOffset, emu.scrollbackCount());
    clearSelection();
    emit sizeChanged(columns, rows);
    scheduleRepaint();
}

void TerminalEmulatorView::applyGridFromWidgetSize()
{
    m_layoutSizeTimer.stop();
    if (width() <= 0 || height() <= 0)
        return;
    setGrid(std::max(1, int(width() / m_cellWidth)), std::max(1, height() / m_cellHeight));
}

void TerminalEmulatorView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The first size, and any before the view is shown, apply at once: the
    // program starts at its real size. Later ones wait for the layout to
    // settle, the last one winning; each would make the program redraw.
    if (!m_sizedFromLayout || !isVisible()) {
        m_sizedFromLayout = width() > 0 && height() > 0;
        applyGridFromWidgetSize();
        return;
    }
    m_layoutSizeTimer.start();
}

QPoint TerminalEmulatorView::cellAtPoint(const QPoint& position) const
{
    const int column = std::clamp(int(position.x() / m_cellWidth), 0, columns() - 1);
    const int row = std::clamp(position.y() / m_cellHeight, 0, rows() - 1);
    return {column, row};
}

// ---- appearance ----------------------------------------------------------

void TerminalEmulatorView::setTerminalFont(const QFont& font)
{
    m_font = font;
    m_font.setKerning(false);
    m_font.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
    m_boldFont = m_font;
    m_boldFont.setBold(true);
    m_italicFont = m_font;
    m_italicFont.setItalic(true);
    m_boldItalicFont = m_boldFont;
    m_boldItalicFont.setItalic(true);
    updateFontMetrics();
    // Sized to the two cells an emoji takes.
    m_emojiFont = QFont();
    const QString emoji = emojiFamily();
    if (!emoji.isEmpty()) {
        m_emojiFont.setFamilies({emoji});
        m_emojiFont.setPixelSize(std::max(1, int(std::min<qreal>(m_cellHeight, 2 * m_cellWidth))));
    }
    m_emojiFontKey = m_emojiFont.key();
    m_emojiTakesPen = emoji.isEmpty() || familyColor(QRawFont::fromFont(m_emojiFont)) != FamilyColor::bitmaps;
    m_faceKeys = {m_font.key(), m_italicFont.key(), m_boldFont.key(), m_boldItalicFont.key()};
    m_colorText.clear();
    m_cellGlyphs.clear();
    m_asciiGlyphs = {};
    m_lookups.clear();
    m_lookupKeys.clear();
    for (int i = 0; i < 4; ++i) {
        const QRawFont own = QRawFont::fromFont(face(i));
        m_faceRawFonts[size_t(i)] = own;
        // U+FFFD from the face itself; without one such cells go the text path.
        CellGlyph& replacement = m_replacementGlyphs[size_t(i)];
        replacement = CellGlyph{};
        replacement.known = true;
        const QChar mark(QChar::ReplacementCharacter);
        quint32 index = 0;
        int count = 1;
        if (isRealFont(own) && !isColorFamily(own) && own.glyphIndexesForChars(&mark, 1, &index, &count) && count == 1
            && index != 0) {
            replacement.font = own;
            replacement.index = index;
            replacement.usable = true;
        }
    }
    applyGridFromWidgetSize();
    update();
}

int TerminalEmulatorView::cachedColorGlyphs()
{
    return int(ColorGlyphCache::images().count());
}

bool TerminalEmulatorView::mayDoColdWork()
{
    if (!m_coldLimited || m_coldNs < coldGlyphBudgetNs)
        return true;
    m_coldDeferred = true;
    return false;
}

TerminalEmulatorView::ColdWork::~ColdWork()
{
    view->m_coldNs += clock.nsecsElapsed();
}

void TerminalEmulatorView::queueLookup(char32_t cell, const QString& text, int faceIndex)
{
    m_coldDeferred = true;
    const QString key = text + QChar(u'\x1f') + QChar(u'0' + faceIndex) + (cell ? u'c' : u't');
    if (m_lookupKeys.contains(key))
        return;
    m_lookupKeys.insert(key);
    m_lookups.push_back({cell, text, faceIndex});
    if (!m_lookupTimer.isActive())
        m_lookupTimer.start(0);
}

void TerminalEmulatorView::runLookups()
{
    // As much as one frame's share of first-time work, at least one lookup;
    // the next paint asks again for what is left.
    QElapsedTimer clock;
    clock.start();
    const std::vector<Lookup> lookups = std::exchange(m_lookups, {});
    m_lookupKeys.clear();
    for (const Lookup& lookup : lookups) {
        if (lookup.cell)
            (void)cellGlyph(lookup.cell, lookup.faceIndex);
        else
            (void)colorText(lookup.text, lookup.faceIndex);
        if (clock.nsecsElapsed() >= coldGlyphBudgetNs)
            break;
    }
}

int TerminalEmulatorView::colorText(const QString& text, int faceIndex)
{
    const QString key = text + QChar(u'\x1f') + QChar(u'0' + faceIndex);
    auto it = m_colorText.constFind(key);
    if (it == m_colorText.constEnd()) {
        if (m_coldLimited) {
            queueLookup(0, text, faceIndex);
            return -1;
        }
        if (m_colorText.size() > 65536)
            m_colorText.clear();
        it = m_colorText.insert(key, std::uint8_t(textColor(text, face(faceIndex))));
    }
    return *it;
}

const QFont& TerminalEmulatorView::face(int faceIndex) const
{
    switch (faceIndex) {
    case 1:
        return m_italicFont;
    case 2:
        return m_boldFont;
    case 3:
        return m_boldItalicFont;
    default:
        return m_font;
    }
}

const TerminalEmulatorView::CellGlyph& TerminalEmulatorView::cellGlyph(char32_t ch, int faceIndex)
{
    static const CellGlyph notYet;
    if (ch < 128) {
        CellGlyph& slot = m_asciiGlyphs[size_t(faceIndex)][size_t(ch)];
        if (!slot.known)
            slot = findCellGlyph(ch, faceIndex);
        return slot;
    }
    const quint64 key = (quint64(ch) << 2) | quint64(faceIndex);
    auto it = m_cellGlyphs.constFind(key);
    if (it != m_cellGlyphs.constEnd())
        return *it;
    CellGlyph found = findCellGlyph(ch, faceIndex);
    if (!found.known)
        return notYet;
    if (m_cellGlyphs.size() > 65536)
        m_cellGlyphs.clear();
    return *m_cellGlyphs.insert(key, std::move(found));
}

TerminalEmulatorView::CellGlyph TerminalEmulatorView::findCellGlyph(char32_t ch, int faceIndex)
{
    CellGlyph glyph;
    glyph.known = true;
    // Visible characters the face has itself need no shaping or fallback
    // (a text layout per character costs about 0.1 ms).
    const QRawFont& own = m_faceRawFonts[size_t(faceIndex)];
    // Scripts without shaping (Latin, Greek, Cyrillic, punctuation, symbols,
    // box drawing), visible characters only.
    const QChar::Category category = QChar::category(ch);
    const bool simple = (ch < 0x0590 || (ch >= 0x1E00 && ch < 0x2C00))
        && (category >= QChar::Letter_Uppercase || (category >= QChar::Number_DecimalDigit && category <= QChar::Number_Other));
    if (simple && isRealFont(own) && !isColorFamily(own)) {
        const QString text = QString::fromUcs4(&ch, 1);
        quint32 index = 0;
        int count = 1;
        if (own.glyphIndexesForChars(text.constData(), int(text.size()), &index, &count) && count == 1 && index != 0) {
            glyph.font = own;
            glyph.index = index;
            glyph.usable = true;
            return glyph;
        }
    }
    if (m_coldLimited) {
        queueLookup(ch, QString::fromUcs4(&ch, 1), faceIndex);
        return {};
    }
    QTextLayout layout(QString::fromUcs4(&ch, 1), face(faceIndex));
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.size() != 1 || runs[0].glyphIndexes().size() != 1)
        return glyph;
    const QRawFont font = runs[0].rawFont();
    // No installed font has the character: the face's replacement glyph stands in.
    if (!isRealFont(font))
        return m_replacementGlyphs[size_t(faceIndex)];
    const quint32 index = runs[0].glyphIndexes()[0];
    if (index != 0 && !isColorFamily(font)) {
        glyph.font = font;
        glyph.index = index;
        glyph.usable = true;
    }
    return glyph;
}

void TerminalEmulatorView::updateFontMetrics()
{
    const QFontMetricsF fm(m_font);
    m_cellWidth = std::max<qreal>(1.0, fm.horizontalAdvance(QLatin1Char('M')));
    m_cellHeight = std::max(1, int(std::ceil(fm.height())));
    m_ascent = int(std::round(fm.ascent()));
}

void TerminalEmulatorView::setForegroundColor(const QColor& color)
{
    if (color == m_foreground)
        return;
    m_foreground = color;
    updateColorScheme();
    update();
}

void TerminalEmulatorView::setBackgroundColor(const QColor& color)
{
    if (color == m_background)
        return;
    m_background = color;
    updateColorScheme();
    update();
}

void TerminalEmulatorView::setAnsiPalette(const TerminalPalette::Ansi& colors)
{
    m_ansi = colors;
    for (std::size_t i = 0; i < colors.size(); ++i)
        m_ansiColors[i] = rgb(colors[i]);
    updateColorScheme();
    update();
}

void TerminalEmulatorView::updateColorScheme()
{
    emulation().setColorScheme({m_foreground.rgb() & 0xFFFFFFu, m_background.rgb() & 0xFFFFFFu, m_ansi});
}

// ---- modes ---------------------------------------------------------------

bool TerminalEmulatorView::isAlternateScreen() const
{
    return emulation().isAlternateScreen();
}

TerminalEmulatorView::MouseMode TerminalEmulatorView::mouseMode() const
{
    return MouseMode(int(emulation().modes().mouse()));
}

TerminalEmulatorView::MouseEncoding TerminalEmulatorView::mouseEncoding() const
{
    return MouseEncoding(int(emulation().modes().encoding()));
}

bool TerminalEmulatorView::applicationCursorKeys() const
{
    return emulation().modes().applicationCursorKeys();
}

bool TerminalEmulatorView::bracketedPasteMode() const
{
    return emulation().modes().bracketedPaste();
}

void TerminalEmulatorView::sendMouseReport(int button, int column, int row)
{
    sendMouseEvent(button, false, column, row, Qt::NoModifier);
}

void TerminalEmulatorView::sendMouseEvent(int button, bool release, int column, int row,
                                          Qt::KeyboardModifiers modifiers)
{
    const auto& modes = emulation().modes();
    const QByteArray bytes
        = TerminalMouseEncoder::encode(modes.mouse(), modes.encoding(), button, release, column, row, modifiers);
    if (!bytes.isEmpty())
        write(bytes);
}

// ---- text ----------------------------------------------------------------

QString TerminalEmulatorView::screenText() const
{
    return emulation().screenText();
}

QString TerminalEmulatorView::lineText(int line) const
{
    return emulation().lineText(line);
}

int TerminalEmulatorView::scrollbackCount() const
{
    return emulation().scrollbackCount();
}

void TerminalEmulatorView::setScrollOffset(int lines)
{
    const int offset = isAlternateScreen() ? 0 : std::clamp(lines, 0, scrollbackCount());
    if (offset == m_scrollOffset)
        return;
    m_scrollOffset = offset;
    update();
}

int TerminalEmulatorView::firstVisibleLine() const
{
    return isAlternateScreen() ? 0 : -m_scrollOffset;
}

// ---- selection -----------------------------------------------------------

QString TerminalEmulatorView::selectedText() const
{
    // Output parsed but not yet applied still moves the selection with the text.
    (void)emulation();
    if (!m_hasSelection)
        return {};
    CellPos a = m_selectionAnchor;
    CellPos b = m_selectionEnd;
    if (before(b.line, b.column, a.line, a.column))
        std::swap(a, b);
    const int top = -scrollbackCount();
    QStringList lines;
    std::vector<TerminalCell> cells;
    for (int line = std::max(a.line, top); line <= std::min(b.line, rows() - 1); ++line) {
        emulation().lineCells(line, cells);
        const int from = line == a.line ? a.column : 0;
        const int to = line == b.line ? b.column : columns();
        lines.append(TerminalEmulation::cellsText(cells, from, to));
    }
    return lines.join(QLatin1Char('\n'));
}

void TerminalEmulatorView::selectAll()
{
    // Up to the last line with text: the empty rows below the prompt are not wanted.
    int last = rows() - 1;
    while (last > -scrollbackCount() && emulation().lineText(last).isEmpty())
        --last;
    m_selectionAnchor = {-scrollbackCount(), 0};
    m_selectionEnd = {last, columns()};
    m_hasSelection = true;
    update();
}

void TerminalEmulatorView::clearSelection()
{
    if (!m_hasSelection && !m_selecting)
        return;
    m_hasSelection = false;
    m_selecting = false;
    update();
}

void TerminalEmulatorView::copySelection()
{
    const QString text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void TerminalEmulatorView::pasteClipboard()
{
    pasteText(QGuiApplication::clipboard()->text());
}

TerminalEmulatorView::CellPos TerminalEmulatorView::cellAt(const QPoint& point, bool clampColumn) const
{
    const int row = std::clamp(point.y() / m_cellHeight, 0, rows() - 1);
    int column = int(std::floor(point.x() / m_cellWidth + 0.5)); // selection edges fall between cells
    if (clampColumn)
        column = std::clamp(column, 0, columns());
    return {firstVisibleLine() + row, column};
}

void TerminalEmulatorView::selectWordAt(const CellPos& pos)
{
    std::vector<TerminalCell> cells;
    emulation().lineCells(pos.line, cells);
    const int n = int(cells.size());
    const int at = std::clamp(pos.column, 0, n - 1);
    auto isWord = [&](int i) {
        const TerminalCell& c = cells[size_t(i)];
        if (c.flags & TerminalCell::continuation)
            return true;
        if (c.charCount == 0)
            return false;
        const char32_t ch = c.chars[0];
        if (ch > 0x7f)
            return !QChar::isSpace(ch);
        return std::isalnum(int(ch)) || QStringLiteral("-_./~:@%+#=?&").contains(QChar(ch));
    };
    if (!isWord(at))
        return;
    int start = at;
    while (start > 0 && isWord(start - 1))
        --start;
    int end = at + 1;
    while (end < n && isWord(end))
        ++end;
    m_selectionAnchor = {pos.line, start};
    m_selectionEnd = {pos.line, end};
    m_hasSelection = true;
    update();
}

// ---- painting ------------------------------------------------------------

void TerminalEmulatorView::scheduleRepaint()
{
    if (m_repaintTimer.isActive())
        return;
    const qint64 wait = untilNextFrame();
    if (wait <= 0) {
        startFrame();
        return;
    }
    m_repaintTimer.start(int(wait));
}

qint64 TerminalEmulatorView::untilNextFrame() const
{
    if (!m_sinceRepaint.isValid())
        return 0;
    // Output faster than anyone reads (a build log, a file dumped) is shown at
    // half the frame rate: the time goes to parsing instead.
    const int interval = m_bytesSinceFrame > bulkBytesPerFrame ? bulkFrameMs : frameMs;
    return interval - m_sinceRepaint.elapsed();
}

void TerminalEmulatorView::startFrame()
{
    m_sinceRepaint.restart();
    m_bytesSinceFrame = 0;
    update();
}

void TerminalEmulatorView::paintEvent(QPaintEvent* event)
{
    // Output from the program since the last frame: first-time glyph work is
    // spread over frames, so a screen of new characters cannot stall the application.
    m_coldLimited = std::exchange(m_outputSincePaint, false);
    m_coldNs = 0;
    m_coldDeferred = false;
    // Signals of what is parsed so far go out before painting starts.
    runDeferred();
    QPainter p(this);
    // A reversed screen swaps the default colours everywhere, margins included.
    // What is parsed so far: a paint waits for one chunk at most, not the backlog.
    m_parser->hold();
    m_painting = true;
    const auto releaseParser = qScopeGuard([this] {
        m_painting = false;
        m_parser->release();
    });
    runDeferred();
    TerminalEmulation& emu = m_parser->emulation();
    const bool screenReverse = emu.reverseVideo();
    const QColor& ground = screenReverse ? m_foreground : m_background;
    const QColor& ink = screenReverse ? m_background : m_foreground;
    p.fillRect(event->rect(), ground);

    const int nRows = rows();
    const int nCols = columns();
    const int first = firstVisibleLine();
    CellPos selA = m_selectionAnchor;
    CellPos selB = m_selectionEnd;
    if (before(selB.line, selB.column, selA.line, selA.column))
        std::swap(selA, selB);
    auto selected = [&](int line, int col) {
        return m_hasSelection && !before(line, col, selA.line, selA.column) && before(line, col, selB.line, selB.column);
    };

    const int firstRow = std::max(0, event->rect().top() / m_cellHeight);
    const int lastRow = std::min(nRows - 1, event->rect().bottom() / m_cellHeight);
    std::vector<TerminalCell> cells;
    // Colours as plain values: a cell's colours are worked out and compared
    // for every cell of every frame.
    const QRgb groundRgb = ground.rgba();
    const QRgb foregroundRgb = m_foreground.rgba();
    const QRgb backgroundRgb = m_background.rgba();
    std::array<QRgb, 16> ansiRgb;
    for (std::size_t i = 0; i < ansiRgb.size(); ++i)
        ansiRgb[i] = m_ansiColors[i].rgba();
    const auto cellRgb = [&](std::uint32_t color, QRgb byDefault) {
        if (color == TerminalCell::defaultColor)
            return byDefault;
        if (TerminalCell::isAnsi(color))
            return ansiRgb[color & 15];
        return QRgb(0xFF000000u | (color & 0xFFFFFFu));
    };
    std::vector<QRgb> fgs(static_cast<size_t>(nCols));
    std::vector<QRgb> bgs(static_cast<size_t>(nCols));
    QString run;
    // Glyphs of one font and colour, drawn together.
    QRawFont batchFont;
    QRgb batchPen = 0;
    QList<quint32> batchGlyphs;
    QList<QPointF> batchPositions;
    // Glyphs in the batch drawn for the first time: their bitmaps are made
    // as it is drawn, which is timed against the paint's budget.
    int batchNew = 0;
    auto flush = [&] {
        if (batchGlyphs.isEmpty())
            return;
        std::optional<ColdWork> rasterising;
        if (std::exchange(batchNew, 0) > 0)
            rasterising.emplace(this);
        {
            QGlyphRun glyphs;
            glyphs.setRawFont(batchFont);
            glyphs.setGlyphIndexes(batchGlyphs);
            glyphs.setPositions(batchPositions);
            p.setPen(QColor::fromRgba(batchPen));
            p.drawGlyphRun(QPointF(0, 0), glyphs);
        }
        // Not shared any more: the lists keep their room.
        batchGlyphs.clear();
        batchPositions.clear();
    };
    // A colour glyph drawn for the first time is timed against the paint's budget.
    std::optional<ColdWork> coldTimer;
    auto coldDraw = [&] {
        if (!mayDoColdWork())
            return false;
        coldTimer.emplace(this);
        return true;
    };
    auto drawColorGlyph = [&](const QPixmap& glyph, qreal x, qreal y) {
        coldTimer.reset();
        if (!glyph.isNull())
            p.drawPixmap(QPointF(x, y), glyph);
    };
    // A screen of text in a new face makes many bitmaps at once: a batch with
    // first-time glyphs is drawn after a few of them, so the budget is
    // checked between them.
    constexpr int newGlyphsPerCheck = 16;
    auto addGlyph = [&](const CellGlyph& g, QRgb pen, QPointF at) {
        const bool fresh = !g.drawn;
        if (fresh) {
            if (!mayDoColdWork())
                return; // next frame
            g.drawn = true;
            if (batchNew >= newGlyphsPerCheck)
                flush();
        }
        if (!batchGlyphs.isEmpty() && (pen != batchPen || !(g.font == batchFont)))
            flush();
        if (batchGlyphs.isEmpty()) {
            batchFont = g.font;
            batchPen = pen;
        }
        if (fresh)
            ++batchNew;
        batchGlyphs.append(g.index);
        batchPositions.append(at);
    };
    for (int r = firstRow; r <= lastRow; ++r) {
        const int line = first + r;
        emu.lineCells(line, cells);
        const int y = r * m_cellHeight;
        for (int c = 0; c < nCols; ++c) {
            const TerminalCell& cell = cells[size_t(c)];
            QRgb fg = cellRgb(cell.fg, foregroundRgb);
            QRgb bg = cellRgb(cell.bg, backgroundRgb);
            bool inverse = ((cell.flags & TerminalCell::reverse) != 0) != screenReverse;
            if (m_hasSelection && selected(line, c))
                inverse = !inverse;
            if (inverse)
                std::swap(fg, bg);
            fgs[size_t(c)] = fg;
            bgs[size_t(c)] = bg;
        }
        // Backgrounds in runs of one colour.
        for (int c = 0; c < nCols;) {
            int e = c + 1;
            while (e < nCols && bgs[size_t(e)] == bgs[size_t(c)])
                ++e;
            if (bgs[size_t(c)] != groundRgb) {
                const qreal x0 = c * m_cellWidth;
                const qreal x1 = e * m_cellWidth;
                p.fillRect(QRectF(x0, y, x1 - x0, m_cellHeight), QColor::fromRgba(bgs[size_t(c)]));
            }
            c = e;
        }
        // Text: ASCII runs of one look are drawn in one go; other characters
        // (wide, combined, fallback fonts) one by one at their own cell.
        for (int c = 0; c < nCols;) {
            const TerminalCell& cell = cells[size_t(c)];
            if ((cell.flags & TerminalCell::continuation) || cell.isBlank()) {
                const bool lined = cell.flags
                    & (TerminalCell::underline | TerminalCell::doubleUnderline | TerminalCell::curlyUnderline
                       | TerminalCell::strike);
                if (!lined || (cell.flags & TerminalCell::continuation)) {
                    ++c;
                    continue;
                }
            }
            const bool ascii = cell.charCount <= 1 && cell.width == 1 && (cell.charCount == 0 || cell.chars[0] < 0x7f);
            int e = c + 1;
            run.clear();
            if (ascii) {
                run.append(QChar(cell.charCount ? char16_t(cell.chars[0]) : u' '));
                while (e < nCols) {
                    const TerminalCell& n = cells[size_t(e)];
                    if (!(n.charCount <= 1 && n.width == 1 && (n.charCount == 0 || n.chars[0] < 0x7f)))
                        break;
                    if (!n.sameLook(cell) || fgs[size_t(e)] != fgs[size_t(c)])
                        break;
                    run.append(QChar(n.charCount ? char16_t(n.chars[0]) : u' '));
                    ++e;
                }
            } else {
                run = QString::fromUcs4(cell.chars, cell.charCount);
                e = c + cell.width;
            }
            const bool bold = cell.flags & TerminalCell::bold;
            const bool italic = cell.flags & TerminalCell::italic;
            const qreal x = c * m_cellWidth;
            const qreal w = (e - c) * m_cellWidth;
            const QRgb penRgb = fgs[size_t(c)];
            const QColor pen = QColor::fromRgba(penRgb);
            const qreal ratio = p.device()->devicePixelRatioF();
            const int faceIndex = int(bold) * 2 + int(italic);
            const QFont& font = face(faceIndex);
            bool drawn = false;
            if (!ascii && isEmoji(cell) && !emojiFamily().isEmpty()) {
                flush();
                drawColorGlyph(ColorGlyphCache::glyph(run, m_emojiFont, m_emojiFontKey, pen, m_emojiTakesPen,
                                                      QSizeF(w, m_cellHeight), ratio, -1, coldDraw),
                               x, y);
                drawn = true;
            } else if (ascii || cell.charCount == 1) {
                // Single characters go out as positioned glyphs, one per cell.
                bool all = true;
                for (qsizetype i = 0; i < run.size() && all; ++i)
                    all = run.at(i) == QLatin1Char(' ') || cellGlyph(ascii ? char32_t(run.at(i).unicode()) : cell.chars[0], faceIndex).usable;
                if (all) {
                    for (qsizetype i = 0; i < run.size(); ++i) {
                        if (run.at(i) == QLatin1Char(' '))
                            continue;
                        addGlyph(cellGlyph(ascii ? char32_t(run.at(i).unicode()) : cell.chars[0], faceIndex), penRgb,
                                 QPointF(x + qreal(i) * m_cellWidth, y + m_ascent));
                    }
                    drawn = true;
                } else if (!ascii && !cellGlyph(cell.chars[0], faceIndex).known) {
                    drawn = true; // looked up after this paint, drawn in the next
                }
            }
            if (!drawn) {
                flush();
                const int color = ascii ? int(FamilyColor::plain) : colorText(run, faceIndex);
                if (color < 0) {
                    // Not looked at yet: next frame.
                } else if (color != int(FamilyColor::plain)) {
                    drawColorGlyph(ColorGlyphCache::glyph(run, font, m_faceKeys[size_t(faceIndex)], pen,
                                                          color == int(FamilyColor::layers), QSizeF(w, m_cellHeight),
                                                          ratio, m_ascent, coldDraw),
                                   x, y);
                } else {
                    p.setPen(pen);
                    p.setFont(font);
                    p.drawText(QPointF(x, y + m_ascent), run);
                }
            }
            if (cell.flags & (TerminalCell::underline | TerminalCell::curlyUnderline | TerminalCell::doubleUnderline | TerminalCell::strike))
                p.setPen(pen);
            if (cell.flags & (TerminalCell::underline | TerminalCell::curlyUnderline))
                p.drawLine(QPointF(x, y + m_cellHeight - 1.5), QPointF(x + w, y + m_cellHeight - 1.5));
            if (cell.flags & TerminalCell::doubleUnderline) {
                p.drawLine(QPointF(x, y + m_cellHeight - 1.5), QPointF(x + w, y + m_cellHeight - 1.5));
                p.drawLine(QPointF(x, y + m_cellHeight - 3.5), QPointF(x + w, y + m_cellHeight - 3.5));
            }
            if (cell.flags & TerminalCell::strike)
                p.drawLine(QPointF(x, y + m_cellHeight / 2.0), QPointF(x + w, y + m_cellHeight / 2.0));
            c = e;
        }
        if (m_linkStart >= 0 && line == m_linkLine) {
            p.setPen(ink);
            p.drawLine(QPointF(m_linkStart * m_cellWidth, y + m_cellHeight - 1.5),
                       QPointF(m_linkEnd * m_cellWidth, y + m_cellHeight - 1.5));
        }
    }

    flush();
    m_coldLimited = false;
    if (m_coldDeferred && !m_repaintTimer.isActive())
        m_repaintTimer.start(frameMs);

    // Cursor: a block when focused, an outline otherwise.
    const int cursorRow = emu.cursorRow() - first;
    if (emu.cursorVisible() && cursorRow >= 0 && cursorRow < nRows) {
        const int col = std::clamp(emu.cursorColumn(), 0, nCols - 1);
        emu.lineCells(emu.cursorRow(), cells);
        const TerminalCell& cell = cells[size_t(col)];
        const QRectF box(col * m_cellWidth, cursorRow * m_cellHeight, cell.width * m_cellWidth, m_cellHeight);
        if (!m_preedit.isEmpty()) {
            p.setFont(m_font);
            const qreal w = QFontMetricsF(m_font).horizontalAdvance(m_preedit);
            p.fillRect(QRectF(box.topLeft(), QSizeF(w, m_cellHeight)), ground);
            p.setPen(ink);
            p.drawText(QPointF(box.left(), box.top() + m_ascent), m_preedit);
            p.drawLine(QPointF(box.left(), box.bottom() - 1), QPointF(box.left() + w, box.bottom() - 1));
        } else if (hasFocus() && emu.cursorShape() == TerminalEmulation::CursorShape::bar) {
            p.fillRect(QRectF(box.left(), box.top(), 2, box.height()), ink);
        } else if (hasFocus() && emu.cursorShape() == TerminalEmulation::CursorShape::underline) {
            p.fillRect(QRectF(box.left(), box.bottom() - 2, box.width(), 2), ink);
        } else if (hasFocus()) {
            p.fillRect(box, ink);
            if (!cell.isBlank() && !(cell.flags & TerminalCell::continuation)) {
                const bool bold = cell.flags & TerminalCell::bold;
                p.setFont(bold ? m_boldFont : m_font);
                p.setPen(ground);
                p.drawText(QPointF(box.left(), box.top() + m_ascent), QString::fromUcs4(cell.chars, cell.charCount));
            }
        } else {
            p.setPen(ink);
            p.setBrush(Qt::NoBrush);
            p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }
}

// ---- keyboard ------------------------------------------------------------

bool TerminalEmulatorView::focusNextPrevChild(bool)
{
    return false; // Tab belongs to the program
}

QList<QKeyCombination>& TerminalEmulatorView::applicationShortcutsList()
{
    static QList<QKeyCombination> list;
    return list;
}

void TerminalEmulatorView::setApplicationShortcuts(const QList<QKeyCombination>& shortcuts)
{
    applicationShortcutsList() = shortcuts;
}

bool TerminalEmulatorView::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // The application's own menu shortcuts go to the menus; other Ctrl+key
        // and Alt+key are the program's; Ctrl+Shift+key is left to the
        // application's shortcuts.
        auto* key = static_cast<QKeyEvent*>(event);
        const auto mods = key->modifiers()
            & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        if (applicationShortcutsList().contains(QKeyCombination(mods, Qt::Key(key->key()))))
            return QWidget::event(event);
        if (mods == Qt::ControlModifier || mods == Qt::AltModifier || mods == Qt::NoModifier
            || mods == Qt::ShiftModifier) {
            if (key->key() != Qt::Key_unknown) {
                event->accept();
                return true;
            }
        }
    }
    return QWidget::event(event);
}

void TerminalEmulatorView::keyPressEvent(QKeyEvent* event)
{
    const auto mods = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        if (event->key() == Qt::Key_C) {
            copySelection();
            return;
        }
        if (event->key() == Qt::Key_V) {
            pasteClipboard();
            return;
        }
    }
    if (event->key() == Qt::Key_Control || event->key() == Qt::Key_Shift || event->key() == Qt::Key_Alt
        || event->key() == Qt::Key_Meta) {
        if (underMouse())
            updateLinkHover(mapFromGlobal(QCursor::pos()), event->modifiers());
        return;
    }
    const QByteArray bytes = TerminalKeyEncoder::encode(event->key(), event->modifiers(), event->text(),
                                                        applicationCursorKeys());
    if (bytes.isEmpty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    setScrollOffset(0);
    send(bytes);
    event->accept();
}

void TerminalEmulatorView::keyReleaseEvent(QKeyEvent* event)
{
    if (underMouse())
        updateLinkHover(mapFromGlobal(QCursor::pos()), event->modifiers());
    QWidget::keyReleaseEvent(event);
}

void TerminalEmulatorView::inputMethodEvent(QInputMethodEvent* event)
{
    if (!event->commitString().isEmpty()) {
        setScrollOffset(0);
        sendText(event->commitString());
    }
    if (m_preedit != event->preeditString()) {
        m_preedit = event->preeditString();
        update();
    }
    event->accept();
}

QVariant TerminalEmulatorView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle: {
        const TerminalEmulation& emu = emulation();
        const int row = emu.cursorRow() - firstVisibleLine();
        return QRect(int(emu.cursorColumn() * m_cellWidth), row * m_cellHeight, int(m_cellWidth),
                     m_cellHeight);
    }
    case Qt::ImFont:
        return m_font;
    default:
        return QWidget::inputMethodQuery(query);
    }
}

void TerminalEmulatorView::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    emulation().setFocused(true);
    runDeferred();
    update();
}

void TerminalEmulatorView::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    emulation().setFocused(false);
    runDeferred();
    update();
}

// ---- mouse ---------------------------------------------------------------

bool TerminalEmulatorView::reportsMouseToProgram(Qt::KeyboardModifiers modifiers) const
{
    // Shift always selects, as in xterm.
    return m_mouseReportingAllowed && mouseMode() != MouseMode::off && !(modifiers & Qt::ShiftModifier);
}

void TerminalEmulatorView::mousePressEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    const QPoint cell = cellAtPoint(pos);
    if (reportsMouseToProgram(event->modifiers())) {
        const int button = event->button() == Qt::LeftButton ? 0
            : event->button() == Qt::MiddleButton            ? 1
            : event->button() == Qt::RightButton             ? 2
                                                             : -1;
        if (button >= 0) {
            m_reportedButton = button;
            sendMouseEvent(button, false, cell.x(), cell.y(), event->modifiers());
        }
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton) {
        updateLinkHover(pos, event->modifiers());
        if (m_linkStart >= 0 && !m_linkUrl.isEmpty()) {
            QDesktopServices::openUrl(QUrl(m_linkUrl));
            event->accept();
            return;
        }
        m_selecting = true;
        m_hasSelection = false;
        m_selectionAnchor = cellAt(pos);
        m_selectionEnd = m_selectionAnchor;
        update();
    } else if (event->button() == Qt::MiddleButton) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        pasteText(clipboard->text(clipboard->supportsSelection() ? QClipboard::Selection : QClipboard::Clipboard));
    }
    event->accept();
}

void TerminalEmulatorView::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    if (m_reportedButton >= 0 || (reportsMouseToProgram(event->modifiers()) && mouseMode() == MouseMode::anyEvent)) {
        const QPoint cell = cellAtPoint(pos);
        const int button = m_reportedButton >= 0 ? m_reportedButton : 3;
        if (mouseMode() == MouseMode::anyEvent || (mouseMode() == MouseMode::buttonEvent && m_reportedButton >= 0))
            sendMouseEvent(button + 32, false, cell.x(), cell.y(), event->modifiers());
        return;
    }
    if (m_selecting) {
        m_selectionEnd = cellAt(pos);
        m_hasSelection = m_selectionEnd.line != m_selectionAnchor.line
            || m_selectionEnd.column != m_selectionAnchor.column;
        update();
        return;
    }
    updateLinkHover(pos, event->modifiers());
}

void TerminalEmulatorView::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_reportedButton >= 0) {
        const QPoint cell = cellAtPoint(event->position().toPoint());
        sendMouseEvent(m_reportedButton, true, cell.x(), cell.y(), event->modifiers());
        m_reportedButton = -1;
        return;
    }
    if (m_selecting && event->button() == Qt::LeftButton) {
        m_selecting = false;
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (m_hasSelection && clipboard->supportsSelection())
            clipboard->setText(selectedText(), QClipboard::Selection);
    }
}

void TerminalEmulatorView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (reportsMouseToProgram(event->modifiers()) || event->button() != Qt::LeftButton) {
        mousePressEvent(event);
        return;
    }
    m_selecting = false;
    selectWordAt(cellAt(event->position().toPoint(), true));
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (m_hasSelection && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void TerminalEmulatorView::wheelEvent(QWheelEvent* event)
{
    event->accept();
    // Steps in this event: a wheel notch is 120 units; a trackpad gives pixels,
    // one step per line height.
    int steps = 0;
    if (!event->pixelDelta().isNull()) {
        m_wheelRemainder += event->pixelDelta().y() * 120 / m_cellHeight;
    } else {
        m_wheelRemainder += event->angleDelta().y();
    }
    steps = m_wheelRemainder / 120;
    m_wheelRemainder -= steps * 120;
    if (steps == 0)
        return;
    if (m_mouseReportingAllowed && mouseMode() != MouseMode::off) {
        // One report per notch, as xterm sends them.
        const QPoint cell = cellAtPoint(event->position().toPoint());
        const int button = steps > 0 ? 64 : 65;
        for (int i = 0; i < std::min(std::abs(steps), 8); ++i)
            sendMouseEvent(button, false, cell.x(), cell.y(), event->modifiers());
        return;
    }
    const bool trackpad = !event->pixelDelta().isNull();
    const int lines = steps * (trackpad ? 1 : wheelLinesPerNotch);
    if (isAlternateScreen()) {
        // A full-screen program that did not ask for the mouse has no
        // scroll-back here: it gets arrow keys, as typed (so in the
        // cursor-key mode it chose), and scrolls itself.
        if (mouseMode() != MouseMode::off)
            return;
        const QByteArray arrow = TerminalKeyEncoder::encode(lines > 0 ? Qt::Key_Up : Qt::Key_Down, Qt::NoModifier,
                                                            QString(), applicationCursorKeys());
        send(arrow.repeated(std::min(std::abs(lines), maxWheelArrows)));
        return;
    }
    setScrollOffset(m_scrollOffset + lines);
}

void TerminalEmulatorView::leaveEvent(QEvent* event)
{
    if (m_linkStart >= 0) {
        m_linkStart = -1;
        m_linkUrl.clear();
        setCursor(Qt::IBeamCursor);
        update();
    }
    QWidget::leaveEvent(event);
}

void TerminalEmulatorView::updateLinkHover(const QPoint& point, Qt::KeyboardModifiers modifiers)
{
    int start = -1;
    int end = -1;
    int line = 0;
    QString url;
    const bool held = m_linkModifiers != Qt::NoModifier && (modifiers & m_linkModifiers) == m_linkModifiers;
    if (held && rect().contains(point)) {
        const int row = std::clamp(point.y() / m_cellHeight, 0, rows() - 1);
        const int column = std::clamp(int(point.x() / m_cellWidth), 0, columns() - 1);
        line = firstVisibleLine() + row;
        std::vector<TerminalCell> cells;
        emulation().lineCells(line, cells);
        // Text of the line with the column each UTF-16 unit came from.
        QString text;
        std::vector<int> columnOf;
        for (int c = 0; c < int(cells.size()); ++c) {
            const TerminalCell& cell = cells[size_t(c)];
            if (cell.flags & TerminalCell::continuation)
                continue;
            const QString s = cell.charCount ? QString::fromUcs4(cell.chars, cell.charCount) : QStringLiteral(" ");
            text += s;
            columnOf.insert(columnOf.end(), size_t(s.size()), c);
        }
        static const QRegularExpression link(QStringLiteral(R"((?:https?|file)://[^\s<>"'`]+)"));
        auto it = link.globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            qsizetype len = m.capturedLength();
            while (len > 0 && QStringLiteral(".,;:!?)]}'").contains(text.at(m.capturedStart() + len - 1)))
                --len;
            if (len <= 0)
                continue;
            const int first = columnOf[size_t(m.capturedStart())];
            const int last = columnOf[size_t(m.capturedStart() + len - 1)];
            if (column >= first && column <= last) {
                start = first;
                end = last + cells[size_t(last)].width;
                url = text.mid(m.capturedStart(), len);
                break;
            }
        }
    }
    if (start == m_linkStart && end == m_linkEnd && line == m_linkLine && url == m_linkUrl)
        return;
    m_linkStart = start;
    m_linkEnd = end;
    m_linkLine = line;
    m_linkUrl = url;
    setCursor(start >= 0 ? Qt::PointingHandCursor : Qt::IBeamCursor);
    update();
}
