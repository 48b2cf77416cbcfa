/*
 * Turns symbol names into tinted pixmaps drawn from bundled SVG files, which are listed in a
 * symbols.txt index read on first use. A Request's name, colour, side, weight and device ratio
 * become a Key. pixmap() looks that key up in a cache, then among images drawAhead drew on a
 * worker, and only then draws. Drawing splits the SVG into its opening tag and its self-closing
 * shapes, rewrites stroke colour and width, and renders; filled symbols fill their first shape and
 * cut the others out. The shared tables sit behind one mutex, held by every caller of drawSymbol
 * and svgFor.
 */
#include "widgets/SymbolIcons.h"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

#include <atomic>
#include <cmath>

// Kept at global scope because Q_INIT_RESOURCE can't be used inside a namespace.
static void initSymbolResources()
{
    // The resources live in a static library: register them explicitly.
    Q_INIT_RESOURCE(corvanta_symbols);
}

namespace SymbolIcons {
namespace {

struct Entry {
    QString file;
    // Set when the index line's third column is "fill"; it selects the filled drawing in
    // drawSymbol.
    bool fill = false;
};

// A drawing as the caches know it. The ratio is part of it: the same pixels
// at another ratio are another size on screen. Views ask on every paint, so
// this is compared as it is rather than formatted into a string.
struct Key {
    QString name;
    QRgb color = 0;
    // Counts device pixels (side times ratio), so side 12 at ratio 1.5 and side 18 at ratio 1 have
    // equal pixels but different keys.
    int pixels = 0;
    int weight = 0;
    qreal ratio = 1;
    friend bool operator==(const Key&, const Key&) = default;
};

// Hashes the same five members operator== compares, so equal keys hash equally.
size_t qHash(const Key& k, size_t seed = 0) { return qHashMulti(seed, k.name, k.color, k.pixels, k.weight, k.ratio); }

struct Table {
    QHash<QString, Entry> entries;
    QHash<QString, QByteArray> svgs; // icon file -> SVG text, loaded on first use
    QHash<Key, QPixmap> cache;
    // Drawn ahead on a worker, made pixmaps when first asked for on the
    // main thread.
    QHash<Key, QImage> ahead;
    QMutex lock;
    bool prepared = false;
};

Table& table()
{
    // Built once as a function static and never freed. A missing index leaves entries empty, and
    // every name then draws the fallback.
    static Table* t = [] {
        initSymbolResources();
        auto* table = new Table;
        QFile f(QStringLiteral(":/corvanta/symbols/symbols.txt"));
        if (f.open(QIODevice::ReadOnly)) {
            const auto lines = QString::fromUtf8(f.readAll()).split(u'\n');
            for (const QString& raw : lines) {
                const QString line = raw.trimmed();
                if (line.isEmpty() || line.startsWith(u'#'))
                    continue;
                // Columns are separated by any run of blanks.
                const QStringList parts = line.simplified().split(u' ', Qt::SkipEmptyParts);
                if (parts.size() < 2)
                    continue;
                table->entries.insert(parts[0], Entry{parts[1], parts.size() > 2 && parts[2] == u"fill"});
            }
        }
        return table;
    }();
    return *t;
}

QByteArray svgFor(Table& t, const QString& file)
{
    auto it = t.svgs.find(file);
    if (it != t.svgs.end())
        return *it;
    QFile f(QStringLiteral(":/corvanta/symbols/%1.svg").arg(file));
    QByteArray data;
    if (f.open(QIODevice::ReadOnly))
        data = f.readAll();
    // An unreadable file is stored as empty too, so it is not opened again; isBundled relies on
    // that emptiness.
    t.svgs.insert(file, data);
    return data;
}

qreal strokeWidth(Weight w)
{
    switch (w) {
    // Widths are in the SVG's own units and are written into the opening tag's stroke-width.
    case Weight::regular: return 2.0;
    case Weight::medium: return 2.25;
    case Weight::semibold: return 2.5;
    case Weight::bold: return 2.75;
    }
    return 2.0;
}

// Splits an icon's SVG into its opening tag and its shape elements.
struct SvgParts {
    QString open;
    QStringList shapes;
};

SvgParts splitSvg(const QByteArray& svg)
{
    SvgParts parts;
    const QString text = QString::fromUtf8(svg);
    // Only self-closing elements of these seven kinds are kept; groups and elements with child
    // content are not matched.
    static const QRegularExpression openTag(QStringLiteral("<svg\\b[^>]*>"));
    static const QRegularExpression shape(
        QStringLiteral("<(circle|path|line|rect|polyline|polygon|ellipse)\\b[^>]*/>"));
    const auto m = openTag.match(text);
    if (!m.hasMatch())
        return parts;
    parts.open = m.captured(0);
    // Shapes are searched for from the end of the opening tag onward.
    auto it = shape.globalMatch(text, m.capturedEnd(0));
    while (it.hasNext())
        parts.shapes << it.next().captured(0);
    return parts;
}

QString styledOpen(QString open, const QString& stroke, Weight weight)
{
    static const QRegularExpression width(QStringLiteral("stroke-width=\"[^\"]*\""));
    // Only the opening tag is rewritten, so stroke colour and width reach the shapes by SVG
    // inheritance. A stroke-width is replaced only if the tag already has one.
    open.replace(QStringLiteral("currentColor"), stroke);
    open.replace(width, QStringLiteral("stroke-width=\"%1\"").arg(strokeWidth(weight)));
    return open;
}

QImage render(const QString& svgText, int pixels)
{
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(svgText.toUtf8());
    // A null image tells drawSymbol to fall back.
    if (!renderer.isValid())
        return QImage();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, pixels, pixels));
    return image;
}

