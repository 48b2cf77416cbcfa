// The "Remote Access" pane over a real controller, the fake `tailscale` and
// `ws` phones: what shows in each state, the QR code as a scanner reads it
// (zbarimg), a Tailscale command that hangs, "Regenerate", the keyring's
// failures, and screenshots.

#include "PhoneClients.h"
#include "common/FakeTailscale.h"
#include "../model/AppStateFixture.h"
#include "../shell/ShellTestSupport.h"

#include "model/RemotePairing.h"
#include "platform/PortNotices.h"
#include "remote/RemoteController.h"
#include "remote/RemoteSettingsView.h"
#include "widgets/QuoteKeepingLabel.h"
#include "widgets/ShellTheme.h"
#include "widgets/StatusIndicator.h"

#include <QCheckBox>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QVBoxLayout>
#include <QtTest>

using State = TailscaleServe::State;

namespace {

// A TokenStore held in memory, standing in for the keyring. Setting failRead or failWrite makes
// read or write return a "locked" error, so a test can make the keyring fail at any point, even
// after the controller is built, since the controller reaches it through the shared m_store.
class MemoryStore : public TokenStore {
public:
    // The stored code; an empty optional means nothing is stored. A failing write leaves it as it
    // was, which keyringFailures checks.
    std::optional<QString> value;
    bool failRead = false;
    bool failWrite = false;
    // While failRead is set the error comes back whatever value holds. The value itself is kept,
    // so clearing the flag shows the same code again.
    ReadResult read() const override
    {
        if (failRead) return std::unexpected(TokenStoreError{QStringLiteral("locked")});
        return value;
    }
    // On failure value is left untouched, so the code shown before a failed "Regenerate" is still
    // the stored one.
    WriteResult write(const QString& v) override
    {
        if (failWrite) return std::unexpected(TokenStoreError{QStringLiteral("locked")});
        value = v;
        return {};
    }
    // Ignores both flags: removing the code cannot fail here.
    WriteResult remove() override
    {
        value.reset();
        return {};
    }
};

// Listening on port 0 lets the system pick any free loopback port. The probe closes when it goes
// out of scope, leaving the port for the controller to bind. If listen fails, serverPort() gives
// 0.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// What a scanner reads off an image: zbarimg's text, or empty.
QString scan(const QImage& image)
{
    // Empty both when zbarimg is absent and when the image cannot be saved. That is why callers
    // look for the executable before comparing a scan with a link.
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    const QString file = TestSupport::makeTempDir(QStringLiteral("qr")) + QStringLiteral("/qr.png");
    if (zbar.isEmpty() || !image.save(file)) return QString();
    QByteArray out;
    // --raw prints only the decoded data and --quiet drops zbarimg's summary line, so the output
    // is the link alone plus a newline.
    TestSupport::runProgram(zbar, {QStringLiteral("--quiet"), QStringLiteral("--raw"), file}, QString(), &out);
    // One trailing newline is dropped so the text can equal the pairing link exactly.
    if (out.endsWith('\n')) out.chop(1);
    return QString::fromUtf8(out);
}

// Reads the colour a label's style sheet sets: the 9 characters after "color: ", which is the
// length of the "#AARRGGBB" form that hex() produces. For "color: #ff112233;" it gives
// "#ff112233". If no colour is set it gives an empty string.
QString colorOf(QLabel* label)
{
    const QString css = label->styleSheet();
    const qsizetype at = css.indexOf(QLatin1String("color: "));
    return at < 0 ? QString() : css.mid(at + 7, 9);
}

// HexArgb always gives 9 characters, "#" and eight hex digits, matching what colorOf cuts out.
QString hex(const QColor& c) { return c.name(QColor::HexArgb); }

// Visible relative to its window: a widget inside a hidden group counts as not shown even though
// its own flag is set.
bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }

// Whether a window's picture shows exactly this text where the label is: a
// label like it holding the text, painted on that place's background, gives
// the same pixels.
bool paintsText(const QImage& shot, QWidget* window, QLabel* label, const QString& text)
{
    // grab() yields device pixels while widget geometry is logical. At a ratio of 2, a 100×20
    // label at (10,30) covers 200×40 pixels starting at (20,60).
    const qreal scale = shot.devicePixelRatio();
    const QRect area(label->mapTo(window, QPoint()) * scale, label->size() * scale);
    const QImage part = shot.copy(area);
    // The background is what most of the place shows.
    QHash<QRgb, int> counts;
    // Counts each colour in the label's area; text covers few pixels, so the most frequent colour
    // is taken as the background. On a tie, the first colour met in hash order wins.
    for (int y = 0; y < part.height(); ++y)
        for (int x = 0; x < part.width(); ++x) ++counts[part.pixel(x, y)];
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    // The twin copies every setting that affects how a label draws text, so the same text on the
    // same background gives the same pixels, and any other text gives different ones.
    QLabel twin;
    twin.setPalette(label->palette());
    twin.setFont(label->font());
    twin.setStyleSheet(label->styleSheet());
    twin.setTextFormat(label->textFormat());
    twin.setWordWrap(label->wordWrap());
    twin.setAlignment(label->alignment());
    twin.setContentsMargins(label->contentsMargins());
    twin.setText(text);
    twin.resize(label->size());
    // Applies the style sheet before rendering off screen; without this the twin could be drawn
    // unstyled and never match.
    twin.ensurePolished();
    // Same size and pixel format as the cut-out, so the final comparison is pixel for pixel.
    QImage drawn(part.size(), part.format());
    // Drawn at the screen's scale so glyphs are rasterised at the same device resolution as the
    // grab.
    drawn.setDevicePixelRatio(scale);
    drawn.fill(background);
    // Only DrawChildren is passed, not DrawWindowBackground, so the twin paints no background of
    // its own over the fill.
    twin.render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
    drawn.setDevicePixelRatio(part.devicePixelRatio());
    // Any pixel that differs fails, for example a different text or colour.
    return drawn == part;
}

} // namespace

