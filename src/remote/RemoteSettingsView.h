#pragma once

#include "remote/TailscaleServe.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class QCheckBox;
class QFrame;
class QLabel;
class KeyringUnlockRow;
class QPushButton;
class RemoteController;

// The "Remote Access" pane: the switch, and while it is on the pairing QR
// code (or a reachability warning), the pairing code with "Regenerate", the
// reachable address, a server start failure and the Tailscale line. Every
// datum and action belongs to the controller; the pane reads them again
// whenever it is shown and whenever the controller announces a change.
class RemoteSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit RemoteSettingsView(RemoteController* remote, QWidget* parent = nullptr);
    ~RemoteSettingsView() override;

    RemoteController* remote() const { return m_remote; }

    // The pairing link as a QR code: 8-bit mode, correction level M, 8 pixels
    // per module, with a light quiet zone of 4 modules; null when the link
    // does not fit a code.
    static QImage qrImage(const QString& link);
    // The Tailscale line's text and colour for a state.
    static QString statusText(const TailscaleServe::State& state);
    static QColor statusColor(const TailscaleServe::State& state);
    // "Pairing code unavailable: <reason>."
    static QString codeUnavailableText(const QString& reason);

    QCheckBox* switchBox() const { return m_switch; }
    QWidget* details() const { return m_details; }
    QWidget* qrGroup() const { return m_qrGroup; }
    QWidget* qrView() const { return m_qrView; }
    // The image the QR view draws, null while none is offered.
    QImage shownQRImage() const { return m_qr; }
    QLabel* qrCaption() const { return m_qrCaption; }
    QWidget* warningGroup() const { return m_warningGroup; }
    QLabel* warningTitle() const { return m_warningTitle; }
    QLabel* warningText() const { return m_warningText; }
    QLabel* codeLabel() const { return m_code; }
    KeyringUnlockRow* keyringRow() const { return m_keyringRow; }
    QPushButton* regenerateButton() const { return m_regenerate; }
    QLabel* codeCaption() const { return m_codeCaption; }
    // Says the code waits in the settings file for the keyring.
    QLabel* codeStorageLabel() const { return m_codeStorage; }
    static QString codeInSettingsFileText();
    // Why "Regenerate" left the code as it was, in red.
    QLabel* rotationErrorLabel() const { return m_rotationError; }
    QLabel* addressLabel() const { return m_address; }
    QLabel* serverErrorLabel() const { return m_serverError; }
    QLabel* statusLabel() const { return m_status; }

    QSize sizeHint() const override { return {520, 640}; }
    QSize minimumSizeHint() const override { return {480, 320}; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void applyTheme();

    QPointer<RemoteController> m_remote;
    QImage m_qr;
    std::optional<QString> m_shownLink;
    bool m_codeAvailable = false;

    QCheckBox* m_switch = nullptr;
    QWidget* m_details = nullptr;
    QWidget* m_qrGroup = nullptr;
    QWidget* m_qrView = nullptr;
    QLabel* m_qrCaption = nullptr;
    QWidget* m_warningGroup = nullptr;
    QLabel* m_warningIcon = nullptr;
    QLabel* m_warningTitle = nullptr;
    QLabel* m_warningText = nullptr;
    QLabel* m_code = nullptr;
    QPushButton* m_regenerate = nullptr;
    QLabel* m_codeCaption = nullptr;
    QLabel* m_codeStorage = nullptr;
    QLabel* m_rotationError = nullptr;
    KeyringUnlockRow* m_keyringRow = nullptr;
    QLabel* m_address = nullptr;
    QLabel* m_serverError = nullptr;
    QLabel* m_status = nullptr;
    QList<QLabel*> m_headlines;
    QList<QFrame*> m_dividers;
};
