/*
 * Draws the Figma and GitHub link chips and turns them into document attachments. chipSize and
 * paintChip read the LayoutDebugSettings values and the current appearance each time they run.
 * renderChip paints through renderAtScale and stores the bitmap under a key built from the
 * service, dark flag, scale, logo folder and eight chip settings. Logos are read from the resource
 * folder once per name and kept as SVG renderers; when one is missing or invalid, GitHub falls
 * back to a dark disc and Figma to no mark. The two make…Attachment functions pass the bitmap to
 * makeAttachmentFormat with the chip settings and store the url on the format.
 */
#include "composer/FigmaChip.h"

#include "composer/AttachmentFormat.h"
#include "composer/InlineImageAttachment.h"
#include "composer/InlineImageStack.h"
#include "model/AppearanceManager.h"
#include "model/Geist.h"
#include "model/LayoutDebugSettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <memory>

namespace {

// setResourceDirForTesting replaces this folder; while it is empty, loadResource returns no data.
QString g_logoDir = QStringLiteral(":/corvanta/logos");

// loaded records that a load was tried, so a missing or broken logo is not read again. renderer
// stays null when the data is empty or the SVG is invalid.
struct Logo {
    bool loaded = false;
    QByteArray data;
    std::shared_ptr<QSvgRenderer> renderer;
};

QHash<QString, Logo>& logos()
{
    static QHash<QString, Logo> table;
    return table;
}

// Returns null for a missing or invalid logo. Each name is tried once until
// setResourceDirForTesting clears the table.
QSvgRenderer* logoRenderer(const QString& name)
{
    Logo& logo = logos()[name];
    if (!logo.loaded) {
        logo.loaded = true;
        logo.data = BundledLogo::loadResource(name);
        if (!logo.data.isEmpty()) {
            logo.renderer = std::make_shared<QSvgRenderer>(logo.data);
            if (!logo.renderer->isValid()) logo.renderer.reset();
        }
    }
    return logo.renderer.get();
}

QString chipLabel(ChipService service)
{
    return service == ChipService::figma ? QCoreApplication::translate("FigmaChip", "Figma")
                                         : QCoreApplication::translate("FigmaChip", "GitHub");
}

QFont labelFont()
{
    return Geist::font(Geist::monoName(QFont::Medium), LayoutDebugSettings::shared().figmaTextSize());
}

// The width follows the logo's view-box aspect at height h. A 38×57 view box at h 12 gives 8×12.
// Without a usable logo, Figma falls back to 2:3 and GitHub to a square.
QSizeF logoSize(ChipService service, qreal h)
{
    const QString name = service == ChipService::figma ? QStringLiteral("figma") : QStringLiteral("github");
    if (QSvgRenderer* r = logoRenderer(name)) {
        const QSizeF d = r->viewBoxF().size();
        if (d.height() > 0) return QSizeF(h * d.width() / d.height(), h);
    }
    return service == ChipService::figma ? QSizeF(2 * h / 3, h) : QSizeF(h, h);
}

struct ChipColors {
    QColor label, fill, border;
};

// The fill is a faint white over dark and a faint black over light, so the chip body barely
// differs from the background.
ChipColors chipColors()
{
    const AppearanceManager& a = AppearanceManager::shared();
    if (a.isDark()) return {a.darkText, QColor::fromRgbF(1, 1, 1, 0.03f), a.darkBorder};
    return {a.lightText, QColor::fromRgbF(0, 0, 0, 0.02f), a.lightBorder};
}

// Rendered chips by everything they are drawn from. A streamed message is
// built again for every chunk; its chips are the same bitmap each time.
QHash<QString, QImage>& chipMemo()
{
    static QHash<QString, QImage> memo;
    return memo;
}

// The key holds every input the painting reads except the label text and colours, which follow
// from the service and dark flag. figmaTextSize stands for the label font.
QString chipKey(ChipService service, qreal scale)
{
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    QString key = QStringLiteral("%1|%2|%3|%4").arg(int(service)).arg(AppearanceManager::shared().isDark()).arg(scale).arg(g_logoDir);
    for (qreal v : {s.figmaHStackSpacing(), s.figmaLogoHeight(), s.figmaLogoOffsetY(), s.figmaTextSize(),
                    s.figmaPaddingHorizontal(), s.figmaPaddingVertical(), s.figmaCornerRadius(), s.figmaTopPaddingOverhang()})
        key += u'|' + QString::number(v);
    return key;
}

// The scale is 4 × the screen scale: 4 on a 1× screen, 8 on a 2× screen or with no screen. When a
// 17th entry is present, the whole memo is emptied before the insert.
QImage renderChip(ChipService service)
{
    const qreal scale = 4 * mainScreenScale(2.0);
    const QString key = chipKey(service, scale);
    if (const auto it = chipMemo().constFind(key); it != chipMemo().cend()) return *it;
    const QImage image = renderAtScale(chipSize(service), scale, [service](QPainter& p) { paintChip(p, service); });
    if (chipMemo().size() > 16) chipMemo().clear();
    chipMemo().insert(key, image);
    return image;
}

// Chips use the figma* attachment settings for both services. reserveScaledWidth makes the line
// keep room for the chip enlarged by drawScale.
QTextCharFormat makeChipFormat(QTextDocument* document, AttachmentFormat::ObjectType type, const QString& url,
                               const QImage& image, const QFont& font)
{
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    AttachmentFormat::CellValues v;
    v.drawScale = s.figmaAttachmentDrawScale();
    v.horizontalPadding = s.figmaAttachmentHorizontalPadding();
    v.verticalShift = s.figmaAttachmentVerticalShift();
    v.horizontalShift = s.figmaAttachmentHorizontalShift();
    v.cellHeightOverride = s.figmaAttachmentCellHeight();
    v.cellBaselineY = s.figmaAttachmentCellBaselineY();
    v.reserveScaledWidth = true;
    QTextCharFormat f = makeAttachmentFormat(document, type, v, image.deviceIndependentSize(), image, font);
    f.setProperty(AttachmentFormat::Url, url);
    return f;
}

} // namespace

