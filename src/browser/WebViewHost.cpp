#include "browser/WebViewHost.h"

#include "browser/WebEngineModule.h"
#include "browser/WebEngineSetup.h"

#include <QEvent>
#include <QVBoxLayout>
#include <QWindow>

WebViewHost::WebViewHost(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    WebEngineModule* engine = WebEngineSetup::module();
    m_frame = engine ? engine->createViewFrame() : new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
    auto* frameLayout = new QVBoxLayout(m_frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
}

WebViewHost::~WebViewHost()
{
    // The container would delete the frame's window out from under it.
    delete m_frame;
}

void WebViewHost::setView(QWidget* view)
{
    if (!view || view == m_view)
        return;
    m_view = view;
    // The frame draws through OpenGL from its start, so the view may move
    // in whether the frame is on screen or not.
    view->hide();
    m_frame->layout()->addWidget(view);
    view->show();
    if (!m_container) {
        m_frame->winId();
        m_container = QWidget::createWindowContainer(m_frame->windowHandle(), this);
        m_container->setFocusPolicy(Qt::StrongFocus);
        setFocusProxy(m_container);
        layout()->addWidget(m_container);
        m_container->installEventFilter(this);
    }
}

bool WebViewHost::eventFilter(QObject* watched, QEvent* event)
{
    // A container resized before it has a native window of its own (shown
    // in a window not yet on screen) does not pass its size on later.
    if (watched == m_container && (event->type() == QEvent::Resize || event->type() == QEvent::Show)
        && m_frame->size() != m_container->size())
        m_frame->resize(m_container->size());
    return QWidget::eventFilter(watched, event);
}
