#include "platform/BackingStorePages.h"

#include "platform/MapPagesIn.h"

#include <QBackingStore>
#include <QGuiApplication>
#include <QImage>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdint>

#include <unistd.h>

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
    // The first paint may already be drawing: mapping in touches no pixel.
    m_worker = std::thread([from, to] { mapPagesIn(from, to); });
}

BackingStorePages::~BackingStorePages() { wait(); }

void BackingStorePages::wait()
{
    if (m_worker.joinable())
        m_worker.join();
}
