// Tool calls of the control MCP server as an agent sends them. The first
// byte picks the tool, the second the screen and the grants; the rest is the
// JSON text of the arguments, and also, as it stands, a whole JSON-RPC
// request. The desktop is a recording stand-in that checks what reaches it.

#include "FuzzSupport.h"

#include "assistant/control/MacControlMCP.h"
#include "platform/X11ScreenInput.h"

#include <QJsonDocument>

namespace {

// Picked by the first byte modulo the entry count.
const char* const toolNames[] = {"screenshot", "move", "click", "double_click", "drag",
                                 "type",       "key",  "scroll", "zoom",        ""};
// Picked by the second byte's low seven bits modulo the entry count.
const QSize screens[] = {{1280, 800}, {1, 1}, {0, 0}, {32767, 32767}, {1920, 1080}, {3, 70000}};

// Stands in for the screen: each action method checks its arguments and counts itself in calls,
// and capture returns a fixed 2x2 image for the screenshot tool to encode.
class RecordingDesktop : public ScreenInput {
public:
    QSize size;
    // Each action that reached the desktop; must stay 0 for refused calls and be 1 after an "ok".
    int calls = 0;
    // Length of the last text typed, in UTF-32 scalars, compared with the argument's code point
    // count.
    qsizetype scalars = 0;
    bool keyPressed = false;

