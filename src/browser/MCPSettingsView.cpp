/*
 * Builds the MCP servers window: a list of the store's servers beside a stacked detail pane that
 * holds either a placeholder or a ServerEditor. Edits flow one way. A field edit updates the
 * editor's working copy, which goes to the store through update; the store's serversChanged then
 * makes the view refresh the list rows in place and show the selection again. m_selection is the
 * chosen server's id, and m_shownId is the id the editor was last filled for, so the fields are
 * refilled only when the selection moves to another server. m_rebuilding mutes the list's
 * currentItemChanged while the code itself moves the current row.
 */
#include "browser/MCPSettingsView.h"

#include "agents/MCPServerStore.h"
#include "browser/MCPServerText.h"
#include "widgets/ShellTheme.h"
#include "widgets/SymbolIcons.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// HexArgb keeps the alpha channel as #AARRGGBB, a form that Qt style sheets accept.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// A filled 6-by-6 circle that matches the list's icon size and marks a row as enabled or disabled
// by its colour.
QIcon dot(const QColor& color)
{
    QPixmap pm(6, 6);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0, 0, 6, 6));
    return QIcon(pm);
}

QPlainTextEdit* makeTextEditor(QWidget* parent)
{
    auto* e = new QPlainTextEdit(parent);
    e->setFont(ShellTheme::mono(ShellTheme::Weight::regular, 11));
    e->setMinimumHeight(60);
    e->setMaximumHeight(100);
    // Tab moves focus instead of inserting a tab character.
    e->setTabChangesFocus(true);
    return e;
}

} // namespace

// MARK: - ServerEditor

ServerEditor::ServerEditor(std::function<void(const MCPServerEntry&)> onChange, std::function<void()> onDelete,
                           QWidget* parent)
    : QWidget(parent), m_onChange(std::move(onChange)), m_onDelete(std::move(onDelete))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    // Puts a caption above the control and keeps the caption in m_titles, so applyTheme can
    // recolour it.
    const auto labeled = [this, layout](const QString& title, QWidget* control) {
        auto* group = new QVBoxLayout;
        group->setSpacing(4);
        auto* label = new QLabel(title, this);
        label->setFont(ShellTheme::mono(ShellTheme::Weight::semibold, 10));
        m_titles << label;
        group->addWidget(label);
        group->addWidget(control);
        layout->addLayout(group);
    };
    m_enabled = new QCheckBox(QStringLiteral("Enabled"), this);
    layout->addWidget(m_enabled);
    m_name = new QLineEdit(this);
    m_name->setPlaceholderText(QStringLiteral("github"));
    labeled(QStringLiteral("Name"), m_name);
    m_command = new QLineEdit(this);
    m_command->setPlaceholderText(QStringLiteral("node, /usr/local/bin/uvx, …"));
    labeled(QStringLiteral("Command"), m_command);
    m_args = makeTextEditor(this);
    labeled(QStringLiteral("Arguments (one per line)"), m_args);
    m_env = makeTextEditor(this);
    labeled(QStringLiteral("Environment (KEY=value per line)"), m_env);
    layout->addStretch(1);
    m_delete = new QPushButton(QStringLiteral("Delete"), this);
    m_delete->setFont(ShellTheme::mono(ShellTheme::Weight::regular, 11));
    m_delete->setCursor(Qt::PointingHandCursor);
    layout->addWidget(m_delete, 0, Qt::AlignLeft);

    // Each handler copies its one field into m_entry and reports the whole entry, so onChange
    // always receives every field, not just the one that changed.
    connect(m_enabled, &QCheckBox::toggled, this, [this](bool on) {
        m_entry.enabled = on;
        changed();
    });
    connect(m_name, &QLineEdit::textChanged, this, [this](const QString& t) {
        m_entry.name = t;
        changed();
    });
    connect(m_command, &QLineEdit::textChanged, this, [this](const QString& t) {
        m_entry.command = t;
        changed();
    });
    // The texts keep what was typed; only the entry takes the reading.
    connect(m_args, &QPlainTextEdit::textChanged, this, [this] {
        m_entry.args = MCPServerText::parseArguments(m_args->toPlainText());
        changed();
    });
    connect(m_env, &QPlainTextEdit::textChanged, this, [this] {
        m_entry.env = MCPServerText::parseEnvironment(m_env->toPlainText());
        changed();
    });
    // The deletion itself is left to the owner's callback; the editor keeps its entry.
    connect(m_delete, &QPushButton::clicked, this, [this] {
        if (m_onDelete)
            m_onDelete();
    });
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &ServerEditor::applyTheme);
    applyTheme();
}

