#include "assistant/control/MacControl.h"

#include "platform/JsonNumbers.h"
#include "platform/X11ScreenInput.h"

#include <QBuffer>
#include <QImageWriter>

#include <climits>
#include <cstdlib>

namespace {

struct KeyEntry {
    const char* name;
    quint16 code;
    ScreenInput::NamedKey key;
};

constexpr KeyEntry namedKeys[] = {
    {"return", 36, ScreenInput::NamedKey::returnKey}, {"enter", 36, ScreenInput::NamedKey::returnKey},
    {"tab", 48, ScreenInput::NamedKey::tab},          {"space", 49, ScreenInput::NamedKey::space},
    {"delete", 51, ScreenInput::NamedKey::backspace}, {"escape", 53, ScreenInput::NamedKey::escape},
    {"esc", 53, ScreenInput::NamedKey::escape},       {"left", 123, ScreenInput::NamedKey::left},
    {"right", 124, ScreenInput::NamedKey::right},     {"down", 125, ScreenInput::NamedKey::down},
    {"up", 126, ScreenInput::NamedKey::up},
};

// Key codes of a-z and 0-9 in the platform's ANSI layout.
constexpr quint16 letterCodes[26] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                     45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
constexpr quint16 digitCodes[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};

struct Lookup {
    quint16 code;
    ScreenInput::Key key;
};

std::optional<Lookup> lookupKey(const QString& name)
{
    // A name longer than one character is a named key or nothing: "f5" or
    // "home" must not press the key of their first letter.
    if (name.size() > 1) {
        if (name.size() > 6) return std::nullopt; // longer than any named key
        const QString lower = name.toLower();
        for (const KeyEntry& e : namedKeys)
            if (lower == QLatin1String(e.name)) return Lookup{e.code, {e.key, 0}};
        return std::nullopt;
    }
    if (name.isEmpty()) return std::nullopt;
    const char16_t c = name.at(0).toLower().unicode();
    if (c >= u'a' && c <= u'z') return Lookup{letterCodes[c - u'a'], {ScreenInput::NamedKey::character, char(c)}};
    if (c >= u'0' && c <= u'9') return Lookup{digitCodes[c - u'0'], {ScreenInput::NamedKey::character, char(c)}};
    return std::nullopt;
}

// The flag of a modifier name, compared lowercased; 0 for anything else.
quint32 modifierFlag(QStringView piece)
{
    // The symbols have no case; no other text lowercases to one of them or,
    // from outside ASCII, to one of the ASCII names.
    if (piece == u"\u2318") return MacControl::maskCommand;
    if (piece == u"\u21e7") return MacControl::maskShift;
    if (piece == u"\u2325") return MacControl::maskAlternate;
    if (piece == u"\u2303") return MacControl::maskControl;
    char lower[8] = {};
    if (piece.size() > 7) return 0;
    for (qsizetype i = 0; i < piece.size(); ++i) {
        const char16_t c = piece.at(i).unicode();
        if (c >= 0x80) return 0;
        lower[i] = char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    const QLatin1StringView name(lower, piece.size());
    if (name == "cmd" || name == "command") return MacControl::maskCommand;
    if (name == "shift") return MacControl::maskShift;
    if (name == "opt" || name == "option" || name == "alt") return MacControl::maskAlternate;
    if (name == "ctrl" || name == "control") return MacControl::maskControl;
    return 0;
}

QPoint clampedPoint(double x, double y, QSize screen)
{
    return {JsonNumbers::clampedInt(x, 0, screen.width()), JsonNumbers::clampedInt(y, 0, screen.height())};
}

std::u32string scalarsOf(const QString& text)
{
    std::u32string out;
    out.reserve(size_t(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.push_back(QChar::surrogateToUcs4(c, text.at(i + 1)));
            ++i;
        } else {
            out.push_back(c.unicode()); // a lone surrogate has no key and is skipped there
        }
    }
    return out;
}

} // namespace

MacControl::MacControl(ControlPermissions p, std::shared_ptr<ScreenInput> input)
    : permissions(p)
    , m_input(std::move(input))
{
}

ControlPermissions MacControl::permissionsFor(const ScreenInputAccess& access)
{
    return access.screenCapture && access.syntheticInput ? ControlPermissions::granted : ControlPermissions::denied;
}

MacControl MacControl::live(const QByteArray& displayName, const QProcessEnvironment& env)
{
    const ControlPermissions p = permissionsFor(X11ScreenInput::checkAccess(displayName, env));
    return MacControl(p, p == ControlPermissions::granted ? std::make_shared<X11ScreenInput>(displayName) : nullptr);
}

std::optional<ControlActionKind> MacControl::actionKind(const QString& tool)
{
    static const std::pair<const char*, ControlActionKind> tools[] = {
        {"screenshot", ControlActionKind::screenshot}, {"move", ControlActionKind::move},
        {"click", ControlActionKind::click},           {"double_click", ControlActionKind::doubleClick},
        {"drag", ControlActionKind::drag},             {"type", ControlActionKind::type},
        {"key", ControlActionKind::key},               {"scroll", ControlActionKind::scroll},
    };
    for (const auto& [name, kind] : tools)
        if (tool == QLatin1String(name)) return kind;
    return std::nullopt;
}

std::optional<MacControl::KeyCombo> MacControl::parseKeyCombo(const QString& combo)
{
    if (combo.isEmpty()) return std::nullopt;
    // Every "+" cuts, empty pieces included; the last piece is the key as written.
    const qsizetype lastPlus = combo.lastIndexOf(u'+');
    KeyCombo out;
    out.key = combo.mid(lastPlus + 1);
    if (out.key.isEmpty()) return std::nullopt;
    // Walked piece by piece, stopping at the first that is no modifier, so a
    // long text costs no more than reading it once.
    for (qsizetype start = 0; start <= lastPlus;) {
        const qsizetype end = combo.indexOf(u'+', start);
        const quint32 flag = modifierFlag(QStringView(combo).mid(start, end - start));
        if (!flag) return std::nullopt;
        out.flags |= flag;
        start = end + 1;
    }
    return out;
}

std::optional<quint16> MacControl::keyCode(const QString& name)
{
    if (const auto found = lookupKey(name)) return found->code;
    return std::nullopt;
}

std::optional<ScreenInput::Key> MacControl::screenKey(const QString& name)
{
    if (const auto found = lookupKey(name)) return found->key;
    return std::nullopt;
}

int MacControl::screenModifiers(quint32 flags)
{
    int m = 0;
    // Command holds Control, so the usual shortcuts (copy, new tab) act here as they do there.
    if (flags & (maskCommand | maskControl)) m |= int(ScreenInput::Modifier::control);
    if (flags & maskAlternate) m |= int(ScreenInput::Modifier::alt);
    if (flags & maskShift) m |= int(ScreenInput::Modifier::shift);
    return m;
}

int MacControl::scrollClicks(double pixels)
{
    const qint64 amount = JsonNumbers::clampedInt(pixels, INT_MIN, INT_MAX);
    const qint64 clicks = std::min<qint64>((std::llabs(amount) + scrollPixelsPerClick - 1) / scrollPixelsPerClick,
                                           maxScrollClicks);
    return int(amount < 0 ? -clicks : clicks);
}

std::optional<QByteArray> MacControl::encodePNG(const QImage& image)
{
    if (image.isNull()) return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // zlib's fastest level: a screen compresses about as well, in three quarters of the time.
    writer.setQuality(80);
    if (!writer.write(image) || bytes.isEmpty()) return std::nullopt;
    return bytes;
}

std::expected<QByteArray, ControlError> MacControl::screenshot() const
{
    if (permissions == ControlPermissions::denied || !m_input) return std::unexpected(ControlError::permissionDenied);
    const auto picture = m_input->capture();
    if (!picture) return std::unexpected(ControlError::permissionDenied);
    auto png = encodePNG(*picture);
    if (!png) return std::unexpected(ControlError::permissionDenied);
    return std::move(*png);
}

std::expected<void, ControlError> MacControl::perform(const ControlAction& action) const
{
    using namespace ControlActions;
    if (permissions == ControlPermissions::denied || !m_input) return std::unexpected(ControlError::permissionDenied);
    const auto refused = [](bool posted) -> std::expected<void, ControlError> {
        if (posted) return {};
        return std::unexpected(ControlError::permissionDenied);
    };
    if (std::holds_alternative<Screenshot>(action)) {
        const auto shot = screenshot();
        if (!shot) return std::unexpected(shot.error());
        return {};
    }
    if (const auto* t = std::get_if<Type>(&action)) return refused(m_input->type(scalarsOf(t->text)));
    if (const auto* k = std::get_if<Key>(&action)) {
        const auto combo = parseKeyCombo(k->combo);
        if (!combo || !keyCode(combo->key)) return std::unexpected(ControlError::invalidKeyCombo);
        return refused(m_input->key(screenModifiers(combo->flags), *screenKey(combo->key)));
    }

    const QSize screen = m_input->screenSize();
    if (screen.isEmpty()) return std::unexpected(ControlError::permissionDenied);
    if (const auto* m = std::get_if<Move>(&action)) return refused(m_input->move(clampedPoint(m->x, m->y, screen)));
    if (const auto* c = std::get_if<Click>(&action))
        return refused(m_input->click(clampedPoint(c->x, c->y, screen),
                                      c->right ? ScreenInput::Button::right : ScreenInput::Button::left, 1));
    if (const auto* d = std::get_if<DoubleClick>(&action))
        return refused(m_input->click(clampedPoint(d->x, d->y, screen), ScreenInput::Button::left, 2));
    if (const auto* g = std::get_if<Drag>(&action))
        return refused(
            m_input->drag(clampedPoint(g->fromX, g->fromY, screen), clampedPoint(g->toX, g->toY, screen)));
    const auto& s = std::get<Scroll>(action);
    return refused(m_input->scroll(clampedPoint(s.x, s.y, screen), scrollClicks(s.dy), scrollClicks(s.dx)));
}
