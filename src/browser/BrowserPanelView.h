#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class ActivitySpinner;
class BrowserController;
class IconButton;
class QLabel;
class QStackedWidget;
class WebViewHost;

// The browser beside a terminal session: a one-line header (the address, or
// a spinner and "Claude is driving…" while a tool request runs) over the
// session's own web view. The view belongs to the controller: the panel
// hosts it while it exists and hands it back when it goes away. Until a tool
// has made the session's page the panel shows an empty state instead.
class BrowserPanelView : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumPanelWidth = 320;

    BrowserPanelView(BrowserController* controller, std::function<void()> onMinimize, QWidget* parent = nullptr);
    ~BrowserPanelView() override;

    // What the header shows as text: the address, "Browser", or the driving note.
    QString statusText() const;
    bool isShowingSpinner() const;
    IconButton* minimizeButton() const { return m_minimize; }
    // What shows the page: the view sits in its native window. Null while
    // the session has no page (the empty state shows).
    WebViewHost* viewHost() const { return m_host; }
    bool isShowingEmptyState() const;

private:
    void refresh();
    void applyTheme();
    // Takes the controller's view once it has one.
    void attachView();

    QPointer<BrowserController> m_controller;
    std::function<void()> m_onMinimize;
    QWidget* m_header = nullptr;
    ActivitySpinner* m_spinner = nullptr;
    QWidget* m_status = nullptr;
    IconButton* m_minimize = nullptr;
    QWidget* m_divider = nullptr;
    QStackedWidget* m_content = nullptr;
    QWidget* m_empty = nullptr;
    QLabel* m_emptyTitle = nullptr;
    QLabel* m_emptyHint = nullptr;
    WebViewHost* m_host = nullptr;
};
