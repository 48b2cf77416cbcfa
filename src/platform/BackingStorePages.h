#pragma once

#include <memory>
#include <thread>

class QWidget;

// A top-level window's backing store, made before the window is first
// painted, with its memory mapped in on a worker. A new store's memory is
// otherwise mapped in a page at a time by the first paint, on the main
// thread: some milliseconds for a large window.
class BackingStorePages {
public:
    // `window` is a top-level widget whose native window exists and whose
    // size is the one it will be shown at; a size changed later only means
    // the first paint makes a store of its own, as without this. The worker
    // reads the store: painting, resizing, hiding, reparenting or deleting
    // the window first waits for it. Its native window alone must not be
    // destroyed (QWidget::destroy()) while the worker may run.
    explicit BackingStorePages(QWidget* window);
    ~BackingStorePages(); // waits for the worker
    BackingStorePages(const BackingStorePages&) = delete;
    BackingStorePages& operator=(const BackingStorePages&) = delete;

    // Whether a worker was started for the store's memory.
    bool started() const { return m_worker.joinable(); }
    // Waits for the worker, if there is one.
    void wait();

private:
    class Guard;
    std::thread m_worker;
    std::unique_ptr<Guard> m_guard;
};
