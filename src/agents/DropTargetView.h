#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

class QMimeData;
class TerminalEmulatorView;

// The container a session's terminal is shown in: a 20-point margin around
// the terminal, keyboard focus for it, and files dropped on it typed into it
// as their paths. The terminal is only borrowed: it is handed back (left
// without a parent) when the container goes away, so the same terminal can be
// shown again in a new container.
class DropTargetView : public QWidget {
    Q_OBJECT
public:
    static constexpr int inset = 20;

    explicit DropTargetView(TerminalEmulatorView* terminalView, QWidget* parent = nullptr);
    ~DropTargetView() override;

    TerminalEmulatorView* terminalView() const { return m_terminalView; }

    // Types the paths of the file URLs; false when there was none.
    bool performDrop(const QMimeData* data);

    // Local paths of the file URLs, in order; other URLs are skipped.
    static QStringList droppedPaths(const QList<QUrl>& urls);
    // Without C0 and C1 control characters and DEL, so a crafted name cannot
    // submit a prompt or end a bracketed paste early.
    static QString withoutControlCharacters(const QString& text);
    // The paths joined by one space, wrapped in the paste markers when asked.
    static QString dropText(const QStringList& paths, bool bracketedPaste);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool event(QEvent* event) override;

private:
    static bool acceptsMimeData(const QMimeData* data);
    void focusTerminal();

    QPointer<TerminalEmulatorView> m_terminalView;
};
