/*
 * Shows one agent session: a TranscriptStack of keyed rows, the composer bar below it, and a
 * header card floating over the stack's top. Row keys are built in rebuildRows: an optional error
 * banner, one key per message, an optional ended notice, an optional thinking row, and a bottom
 * row that is always last. The stack calls back into makeRow, updateRow, estimateRow, releaseRow
 * and keepRow. Finished message bubbles can be cached in m_kept by id, with m_keptOrder giving
 * eviction order. Runtime and session signals refresh the live message id first, then the rows.
 * keepBottom defers scrolling to the bottom until the view has been shown.
 */
#include "transcript/ChatView.h"

#include "agents/ACPSession.h"
#include "composer/ChatInputBar.h"
#include "composer/ComposerController.h"
#include "composer/DropAnimationOverlay.h"
#include "composer/SlashCommandPopover.h"
#include "model/AgentSession.h"
#include "transcript/MessageBubble.h"
#include "transcript/PermissionSheet.h"
#include "transcript/PickerPill.h"
#include "transcript/ThinkingIndicator.h"
#include "transcript/TranscriptStack.h"
#include "transcript/UsagePill.h"
#include "widgets/ShellTheme.h"
#include "widgets/SoftShadow.h"

#include <QScrollBar>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVBoxLayout>


namespace {

// The header widget is larger than its visible card by these margins so that its soft shadows have
// room; card() and placeHeader both use them.
constexpr int shadowSide = 14;
constexpr int shadowTop = 12;
constexpr int shadowBottom = 20;

// A shared empty list, so code that takes the message list by reference can carry on when there is
// no runtime.
const QList<ChatMessage>& noMessages()
{
    static const QList<ChatMessage> empty;
    return empty;
}

// The session's name on one line, cut at its end.
class NameLabel : public QLabel {
public:
    explicit NameLabel(QWidget* parent) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setFont(ShellTheme::mono(ShellTheme::Weight::medium, 10));
        // Ignored horizontally, so a long name does not widen the header; the minimum keeps zero
        // width but one line of height.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    QSize minimumSizeHint() const override { return {0, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setFont(font());
        p.setPen(ShellTheme::text());
        // Drawn by hand so that the text is elided to the current width at each paint.
        p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   fontMetrics().elidedText(text(), Qt::ElideRight, width()));
    }
};

// The floating card behind the header row. Qt has no backdrop blur: the
// material is the window's colour, opaque, under the sheen, so text that
// scrolls beneath never shows through the title.
class HeaderCard : public QWidget {
public:
    explicit HeaderCard(QWidget* parent) : QWidget(parent) {}
    // For a 400×70 widget the card is 372 wide from x 14 and 38 tall from y 12.
    QRectF card() const { return QRectF(rect()).adjusted(shadowSide, shadowTop, -shadowSide, -shadowBottom); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool dark = ShellTheme::isDark();
        const QRectF r = card();
        // A wide soft shadow offset downward and a tight contact shadow beneath it, both stronger
        // in the dark appearance.
        paintSoftShadow(p, r, 12, 12, QPointF(0, 5), QColor(0, 0, 0, qRound((dark ? 0.22 : 0.07) * 255)));
        paintSoftShadow(p, r, 12, 2, QPointF(0, 1), QColor(0, 0, 0, qRound((dark ? 0.10 : 0.03) * 255)));
        QPainterPath shape;
        shape.addRoundedRect(r, 12, 12);
        p.fillPath(shape, ShellTheme::background());
        const auto white = [](qreal a) { return QColor(255, 255, 255, qRound(a * 255)); };
        QLinearGradient sheen(r.topLeft(), r.bottomLeft());
        sheen.setColorAt(0, white(dark ? 0.10 : 0.55));
        sheen.setColorAt(0.45, white(dark ? 0.02 : 0.18));
        sheen.setColorAt(1, QColor(255, 255, 255, 0));
        p.fillPath(shape, sheen);
        QLinearGradient edge(r.topLeft(), r.bottomLeft());
        edge.setColorAt(0, white(dark ? 0.35 : 0.85));
        edge.setColorAt(1, white(dark ? 0.05 : 0.18));
        // Inset by half of the 0.6 pen width so that the stroke stays inside the card, with the
        // radius reduced by the same 0.3 so it stays concentric.
        const QRectF inner = r.adjusted(0.3, 0.3, -0.3, -0.3);
        p.setPen(QPen(QBrush(edge), 0.6));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(inner, 11.7, 11.7);
    }
};

