#pragma once

#include "model/ChatRuntime.h"

#include <QToolButton>

#include <functional>
#include <optional>

class QMenu;
class QPainter;

// The capsule behind every header pill: faint fill and a thin border.
void paintPillChrome(QPainter& painter, const QRectF& rect);

// A capsule in the chat header that names the current entry of a list (the
// agent's mode or model) and opens a menu of all entries on a click. The
// entries are checkable; only the current one is checked. Choosing any entry,
// the current one too, calls onSelect with its id.
class PickerPill : public QToolButton {
    Q_OBJECT
public:
    struct Entry {
        QString id;
        QString name;
        std::optional<QString> description;
        bool operator==(const Entry&) const = default;
    };

    PickerPill(const QString& symbol, bool singleLine, QWidget* parent = nullptr);

    void setEntries(const QList<Entry>& entries, const std::optional<QString>& currentId, const QString& label);
    std::function<void(const QString& id)> onSelect;

    QString label() const { return m_label; }
    QMenu* entryMenu() const { return m_menu; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    // One mark, on the entry whose id is the current one.
    void applyCurrent();

    QString m_symbol;
    bool m_singleLine;
    QString m_label;
    QMenu* m_menu;
    QList<Entry> m_entries;
    std::optional<QString> m_currentId;
};

// The agent's session modes; its tooltip names the Shift+Tab binding.
class ModePickerPill : public PickerPill {
    Q_OBJECT
public:
    explicit ModePickerPill(QWidget* parent = nullptr);
    void setModes(const QList<SessionModeInfo>& modes, const std::optional<QString>& currentId);
};

// The agent's models; the name stays on one line.
class ModelPickerPill : public PickerPill {
    Q_OBJECT
public:
    explicit ModelPickerPill(QWidget* parent = nullptr);
    void setModels(const QList<ModelInfoEntry>& models, const std::optional<QString>& currentId);
};
