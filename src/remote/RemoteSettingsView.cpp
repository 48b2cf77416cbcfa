/*
 * Builds the remote-access settings pane: a switch, then a details area with the pairing QR code
 * or a reachability warning, the pairing code with its Regenerate button and keyring row, and the
 * reachable address with the server error and Tailscale status. The switch, each controller
 * signal, the keyring opening and every show all lead to refresh, which reads the controller's
 * state and sets texts and visibility. applyTheme sets fonts and colours and then calls refresh.
 * The QR image is redrawn only when the pairing link changes, and the code label is restyled only
 * when the code's availability flips. Without a controller, refresh does nothing.
 */
#include "remote/RemoteSettingsView.h"
#include "widgets/KeyringUnlockRow.h"
#include "widgets/QuoteKeepingLabel.h"

#include "platform/FixedPitchFont.h"
#include "platform/Keyring.h"
#include "platform/KeyringSilence.h"
#include "remote/RemoteController.h"
#include "widgets/ShellTheme.h"
#include "widgets/StatusIndicator.h"
#include "widgets/SymbolIcons.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibrary>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <qrencode.h>

namespace {

// Each QR module is drawn as a square this many pixels wide, so the image is large and sharp
// before QRView scales it down.
constexpr int qrPixelsPerModule = 8;
// Width of the light margin in modules, kept on every side of the code.
constexpr int qrQuietModules = 4;
// Fixed side of the on-screen view in pixels; the image is scaled to it whatever its own size.
constexpr int qrSide = 180;

// The encoder is loaded when the first code is drawn: linked, it would be
// loaded at every launch, before the window, for a pane few launches open.
struct Encoder {
    // Both pointers are either set together or null together, so qrImage checks encodeData alone.
    decltype(&::QRcode_encodeData) encodeData = nullptr;
    decltype(&::QRcode_free) free = nullptr;
};

const Encoder& encoder()
{
    // Resolved once, on the first call; a failure is remembered too, so later calls get the empty
    // encoder without trying to load again.
    static const Encoder loaded = [] {
        Encoder e;
        // Never unloaded: QLibrary's destructor leaves the library mapped.
        QLibrary library(QStringLiteral("qrencode"), 4);
        // resolve loads the library on demand; the version argument asks for that major version's
        // file.
        e.encodeData = reinterpret_cast<decltype(e.encodeData)>(library.resolve("QRcode_encodeData"));
        e.free = reinterpret_cast<decltype(e.free)>(library.resolve("QRcode_free"));
        if (!e.encodeData || !e.free) {
            qWarning("The QR code encoder could not be loaded: %s", qPrintable(library.errorString()));
            // If either symbol is missing, both are reset, so the encoder is wholly usable or
            // wholly absent.
            e = Encoder();
        }
        return e;
    }();
    return loaded;
}

// HexArgb keeps the alpha channel in the style-sheet colour, as #AARRGGBB.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// Colours come from the status indicator so the pane matches it: orange for the warning, red for
// errors and green for a serving status.
QColor orange() { return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::idle, true)); }
QColor red() { return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::errored, false)); }
QColor green() { return StatusIndicator::colorOf(StatusIndicator::contentFor(AgentStatus::idle, false)); }

QFont headlineFont() { return ShellTheme::system(13, ShellTheme::Weight::semibold); }
QFont captionFont() { return ShellTheme::system(11); }
QFont codeFont()
{
    QFont f = FixedPitchFont::font();
    f.setPointSizeF(13);
    return f;
}