// The error text of the runtime as the transcript's first row; also the
// notice that the agent ended, after the last message.
class ErrorBanner : public QWidget {
public:
    explicit ErrorBanner(QWidget* parent) : QWidget(parent)
    {
        m_label = new QLabel(this);
        m_label->setTextFormat(Qt::PlainText);
        m_label->setWordWrap(true);
        m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_label->setFont(ShellTheme::mono(ShellTheme::Weight::regular, 12));
        // Set by a style sheet: a colour in the label's palette did not
        // reach the screen.
        m_label->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgbF(0.9f, 0.3f, 0.3f).name()));
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(12, 12, 12, 12);
        l->addWidget(m_label);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    void setText(const QString& text)
    {
        // updateRow sets the text on every refresh, so an unchanged text skips updateGeometry and
        // the relayout that would follow.
        if (m_label->text() == text)
            return;
        m_label->setText(text);
        updateGeometry();
    }
    QString text() const { return m_label->text(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override
    {
        // The wrapped label height at the width less the 12-point margins on both sides, plus 24
        // for the top and bottom margins; an empty text still reserves one line.
        const int textHeight = m_label->text().isEmpty() ? m_label->fontMetrics().height()
                                                         : m_label->heightForWidth(w - 24);
        return textHeight + 24;
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        // A faint 8 % red tint behind the text; the text's own colour comes from the style sheet.
        QColor red(0xFF, 0x3B, 0x30);
        red.setAlphaF(0.08f);
        p.fillPath(shape, red);
    }

private:
    QLabel* m_label;
};


// The working indicator's row: 2 points above and below; it comes in from
// the leading edge while it fades in, or only fades under Reduce Motion.
class ThinkingRow : public QWidget {
public:
    explicit ThinkingRow(QWidget* parent) : QWidget(parent)
    {
        m_indicator = new ThinkingIndicator(this);
        auto* effect = new QGraphicsOpacityEffect(m_indicator);
        // Starts invisible; the fade raises the opacity to 1 over 180 ms and deletes itself when
        // it stops.
        effect->setOpacity(0);
        m_indicator->setGraphicsEffect(effect);
        const bool reduce = ShellTheme::reduceMotion();
        auto* fade = new QPropertyAnimation(effect, "opacity", this);
        fade->setDuration(180);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        fade->start(QAbstractAnimation::DeleteWhenStopped);
        // m_slide is how far left of its place the indicator sits; under Reduce Motion it starts
        // at 0 and only the fade runs.
        m_slide = reduce ? 0 : 24;
        if (!reduce) {
            auto* slide = new QVariantAnimation(this);
            slide->setDuration(180);
            slide->setStartValue(24);
            slide->setEndValue(0);
            // Each step moves the indicator from 24 points left back to 0, so the slide does not
            // wait for a resize.
            connect(slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
                m_slide = v.toInt();
                placeIndicator();
            });
            slide->start(QAbstractAnimation::DeleteWhenStopped);
        }
    }
    bool slides() const { return m_slide != 0; }
    QSize sizeHint() const override { return {m_indicator->sizeHint().width(), m_indicator->sizeHint().height() + 4}; }

protected:
    void resizeEvent(QResizeEvent*) override { placeIndicator(); }

private:
    void placeIndicator()
    {
        const QSize s = m_indicator->sizeHint();
        // At x = -m_slide, so while sliding the indicator is clipped by the row's left edge; at
        // least 12 wide, and inset 2 points top and bottom to match the +4 in sizeHint.
        m_indicator->setGeometry(-m_slide, 2, std::max(s.width(), 12), height() - 4);
    }
    QWidget* m_indicator;
    int m_slide = 0;
};

} // namespace

