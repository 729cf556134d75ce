#pragma once

#include "CliOutput.h"
#include "CommandLine.h"
#include "CommandTable.h"
#include "PenSession.h"

#include <QJsonObject>

#include <functional>
#include <memory>
#include <optional>

class Interruption;

// What the commands share: the session they run on (as the window's), its launch, the choice of
// pens, the waits on the pens' jobs with Ctrl-C, and how a pen is named.
class CliSession {
public:
    CliSession();
    ~CliSession();
    CliSession(const CliSession&) = delete;
    CliSession& operator=(const CliSession&) = delete;

    // The launch: the pens on the bus, their mounts and serials, as the window starts. The status
    // to end with when it did not come to its end (interrupted, timed out).
    std::optional<int> launch();

    PenSession& session() { return m_session; }
    const PenSession& session() const { return m_session; }

    // The pens the command works on: the one --pen names (a serial, or a device: /dev/sdc1 or
    // sdc1), every pen with --all, else the one plugged in. Empty, the reason said and `status`
    // set, when there is none.
    QStringList pens(const Invocation& call, int* status) const;
    // What is said of a pen whose volume is not mounted; empty when it is.
    QString notMounted(const QString& bsdName) const;
    // The pen's serial, or its device where it has none.
    QString penName(const QString& bsdName) const;
    // The pen's serial and device, "AB12345678901（/dev/sdb1）", made printable.
    QString penLabel(const QString& bsdName) const;
    // The pen as every command's JSON names it: serial, label, device and mount point.
    QJsonObject penObject(const QString& bsdName) const;
    // The line before a pen's part of a command on several pens.
    QString heading(const QString& bsdName) const;

    enum class Outcome { Done, PenGone, Interrupted };
    // Runs the event loop until `done`, the pen goes from the bus, or an interruption with nothing
    // to cancel.
    Outcome waitOnPen(const QString& bsdName, const std::function<bool()>& done);
    // Waits for the work under way; an interruption with nothing to cancel ends the wait at once.
    bool waitForWork(const std::function<bool()>& done, int timeoutMs = -1);
    // The work an interruption cancels, until the command has its result.
    void cancelWith(std::function<void()> cancel);
    // Runs a long job of the pen to its end with a progress line, Ctrl-C cancelling it: `start`
    // gets the progress callback and returns the job, `ended` says when it is over.
    template <typename Start, typename Ended> void followJob(const QString& bsdName, Start start, Ended ended)
    {
        // Shared with the job's reports, which may come after the wait.
        const auto progress = std::make_shared<ProgressLine>();
        const quint64 job = start([progress](qint64 done, qint64 total, const QString& name) {
            progress->show(QStringLiteral("%1 %2").arg(name, percent(done, total)));
        });
        cancelWith([this, bsdName, job] { m_session.cancel(bsdName, job); });
        waitForWork(ended);
        cancelWith({});
        progress->clear();
    }

    bool interruptedNow() const;
    // Says that the work was taken back; the status to end with.
    int interrupted();

private:
    QString penAsked(const QString& asked) const;

    PenSession m_session;
    std::unique_ptr<Interruption> m_interruption;
    bool m_cancelling = false;
};

// What a job hands back, kept apart from the command's stack: a job may answer after the command
// stopped waiting for it (its pen pulled out).
template <typename T> using Answer = std::shared_ptr<std::optional<T>>;
template <typename T> Answer<T> answer() { return std::make_shared<std::optional<T>>(); }

// The worse of two statuses of pens: a failure outweighs a success.
inline int worse(int status, int other) { return std::max(status, other); }
