#pragma once

// Signs that the process's web pages move on, for EventWaits::waitWhileProgressing:
// the loads, load steps, address and title changes of every web view and the
// frames they draw. The views are the engine's own (in its module), so they
// are found by class name and watched through their signals' names.

#include <QApplication>
#include <QEvent>
#include <QSet>
#include <QSignalSpy>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>
#include <vector>

class PageProgress : public QObject {
public:
    // How many such events have come since this was made; views made
    // meanwhile are watched from the call that first sees them.
    qint64 operator()()
    {
        for (QWidget* w : QApplication::allWidgets()) {
            const bool view = w->inherits("QWebEngineView");
            // The view draws through a child of its own, made with its first page.
            if (!view && !(w->parentWidget() && w->parentWidget()->inherits("QWebEngineView"))) continue;
            if (m_watched.contains(w)) continue;
            m_watched.insert(w);
            connect(w, &QObject::destroyed, this, [this, w] {
                m_watched.remove(w);
                ++m_events;
            });
            w->installEventFilter(this);
            if (!view) continue;
            for (const char* signal : {SIGNAL(loadStarted()), SIGNAL(loadProgress(int)), SIGNAL(loadFinished(bool)),
                                       SIGNAL(urlChanged(QUrl)), SIGNAL(titleChanged(QString))})
                m_spies.push_back(std::make_unique<QSignalSpy>(w, signal));
        }
        qint64 n = m_events;
        for (const auto& spy : m_spies) n += spy->size();
        return n;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++m_events;
        return QObject::eventFilter(watched, event);
    }

private:
    QSet<QObject*> m_watched;
    std::vector<std::unique_ptr<QSignalSpy>> m_spies;
    qint64 m_events = 0;
};

// In a child process that its test waits on through its messages: a line on
// standard error when its pages have moved on, at most one a second.
inline void reportPageProgress()
{
    auto* pages = new PageProgress;
    pages->setParent(qApp);
    auto* timer = new QTimer(pages);
    QObject::connect(timer, &QTimer::timeout, pages, [pages, last = qint64(0)]() mutable {
        const qint64 now = (*pages)();
        if (now == last) return;
        last = now;
        std::fprintf(stderr, "pages moved on: %lld events\n", static_cast<long long>(now));
    });
    timer->start(1000);
}
