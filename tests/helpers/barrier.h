// Barriers for "nothing more happens" checks, in place of a fixed wait: a check made after one
// has seen everything the program had started, however slow the machine, and costs no more time
// than the work takes.
//
// settle() delivers the events already posted (queued calls, single-shot zero timers, deferred
// deletes, socket notices that are ready) and, for a few generations, what those post in turn. A
// test whose event comes from a peer uses a stronger barrier where it has one: the peer sends a
// last text after what must not count, and the check waits until that text has arrived.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>

namespace barrier {

namespace detail {
class Marker : public QObject {
public:
    bool seen = false;
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::User)
            return QObject::event(e);
        seen = true;
        return true;
    }
};
} // namespace detail

// Runs the event loop until an event posted now, behind everything already posted, has been
// delivered; generations times over, so that what the delivered events post is delivered as well.
// False when that took longer than timeoutMs (a loop that never empties).
inline bool settle(int generations = 4, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    for (int g = 0; g < generations; ++g) {
        detail::Marker marker;
        QCoreApplication::postEvent(&marker, new QEvent(QEvent::User), Qt::LowEventPriority);
        while (!marker.seen) {
            if (clock.elapsed() >= timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    return true;
}

} // namespace barrier
