/*
 * Keeps the process-wide settings pointer, owning the instance only when shared() made it, and
 * builds text attributes from the tokens at call time.
 */
#include "model/LayoutDebugSettings.h"

#include <memory>

namespace {

LayoutDebugSettings* g_shared = nullptr;
std::unique_ptr<LayoutDebugSettings> g_owned;

} // namespace

LayoutDebugSettings::LayoutDebugSettings(QObject* parent)
    : QObject(parent)
{
}

LayoutDebugSettings::~LayoutDebugSettings()
{
    // A destroyed installed instance stops being shared, so the next shared() builds a fresh
    // default.
    if (g_shared == this) g_shared = nullptr;
}

LayoutDebugSettings& LayoutDebugSettings::shared()
{
    if (!g_shared) {
        g_owned = std::make_unique<LayoutDebugSettings>();
        g_shared = g_owned.get();
    }
    return *g_shared;
}

void LayoutDebugSettings::setShared(LayoutDebugSettings* settings)
{
    // Installing the owned instance again keeps it; anything else frees it, so after
    // setShared(nullptr) shared() makes new defaults.
    if (g_owned.get() != settings) g_owned.reset();
    g_shared = settings;
}

TextAttributes LayoutDebugSettings::textAttributes(const QFont& font, const QColor& color) const
{
    TextAttributes a = attachmentAttributes(font, color);
    a.baselineOffset = textBaselineOffset();
    return a;
}

TextAttributes LayoutDebugSettings::attachmentAttributes(const QFont& font, const QColor& color) const
{
    TextAttributes a;
    a.font = font;
    a.foregroundColor = color;
    a.paragraphStyle = {textLineHeight(), textLineHeight()};
    return a;
}
