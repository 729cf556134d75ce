/*
 * Runs a callback right after a window's first paint. FirstPaint is parented to the window and
 * filters its events; on the first Paint it removes itself, queues the callback with a zero timer,
 * and deletes itself. exitAfterFirstFrameIfAsked uses it to print a monotonic timestamp and quit.
 */
#include "FirstFrame.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace {

// Waits for the window's first paint; the frame goes to the display when the paint has ended,
// so `then` is queued behind it.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* window, std::function<void()> then)
        : QObject(window)
        , m_then(std::move(then))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // m_seen guards against a second paint arriving before the filter removal takes effect.
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                // The callback is moved out before deleteLater, so then() runs from a local copy.
                const std::function<void()> then = std::move(m_then);
                deleteLater();
                then();
            });
        }
        // Returning false lets the paint go through.
        return false;
    }

private:
    std::function<void()> m_then;
    bool m_seen = false;
};

}

void afterFirstFrame(QWidget* window, std::function<void()> then) { new FirstPaint(window, std::move(then)); }

bool exitAfterFirstFrameIfAsked(QWidget* window)
{
    if (qEnvironmentVariableIsEmpty("PENSHELF_FIRST_FRAME_EXIT"))
        return false;
    afterFirstFrame(window, [] {
        struct timespec now { };
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // For example, tv_sec 12 and tv_nsec 5 print 12000000005.
        std::printf("first frame %lld\n", qint64(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    return true;
}