// Q_INIT_RESOURCE has to be called outside any namespace, hence this file-level helper.
static void initLogoResources() { Q_INIT_RESOURCE(corvanta_logos); }

namespace BundledLogo {

QByteArray loadResource(const QString& name)
{
    // Thread-safe static initialisation registers the resource bundle exactly once, on the first
    // load.
    static const bool once = (initLogoResources(), true);
    Q_UNUSED(once);
    if (g_logoDir.isEmpty()) return {};
    // For "figma" under the default folder, this opens ":/corvanta/logos/figma.svg".
    QFile f(g_logoDir + u'/' + name + QStringLiteral(".svg"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// Both tables are cleared so renderers and bitmaps from the old folder are not reused.
void setResourceDirForTesting(const QString& dir)
{
    g_logoDir = dir;
    logos().clear();
    chipMemo().clear();
}

} // namespace BundledLogo

// Example: logo 8 wide, spacing 4, label advance 40 and horizontal padding 6 give a width of
// 8+4+40+12 = 64. The height is the taller of logo and font, plus twice the vertical padding, plus
// the overhang band.
QSizeF chipSize(ChipService service)
{
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    const QFontMetricsF m(labelFont());
    const QSizeF logo = logoSize(service, s.figmaLogoHeight());
    const qreal contentW = logo.width() + s.figmaHStackSpacing() + m.horizontalAdvance(chipLabel(service));
    const qreal contentH = std::max(logo.height(), m.height());
    return QSizeF(contentW + 2 * s.figmaPaddingHorizontal(),
                  contentH + 2 * s.figmaPaddingVertical() + s.figmaTopPaddingOverhang());
}

void paintChip(QPainter& p, ChipService service)
{
    const LayoutDebugSettings& s = LayoutDebugSettings::shared();
    const ChipColors colors = chipColors();
    const QFont font = labelFont();
    const QFontMetricsF m(font);
    const QSizeF size = chipSize(service);
    const qreal h = s.figmaLogoHeight();
    const QSizeF logo = logoSize(service, h);
    // The body starts below the transparent overhang band, so the chip sits lower than the size it
    // reports.
    const QRectF chip(0, s.figmaTopPaddingOverhang(), size.width(), size.height() - s.figmaTopPaddingOverhang());
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);

    const qreal radius = s.figmaCornerRadius();
    p.setPen(Qt::NoPen);
    p.setBrush(colors.fill);
    p.drawRoundedRect(chip, radius, radius);
    // The border is drawn inside the outline.
    p.setPen(QPen(colors.border, 0.5));
    p.setBrush(Qt::NoBrush);
    // The inset of 0.25 is half the 0.5 pen, so the stroke's outer edge meets the fill's edge. The
    // radius shrinks by the same amount to stay concentric.
    p.drawRoundedRect(chip.adjusted(0.25, 0.25, -0.25, -0.25), radius - 0.25, radius - 0.25);

    const qreal midY = chip.center().y();
    // The logo is centred vertically on the body and then moved by figmaLogoOffsetY.
    const QRectF logoRect(chip.left() + s.figmaPaddingHorizontal(), midY - logo.height() / 2 + s.figmaLogoOffsetY(),
                          logo.width(), logo.height());
    const QString name = service == ChipService::figma ? QStringLiteral("figma") : QStringLiteral("github");
    if (QSvgRenderer* r = logoRenderer(name)) {
        // The marks are one-colour shapes: drawn in the label's colour so
        // they read in both appearances.
        const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        // The mark is rendered at device pixels for the target. expandedTo keeps a zero-sized rect
        // from giving a null image. SourceIn then recolours it while keeping the logo's alpha.
        QImage mark((logoRect.size() * dpr).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
        mark.fill(Qt::transparent);
        {
            QPainter mp(&mark);
            r->render(&mp, QRectF(QPointF(0, 0), QSizeF(mark.size())));
            mp.setCompositionMode(QPainter::CompositionMode_SourceIn);
            mp.fillRect(mark.rect(), colors.label);
        }
        mark.setDevicePixelRatio(dpr);
        p.drawImage(logoRect.topLeft(), mark);
    } else if (service == ChipService::github) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgbF(0.13f, 0.13f, 0.15f));
        p.drawEllipse(logoRect);
    }

    p.setFont(font);
    p.setPen(colors.label);
    const qreal textX = logoRect.left() + logo.width() + s.figmaHStackSpacing();
    // This baseline centres the font box on midY: the box top is midY − height/2, and the baseline
    // lies ascent below that.
    const qreal baseline = midY - m.height() / 2 + m.ascent();
    p.drawText(QPointF(textX, baseline), chipLabel(service));
}

// The url is ignored, so every chip of a service is the same bitmap.
QImage renderFigmaChipImage(const QString&) { return renderChip(ChipService::figma); }

QImage renderGitHubChipImage(const QString&) { return renderChip(ChipService::github); }

QTextCharFormat makeFigmaAttachment(QTextDocument* document, const QString& url, const QImage& image, const QFont& font)
{
    return makeChipFormat(document, AttachmentFormat::FigmaObject, url, image, font);
}

QTextCharFormat makeGitHubAttachment(QTextDocument* document, const QString& url, const QImage& image, const QFont& font)
{
    return makeChipFormat(document, AttachmentFormat::GitHubObject, url, image, font);
}