// m_runtime is null when there is no session or when its acp() is not an ACPSession; the handlers
// below check it before use.
ChatView::ChatView(AgentSession* session, QWidget* parent)
    : QWidget(parent), m_session(session), m_runtime(session ? qobject_cast<ACPSession*>(session->acp()) : nullptr)
{
    // paintEvent fills the whole rectangle with the background, so Qt need not erase it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_controller = new ComposerController(this);
    m_controller->onSubmit = [this](const QString& text) {
        if (m_runtime)
            m_runtime->send(text);
    };
    m_controller->onCancel = [this] {
        if (m_runtime)
            m_runtime->cancel();
    };
    m_controller->onCycleMode = [this] {
        if (m_session)
            m_session->cycleModeForward();
    };

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_stack = new TranscriptStack(this);
    // The 48-point top inset leaves room for the header card floating over the stack.
    m_stack->setInsets(16, 48, 16, 0);
    m_stack->setSpacing(10);
    // The stack asks for rows by index through these callbacks: build, refresh, estimate a height
    // before building, release on leaving, and keep, which reports whether the view took the
    // widget into its cache.
    m_stack->setSource({[this](int row, QWidget* parent) { return makeRow(row, parent); },
                        [this](QWidget* w, int row) { updateRow(w, row); },
                        [this](int row, int width) { return estimateRow(row, width); },
                        [this](QWidget* w, int row) { releaseRow(w, row); },
                        [this](QWidget* w, int row) { return keepRow(w, row); }});
    layout->addWidget(m_stack, 1);
    // After each layout pass, cached bubbles that are now far from the viewport are let go.
    connect(m_stack, &TranscriptStack::laidOut, this, &ChatView::dropFarKeptRows);
    m_barHolder = new QWidget(this);
    auto* barLayout = new QVBoxLayout(m_barHolder);
    barLayout->setContentsMargins(16, 12, 16, 12);
    m_bar = new ChatInputBar(m_controller, this);
    barLayout->addWidget(m_bar);
    layout->addWidget(m_barHolder);

    // Not in the layout: it floats over the top of the stack, is placed by placeHeader and is
    // raised above its siblings.
    m_header = new HeaderCard(this);
    auto* row = new QHBoxLayout(m_header);
    // The margins include the shadow space, so the name and pills sit inside the visible card, 10
    // points from its sides and 6 from its top and bottom.
    row->setContentsMargins(shadowSide + 10, shadowTop + 6, shadowSide + 10, shadowBottom + 6);
    row->setSpacing(6);
    m_name = new NameLabel(m_header);
    row->addWidget(m_name, 1);
    row->addSpacing(8);
    m_modePill = new ModePickerPill(m_header);
    m_modelPill = new ModelPickerPill(m_header);
    m_usagePill = new UsagePill(m_header);
    row->addWidget(m_modePill);
    row->addWidget(m_modelPill);
    row->addWidget(m_usagePill);
    m_modePill->onSelect = [this](const QString& id) {
        if (m_runtime)
            m_runtime->selectMode(id);
    };
    m_modelPill->onSelect = [this](const QString& id) {
        if (m_runtime)
            m_runtime->selectModel(id);
    };
    m_header->raise();

    if (m_session) {
        connect(m_session, &AgentSession::displayNameChanged, this, &ChatView::refreshHeader);
        connect(m_session, &AgentSession::statusChanged, this, &ChatView::statusChanged);
    }
    if (m_runtime) {
        // The live id is refreshed before the rows, so rebuilt rows see the right live state; the
        // view scrolls only when the message count changes, not on every edit.
        connect(m_runtime, &ACPSession::messagesChanged, this, [this] {
            refreshLive();
            rebuildRows();
            const qsizetype count = m_runtime->messages().size();
            if (count != m_messageCount) {
                m_messageCount = count;
                keepBottom(0);
            }
        });
        connect(m_runtime, &ACPSession::messageUpdated, this, &ChatView::messageUpdated);
        connect(m_runtime, &ChatRuntime::errorTextChanged, this, &ChatView::rebuildRows);
        connect(m_runtime, &ACPSession::endTextChanged, this, [this] {
            rebuildRows();
            // rebuildRows can keep an existing ended row under the same key, so that row is
            // refreshed explicitly to show the new text.
            const int row = m_stack->indexOf(endedKey());
            if (row >= 0)
                m_stack->rowChanged(row);
            // Where the user is reading: the newest end of the transcript.
            keepBottom(0);
        });
        connect(m_runtime, &ChatRuntime::modesChanged, this, &ChatView::refreshHeader);
        connect(m_runtime, &ChatRuntime::modelsChanged, this, &ChatView::refreshHeader);
        connect(m_runtime, &ChatRuntime::usageChanged, this, &ChatView::refreshHeader);
        connect(m_runtime, &ACPSession::availableCommandsChanged, this, &ChatView::refreshComposer);
        connect(m_runtime, &ACPSession::pendingPermissionChanged, this, &ChatView::refreshPermission);
    }
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, [this] {
        // Kept rows would be drawn anew in the new colours while unseen.
        dropKeptRows();
        update();
        m_header->update();
        m_stack->refreshAll();
    });

    // Seeded from the current state, so the first rebuildRows finds no thinking change and the
    // first messagesChanged scrolls only when the count really differs.
    m_liveId = liveAssistantMessageID();
    m_thinkingShown = shouldShowThinking();
    m_messageCount = m_runtime ? m_runtime->messages().size() : 0;
    rebuildRows();
    refreshHeader();
    refreshComposer();
}