// Lets QCOMPARE print a State as its text when a comparison of states fails, as in
// hungTailscaleIsNamed.
char* toString(const TailscaleServe::State& s) { return QTest::toString(s.text); }

namespace {

// A status label's laid-out lines read as one text, line breaks aside.
QString laidOutText(const QStringList& lines)
{
    QString joined;
    // A blank line, such as the one after "\n\n", is kept as "\n" and then removed with the rest.
    // So the list compares with the label's text once that text's own line breaks are removed too.
    for (const QString& l : lines) joined += l.isEmpty() ? QStringLiteral("\n") : l;
    return joined.remove(u'\n');
}

// The red pixels of the pane's status in a screenshot of the window,
// kept as `artifact` among the artifacts; -1 when it cannot be kept.
int redInStatus(QWidget* window, RemoteSettingsView* pane, const QString& artifact)
{
    // A failed save returns -1, which fails the callers' "> 50" check and shows the number.
    const QImage shot = window->grab().toImage();
    if (!shot.save(ShellTestSupport::artifactsDir() + artifact)) return -1;
    return ShellTestSupport::redPixels(shot, window, pane->statusLabel());
}

} // namespace

// Each test builds a RemoteController over the fixture's app state, pointed at the fake tailscale
// and the in-memory store, and shows a RemoteSettingsView for it in its own window. Fresh
// settings, store, fake and port come from init before every test; cleanup clears the shared
// singletons afterwards.
class TestRemoteSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppearanceManager> m_appearance;
    std::unique_ptr<AppStateFixture> m_fx;
    // Shared with the pairing factory's lambda, so the RemotePairing the controller makes and the
    // test read and write the same store.
    std::shared_ptr<MemoryStore> m_store;
    std::unique_ptr<FakeTailscale> m_fake;
    // The port the controller serves on. portTakenInRed replaces it with an occupied one before
    // calling makeRemote.
    quint16 m_port = 0;

    // The options use only the fake tailscale, the fixture's defaults, no machine info file, and
    // the host name "devbox", which comes back in the phone's "paired" reply. adjust runs last, so
    // it can override any of these, as hungTailscaleIsNamed does with its timeouts.
    std::unique_ptr<RemoteController> makeRemote(const std::function<void(RemoteController::Options&)>& adjust = {})
    {
        RemoteController::Options o;
        o.port = m_port;
        o.tailscale = TailscaleServe::Options::onlyAt({m_fake->path()});
        o.defaults = m_fx->defaults.get();
        // The lambda captures the shared pointer rather than this, so each pairing it makes holds
        // the store for its own lifetime.
        auto store = m_store;
        o.makePairing = [store] { return std::make_unique<RemotePairing>(store, nullptr, QString()); };
        o.machineInfoPath = QString();
        o.hostName = [] { return QStringLiteral("devbox"); };
        if (adjust) adjust(o);
        return std::make_unique<RemoteController>(&m_fx->make(), o);
    }

    // Makes the fake's `tailscale status` report this DNS name as the machine's own. "mac.local"
    // gives {"Self":{"DNSName":"mac.local"}}. The name is inserted as is, so it must contain no
    // quotes or backslashes.
    static void serveAt(FakeTailscale& fake, const QString& dnsName)
    {
        fake.set("status", "stdout", "{\"Self\":{\"DNSName\":\"" + dnsName.toUtf8() + "\"}}");
    }

    // The pane fills a 520×640 window with no margins and is owned by it. It is handed back
    // through `pane`. The window is shown here but may not be exposed yet.
    static std::unique_ptr<QWidget> window(RemoteController* remote, RemoteSettingsView** pane)
    {
        auto w = std::make_unique<QWidget>();
        w->setWindowTitle(QStringLiteral("Remote Access"));
        auto* layout = new QVBoxLayout(w.get());
        layout->setContentsMargins(0, 0, 0, 0);
        *pane = new RemoteSettingsView(remote, w.get());
        layout->addWidget(*pane);
        w->resize(520, 640);
        w->show();
        return w;
    }