void ServerEditor::showEntry(const MCPServerEntry& entry)
{
    // The working copy is replaced before the fields are filled, so later edits apply to this
    // entry.
    m_entry = entry;
    // Filling the fields is not an edit: merely showing a server writes nothing.
    const QSignalBlocker b1(m_enabled), b2(m_name), b3(m_command), b4(m_args), b5(m_env);
    m_enabled->setChecked(entry.enabled);
    m_name->setText(entry.name);
    m_command->setText(entry.command);
    m_args->setPlainText(MCPServerText::argumentsText(entry.args));
    // The environment text is rebuilt in sorted order, so the lines can come back in a different
    // order from the one they were typed in.
    m_env->setPlainText(MCPServerText::environmentText(entry.env));
}

void ServerEditor::changed()
{
    // With an empty callback, edits stay in the editor.
    if (m_onChange)
        m_onChange(m_entry);
}

void ServerEditor::applyTheme()
{
    for (QLabel* l : std::as_const(m_titles))
        l->setStyleSheet(QStringLiteral("color: %1;").arg(css(ShellTheme::textSecondary())));
    const QString border = QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 5px; }")
                               .arg(css(ShellTheme::border()));
    m_args->setStyleSheet(border);
    m_env->setStyleSheet(border);
    // The icon and the text of the delete button share one red, with one of the two shades chosen
    // per theme through ShellTheme::hex.
    m_delete->setIcon(SymbolIcons::icon(QStringLiteral("trash"), ShellTheme::hex(QStringLiteral("#EC5D4B"),
                                                                                 QStringLiteral("#C83122")),
                                        11));
    m_delete->setStyleSheet(QStringLiteral("color: %1;").arg(
        css(ShellTheme::hex(QStringLiteral("#EC5D4B"), QStringLiteral("#C83122")))));
}

// MARK: - MCPSettingsView

MCPSettingsView::MCPSettingsView(MCPServerStore& store, QWidget* parent) : QWidget(parent), m_store(store)
{
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    outer->addWidget(split);

    m_listColumn = new QWidget(split);
    m_listColumn->setObjectName(QStringLiteral("mcpListColumn"));
    m_listColumn->setMinimumWidth(200);
    m_listColumn->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(m_listColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 10, 12, 10);
    m_header = new QLabel(QStringLiteral("MCP Servers"), m_listColumn);
    m_header->setFont(ShellTheme::mono(ShellTheme::Weight::semibold, 11));
    header->addWidget(m_header);
    header->addStretch(1);
    m_add = new QToolButton(m_listColumn);
    m_add->setAutoRaise(true);
    m_add->setCursor(Qt::PointingHandCursor);
    m_add->setToolTip(QStringLiteral("Add"));
    header->addWidget(m_add);
    column->addLayout(header);
    auto* line = new QFrame(m_listColumn);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setObjectName(QStringLiteral("mcpDivider"));
    column->addWidget(line);
    m_list = new QListWidget(m_listColumn);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setFont(ShellTheme::mono(ShellTheme::Weight::regular, 11));
    m_list->setTextElideMode(Qt::ElideRight);
    m_list->setUniformItemSizes(true);
    m_list->setIconSize(QSize(6, 6));
    m_list->setSpacing(1);
    column->addWidget(m_list, 1);

    m_detail = new QStackedWidget(split);
    m_detail->setMinimumWidth(360);
    m_placeholder = new QLabel(QStringLiteral("Select or add a server"), m_detail);
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setFont(ShellTheme::mono(ShellTheme::Weight::regular, 12));
    m_detail->addWidget(m_placeholder);
    // The change callback writes straight through to the store; the delete callback removes the
    // selected id and then clears the selection, so the placeholder shows.
    m_editor = new ServerEditor([this](const MCPServerEntry& e) { m_store.update(e); },
                                [this] {
                                    if (m_selection)
                                        m_store.remove(*m_selection);
                                    setSelection(std::nullopt);
                                },
                                m_detail);
    m_detail->addWidget(m_editor);
    split->addWidget(m_listColumn);
    split->addWidget(m_detail);
    // The initial widths add up to 720; stretch factor 1 gives any extra width to the detail pane
    // while the list keeps its size.
    split->setSizes({230, 490});
    split->setStretchFactor(1, 1);
    setMinimumSize(620, 360);

    connect(m_add, &QToolButton::clicked, this, &MCPSettingsView::addServer);
    connect(m_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        // Ignored while the code moves the current row itself, so rebuildList and setSelection do
        // not re-enter setSelection.
        if (m_rebuilding)
            return;
        setSelection(item ? std::optional<QUuid>(item->data(Qt::UserRole).toUuid()) : std::nullopt);
    });
    // Every store change, including the echo of an edit typed here, rebuilds the rows;
    // showSelection keeps the typed texts from being overwritten.
    connect(&m_store, &MCPServerStore::serversChanged, this, [this] {
        rebuildList();
        showSelection();
    });
    connect(&ShellTheme::shared(), &ShellTheme::changed, this, &MCPSettingsView::applyTheme);
    rebuildList();
    showSelection();
    applyTheme();
}