    QSize screenSize() override { return size; }
    std::optional<QImage> capture() override
    {
        ++calls;
        QImage image(2, 2, QImage::Format_RGB32);
        image.fill(Qt::blue);
        return image;
    }
    bool move(QPoint to) override { return point(to); }
    bool click(QPoint at, Button, int count) override
    {
        FUZZ_CHECK(count == 1 || count == 2, "one or two clicks");
        return point(at);
    }
    // The start point is checked but not counted, so a drag adds one to calls, like every other
    // action.
    bool drag(QPoint from, QPoint to) override
    {
        onScreen(from);
        return point(to);
    }
    bool scroll(QPoint at, int vertical, int horizontal) override
    {
        FUZZ_CHECK(vertical >= -100 && vertical <= 100 && horizontal >= -100 && horizontal <= 100,
                   "at most 100 wheel clicks a direction");
        return point(at);
    }
    bool type(const std::u32string& text) override
    {
        ++calls;
        scalars = qsizetype(text.size());
        for (char32_t s : text) {
            FUZZ_CHECK(s <= 0x10ffff, "a scalar beyond Unicode");
            const unsigned long keysym = X11ScreenInput::keysymForScalar(s);
            // Accepts 0, Latin-1 codes, the 0xff00 block and the 0x01000000-offset Unicode keysym
            // range.
            FUZZ_CHECK(keysym == 0 || keysym < 0x100 || (keysym >= 0xff00 && keysym <= 0xffff)
                           || (keysym >= 0x01000100 && keysym <= 0x0110ffff),
                       "a keysym outside X's ranges");
        }
        return true;
    }
    bool key(int modifiers, Key k) override
    {
        ++calls;
        keyPressed = true;
        FUZZ_CHECK(modifiers >= 0 && modifiers <= 7, "modifiers");
        if (k.named == NamedKey::character)
            FUZZ_CHECK((k.character >= 'a' && k.character <= 'z') || (k.character >= '0' && k.character <= '9'),
                       "a key character outside a-z and 0-9");
        return true;
    }

private:
    // Bounds are inclusive: on a 1280x800 screen (1280, 800) passes and (1281, 0) fails.
    void onScreen(QPoint p) const
    {
        FUZZ_CHECK(p.x() >= 0 && p.y() >= 0 && p.x() <= size.width() && p.y() <= size.height(),
                   "a point off the screen reached the desktop");
    }
    bool point(QPoint p)
    {
        ++calls;
        onScreen(p);
        return true;
    }
};

// A high surrogate followed by a low one counts once; any other unit, a lone surrogate included,
// counts as one. Example "a😀": 3 units, 2 code points.
qsizetype codePoints(const QString& s)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) ++i;
        ++n;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const QString tool = QString::fromLatin1(toolNames[data[0] % std::size(toolNames)]);
    // A set top bit denies; the low bits choose the screen.
    const bool granted = !(data[1] & 0x80);
    const QByteArray text = FuzzSupport::bytes(data + 2, size - 2);
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    // Text that is not a JSON object still calls the tool, with no arguments.
    const QJsonObject args = doc.isObject() ? doc.object() : QJsonObject();

    auto desktop = std::make_shared<RecordingDesktop>();
    desktop->size = screens[(data[1] & 0x7f) % std::size(screens)];
    const MacControl control(granted ? ControlPermissions::granted : ControlPermissions::denied, desktop);
    QStringList lines;
    const MacControlMCP mcp(control, [&](const QString& line) { lines << line; });
    const ControlToolResult result = mcp.call(tool, args);

    // Reported once, first, as "<tool> <compact arguments>"; the compact text
    // is JSON for the same arguments.
    FUZZ_CHECK(lines.size() == 1 && lines[0] == tool + u' ' + MacControlMCP::compactArgs(args), "the action line");
    const QString compact = MacControlMCP::compactArgs(args);
    FUZZ_CHECK(!compact.contains(u'\n'), "an action line holds no line break");
    // The reparse check is made only when there are arguments, and compares their keys, not their
    // values.
    if (!args.isEmpty()) {
        const QJsonDocument back = QJsonDocument::fromJson(compact.toUtf8());
        FUZZ_CHECK(back.isObject() && back.object().keys() == args.keys(), "compact arguments are the arguments");
    }

    // Exactly one outcome is checked: unknown tool, denied, image, ok or a known failure, in this
    // order of precedence.
    const auto kind = MacControl::actionKind(tool);
    const QString deniedText = controlErrorMessage(ControlError::permissionDenied);
    if (!kind) {
        FUZZ_CHECK(result.kind == ControlToolResult::Kind::failure && result.text == "unknown tool: " + tool,
                   "unknown tool");
        FUZZ_CHECK(desktop->calls == 0, "an unknown tool reached the desktop");
    } else if (!granted) {
        FUZZ_CHECK(result.kind == ControlToolResult::Kind::failure && result.text == deniedText, "denied");
        FUZZ_CHECK(desktop->calls == 0, "a denied call reached the desktop");
    } else if (result.kind == ControlToolResult::Kind::image) {
        FUZZ_CHECK(*kind == ControlActionKind::screenshot && result.png.startsWith("\x89PNG"), "an image");
    } else if (result.kind == ControlToolResult::Kind::text) {
        FUZZ_CHECK(result.text == QLatin1String("ok") && *kind != ControlActionKind::screenshot, "ok");
        FUZZ_CHECK(desktop->calls == 1, "one desktop call per action");
    } else {
        // Only a permission refusal may come after the desktop was reached; the two argument
        // failures must stop before it.
        FUZZ_CHECK(result.text == deniedText || result.text == QLatin1String("invalid key combo")
                       || result.text == QLatin1String("invalid arguments"),
                   "a known failure");
        if (result.text != deniedText) FUZZ_CHECK(desktop->calls == 0, "a refused call reached the desktop");
    }

    // A key reaches the desktop exactly when the combo parses and its key has a key code; a
    // non-string combo is parsed as an empty string.
    if (granted && kind == ControlActionKind::key) {
        const QJsonValue c = args.value(QStringLiteral("combo"));
        const auto combo = MacControl::parseKeyCombo(c.isString() ? c.toString() : QString());
        const bool valid = combo && MacControl::keyCode(combo->key).has_value();
        FUZZ_CHECK(valid == desktop->keyPressed, "a key goes out exactly when its combo is valid");
        if (combo) FUZZ_CHECK(MacControl::keyCode(combo->key).has_value() == MacControl::screenKey(combo->key).has_value(),
                              "a key code and a keyboard key go together");
    }
    if (granted && kind == ControlActionKind::type) {
        const QJsonValue t = args.value(QStringLiteral("text"));
        // A non-string text argument counts as empty, so the desktop must then type zero scalars.
        FUZZ_CHECK(desktop->scalars == codePoints(t.isString() ? t.toString() : QString()), "one key per scalar");
    }

    // The same bytes as a whole request: an answer is an object that serializes.
    if (doc.isObject()) {
        int replies = 0;
        // The reply callback must run exactly once; an empty reply counts as the answer, and only
        // a present one is checked for its version field.
        mcp.handle(doc.object(), [&](std::optional<QJsonObject> reply) {
            ++replies;
            if (reply) FUZZ_CHECK(reply->value(QStringLiteral("jsonrpc")).toString() == QLatin1String("2.0"), "JSON-RPC");
        });
        FUZZ_CHECK(replies == 1, "one answer per request");
    }

    // The combo grammar on the raw text: linear in its length.
    const QString asText = QString::fromUtf8(text);
    const auto parsed = MacControl::parseKeyCombo(asText);
    // The parser is also run on the raw argument text, where any key it returns must be non-empty
    // and end that text.
    if (parsed) FUZZ_CHECK(!parsed->key.isEmpty() && asText.endsWith(parsed->key), "the key is the last piece");
    FuzzSupport::checkLinearCost(
        text,
        [](const QByteArray& t) {
            const auto combo = MacControl::parseKeyCombo(QString::fromUtf8(t));
            if (combo) (void)MacControl::keyCode(combo->key);
        },
        "parseKeyCombo", 16);
    return 0;
}