// Plain text keeps a reason or path in the caption from being read as rich-text markup.
QLabel* caption(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Draws the QR image into its 180 by 180 frame without smoothing, so the
// modules keep hard edges at any scale.
class QRView : public QWidget {
public:
    explicit QRView(QWidget* parent) : QWidget(parent) { setFixedSize(qrSide, qrSide); }
    void setImage(const QImage& image)
    {
        m_image = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // A null image, from no link or a failed encoder, leaves the frame blank.
        if (m_image.isNull()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        p.drawImage(rect(), m_image);
    }

private:
    QImage m_image;
};

} // namespace

RemoteSettingsView::RemoteSettingsView(RemoteController* remote, QWidget* parent) : QWidget(parent), m_remote(remote)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(20);

    m_switch = new QCheckBox(QStringLiteral("Enable Remote Access"), content);
    column->addWidget(m_switch);

    // Everything below the switch shows only while remote access is on.
    m_details = new QWidget(content);
    auto* details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(20);
    column->addWidget(m_details);
    column->addStretch(1);

    // The divider and headline helpers record what they make, so applyTheme can restyle every
    // divider and headline later.
    const auto divider = [this](QWidget* parent) {
        auto* line = new QFrame(parent);
        line->setFrameShape(QFrame::HLine);
        line->setFixedHeight(1);
        m_dividers << line;
        return line;
    };
    const auto headline = [this](const QString& text, QWidget* parent) {
        auto* l = new QLabel(text, parent);
        l->setTextFormat(Qt::PlainText);
        m_headlines << l;
        return l;
    };
    // A group: a column 6 apart, with the divider after it inside, so that
    // hiding the group hides its divider too.
    const auto group = [&](QWidget*& holder, bool trailingDivider) {
        holder = new QWidget(m_details);
        auto* box = new QVBoxLayout(holder);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(20);
        auto* inner = new QVBoxLayout;
        inner->setSpacing(6);
        box->addLayout(inner);
        // The trailing divider lives inside holder, so hiding the group also hides it; groups
        // without one get a divider added to details directly.
        if (trailingDivider) box->addWidget(divider(holder));
        details->addWidget(holder);
        return inner;
    };

    // Divider under the switch, shown whenever the details are.
    details->addWidget(divider(m_details));

    QVBoxLayout* qr = group(m_qrGroup, true);
    qr->addWidget(headline(QStringLiteral("Scan to Pair"), m_qrGroup));
    m_qrView = new QRView(m_qrGroup);
    qr->addWidget(m_qrView, 0, Qt::AlignHCenter);
    m_qrCaption = caption(QStringLiteral("Open corvanta on your phone → Pair a computer → Scan QR code."), m_qrGroup);
    qr->addWidget(m_qrCaption);

    QVBoxLayout* warning = group(m_warningGroup, true);
    auto* warningRow = new QHBoxLayout;
    warningRow->setSpacing(6);
    m_warningIcon = new QLabel(m_warningGroup);
    m_warningTitle = headline(QStringLiteral("Can't confirm reachability"), m_warningGroup);
    m_headlines.removeAll(m_warningTitle); // orange, not the headline colour
    warningRow->addWidget(m_warningIcon);
    warningRow->addWidget(m_warningTitle);
    warningRow->addStretch(1);
    warning->addLayout(warningRow);
    m_warningText = caption(QString(), m_warningGroup);
    warning->addWidget(m_warningText);

    // The code and address groups are never hidden as a whole, so their holders stay local and
    // their dividers are added outside.
    QWidget* codeGroup = nullptr;
    QVBoxLayout* code = group(codeGroup, false);
    code->addWidget(headline(QStringLiteral("Pairing Code"), codeGroup));
    auto* codeRow = new QHBoxLayout;
    codeRow->setSpacing(10);
    m_code = new QLabel(codeGroup);
    m_code->setTextFormat(Qt::PlainText);
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_code->setContentsMargins(8, 4, 8, 4);
    m_regenerate = new QPushButton(QStringLiteral("Regenerate"), codeGroup);
    codeRow->addWidget(m_code, 0, Qt::AlignVCenter);
    codeRow->addWidget(m_regenerate, 0, Qt::AlignVCenter);
    codeRow->addStretch(1);
    code->addLayout(codeRow);
    m_rotationError = caption(QString(), codeGroup);
    code->addWidget(m_rotationError);
    m_codeCaption = caption(QStringLiteral("Enter this code in the remote client to authorize access."), codeGroup);
    code->addWidget(m_codeCaption);
    m_codeStorage = caption(codeInSettingsFileText(), codeGroup);
    code->addWidget(m_codeStorage);
    m_keyringRow = new KeyringUnlockRow(codeGroup);
    code->addWidget(m_keyringRow);
    // The controller reads the code again itself, whichever pane unlocked.
    connect(&KeyringSilence::shared(), &KeyringSilence::keyringChanged, this, [this](bool open) {
        if (open) refresh();
    });
    // A keyring held closed may have opened meanwhile, without a word.
    KeyringSilence::shared().askIfClosed();

    details->addWidget(divider(m_details));

    QWidget* addressGroup = nullptr;
    QVBoxLayout* address = group(addressGroup, false);
    address->addWidget(headline(QStringLiteral("Reachable At"), addressGroup));
    m_address = new QLabel(addressGroup);
    m_address->setTextFormat(Qt::PlainText);
    m_address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_address->setWordWrap(true);
    address->addWidget(m_address);
    m_serverError = caption(QString(), addressGroup);
    address->addWidget(m_serverError);
    // Tailscale's own words, which may quote a command to run.
    m_status = new QuoteKeepingLabel(addressGroup);
    address->addWidget(m_status);

    // The toggle asks the controller to change, then refresh sets the box from isEnabled, so a
    // refused change puts the switch back.
    connect(m_switch, &QCheckBox::toggled, this, [this](bool on) {
        if (m_remote) m_remote->setEnabled(on);
        refresh();
    });
    connect(m_regenerate, &QPushButton::clicked, this, [this] {
        if (m_remote) m_remote->rotatePairingCode();
    });
    if (m_remote) {
        // refresh reads every one of these states, so a change in any of them redraws the whole
        // pane.
        for (auto signal : {&RemoteController::isEnabledChanged, &RemoteController::tailscaleStateChanged,
                            &RemoteController::serverErrorChanged, &RemoteController::pairingCodeChanged,
                            &RemoteController::rotationErrorChanged, &RemoteController::rotationUnlockingChanged,
                            &RemoteController::pairingCodeErrorChanged})
            connect(m_remote, signal, this, &RemoteSettingsView::refresh);
    }
    // A theme change restyles the labels, and applyTheme ends with a refresh.
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &RemoteSettingsView::applyTheme);
    applyTheme();
    refresh();
}