private slots:
    // Runs before each test, so no test sees another's settings, stored code, fake behaviour or
    // port.
    void init()
    {
        ShellTestSupport::installFreshSettings(m_defaults, m_appearance);
        m_fx = std::make_unique<AppStateFixture>();
        m_store = std::make_shared<MemoryStore>();
        m_fake = std::make_unique<FakeTailscale>();
        m_port = freePort();
    }
    // The fixture goes first, then pending deferred deletes are run. Objects scheduled for
    // deletion are therefore gone before the shared appearance and defaults are cleared.
    void cleanup()
    {
        m_fx.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppearanceManager::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    // Rows pair each Tailscale state with its exact line and a named colour, which statusLine
    // turns into a QColor.
    void statusLine_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("color"); // green, red, secondary
        QTest::newRow("serving") << State::serving("https://mac.tail1234.ts.net")
                                 << "Tailscale: serving at https://mac.tail1234.ts.net" << "green";
        QTest::newRow("failed") << State::failed("Access denied") << "Tailscale error: Access denied" << "red";
        QTest::newRow("not installed") << State::notInstalled()
                                       << "Tailscale is not installed — only reachable from this computer."
                                       << "secondary";
        QTest::newRow("off") << State::off() << "Tailscale: not active" << "secondary";
    }
    void statusLine()
    {
        QFETCH(State, state);
        QFETCH(QString, text);
        QFETCH(QString, color);
        QCOMPARE(RemoteSettingsView::statusText(state), text);
        // Green is the status indicator's colour for an idle agent and red its colour for an
        // errored one. The pane's states thus use the same colours as the indicators.
        const QColor expected = color == "green"  ? StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::idle, false))
                              : color == "red"    ? StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::errored, false))
                                                  : ShellTheme::textSecondary();
        QCOMPARE(RemoteSettingsView::statusColor(state), expected);
    }

    // Off: the switch alone. On: at once the code, the loopback address and
    // "not active"; once published, the served URL in green and the QR code
    // of the link.
    void switchingOnFillsThePane()
    {
        // A half-second delay on `serve` keeps publication pending, so the state just after the
        // click ("not active", loopback address, no QR code) can be checked before serving begins.
        m_fake->set("serve", "delay", "0.5");
        auto remote = makeRemote();
        RemoteSettingsView* pane = nullptr;
        auto w = window(remote.get(), &pane);
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCOMPARE(pane->switchBox()->text(), QStringLiteral("Enable Remote Access"));
        QVERIFY(!pane->switchBox()->isChecked());
        QVERIFY(!shown(pane->details()));

        // The click acts synchronously: the code and loopback address are expected without
        // waiting.
        pane->switchBox()->click();
        QVERIFY(remote->isEnabled());
        QVERIFY(shown(pane->details()));
        QCOMPARE(pane->codeLabel()->text(), *remote->pairingCode());
        QCOMPARE(pane->addressLabel()->text(), QStringLiteral("http://127.0.0.1:%1").arg(m_port));
        QCOMPARE(pane->statusLabel()->text(), QStringLiteral("Tailscale: not active"));
        QVERIFY(!shown(pane->qrGroup()));
        QVERIFY(!shown(pane->warningGroup()));
        QVERIFY(!shown(pane->serverErrorLabel()));
        QVERIFY(pane->codeLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(pane->addressLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        // Passes if either the requested font or the font actually resolved is fixed-pitch.
        QVERIFY(pane->codeLabel()->font().fixedPitch() || QFontInfo(pane->codeLabel()->font()).fixedPitch());

        // Once publication finishes, the address changes from loopback to the URL the fake reports
        // by default.
        QTRY_COMPARE_WITH_TIMEOUT(pane->addressLabel()->text(), QStringLiteral("https://mac.tail1234.ts.net"), 30000);
        QCOMPARE(pane->statusLabel()->text(), QStringLiteral("Tailscale: serving at https://mac.tail1234.ts.net"));
        QCOMPARE(colorOf(pane->statusLabel()), hex(RemoteSettingsView::statusColor(State::serving("x"))));
        QVERIFY(shown(pane->qrGroup()));
        QVERIFY(!shown(pane->warningGroup()));
        QCOMPARE(pane->qrCaption()->text(), QStringLiteral("Open corvanta on your phone → Pair a computer → Scan QR code."));
        QCOMPARE(pane->qrView()->size(), QSize(180, 180));
        // Above the code, once the group just shown is laid out.
        TestSupport::settleLayouts();
        QVERIFY(pane->qrGroup()->mapTo(pane, QPoint()).y() < pane->codeLabel()->mapTo(pane, QPoint()).y());

        const QString link = *remote->pairingLink();
        const QImage image = pane->shownQRImage();
        // 8 pixels a module, 4 light modules round it.
        QCOMPARE(image.width() % 8, 0);
        QCOMPARE(image.pixelColor(16, 16), QColor(Qt::white));
        // QSKIP ends the test here, so without zbarimg the final switch-off is not checked.
        if (QStandardPaths::findExecutable("zbarimg").isEmpty()) QSKIP("zbarimg (zbar-tools) is missing");
        QCOMPARE(scan(image), link);
        // As drawn on screen, in its 180 by 180 frame.
        QCOMPARE(scan(pane->qrView()->grab().toImage()), link);

        pane->switchBox()->click();
        QVERIFY(!remote->isEnabled());
        QVERIFY(!shown(pane->details()));
    }

    void unreachableHostWarns_data()
    {
        // Rows give a reported DNS name and the host the pane names. A trailing dot is dropped, so
        // "mac." becomes "mac". None of these names gets a QR code.
        QTest::addColumn<QString>("dnsName");
        QTest::addColumn<QString>("named");
        QTest::newRow("no dot") << "mac." << "mac";
        QTest::newRow(".local") << "mac.local" << "mac.local";
        QTest::newRow("localhost") << "localhost" << "localhost";
    }
    void unreachableHostWarns()
    {
        QFETCH(QString, dnsName);
        QFETCH(QString, named);
        serveAt(*m_fake, dnsName);
        auto remote = makeRemote();
        RemoteSettingsView* pane = nullptr;
        auto w = window(remote.get(), &pane);
        remote->setEnabled(true);
        // Waits on the controller's state rather than the pane, then checks that the pane already
        // shows the warning.
        QTRY_VERIFY_WITH_TIMEOUT(remote->tailscaleState().isServing(), 30000);
        QVERIFY(shown(pane->warningGroup()));
        QVERIFY(!shown(pane->qrGroup()));
        // Beyond being hidden, no QR image exists for such a host.
        QVERIFY(pane->shownQRImage().isNull());
        QCOMPARE(pane->warningTitle()->text(), QStringLiteral("Can't confirm reachability"));
        QCOMPARE(pane->warningText()->text(),
                 "Can't confirm your computer is reachable at " + named
                     + " — try toggling Remote off/on, or check Tailscale (a computer rename can leave the served "
                       "address stale).");
        QCOMPARE(pane->addressLabel()->text(), "https://" + named);
        QCOMPARE(pane->statusLabel()->text(), "Tailscale: serving at https://" + named);
    }

    // Another program holds the port: the pane says so in red, and nothing
    // is published (the Tailscale line stays "not active"). The text is
    // really painted red, above the Tailscale line.
    void portTakenInRed()
    {
        // The squatter holds a loopback port for the whole test, and the controller is given that
        // same port.
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost));
        m_port = squatter.serverPort();
        auto remote = makeRemote();
        RemoteSettingsView* pane = nullptr;
        auto w = window(remote.get(), &pane);
        // The theme palette and filled background give the screenshot a known background for the
        // red-pixel count.
        w->setPalette(ShellTheme::palette());
        w->setAutoFillBackground(true);
        remote->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(shown(pane->serverErrorLabel()), 10000);
        QCOMPARE(pane->serverErrorLabel()->text(), *remote->serverError());
        QVERIFY(remote->serverError()->startsWith("Port 8787 is busy"));
        const QColor red = RemoteSettingsView::statusColor(State::failed("x"));
        QCOMPARE(colorOf(pane->serverErrorLabel()), hex(red));
        TestSupport::settleLayouts();
        QVERIFY(pane->serverErrorLabel()->y() < pane->statusLabel()->y());
        QCOMPARE(pane->statusLabel()->text(), QStringLiteral("Tailscale: not active"));
        // The port failure is registered with PortNotices under "remote", and turning Remote
        // Access off clears it again.
        QVERIFY(PortNotices::shared().isFailing(QStringLiteral("remote")));
        // Nothing is published on 443 when the local server could not start.
        QVERIFY(!m_fake->published(443));

        // The window must be exposed before grabbing, or the pixels would not reflect what is on
        // screen.
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        TestSupport::settleLayouts();
        const QImage shot = w->grab().toImage();
        QVERIFY(shot.save(ShellTestSupport::artifactsDir() + "/remote-settings-port-taken.png"));
        const int reddish = ShellTestSupport::redPixels(shot, w.get(), pane->serverErrorLabel());
        QVERIFY2(reddish > 50, qPrintable(QString::number(reddish)));

        remote->setEnabled(false);
        QVERIFY(!PortNotices::shared().isFailing(QStringLiteral("remote")));
    }

    // Tailscale refuses to publish: its own text in red; the server listens.
    void publishingFailureInRed()
    {
        // `serve` fails with text on stderr. The state's text is that text without its trailing
        // newline, as the expected line shows.
        m_fake->set("serve", "exit", "1");
        m_fake->set("serve", "stderr", "Access denied: serve config denied\n");
        auto remote = makeRemote();
        RemoteSettingsView* pane = nullptr;
        auto w = window(remote.get(), &pane);
        remote->setEnabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(pane->statusLabel()->text(), QStringLiteral("Tailscale error: Access denied: serve config denied"), 30000);
        QCOMPARE(colorOf(pane->statusLabel()), hex(RemoteSettingsView::statusColor(State::failed("x"))));
        QVERIFY(!shown(pane->serverErrorLabel()));
        QVERIFY(!shown(pane->qrGroup()));
        QVERIFY(!shown(pane->warningGroup()));
        // The address stays on loopback because nothing was published, while the server itself
        // listens.
        QCOMPARE(pane->addressLabel()->text(), QStringLiteral("http://127.0.0.1:%1").arg(m_port));
    }

    // Tailscale refuses to serve and quotes the commands that would let it.
    // At the pane's narrowest width no line breaks inside a quoted command
    // (the hyphen of "--operator" included), and the text is Tailscale's,
    // character for character.
    void refusedServeKeepsItsCommandsWhole()
    {
        // The message contains a blank line and two quoted commands, one of which
        // ("--operator=$USER") has a hyphen a line could break at.
        const QString said = QStringLiteral(
            "Access denied: serve config denied\n\nUse 'sudo tailscale serve --bg 8787' or run 'sudo tailscale set "
            "--operator=$USER' to be able to run serve without sudo; it couldn't be changed otherwise.");
        m_fake->set("serve", "exit", "1");
        m_fake->set("serve", "stderr", said.toUtf8() + "\n");
        auto remote = makeRemote();
        RemoteSettingsView* pane = nullptr;
        auto w = window(remote.get(), &pane);
        // The narrowest width the pane allows, where wrapping is most likely to split a command.
        w->resize(pane->minimumSizeHint().width(), 640);
        remote->setEnabled(true);
        const QString line = QStringLiteral("Tailscale error: ") + said;
        QTRY_COMPARE_WITH_TIMEOUT(pane->statusLabel()->text(), line, 30000);
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // Confirms the window did not grow to fit the text.
        QCOMPARE(pane->width(), pane->minimumSizeHint().width());
        auto* status = qobject_cast<QuoteKeepingLabel*>(pane->statusLabel());
        QVERIFY(status);
        const QStringList lines = status->laidOutLines();
        QVERIFY2(lines.size() >= 4, qPrintable(lines.join(u'|')));
        // A command split across lines would appear on no line at all, so exactly one line must
        // contain it.
        for (const QString command : {QStringLiteral("'sudo tailscale serve --bg 8787'"),
                                      QStringLiteral("'sudo tailscale set --operator=$USER'")}) {
            const qsizetype whole = std::count_if(lines.cbegin(), lines.cend(),
                                                  [&](const QString& l) { return l.contains(command); });
            QVERIFY2(whole == 1, qPrintable(command + QStringLiteral(" in ") + lines.join(u'|')));
        }
        // Apart from line breaks, the laid-out lines reproduce the text unchanged: nothing
        // dropped, nothing added.
        QCOMPARE(laidOutText(lines), QString(line).remove(u'\n'));
        // The label is as tall as its lines once the layout the new text
        // asked for has run, and paints in red.
        QTRY_VERIFY(status->height() >= status->heightForWidth(status->width()));
        const int reddish = redInStatus(w.get(), pane, QStringLiteral("/remote-settings-refused-serve.png"));
        QVERIFY2(reddish > 50, qPrintable(QString::number(reddish)));
        remote->setEnabled(false);
    }

    // Tailscale refuses with a megabyte of text, quoted commands all through
    // it: the red line holds its first 4,000 characters and "…", the cut
    // falling after a whole emoji that straddles the 4,000th place, and the
    // label lays that out and paints it like any other refusal.
    void megabyteRefusalIsCut()
    {
        // kept is shownLength - 1 characters followed by one emoji, a UTF-16 surrogate pair. The
        // emoji is therefore the shownLength-th character and straddles that position in UTF-16.
        // With 4,000 that is 4,000 characters in 4,001 units.
        const QString sentence = QStringLiteral(
            "Use 'sudo tailscale serve --bg 8787' or run 'sudo tailscale set --operator=$USER' first.\n");
        QString said;
        while (said.size() < TailscaleServe::shownLength - 1) said += sentence;
        said.truncate(TailscaleServe::shownLength - 1);
        const QString kept = said + QStringLiteral("\U0001F600");
        said = kept;
        while (said.size() < (1 << 20)) said += sentence;
        // Trimming removes the final newline, which makes said equal to the text the failed state
        // keeps.
        said = said.trimmed();
        m_fake->set("serve", "exit", "1");
        m_fake->set("serve", "stderr", said.toUtf8() + "\n");
        auto remote = makeRemote();
        RemoteSettingsView* pane = nullptr;
        auto w = window(remote.get(), &pane);
        w->resize(pane->minimumSizeHint().width(), 640);
        remote->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(remote->tailscaleState().kind == State::Kind::failed, 30000);
        // The state keeps what was read.
        QCOMPARE(remote->tailscaleState().text, said);
        const QString line = QStringLiteral("Tailscale error: ") + kept + u'…';
        QCOMPARE(pane->statusLabel()->text(), line);
        // Counted in code points, kept is exactly shownLength, so the emoji is kept whole and the
        // cut falls after it.
        QCOMPARE(kept.toUcs4().size(), TailscaleServe::shownLength);
        // No lone surrogate is left at the cut.
        QVERIFY(line.isValidUtf16());

        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        auto* status = qobject_cast<QuoteKeepingLabel*>(pane->statusLabel());
        QVERIFY(status);
        QTRY_VERIFY(status->height() >= status->heightForWidth(status->width()));
        const QStringList lines = status->laidOutLines();
        // More than 40 lines at the narrowest width shows the cut text was actually laid out, not
        // dropped.
        QVERIFY2(lines.size() > 40, qPrintable(QString::number(lines.size())));
        QCOMPARE(laidOutText(lines), QString(line).remove(u'\n'));
        const int reddish = redInStatus(w.get(), pane, QStringLiteral("/remote-settings-megabyte-refusal.png"));
        QVERIFY2(reddish > 50, qPrintable(QString::number(reddish)));
        remote->setEnabled(false);
    }

    // The cut counts characters, never halves one, and leaves a text that
    // fits as it is.
    void shownText_data()
    {
        // n is the cut length in characters. "one over": n + 1 letters become n letters and "…".
        // "pairs": n + 1 emoji keep n of them, 2n UTF-16 units. "pair at the cut": n - 1 letters,
        // an emoji and "b" keep the letters and the emoji, n + 1 units. "empty" gets no ellipsis.
        const qsizetype n = TailscaleServe::shownLength;
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("shown");
        QTest::newRow("fits") << QString(n, u'a') << QString(n, u'a');
        QTest::newRow("one over") << QString(n + 1, u'a') << QString(n, u'a') + u'…';
        const QString pairs = QString(QStringLiteral("\U0001F600")).repeated(n + 1);
        QTest::newRow("pairs") << pairs << pairs.left(2 * n) + u'…';
        const QString straddling = QString(n - 1, u'a') + QStringLiteral("\U0001F600") + u'b';
        QTest::newRow("pair at the cut") << straddling << straddling.left(n + 1) + u'…';
        QTest::newRow("empty") << QString() << QString();
    }
    void shownText()
    {
        QFETCH(QString, said);
        QFETCH(QString, shown);
        QCOMPARE(TailscaleServe::shownText(said), shown);
    }

    // Which quotes are kept on one line: commands a program's text quotes,
    // not the apostrophe of a word.
    void quotedSpans_data()
    {
        // A span runs from an opening quote, backtick or double quote to the matching close on the
        // same line, quotes included. A quote with nothing inside, a quote left open, or one
        // closing on a later line yields nothing. Apostrophes inside words like "couldn't" start
        // no span.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("single quotes") << "run 'a --b=$C' once" << QStringList{"'a --b=$C'"};
        QTest::newRow("two commands") << "'x y' or `z -w`" << QStringList{"'x y'", "`z -w`"};
        QTest::newRow("double quotes") << "say \"a b\"." << QStringList{"\"a b\""};
        QTest::newRow("apostrophes") << "couldn't read the user's 'set --x' flag" << QStringList{"'set --x'"};
        QTest::newRow("unclosed") << "run 'a b" << QStringList{};
        QTest::newRow("across lines") << "run 'a\nb'" << QStringList{};
        QTest::newRow("empty quote") << "'' then" << QStringList{};
    }
    void quotedSpans()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, kept);
        QStringList found;
        // Each span is a half-open [from, to) pair of indexes into the text, so mid(from, to -
        // from) gives it, quote marks included.
        for (const auto& [from, to] : QuoteKeepingLabel::quotedSpans(text)) found << text.mid(from, to - from);
        QCOMPARE(found, kept);
    }

    void hungTailscaleIsNamed_data()
    {
        // Rows name the fake command that never answers and the exact red line expected. A hung
        // `serve status` is retried; a hung `status` leaves serving without an address.
        QTest::addColumn<QString>("stalled"); // the fake's command that says nothing
        QTest::addColumn<QString>("line");
        QTest::newRow("serve status")
            << "serve-status" << "Tailscale error: tailscale serve status did not answer in 10 s; trying again";
        QTest::newRow("status")
            << "status"
            << "Tailscale error: Serving, but couldn't read the tailnet address from Tailscale. tailscale status did not "
               "answer in 10 s";
    }
    // A Tailscale command that says nothing: the red line names it (nothing
    // another command said comes first), painted whole. Once the daemon
    // answers again, a phone reaches the server through the tailnet name,
    // without a flip of the switch: without an address the publication's
    // status is read again; with `serve status` hung nothing was published,
    // and the check and the publication are tried again.
    void hungTailscaleIsNamed()
    {
        QFETCH(QString, stalled);
        QFETCH(QString, line);
        // The stalled command gives no answer until stall(stalled, false) releases it.
        m_fake->stall(stalled);
        auto remote = makeRemote([](RemoteController::Options& o) {
            // A 10-second command timeout matches the "10 s" in the expected lines. A 200 ms
            // address retry lets recovery come soon after the fake is released.
            o.tailscale.timeoutMs = 10000;
            o.tailnetAddressRetryMs = 200;
        });
        RemoteSettingsView* pane = nullptr;
        auto w = window(remote.get(), &pane);
        w->setPalette(ShellTheme::palette());
        w->setAutoFillBackground(true);
        // Records every state change. The comparison below expects exactly one by the time the red
        // line appears, so no other command's error came first.
        QList<State> states;
        connect(remote.get(), &RemoteController::tailscaleStateChanged, this,
                [&] { states << remote->tailscaleState(); });
        pane->switchBox()->click();
        // Right after the click nothing has answered yet, so the line is still "not active".
        QCOMPARE(pane->statusLabel()->text(), QStringLiteral("Tailscale: not active"));
        QTRY_COMPARE_WITH_TIMEOUT(pane->statusLabel()->text(), line, 60000);
        QCOMPARE(states, QList<State>{remote->tailscaleState()});
        const QColor red = RemoteSettingsView::statusColor(State::failed("x"));
        QCOMPARE(colorOf(pane->statusLabel()), hex(red));
        QVERIFY(!shown(pane->qrGroup()));

        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        TestSupport::settleLayouts();
        const QImage shot = w->grab().toImage();
        QVERIFY(shot.save(ShellTestSupport::artifactsDir() + "/remote-settings-hung-" + stalled + ".png"));
        const int reddish = ShellTestSupport::redPixels(shot, w.get(), pane->statusLabel());
        QVERIFY2(reddish > 50, qPrintable(QString::number(reddish)));
        // The painted pixels match the expected line exactly and not the earlier "not active", so
        // the label was repainted with the whole text.
        QVERIFY(paintsText(shot, w.get(), pane->statusLabel(), line));
        QVERIFY(!paintsText(shot, w.get(), pane->statusLabel(), QStringLiteral("Tailscale: not active")));

        QTRY_VERIFY_WITH_TIMEOUT(remote->server()->isListening(), 60000);
        const QByteArray tailnet = "mac.tail1234.ts.net";
        const QByteArray origin = "https://mac.tail1234.ts.net";
        // While the tailnet address is unknown, an upgrade naming the tailnet host and origin is
        // refused with 403. left(13) keeps only "HTTP/1.1" and the status code.
        QCOMPARE(PhoneClients::upgradeStatus(m_port, tailnet, origin).left(13), QByteArray("HTTP/1.1 403 "));
        // Releasing the stall is the only change: the switch is not touched again.
        m_fake->stall(stalled, false);
        QTRY_COMPARE_WITH_TIMEOUT(remote->tailscaleState(), State::serving("https://mac.tail1234.ts.net"), 60000);
        QCOMPARE(pane->statusLabel()->text(), QStringLiteral("Tailscale: serving at https://mac.tail1234.ts.net"));
        QTRY_VERIFY_WITH_TIMEOUT(remote->server()->isListening(), 60000);
        // 101 means the WebSocket upgrade through the tailnet name is now accepted.
        QCOMPARE(PhoneClients::upgradeStatus(m_port, tailnet, origin).left(13), QByteArray("HTTP/1.1 101 "));
        // Port 443 is now published, forwarding to the loopback server.
        QCOMPARE(m_fake->published(443), QStringLiteral("127.0.0.1:%1").arg(m_port));
    }

    // "Regenerate" with a paired phone: the phone is closed, and the code and
    // QR code change at once.
    void regenerate()
    {
        // The phone clients need node and the ws package.
        if (!PhoneClients::available()) QSKIP("node or the ws peer is missing (make npm-deps)");
        auto remote = makeRemote();
        RemoteSettingsView* pane = nullptr;
        auto w = window(remote.get(), &pane);
        remote->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(shown(pane->qrGroup()), 30000);
        // Waits for the local server too, since the QR code can show before the phone can connect.
        QTRY_VERIFY(remote->server()->isListening());
        const QString old = pane->codeLabel()->text();
        const QImage oldQR = pane->shownQRImage();
        PhoneClients phones;
        phones.open("a", m_port);
        QVERIFY(phones.opened("a"));
        // Pairs with the code currently shown; the reply names "devbox", the host name makeRemote
        // sets.
        phones.send("a", "{\"t\":\"pair\",\"token\":\"" + old.toUtf8() + "\"}");
        QCOMPARE(phones.waitMessages("a", 1).value(0), QByteArray("{\"t\":\"paired\",\"machine\":\"devbox\"}"));

        QCOMPARE(pane->regenerateButton()->text(), QStringLiteral("Regenerate"));
        pane->regenerateButton()->click();
        // Regenerating acts synchronously: the label already holds the new code.
        QVERIFY(pane->codeLabel()->text() != old);
        QCOMPARE(pane->codeLabel()->text(), *remote->pairingCode());
        QVERIFY(pane->shownQRImage() != oldQR);
        // The phone paired with the old code is disconnected.
        QVERIFY(phones.waitClosed("a"));
        if (!QStandardPaths::findExecutable("zbarimg").isEmpty())
            QCOMPARE(scan(pane->shownQRImage()), *remote->pairingLink());
    }

    // No code from the keyring: the pane says so in red, offers no QR code
    // and no caption for a code, and keeps "Regenerate", whose failure it
    // explains in red; a failing write leaves the code shown as it was.
    void keyringFailures()
    {
        // A code is stored, but every read fails with "locked".
        m_store->value = QStringLiteral("stored-code-0123456789abcdefghij");
        m_store->failRead = true;
        auto remote = makeRemote();
        RemoteSettingsView* pane = nullptr;
        auto w = window(remote.get(), &pane);
        remote->setEnabled(true);
        // Waiting until serving lets the pane finish its updates before the checks.
        QTRY_VERIFY_WITH_TIMEOUT(remote->tailscaleState().isServing(), 30000);
        QCOMPARE(pane->codeLabel()->text(), RemoteSettingsView::codeUnavailableText(QStringLiteral("locked")));
        QCOMPARE(pane->codeLabel()->text(), QStringLiteral("Pairing code unavailable: locked."));
        QCOMPARE(colorOf(pane->codeLabel()), hex(RemoteSettingsView::statusColor(State::failed("x"))));
        QVERIFY(!shown(pane->qrGroup()));
        QVERIFY(!shown(pane->warningGroup()));
        // "Regenerate" stays visible and enabled even when no code could be read.
        QVERIFY(shown(pane->regenerateButton()) && pane->regenerateButton()->isEnabled());
        QVERIFY(!shown(pane->codeCaption()));
        QVERIFY(!shown(pane->rotationErrorLabel()));
        // A failed read leaves the stored code intact.
        QCOMPARE(m_store->value, std::optional<QString>("stored-code-0123456789abcdefghij"));
        // With reading still failing, the click leaves the code unavailable and shows the reason
        // in red below it.
        pane->regenerateButton()->click();
        QCOMPARE(pane->codeLabel()->text(), RemoteSettingsView::codeUnavailableText(QStringLiteral("locked")));
        QVERIFY(shown(pane->rotationErrorLabel()));
        QCOMPARE(pane->rotationErrorLabel()->text(), QStringLiteral("The pairing code was not changed: locked."));
        QCOMPARE(colorOf(pane->rotationErrorLabel()), hex(RemoteSettingsView::statusColor(State::failed("x"))));
        QVERIFY(!shown(pane->codeCaption()));

        // Readable again, the next start shows the stored code; then a write
        // that fails keeps it, and says so.
        m_store->failRead = false;
        remote->setEnabled(false);
        remote->setEnabled(true);
        QCOMPARE(pane->codeLabel()->text(), QStringLiteral("stored-code-0123456789abcdefghij"));
        QVERIFY(shown(pane->codeCaption()));
        QCOMPARE(pane->codeCaption()->text(), QStringLiteral("Enter this code in the remote client to authorize access."));
        // A failing write keeps the stored code both in the label and in the store, and shows the
        // reason.
        m_store->failWrite = true;
        pane->regenerateButton()->click();
        QCOMPARE(pane->codeLabel()->text(), QStringLiteral("stored-code-0123456789abcdefghij"));
        QCOMPARE(pane->rotationErrorLabel()->text(), QStringLiteral("The pairing code was not changed: locked."));
        QVERIFY(shown(pane->rotationErrorLabel()));
        // The QR code comes back once serving resumes after the restart.
        QTRY_VERIFY_WITH_TIMEOUT(shown(pane->qrGroup()), 30000);
        // Below the code, above the caption.
        QVERIFY(pane->rotationErrorLabel()->y() > pane->codeLabel()->y());
        QVERIFY(pane->rotationErrorLabel()->y() < pane->codeCaption()->y());
        // Stored at the next click: the new code, and the reason goes.
        m_store->failWrite = false;
        pane->regenerateButton()->click();
        QVERIFY(pane->codeLabel()->text() != QStringLiteral("stored-code-0123456789abcdefghij"));
        QCOMPARE(pane->codeLabel()->text(), *m_store->value);
        QVERIFY(!shown(pane->rotationErrorLabel()));
    }

    // Looked at by a person: serving at a routable host in both
    // appearances, and the warning.
    void screenshots()
    {
        const QString artifacts = ShellTestSupport::artifactsDir();
        // One pass per appearance, each with its own controller and window, destroyed at the end
        // of the pass.
        for (const bool dark : {true, false}) {
            AppearanceManager::shared().setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
            auto remote = makeRemote();
            RemoteSettingsView* pane = nullptr;
            auto w = window(remote.get(), &pane);
            w->setPalette(ShellTheme::palette());
            w->setAutoFillBackground(true);
            remote->setEnabled(true);
            QTRY_VERIFY_WITH_TIMEOUT(shown(pane->qrGroup()), 30000);
            QVERIFY(QTest::qWaitForWindowExposed(w.get()));
            TestSupport::settleLayouts();
            const QImage shot = w->grab().toImage();
            QVERIFY(shot.save(artifacts + (dark ? "/remote-settings-dark.png" : "/remote-settings-light.png")));
            // Nothing clipped: every part lies inside the window, the code and
            // the button at their full width.
            for (QWidget* part : {static_cast<QWidget*>(pane->qrView()), static_cast<QWidget*>(pane->codeLabel()),
                                  static_cast<QWidget*>(pane->regenerateButton()),
                                  static_cast<QWidget*>(pane->addressLabel()), static_cast<QWidget*>(pane->statusLabel())}) {
                // Each part's rectangle in window coordinates must lie wholly inside the window.
                // On failure the part's class name is printed.
                const QRect r(part->mapTo(w.get(), QPoint()), part->size());
                QVERIFY2(w->rect().contains(r), qPrintable(part->metaObject()->className()));
            }
            // Neither the code nor the button is narrower than it asks to be, so neither is
            // clipped.
            QVERIFY(pane->codeLabel()->width() >= pane->codeLabel()->sizeHint().width());
            QVERIFY(pane->regenerateButton()->width() >= pane->regenerateButton()->sizeHint().width());
            if (!QStandardPaths::findExecutable("zbarimg").isEmpty()) {
                const QRect qr(pane->qrView()->mapTo(w.get(), QPoint()), pane->qrView()->size());
                // A 10-pixel margin around the QR view gives the scanner some background around
                // the frame.
                QCOMPARE(scan(shot.copy(qr.adjusted(-10, -10, 10, 10))), *remote->pairingLink());
            }
        }
        // "mac.local." is a name that gets the warning instead of a QR code, so this last
        // screenshot captures the warning.
        serveAt(*m_fake, QStringLiteral("mac.local."));
        AppearanceManager::shared().setMode(AppearanceMode::dark);
        auto remote = makeRemote();
        RemoteSettingsView* pane = nullptr;
        auto w = window(remote.get(), &pane);
        w->setPalette(ShellTheme::palette());
        w->setAutoFillBackground(true);
        remote->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(shown(pane->warningGroup()), 30000);
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        TestSupport::settleLayouts();
        QVERIFY(w->grab().toImage().save(artifacts + "/remote-settings-warning.png"));
    }
};

QTEST_MAIN(TestRemoteSettings)
#include "tst_remotesettings.moc"
