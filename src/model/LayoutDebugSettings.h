/*
 * Holds the tunable layout tokens as Qt properties. The macro gives each one a member with its
 * initial value, a getter, a setter and a change signal. Each setter emits its own signal and then
 * tokensChanged, both after the new value is stored, so a listener on either reads the new value.
 * The macro ends at private:, so public: must be written again before the constructors, and it is
 * undefined at the end so it reaches no file that includes this header. textAttributes and
 * attachmentAttributes copy token values, so attributes built earlier do not follow later changes.
 */
#pragma once

#include "model/TextAttributes.h"

#include <QColor>
#include <QFont>
#include <QObject>

// One observable token: a getter, a setter that notifies only on a real
// change, and its change signal.
#define CORVANTA_LAYOUT_TOKEN(Type, name, setter, initial)                                     \
    Q_PROPERTY(Type name READ name WRITE setter NOTIFY name##Changed)                           \
public:                                                                                          \
    Type name() const { return m_##name; }                                                       \
    void setter(Type value)                                                                      \
    {                                                                                            \
        if (m_##name == value) return;                                                           \
        m_##name = value;                                                                        \
        emit name##Changed();                                                                    \
        emit tokensChanged();                                                                    \
    }                                                                                            \
    Q_SIGNAL void name##Changed();                                                               \
                                                                                                 \
private:                                                                                         \
    Type m_##name = initial;

// The shared layout tokens of the prompt editor and the chat transcript:
// sizes, offsets, insets, fills and shadows, in device-independent pixels
// unless named otherwise. Every launch starts from these defaults; nothing is
// stored. Main thread only.
class LayoutDebugSettings : public QObject {
    Q_OBJECT
    CORVANTA_LAYOUT_TOKEN(qreal, imageStackTileSize, setImageStackTileSize, 22.0)
    CORVANTA_LAYOUT_TOKEN(qreal, imageStackFramePadding, setImageStackFramePadding, 16.0)
    CORVANTA_LAYOUT_TOKEN(qreal, imageStackHorizontalStep, setImageStackHorizontalStep, 6.0)
    CORVANTA_LAYOUT_TOKEN(qreal, imageStackRotationRange, setImageStackRotationRange, 11.0)
    CORVANTA_LAYOUT_TOKEN(qreal, imageAttachmentDrawScale, setImageAttachmentDrawScale, 2.0)
    CORVANTA_LAYOUT_TOKEN(qreal, imageAttachmentHorizontalPadding, setImageAttachmentHorizontalPadding, 4.5)
    CORVANTA_LAYOUT_TOKEN(qreal, imageAttachmentVerticalShift, setImageAttachmentVerticalShift, 0.25)
    CORVANTA_LAYOUT_TOKEN(qreal, imageAttachmentHorizontalShift, setImageAttachmentHorizontalShift, 0.0)
    CORVANTA_LAYOUT_TOKEN(qreal, imageAttachmentCellHeight, setImageAttachmentCellHeight, 21.0)
    CORVANTA_LAYOUT_TOKEN(qreal, imageAttachmentCellBaselineY, setImageAttachmentCellBaselineY, -2.5)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaLogoHeight, setFigmaLogoHeight, 11.0)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaLogoOffsetY, setFigmaLogoOffsetY, 0.0)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaHStackSpacing, setFigmaHStackSpacing, 5.0)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaPaddingHorizontal, setFigmaPaddingHorizontal, 7.0)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaPaddingVertical, setFigmaPaddingVertical, 3.0)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaTopPaddingOverhang, setFigmaTopPaddingOverhang, 4.0)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaCornerRadius, setFigmaCornerRadius, 6.0)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaTextSize, setFigmaTextSize, 11.0)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaAttachmentDrawScale, setFigmaAttachmentDrawScale, 1.6)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaAttachmentHorizontalPadding, setFigmaAttachmentHorizontalPadding, 10.5)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaAttachmentHorizontalShift, setFigmaAttachmentHorizontalShift, 0.0)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaAttachmentVerticalShift, setFigmaAttachmentVerticalShift, -1.0)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaAttachmentCellHeight, setFigmaAttachmentCellHeight, 21.0)
    CORVANTA_LAYOUT_TOKEN(qreal, figmaAttachmentCellBaselineY, setFigmaAttachmentCellBaselineY, -2.5)
    CORVANTA_LAYOUT_TOKEN(qreal, textLineHeight, setTextLineHeight, 21.0)
    CORVANTA_LAYOUT_TOKEN(qreal, textBaselineOffset, setTextBaselineOffset, 2.5)
    CORVANTA_LAYOUT_TOKEN(qreal, sendButtonVerticalOffset, setSendButtonVerticalOffset, -6.25)
    CORVANTA_LAYOUT_TOKEN(qreal, sendButtonHorizontalOffset, setSendButtonHorizontalOffset, -2.25)
    CORVANTA_LAYOUT_TOKEN(qreal, inlineCodeHorizontalInset, setInlineCodeHorizontalInset, 3.5)
    CORVANTA_LAYOUT_TOKEN(qreal, inlineCodeVerticalExtra, setInlineCodeVerticalExtra, 2.0)
    CORVANTA_LAYOUT_TOKEN(qreal, inlineCodeCornerRadius, setInlineCodeCornerRadius, 4.0)
    CORVANTA_LAYOUT_TOKEN(qreal, inlineCodeKern, setInlineCodeKern, 2.5)
    CORVANTA_LAYOUT_TOKEN(qreal, inlineCodeFontSizeDelta, setInlineCodeFontSizeDelta, -0.5)
    CORVANTA_LAYOUT_TOKEN(qreal, inlineCodeFillWhite, setInlineCodeFillWhite, 0.93)
    CORVANTA_LAYOUT_TOKEN(qreal, inlineCodeFillAlpha, setInlineCodeFillAlpha, 0.96)
    CORVANTA_LAYOUT_TOKEN(qreal, inlineCodeBorderWhite, setInlineCodeBorderWhite, 0.75)
    CORVANTA_LAYOUT_TOKEN(qreal, inlineCodeBorderAlpha, setInlineCodeBorderAlpha, 0.55)
    CORVANTA_LAYOUT_TOKEN(qreal, inlineCodeBorderWidth, setInlineCodeBorderWidth, 0.5)
    CORVANTA_LAYOUT_TOKEN(qreal, pillHoverShadowBlur, setPillHoverShadowBlur, 7.0)
    CORVANTA_LAYOUT_TOKEN(qreal, pillHoverShadowOffsetY, setPillHoverShadowOffsetY, -2.5)
    CORVANTA_LAYOUT_TOKEN(qreal, pillHoverShadowAlpha, setPillHoverShadowAlpha, 0.12)
    CORVANTA_LAYOUT_TOKEN(qreal, chipHoverShadowBlur, setChipHoverShadowBlur, 9.0)
    CORVANTA_LAYOUT_TOKEN(qreal, chipHoverShadowOffsetY, setChipHoverShadowOffsetY, -3.0)
    CORVANTA_LAYOUT_TOKEN(qreal, chipHoverShadowAlpha, setChipHoverShadowAlpha, 0.1)
    CORVANTA_LAYOUT_TOKEN(qreal, chipHoverCasterInsetH, setChipHoverCasterInsetH, 0.0)
    CORVANTA_LAYOUT_TOKEN(qreal, chipHoverCasterInsetV, setChipHoverCasterInsetV, 1.0)
    CORVANTA_LAYOUT_TOKEN(qreal, chipHoverCasterCornerRadius, setChipHoverCasterCornerRadius, 5.0)
    CORVANTA_LAYOUT_TOKEN(bool, showBoundingBoxes, setShowBoundingBoxes, false)
    CORVANTA_LAYOUT_TOKEN(int, redrawTick, setRedrawTick, 0)