RemoteSettingsView::~RemoteSettingsView() = default;

QImage RemoteSettingsView::qrImage(const QString& link)
{
    const Encoder& qr = encoder();
    if (!qr.encodeData) return QImage();
    const QByteArray bytes = link.toUtf8();
    // Version 0 lets the encoder pick the smallest symbol that holds the link at medium error
    // correction; a null result becomes a null image, which hides the QR group.
    QRcode* code = qr.encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                                     QR_ECLEVEL_M);
    if (!code) return QImage();
    const int modules = code->width;
    // A 33-module code gives (33 + 2 * 4) * 8 = 328 pixels a side, drawn at 180 by QRView.
    const int side = (modules + 2 * qrQuietModules) * qrPixelsPerModule;
    QImage image(side, side, QImage::Format_RGB32);
    // Scanners need the light margin, also on a dark window.
    image.fill(Qt::white);
    QPainter p(&image);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Bit 0 of each byte: the module is dark.
            if (code->data[y * modules + x] & 1)
                p.fillRect((x + qrQuietModules) * qrPixelsPerModule, (y + qrQuietModules) * qrPixelsPerModule,
                           qrPixelsPerModule, qrPixelsPerModule, Qt::black);
        }
    }
    p.end();
    // The code is released through the free function resolved with encodeData, after its data was
    // read in the loop.
    qr.free(code);
    return image;
}

QString RemoteSettingsView::statusText(const TailscaleServe::State& state)
{
    // Serving and failed show the state's own text through shownText; off falls through to "not
    // active".
    switch (state.kind) {
    case TailscaleServe::State::Kind::serving:
        return QStringLiteral("Tailscale: serving at ") + TailscaleServe::shownText(state.text);
    case TailscaleServe::State::Kind::failed:
        return QStringLiteral("Tailscale error: ") + TailscaleServe::shownText(state.text);
    case TailscaleServe::State::Kind::notInstalled:
        // The server listens on the loopback address only.
        return QStringLiteral("Tailscale is not installed — only reachable from this computer.");
    case TailscaleServe::State::Kind::off: break;
    }
    return QStringLiteral("Tailscale: not active");
}

QColor RemoteSettingsView::statusColor(const TailscaleServe::State& state)
{
    // Only serving and failed get a signal colour; not installed and off use the secondary text
    // colour.
    switch (state.kind) {
    case TailscaleServe::State::Kind::serving: return green();
    case TailscaleServe::State::Kind::failed: return red();
    case TailscaleServe::State::Kind::notInstalled:
    case TailscaleServe::State::Kind::off: break;
    }
    return ShellTheme::textSecondary();
}

// Shown in the code label, in red, when the controller gives a reason instead of a code.
QString RemoteSettingsView::codeUnavailableText(const QString& reason)
{
    return QStringLiteral("Pairing code unavailable: ") + reason + u'.';
}

// Shown under the code only while the controller says the code still awaits the keyring.
QString RemoteSettingsView::codeInSettingsFileText()
{
    return QStringLiteral("Kept in your settings file, readable only by you, until your keyring takes it.");
}

void RemoteSettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Refreshing on every show reads again any state that changed without a signal while the pane
    // was hidden.
    refresh();
}

