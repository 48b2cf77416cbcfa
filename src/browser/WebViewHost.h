#pragma once

#include <QPointer>
#include <QWidget>

// Shows a web engine view inside an ordinary widget. The engine's view
// draws through OpenGL, and a window that has been drawing in software (the
// main window does, which makes its first paint fast) cannot take one in
// this Qt version without crashing. So the view sits in a native window of
// its own, made for it, which this widget embeds.
class WebViewHost : public QWidget {
    Q_OBJECT
public:
    explicit WebViewHost(QWidget* parent = nullptr);
    // The frame goes first; a view still in it goes with it.
    ~WebViewHost() override;

    // Moves the view into the frame (out of wherever it was) and shows it.
    void setView(QWidget* view);
    QWidget* view() const { return m_view; }
    // The native window the view is in.
    QWidget* frame() const { return m_frame; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_frame = nullptr;
    QWidget* m_container = nullptr;
    QPointer<QWidget> m_view;
};