ChatView::~ChatView()
{
    // Going away answers nothing: a waiting request stays for the next pane.
    if (m_sheet) {
        // Cleared so that a sheet outliving this view cannot call back into it.
        m_sheet->onChoose = nullptr;
        disconnect(m_sheet, nullptr, this, nullptr);
    }
}

AgentSession* ChatView::session() const { return m_session.data(); }

ACPSession* ChatView::runtime() const { return m_runtime.data(); }

PermissionSheet* ChatView::permissionSheet() const { return m_sheet.data(); }

std::optional<QUuid> ChatView::liveAssistantMessageID() const
{
    // A message is live only while the session is busy: the newest assistant message, searched
    // from the end.
    if (!m_session || !m_runtime || m_session->status() != AgentStatus::busy)
        return std::nullopt;
    const QList<ChatMessage>& messages = m_runtime->messages();
    for (auto it = messages.crbegin(); it != messages.crend(); ++it)
        if (it->role == ChatMessage::Role::assistant)
            return it->id;
    return std::nullopt;
}

bool ChatView::shouldShowThinking() const
{
    if (!m_session || m_session->status() != AgentStatus::busy)
        return false;
    const QList<ChatMessage>& messages = m_runtime ? m_runtime->messages() : noMessages();
    // The thinking row shows while the session is busy and the agent has shown nothing yet: no
    // messages, a last message not from the assistant, or a last assistant message whose blocks
    // are all empty text, thinking or plan blocks (or that has no blocks at all). Any other block
    // kind counts as content.
    if (messages.isEmpty())
        return true;
    const ChatMessage& last = messages.last();
    if (last.role != ChatMessage::Role::assistant)
        return true;
    return std::all_of(last.blocks.begin(), last.blocks.end(), [](const ChatMessage::Block& b) {
        if (const auto* t = std::get_if<ChatMessage::TextBlock>(&b))
            return t->text.isEmpty();
        if (const auto* t = std::get_if<ChatMessage::ThinkingBlock>(&b))
            return t->text.isEmpty();
        if (const auto* p = std::get_if<ChatMessage::PlanBlock>(&b))
            return p->entries.isEmpty();
        return false;
    });
}

// With the error banner as row 0, message i sits at row i + 1.
int ChatView::messageRowOffset() const { return m_hasBanner ? 1 : 0; }

void ChatView::rebuildRows()
{
    const QList<ChatMessage>& messages = m_runtime ? m_runtime->messages() : noMessages();
    QStringList keys;
    // Message keys are their ids without braces, so indexOf can find a message's row from its id
    // elsewhere.
    keys.reserve(messages.size() + 3);
    m_hasBanner = m_runtime && m_runtime->errorText().has_value();
    if (m_hasBanner)
        keys << errorKey();
    for (const ChatMessage& m : messages)
        keys << m.id.toString(QUuid::WithoutBraces);
    if (m_runtime && m_runtime->endText())
        keys << endedKey();
    const bool thinking = shouldShowThinking();
    if (thinking)
        keys << thinkingKey();
    keys << bottomKey();
    m_stack->setKeys(keys);
    // The banner's text can change while its key stays the same, so row 0 is refreshed.
    if (m_hasBanner)
        m_stack->rowChanged(0);
    if (thinking != m_thinkingShown) {
        m_thinkingShown = thinking;
        // The thinking row coming or going moves the bottom, so a 180 ms scroll follows, the same
        // length as the row's fade.
        keepBottom(180);
    }
}