void RemoteSettingsView::refresh()
{
    if (!m_remote) return;
    const bool on = m_remote->isEnabled();
    {
        // Blocked so that setting the box from the controller does not fire toggled and call
        // setEnabled back.
        const QSignalBlocker block(m_switch);
        m_switch->setChecked(on);
    }
    m_details->setVisible(on);

    const auto link = m_remote->pairingLink();
    // The QR image is rebuilt only when the link changes, not on every refresh; an absent link
    // gives a null image.
    if (link != m_shownLink) {
        m_shownLink = link;
        m_qr = link ? qrImage(*link) : QImage();
        // m_qrView is held as a plain widget pointer, so the cast reaches the QRView defined in
        // this file.
        static_cast<QRView*>(m_qrView)->setImage(m_qr);
    }
    const auto warning = m_remote->reachabilityWarning();
    // The QR group and the warning never show together: the warning appears only when there is no
    // image and the controller has a warning to give.
    m_qrGroup->setVisible(!m_qr.isNull());
    m_warningGroup->setVisible(m_qr.isNull() && warning.has_value());
    m_warningText->setText(warning.value_or(QString()));

    const auto code = m_remote->pairingCode();
    const bool available = code.has_value();
    const auto codeError = m_remote->pairingCodeError();
    // The label shows the code, else the reason it is unavailable, else nothing.
    m_code->setText(code ? *code : codeError ? codeUnavailableText(*codeError) : QString());
    // A locked keyring is said once, by the Unlock… row.
    m_code->setVisible(available
                       || (codeError && *codeError != Keyring::errorText(KeyringError::accessDenied)));
    m_codeCaption->setVisible(available);
    m_codeStorage->setVisible(available && m_remote->pairingCodeAwaitsKeyring());
    const auto rotationError = m_remote->rotationError();
    m_rotationError->setText(rotationError.value_or(QString()));
    m_rotationError->setVisible(rotationError.has_value());
    // While the keyring's prompt is open the click has its answer coming.
    m_regenerate->setEnabled(!m_remote->isRotationUnlocking());
    // check gets true only while remote access is on and there is no code to show.
    m_keyringRow->check(on && !available);
    // The code label's font and colour depend on availability, so the theme is reapplied only when
    // it flips; the refresh that applyTheme calls then finds them equal and stops.
    if (available != m_codeAvailable) {
        m_codeAvailable = available;
        applyTheme();
    }

    m_address->setText(m_remote->reachableURL());
    const auto error = m_remote->serverError();
    m_serverError->setText(error.value_or(QString()));
    m_serverError->setVisible(error.has_value());
    const TailscaleServe::State state = m_remote->tailscaleState();
    m_status->setText(statusText(state));
    // The colour follows the state, not the theme, so it is set here on every refresh; applyTheme
    // sets only this label's font.
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(css(statusColor(state))));
}

void RemoteSettingsView::applyTheme()
{
    const QString secondary = QStringLiteral("color: %1;").arg(css(ShellTheme::textSecondary()));
    for (QLabel* l : std::as_const(m_headlines)) {
        l->setFont(headlineFont());
        l->setStyleSheet(QStringLiteral("color: %1;").arg(css(ShellTheme::text())));
    }
    // Captions share the secondary colour and small font, whatever group they sit in.
    for (QLabel* l : {m_qrCaption, m_warningText, m_codeCaption, m_codeStorage}) {
        l->setFont(captionFont());
        l->setStyleSheet(secondary);
    }
    m_warningTitle->setFont(headlineFont());
    m_warningTitle->setStyleSheet(QStringLiteral("color: %1;").arg(css(orange())));
    // The icon is drawn at the widget's current device pixel ratio, at the same 13 points as the
    // headline font.
    m_warningIcon->setPixmap(SymbolIcons::pixmapForPointSize(QStringLiteral("exclamationmark.triangle.fill"), orange(),
                                                             13, SymbolIcons::Weight::semibold, devicePixelRatioF()));
    const QColor textBackground = ShellTheme::palette().color(QPalette::Base);
    // An available code is shown as a monospace chip with rounded corners on the text background;
    // an unavailable one shows its reason in red at caption size.
    if (m_codeAvailable) {
        m_code->setFont(codeFont());
        m_code->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 6px; }")
                                  .arg(css(ShellTheme::text()), css(textBackground)));
    } else {
        m_code->setFont(captionFont());
        m_code->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(css(red())));
    }
    m_address->setFont(codeFont());
    m_address->setStyleSheet(QStringLiteral("color: %1;").arg(css(ShellTheme::text())));
    for (QLabel* l : {m_serverError, m_rotationError}) {
        l->setFont(captionFont());
        l->setStyleSheet(QStringLiteral("color: %1;").arg(css(red())));
    }
    m_status->setFont(captionFont());
    for (QFrame* line : std::as_const(m_dividers))
        line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(ShellTheme::border())));
    // Ends with a refresh so the colours refresh sets, such as the status line's, follow the new
    // theme.
    if (m_remote) refresh();
}
