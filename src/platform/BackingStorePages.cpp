#include "platform/BackingStorePages.h"

#include "platform/MapPagesIn.h"

#include <QBackingStore>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdint>

#include <unistd.h>

// The worker reads the store's pages, so the store must outlive it. Qt frees
// or replaces a store when the window is painted, resized, hidden, shown
// anew, moved to another screen, given another parent or destroyed: the
// first of these waits for the worker, which is normally done before the
// window is shown. (Destroying only the native window, QWidget::destroy(),
// frees the store before any event says so; nothing here does that.)
class BackingStorePages::Guard : public QObject {
public:
    Guard(BackingStorePages* pages, QWidget* window)
        : m_pages(pages)
        , m_window(window)
        , m_handle(window->windowHandle())
    {
        window->installEventFilter(this);
        if (m_handle)
            m_handle->installEventFilter(this);
        // Sent by the widget's destructor before its store goes.
        connect(window, &QObject::destroyed, this, [this] { m_pages->wait(); });
    }

    ~Guard() override
    {
        if (m_window)
            m_window->removeEventFilter(this);
        if (m_handle)
            m_handle->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Resize:
        case QEvent::UpdateRequest:
        case QEvent::Expose:
        case QEvent::PlatformSurface:
        case QEvent::ScreenChangeInternal:
        case QEvent::ParentAboutToChange:
            m_pages->wait();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    BackingStorePages* m_pages;
    QPointer<QWidget> m_window;
    QPointer<QWindow> m_handle;
};

BackingStorePages::BackingStorePages(QWidget* window)
{
    QBackingStore* store = window && window->isWindow() ? window->backingStore() : nullptr;
    if (!store)
        return;
    // The first paint keeps a store that already has the window's size.
    store->resize(window->size());
    QPaintDevice* device = store->paintDevice();
    if (!device || device->devType() != QInternal::Image)
        return;
    const auto* image = static_cast<const QImage*>(device);
    if (image->isNull())
        return;
    const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(image->constBits());
    const std::uintptr_t from = begin & ~(page - 1);
    const std::uintptr_t to = begin + std::uintptr_t(image->sizeInBytes());
    // The X server maps a shared store's memory as well: sent now, that
    // happens while the window's content is built instead of when it is
    // shown. Only on X itself: other platforms may answer for X11 with no
    // connection.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->connection())
            xcb_flush(x11->connection());
    }
    m_guard = std::make_unique<Guard>(this, window);
    // Mapping in writes no pixel.
    m_worker = std::thread([from, to] { mapPagesIn(from, to); });
}

BackingStorePages::~BackingStorePages()
{
    wait();
    m_guard.reset();
}

void BackingStorePages::wait()
{
    if (m_worker.joinable())
        m_worker.join();
}
