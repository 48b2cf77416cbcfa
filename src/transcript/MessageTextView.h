#pragma once

#include <QColor>
#include <QFont>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QTextEdit>
#include <QUrl>

#include <optional>

#include <QVariantAnimation>

// What a pointer can be over: an inline-code pill or a link chip. Two
// targets are the same when kind, range and payload are.
struct InlineHitTarget {
    enum class Kind { codePill, figmaChip, githubChip };
    Kind kind = Kind::codePill;
    int start = 0;   // document position of the whole run
    int length = 0;
    QString text;    // the pill's characters as stored
    QUrl url;        // the chip's link
    bool operator==(const InlineHitTarget&) const = default;
};

// The read-only, selectable text of one transcript message segment, exactly
// as large as its laid-out text plus a fixed margin on every side (so pill
// overhangs and hover shadows are not cut off). Draws a rounded pill behind
// every inline-code run, a soft shadow under a hovered pill or chip, copies a
// clicked pill's code and opens clicked chips and web links. Main thread only.
class MessageTextView : public QTextEdit {
    Q_OBJECT
public:
    // Room around the text, on every side.
    static constexpr int margin = 8;
    static constexpr int hoverAnimationDurationMs = 180;

    MessageTextView(const QString& text, const QFont& font, const QColor& textColor, int layoutRedrawToken,
                    bool parseMarkdown, QWidget* parent = nullptr);
    ~MessageTextView() override;

    // A new render of the host with the current values: the content is built
    // again only when the text or the redraw token changed.
    void updateContent(const QString& text, const QFont& font, const QColor& textColor, int layoutRedrawToken,
                       bool parseMarkdown);
    int buildCount() const { return m_buildCount; }
    // Texts built and whole-text layouts made by every view so far: a view
    // that only moves makes none.
    static int layoutsMade();
    QString text() const { return m_lastText; }

    // Size for a proposed width (text width plus the margins): the used
    // width and height of the text laid out at that width, rounded up.
    QSize fittingSize(int proposedWidth) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    // All in viewport coordinates, the margin included.
    std::optional<InlineHitTarget> hitTarget(QPointF p) const;
    std::optional<QUrl> linkURL(QPointF p) const;
    std::optional<QRectF> rectInView(int start, int length) const;
    // One rectangle per line the pill run occupies, as drawn.
    QList<QRectF> pillRects(int start, int length) const;

    std::optional<InlineHitTarget> hoveredHit() const { return m_hoveredHit; }
    std::optional<InlineHitTarget> animatingHit() const { return m_animatingHit; }
    qreal hoverProgress() const { return m_hoverProgress; }
    // The running hover animation, or none while nothing moves.
    QVariantAnimation* hoverAnimation() const { return m_hoverAnimation; }

    void beginHoverAnimation(const std::optional<InlineHitTarget>& target);
    void handleClick(const InlineHitTarget& target);

    // Only these schemes are handed to the desktop: other links (files, other
    // programs' schemes) are left as text.
    static bool isOpenableLink(const QUrl& url);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct GlyphHit {
        int position = -1;  // document position of the character
        QRectF rect;        // its box, line-high
    };
    std::optional<GlyphHit> nearestGlyph(QPointF p) const;
    void rebuild(const QString& text, const QFont& font, const QColor& color, bool parseMarkdown);
    static bool replaceChangedTail(QTextDocument* shown, const QTextDocument* built);
    void layoutAt(qreal textWidth) const;
    void fitToView() const;
    void paintDecorations(QPainter& painter, const QRect& exposed);
    struct PillRun {
        int start = 0;
        int length = 0;
        QList<QRectF> rects;
        QRectF bounds;
    };
    const QList<PillRun>& pillRuns() const;
    void drawPill(QPainter& painter, const QList<QRectF>& rects, qreal hoverAlpha);
    void drawAttachmentHoverShadow(QPainter& painter, int position, qreal alphaScale);
    void setPointingHand(bool on);

    QString m_lastText;
    int m_lastLayoutRedrawToken = -1;
    int m_buildCount = 0;
    bool m_pressSwallowed = false;
    mutable std::optional<int> m_naturalWidth;
    mutable int m_naturalHeight = 0;  // at the natural width
    // Fitting sizes by proposed width, for the current content.
    mutable QHash<int, QSize> m_fitted;
    // The pills' boxes for the layout they were found in.
    mutable std::optional<QList<PillRun>> m_pills;
    mutable qreal m_pillsWidth = 0;
    mutable int m_pillsRevision = -1;
    mutable int m_pillsTick = -1;

    std::optional<InlineHitTarget> m_hoveredHit;
    std::optional<InlineHitTarget> m_animatingHit;
    qreal m_hoverProgress = 0;
    qreal m_hoverAnimationStartProgress = 0;
    qreal m_hoverAnimationTarget = 0;
    QPointer<QVariantAnimation> m_hoverAnimation;
};
