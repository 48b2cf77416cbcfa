#pragma once

#include "browser/LocalhostPanelModel.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class AgentSession;
class IconButton;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class SpinningIcon;
class WebView;
class PreviewWebArea;

// The localhost preview beside a terminal session: back, forward, reload,
// the address field and the capture button over the development server's
// page (with an error bar and a toast over it), or an empty state when no
// server was found. The capture button saves the page as a PNG and pastes
// its path into the session's terminal, where the agent reads it.
class LocalhostPanelView : public QWidget {
    Q_OBJECT
public:
    explicit LocalhostPanelView(AgentSession* session, QWidget* parent = nullptr,
                                LocalhostPanelModel::DetectFunction detect = LocalhostPanelModel::defaultDetect());
    ~LocalhostPanelView() override;

    static constexpr int toastMs = 2000;

    LocalhostPanelModel* model() const { return m_model; }
    bool isCapturing() const { return m_capturing; }
    std::optional<QString> toast() const { return m_toast; }

    // The parts, for tests and screenshots.
    IconButton* backButton() const { return m_back; }
    IconButton* forwardButton() const { return m_forward; }
    IconButton* reloadButton() const { return m_reload; }
    QLineEdit* addressField() const { return m_address; }
    QToolButton* captureButton() const { return m_capture; }
    SpinningIcon* captureSpinner() const { return m_spinner; }
    // Null while the empty state shows.
    WebView* webView() const;
    QWidget* emptyState() const { return m_empty; }
    // The page's error bar; null while the empty state shows.
    QWidget* errorBar() const;
    QLabel* errorLabel() const;
    QPushButton* retryButton() const;
    // Over the bar, left of the capture button.
    QLabel* toastLabel() const { return m_toastLabel; }

    // Screenshot hand-off to the session's terminal.
    void sendToClaude();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void renderContent();
    void renderCaptureButton();
    void renderToast();
    void placeToast();
    void loadCurrentURL();
    void applyTheme();
    void showToast(const QString& text);
    void finishCapture(const QString& toast);

    QPointer<AgentSession> m_session;
    LocalhostPanelModel* m_model;
    IconButton* m_back;
    IconButton* m_forward;
    IconButton* m_reload;
    QWidget* m_toolbar;
    QLineEdit* m_address;
    QStackedWidget* m_captureStack;
    QToolButton* m_capture;
    SpinningIcon* m_spinner;
    QWidget* m_divider;
    QStackedWidget* m_content;
    QWidget* m_empty;
    QLabel* m_emptyTitle;
    QLabel* m_emptyHint;
    QLabel* m_toastLabel;
    QPointer<PreviewWebArea> m_webArea; // made while the page shows, dropped for the empty state
    bool m_capturing = false;
    std::optional<QString> m_toast;
};