QString MCPSettingsView::rowTitle(const MCPServerEntry& entry)
{
    return entry.name.isEmpty() ? QStringLiteral("(unnamed)") : entry.name;
}

bool MCPSettingsView::showsEditor() const { return m_detail->currentWidget() == m_editor; }

void MCPSettingsView::addServer()
{
    MCPServerEntry entry;
    entry.id = QUuid::createUuid();
    entry.name = QStringLiteral("new-server");
    entry.enabled = true;
    m_store.add(entry);
    // If the row is not yet in the list when setSelection runs, m_selection still holds the id,
    // and rebuildList makes the row current once the store reports the change.
    setSelection(entry.id);
}

void MCPSettingsView::setSelection(const std::optional<QUuid>& id)
{
    // Selecting the current id again does nothing, which also ends the round trip through the
    // currentItemChanged handler.
    if (id == m_selection)
        return;
    m_selection = id;
    m_rebuilding = true;
    QListWidgetItem* current = nullptr;
    // There is no early break, so the last row with a matching id wins; an empty id leaves current
    // null.
    for (int i = 0; i < m_list->count(); ++i)
        if (id && m_list->item(i)->data(Qt::UserRole).toUuid() == *id)
            current = m_list->item(i);
    m_list->setCurrentItem(current);
    // With no matching row, the highlight is cleared as well as the current item.
    if (!current)
        m_list->clearSelection();
    m_rebuilding = false;
    showSelection();
}

void MCPSettingsView::rebuildList()
{
    m_rebuilding = true;
    // Rows are reused by position rather than recreated, with the surplus trimmed from the end
    // first, so a row's item survives a rebuild when the servers keep their order.
    const QList<MCPServerEntry>& servers = m_store.servers();
    while (m_list->count() > servers.size())
        delete m_list->takeItem(m_list->count() - 1);
    for (int i = 0; i < servers.size(); ++i) {
        QListWidgetItem* item = m_list->item(i);
        if (!item) {
            item = new QListWidgetItem;
            m_list->addItem(item);
        }
        const MCPServerEntry& e = servers[i];
        const QColor color = e.enabled ? ShellTheme::textSecondary() : ShellTheme::textTertiary();
        item->setText(rowTitle(e));
        item->setData(Qt::UserRole, e.id);
        // The icon is redrawn only when the stored dot colour differs, for example after Enabled
        // is toggled or the theme changes; a new row has no stored colour, and that invalid QColor
        // never equals the theme colour, so a new row always gets an icon.
        if (item->data(dotColorRole).value<QColor>() != color) {
            item->setData(dotColorRole, color);
            item->setIcon(dot(color));
        }
        item->setForeground(ShellTheme::text());
        // Keeps the selected server's row current when rows shift after an add or a remove.
        if (m_selection && e.id == *m_selection && m_list->currentItem() != item)
            m_list->setCurrentItem(item);
    }
    m_rebuilding = false;
}

void MCPSettingsView::showSelection()
{
    const MCPServerEntry* shown = nullptr;
    // The selection is looked up in the store rather than in the list, so an id whose server was
    // removed shows the placeholder.
    if (m_selection)
        for (const MCPServerEntry& e : m_store.servers())
            if (e.id == *m_selection) {
                shown = &e;
                break;
            }
    if (!shown) {
        // Forgetting the shown id makes the editor refill if the same server is selected again.
        m_shownId.reset();
        m_detail->setCurrentWidget(m_placeholder);
        return;
    }
    // Only a move to another server refills the fields; the store's echo of
    // an edit leaves the typed texts alone.
    if (m_shownId != shown->id) {
        m_shownId = shown->id;
        m_editor->showEntry(*shown);
    }
    m_detail->setCurrentWidget(m_editor);
}

void MCPSettingsView::applyTheme()
{
    m_listColumn->setStyleSheet(QStringLiteral("#mcpListColumn { background: %1; } QListWidget { background: transparent; }"
                                                   " QListWidget::item { padding: 3px 8px; border-radius: 4px; }"
                                                   " QListWidget::item:selected { background: %2; color: %3; }")
                                    .arg(css(ShellTheme::sidebarBackground()), css(ShellTheme::border()),
                                         css(ShellTheme::text())));
    m_header->setStyleSheet(QStringLiteral("color: %1;").arg(css(ShellTheme::textSecondary())));
    m_placeholder->setStyleSheet(QStringLiteral("color: %1;").arg(css(ShellTheme::textTertiary())));
    m_add->setIcon(SymbolIcons::icon(QStringLiteral("plus"), ShellTheme::textSecondary(), 11,
                                     SymbolIcons::Weight::semibold));
    // The divider is found by the object name set in the constructor, since no member holds it.
    findChild<QFrame*>(QStringLiteral("mcpDivider"))
        ->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(ShellTheme::border())));
    // Rebuilt so that each row's dot colour follows the new theme.
    rebuildList();
}