QWidget* ChatView::makeRow(int row, QWidget* parent)
{
    const QString key = m_stack->keys().value(row);
    QWidget* w = nullptr;
    // The error and ended rows share one widget type; updateRow tells them apart by key.
    if (key == errorKey() || key == endedKey())
        w = new ErrorBanner(parent);
    else if (key == thinkingKey())
        w = new ThinkingRow(parent);
    else if (key == bottomKey()) {
        w = new QWidget(parent);
        w->setFixedHeight(1);
    } else if (const auto id = messageIdAt(row); id && m_kept.value(*id)) {
        // Kept as it was left, state and all: brought up to date only.
        MessageBubble* bubble = m_kept.take(*id);
        m_keptOrder.removeOne(*id);
        updateRow(bubble, row);
        return bubble;
    } else {
        auto* bubble = new MessageBubble(parent);
        w = bubble;
    }
    w->setObjectName(key);
    // At its row's width from the start, so its text is laid out once.
    w->resize(m_stack->rowWidth(), w->height());
    updateRow(w, row);
    // Brings back what releaseRow saved for this message.
    if (auto* bubble = qobject_cast<MessageBubble*>(w))
        if (const auto id = messageIdAt(row); id && m_viewStates.contains(*id))
            bubble->restoreViewState(m_viewStates.value(*id));
    return w;
}

bool ChatView::keepRow(QWidget* widget, int row)
{
    auto* bubble = qobject_cast<MessageBubble*>(widget);
    const auto id = messageIdAt(row);
    // Only bubbles of a message are kept, and never the live one; returning false leaves the
    // widget to the stack.
    if (!bubble || !id || bubble->isLive())
        return false;
    // A different bubble already cached for this id is deleted, and the id is moved to the newest
    // end of the order.
    if (QPointer<MessageBubble> other = m_kept.take(*id); other && other != bubble)
        other->deleteLater();
    m_keptOrder.removeOne(*id);
    m_kept.insert(*id, bubble);
    m_keptOrder.append(*id);
    // The oldest kept ids are evicted first until at most keptRows remain.
    while (m_keptOrder.size() > keptRows)
        if (QPointer<MessageBubble> gone = m_kept.take(m_keptOrder.takeFirst()))
            gone->deleteLater();
    return true;
}

void ChatView::dropFarKeptRows()
{
    // Only rows a short scroll away are kept: one far off is built anew.
    if (m_kept.isEmpty())
        return;
    const int vh = std::max(1, m_stack->viewport()->height());
    const int top = m_stack->verticalScrollBar()->value();
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        const int row = m_stack->indexOf(it.key().toString(QUuid::WithoutBraces));
        const int y = row >= 0 ? m_stack->rowTop(row) : 0;
        // A row is kept when it overlaps the band from keptViewports viewport heights above the
        // top to keptViewports + 1 below it; with keptViewports 1, a 500-point viewport and the
        // top at 2000, rows overlapping 1500 to 3000 stay.
        if (row >= 0 && it.value() && y + m_stack->rowHeight(row) >= top - keptViewports * vh &&
            y <= top + (keptViewports + 1) * vh) {
            ++it;
            continue;
        }
        // Rows no longer among the keys, and entries whose bubble is already gone, are erased as
        // well.
        if (it.value())
            it.value()->deleteLater();
        m_keptOrder.removeOne(it.key());
        it = m_kept.erase(it);
    }
}

void ChatView::dropKeptRows()
{
    // Deleted at once, so no cached bubble painted in the old colours can come back.
    for (const QPointer<MessageBubble>& bubble : std::as_const(m_kept))
        delete bubble.data();
    m_kept.clear();
    m_keptOrder.clear();
}

std::optional<QUuid> ChatView::messageIdAt(int row) const
{
    // Banner, ended, thinking and bottom rows fall outside the message list and give no id.
    const int index = row - messageRowOffset();
    if (!m_runtime || index < 0 || index >= m_runtime->messages().size())
        return std::nullopt;
    return m_runtime->messages().at(index).id;
}