QImage drawFallback(const QColor& color, int pixels)
{
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Laid out on a 24-unit grid: at 12 pixels s is 0.5, giving an 8-pixel square with corner
    // radius 2 and a dot of radius 1.
    const qreal s = pixels / 24.0;
    QPen pen(color, 2.0 * s);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(4 * s, 4 * s, 16 * s, 16 * s), 4 * s, 4 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(12 * s, 12 * s), 2 * s, 2 * s);
    return image;
}

std::atomic<int> g_drawings{0};

QImage drawSymbol(const QString& name, const QColor& color, int pixels, Weight weight)
{
    // Counts every drawing, fallbacks included, for drawingCount. It is atomic because drawAhead
    // may draw on a worker thread.
    ++g_drawings;
    Table& t = table();
    const auto entry = t.entries.constFind(name);
    if (entry == t.entries.constEnd())
        return drawFallback(color, pixels);
    const QByteArray svg = svgFor(t, entry->file);
    const SvgParts parts = splitSvg(svg);
    if (parts.open.isEmpty() || parts.shapes.isEmpty())
        return drawFallback(color, pixels);
    const QString colorText = color.name(QColor::HexRgb);
    if (!entry->fill) {
        // The stroke-only form puts all shapes under the styled tag.
        QImage image = render(styledOpen(parts.open, colorText, weight) + parts.shapes.join(QString())
                                  + QStringLiteral("</svg>"),
                              pixels);
        if (image.isNull())
            return drawFallback(color, pixels);
        // HexRgb drops the colour's alpha, so the alpha is applied afterwards: DestinationIn with
        // that alpha scales every pixel's alpha.
        if (color.alpha() < 255) {
            QPainter p(&image);
            p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            p.fillRect(image.rect(), QColor(0, 0, 0, color.alpha()));
        }
        return image;
    }
    // Filled form: the first shape is the body, filled; the others are cut out.
    QString body = parts.shapes.first();
    // The fill colour is set on the body alone, by appending a fill attribute before its closing
    // "/>".
    body.replace(QStringLiteral("/>"), QStringLiteral(" fill=\"%1\"/>").arg(colorText));
    QImage image = render(styledOpen(parts.open, colorText, weight) + body + QStringLiteral("</svg>"), pixels);
    if (image.isNull())
        return drawFallback(color, pixels);
    if (parts.shapes.size() > 1) {
        // The cut shapes are drawn opaque black, and DestinationOut then erases the body wherever
        // they cover, so the holes show what lies behind.
        const QImage cut = render(styledOpen(parts.open, QStringLiteral("#000000"), weight)
                                      + parts.shapes.mid(1).join(QString()) + QStringLiteral("</svg>"),
                                  pixels);
        QPainter p(&image);
        p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        p.drawImage(0, 0, cut);
    }
    if (color.alpha() < 255) {
        QPainter p(&image);
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.fillRect(image.rect(), QColor(0, 0, 0, color.alpha()));
    }
    return image;
}

} // namespace

// Allows 1.2 pixels per point, rounded and at least 1: 10 points give 12 and 9 give 11.
int sideFor(qreal pointSize) { return std::max(1, int(std::lround(pointSize * 1.2))); }

