#pragma once

#include "widgets/SymbolIcons.h"

#include <QList>
#include <QString>
#include <QWidget>

class DropIndicator;
class QToolButton;
class QVBoxLayout;
class SidebarView;

// One project group of the sidebar: a header with the folder's name (the
// handle that drags the whole group) and a "+" button, then its session rows.
// The whole group is a drop target for other groups.
class ProjectGroupView : public QWidget {
    Q_OBJECT
public:
    ProjectGroupView(SidebarView* sidebar, const QString& dir, QWidget* parent = nullptr);

    QString dir() const { return m_dir; }
    QVBoxLayout* rowsLayout() const { return m_rows; }
    QWidget* titleArea() const { return m_titleArea; }
    QToolButton* addButton() const { return m_addButton; }
    QString titleText() const;
    bool showsGrip() const;
    bool showsDropIndicator() const;

    // Follows the sidebar's hover and drop-target keys.
    void syncState();

    // The header's symbols: the grip, and the "+" at both pixel ratios.
    static SymbolIcons::Request gripSymbol(qreal devicePixelRatio);
    static QList<SymbolIcons::Request> addSymbols();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void applyTheme();

    SidebarView* m_sidebar;
    QString m_dir;
    QWidget* m_titleArea;
    QString m_titleText;
    QToolButton* m_addButton;
    QVBoxLayout* m_rows;
    DropIndicator* m_indicator = nullptr;
};