void ChatView::releaseRow(QWidget* widget, int row)
{
    auto* bubble = qobject_cast<MessageBubble*>(widget);
    const auto id = messageIdAt(row);
    if (!bubble || !id)
        return;
    // Kept with the message, so the row comes back as the user left it.
    const BubbleViewState state = bubble->viewState();
    // An empty state is removed, so the map holds only rows that have something to restore.
    if (state.isEmpty())
        m_viewStates.remove(*id);
    else
        m_viewStates.insert(*id, state);
}

void ChatView::updateRow(QWidget* widget, int row)
{
    const QString key = m_stack->keys().value(row);
    if (key == errorKey()) {
        if (m_runtime)
            static_cast<ErrorBanner*>(widget)->setText(m_runtime->errorText().value_or(QString()));
        return;
    }
    if (key == endedKey()) {
        if (m_runtime)
            static_cast<ErrorBanner*>(widget)->setText(m_runtime->endText().value_or(QString()));
        return;
    }
    // These rows have no content to refresh.
    if (key == thinkingKey() || key == bottomKey() || !m_runtime)
        return;
    const int index = row - messageRowOffset();
    const QList<ChatMessage>& messages = m_runtime->messages();
    if (index < 0 || index >= messages.size())
        return;
    const ChatMessage& m = messages.at(index);
    // The bubble learns whether its message is the live one from m_liveId, which refreshLive keeps
    // current.
    static_cast<MessageBubble*>(widget)->setMessage(m, m_liveId && *m_liveId == m.id);
}

int ChatView::estimateRow(int row, int width) const
{
    const QString key = m_stack->keys().value(row);
    // Fixed guesses for rows without a message, used before the row is built.
    if (key == bottomKey())
        return 1;
    if (key == thinkingKey())
        return 16;
    if (key == errorKey())
        return 40;
    if (key == endedKey())
        return 90;
    const int index = row - messageRowOffset();
    if (!m_runtime || index < 0 || index >= m_runtime->messages().size())
        return 0;
    // Monospaced 11-point text: about 7 points a character, 17 a line.
    const int perLine = std::max(1, (width - 24) / 7);
    int height = 16;
    int runOfTools = 0;
    for (const ChatMessage::Block& b : m_runtime->messages().at(index).blocks) {
        if (const auto* t = std::get_if<ChatMessage::TextBlock>(&b))
            height += int((t->text.size() + perLine - 1) / perLine) * 17 + 8, runOfTools = 0;
        else if (const auto* t = std::get_if<ChatMessage::ThinkingBlock>(&b))
            height += 28 + 0 * t->text.size(), runOfTools = 0;
        else if (std::holds_alternative<ChatMessage::ToolCallBlock>(b))
            height += runOfTools++ == 0 ? 34 : 0;
        else
            height += 80, runOfTools = 0;
    }
    return height;
}

void ChatView::messageUpdated(int index)
{
    if (!m_runtime)
        return;
    // Message index i is row i + offset.
    m_stack->rowChanged(index + messageRowOffset());
    const bool thinking = shouldShowThinking();
    if (thinking != m_thinkingShown)
        rebuildRows();
    // Only changes to the newest message follow the bottom, with a 150 ms scroll.
    if (index == m_runtime->messages().size() - 1)
        keepBottom(150);
}

void ChatView::statusChanged()
{
    refreshComposer();
    // The live id is updated before rebuildRows, so the rebuilt rows see the new state.
    refreshLive();
    rebuildRows();
}

void ChatView::refreshLive()
{
    const std::optional<QUuid> live = liveAssistantMessageID();
    // When the live id moves, the old and the new live rows are both refreshed, so each bubble
    // learns its new state.
    if (live == m_liveId)
        return;
    const std::optional<QUuid> old = m_liveId;
    m_liveId = live;
    for (const auto& id : {old, live})
        if (id) {
            const int row = m_stack->indexOf(id->toString(QUuid::WithoutBraces));
            if (row >= 0)
                m_stack->rowChanged(row);
        }
}

void ChatView::keepBottom(int durationMs)
{
    // Nothing scrolls before the first show; showEvent does the first scroll itself.
    if (!m_shownOnce)
        return;
    // Under Reduce Motion every follow becomes a jump.
    const int duration = ShellTheme::reduceMotion() ? 0 : durationMs;
    // After the rows of this change are laid out.
    QMetaObject::invokeMethod(
        this, [this, duration] { m_stack->scrollToBottom(duration); }, Qt::QueuedConnection);
}