public:
    // Every token starts at the initial value its macro line gives; the parent only sets QObject
    // ownership. An instance made here is not the shared one until it is passed to setShared.
    explicit LayoutDebugSettings(QObject* parent = nullptr);
    // When this instance is the shared one, the destructor clears the shared pointer, so shared()
    // never returns a destroyed object and the next call builds fresh defaults. A default made by
    // shared() lives until static destruction at exit, unless setShared frees it sooner.
    ~LayoutDebugSettings() override;

    // The process-wide tokens, made with the defaults on first use. Tests may
    // install their own instance (nullptr restores the default).
    static LayoutDebugSettings& shared();
    // The caller keeps ownership of an instance it installs and must keep it alive while it is
    // installed; destroying it also uninstalls it. Installing any other pointer, nullptr included,
    // frees a default that shared() had built, so references taken from shared() before the call
    // are no longer valid. For example, setShared(&mine) frees the default, and a later
    // setShared(nullptr) leaves nothing shared, so the next shared() makes a new instance with
    // every token at its initial value.
    static void setShared(LayoutDebugSettings* settings);

    // Attributes of typed text: the font and colour, a line height fixed at
    // textLineHeight and a baseline offset of textBaselineOffset. Built from
    // the tokens of this moment.
    TextAttributes textAttributes(const QFont& font, const QColor& color) const;
    // The same for runs holding attachments, without a baseline offset.
    TextAttributes attachmentAttributes(const QFont& font, const QColor& color) const;

signals:
    // After any token changed (once per real change, after its own signal).
    void tokensChanged();
};

#undef CORVANTA_LAYOUT_TOKEN