namespace {

// A non-positive ratio counts as 1.
qreal ratioOf(const Request& r) { return r.devicePixelRatio > 0 ? r.devicePixelRatio : 1.0; }
// For example, side 12 at ratio 1.5 gives 18 device pixels.
int pixelsOf(const Request& r) { return std::max(1, int(std::lround(r.side * ratioOf(r)))); }

// The colour goes in with its alpha, so one hue at two alphas makes two entries.
Key keyOf(const Request& r) { return Key{r.name, r.color.rgba(), pixelsOf(r), int(r.weight), ratioOf(r)}; }

} // namespace

QPixmap pixmap(const Request& request)
{
    Table& t = table();
    const Key key = keyOf(request);
    // The lock is held through drawing, so two threads asking for one key never draw it twice.
    QMutexLocker locker(&t.lock);
    if (auto it = t.cache.constFind(key); it != t.cache.constEnd())
        return *it;
    // take() removes the drawn-ahead image, because the pixmap made from it is cached from here
    // on.
    QImage image = t.ahead.take(key);
    if (image.isNull())
        image = drawSymbol(request.name, request.color, pixelsOf(request), request.weight);
    QPixmap pm = QPixmap::fromImage(std::move(image));
    // This makes the pixmap paint at side logical pixels.
    pm.setDevicePixelRatio(ratioOf(request));
    // Past 2000 entries the whole cache is dropped rather than trimmed, and later requests redraw.
    if (t.cache.size() > 2000)
        t.cache.clear();
    t.cache.insert(key, pm);
    return pm;
}

QPixmap pixmap(const QString& name, const QColor& color, int side, Weight weight, qreal devicePixelRatio)
{
    return pixmap(Request{name, color, side, weight, devicePixelRatio});
}

QPixmap pixmapForPointSize(const QString& name, const QColor& color, qreal pointSize, Weight weight,
                           qreal devicePixelRatio)
{
    return pixmap(name, color, sideFor(pointSize), weight, devicePixelRatio);
}

QList<Request> iconRequests(const QString& name, const QColor& color, qreal pointSize, Weight weight)
{
    const int side = sideFor(pointSize);
    // Makes two sizes of the same symbol, at ratios 1 and 2.
    return {Request{name, color, side, weight, 1.0}, Request{name, color, side, weight, 2.0}};
}

QIcon icon(const QList<Request>& requests)
{
    QIcon result;
    // Each request goes through the cache, so building an icon also fills it.
    for (const Request& r : requests)
        result.addPixmap(pixmap(r));
    return result;
}

QIcon icon(const QString& name, const QColor& color, qreal pointSize, Weight weight)
{
    return icon(iconRequests(name, color, pointSize, weight));
}

void prepare()
{
    Table& t = table();
    QMutexLocker locker(&t.lock);
    // Runs once per process. The drawings are thrown away; what remains is the index and the two
    // SVG texts stored in the table.
    if (t.prepared)
        return;
    t.prepared = true;
    // Both forms, so every path of the drawing has run once.
    (void)drawSymbol(QStringLiteral("plus"), QColor(Qt::black), 12, Weight::regular);
    (void)drawSymbol(QStringLiteral("checkmark.circle.fill"), QColor(Qt::black), 12, Weight::medium);
}

void drawAhead(const QList<Request>& requests)
{
    Table& t = table();
    for (const Request& r : requests) {
        const Key key = keyOf(r);
        // Locked per request rather than for the whole loop, so pixmap() on another thread can get
        // in between drawings.
        QMutexLocker locker(&t.lock);
        // Skips keys already cached or drawn ahead; a drawn-ahead image leaves the table only when
        // pixmap() takes it.
        if (t.cache.contains(key) || t.ahead.contains(key))
            continue;
        t.ahead.insert(key, drawSymbol(r.name, r.color, pixelsOf(r), r.weight));
    }
}

int drawingCount() { return g_drawings; }

bool isBundled(const QString& name)
{
    Table& t = table();
    QMutexLocker locker(&t.lock);
    const auto entry = t.entries.constFind(name);
    // True only when the name is indexed and its SVG file was read with content.
    return entry != t.entries.constEnd() && !svgFor(t, entry->file).isEmpty();
}

QString iconFileFor(const QString& name)
{
    Table& t = table();
    // Unlike isBundled, this does not check that the file can be read.
    return t.entries.value(name).file;
}

} // namespace SymbolIcons