void ChatView::refreshHeader()
{
    m_name->setText(m_session ? m_session->displayName() : QString());
    // Each pill shows only when the runtime has data for it; a hidden pill is not updated and
    // keeps its old contents.
    const bool hasModes = m_runtime && !m_runtime->availableModes().isEmpty();
    const bool hasModels = m_runtime && !m_runtime->availableModels().isEmpty();
    const bool hasUsage = m_runtime && m_runtime->usage().has_value();
    if (hasModes)
        m_modePill->setModes(m_runtime->availableModes(), m_runtime->currentModeId());
    if (hasModels)
        m_modelPill->setModels(m_runtime->availableModels(), m_runtime->currentModelId());
    if (hasUsage)
        m_usagePill->setUsage(*m_runtime->usage());
    m_modePill->setVisible(hasModes);
    m_modelPill->setVisible(hasModels);
    m_usagePill->setVisible(hasUsage);
    placeHeader();
}

void ChatView::placeHeader()
{
    const int cardWidth = std::max(0, width() - 32);
    // The row height is the layout's minimum less the shadow margins and the 12 of the card's 6 +
    // 6 inner margins; a minimum of 70 gives a row of 26 and a card of 38.
    const int rowHeight = m_header->layout()->minimumSize().height() - shadowTop - shadowBottom - 12;
    const int cardHeight = std::max(rowHeight, 0) + 12;
    // The card sits 16 points from the sides and 12 from the top, and the widget reaches past it
    // by the shadow margins, here at x 2 and y 0.
    m_header->setGeometry(16 - shadowSide, 12 - shadowTop, cardWidth + 2 * shadowSide,
                          cardHeight + shadowTop + shadowBottom);
    m_header->raise();
}

void ChatView::refreshComposer()
{
    // The composer follows the session's busy state and the runtime's commands, or an empty
    // command list when there is no runtime.
    m_controller->setBusy(m_session && m_session->status() == AgentStatus::busy);
    m_controller->setAvailableCommands(m_runtime ? m_runtime->availableCommands() : QList<acp::AvailableCommand>());
}

void ChatView::refreshPermission()
{
    if (!m_runtime)
        return;
    const auto& pending = m_runtime->pendingPermission();
    if (!pending) {
        // With no request pending, an open sheet is closed with closeQuietly and deleted later.
        if (m_sheet) {
            m_sheet->closeQuietly();
            m_sheet->deleteLater();
            m_sheet = nullptr;
        }
        return;
    }
    if (m_sheet) {
        // A new request while a sheet is open reuses that sheet.
        m_sheet->setRequest(pending->request);
        return;
    }
    m_sheet = new PermissionSheet(pending->request, this);
    // Kept alive when closed: its lifetime is held through m_sheet and ends only when the request
    // is cleared.
    m_sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    m_sheet->onChoose = [this](const std::optional<acp::PermissionOption>& option) {
        if (m_runtime)
            m_runtime->resolvePermission(option);
    };
    connect(m_sheet, &PermissionSheet::dismissedByUser, this, [this] {
        // Ended by the user without a choice: the agent hears "cancelled".
        if (m_runtime)
            m_runtime->resolvePermission(std::nullopt);
    });
    // A hidden view shows the sheet later, from showEvent.
    if (isVisible())
        m_sheet->show();
}

void ChatView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), ShellTheme::background());
}

void ChatView::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    // The header is outside the layout, so it is placed again at each resize.
    placeHeader();
}

void ChatView::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // Only the first show does the setup below.
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    placeHeader();
    // Laid out now, so the first scroll to the bottom uses real heights.
    m_stack->layoutNow();
    m_stack->scrollToBottom(0);
    // Rows laid out after the first scroll are caught by a second one.
    QTimer::singleShot(50, this, [this] { m_stack->scrollToBottom(0); });
    // A request that arrived while the view was hidden is picked up here and shown through a
    // queued call, once this show event has been handled.
    refreshPermission();
    if (m_sheet && !m_sheet->isVisible())
        QMetaObject::invokeMethod(
            this, [this] { if (m_sheet && isVisible()) m_sheet->show(); }, Qt::QueuedConnection);
}
