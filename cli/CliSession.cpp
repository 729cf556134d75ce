/*
 * Starts the pen session and waits for its launch, turns what the user names into a pen's bus
 * name, and names pens in text and JSON. Every wait runs the Qt event loop in 20 ms slices. The
 * Interruption built with the session turns SIGINT and SIGTERM into a byte on a pipe, which the
 * loop reads before calling whatever cancel was set through cancelWith. A wait ends early on an
 * interruption only while no cancel is set; with one set, the wait goes on until the cancelled
 * work's own `done` holds.
 */
#include "CliSession.h"

#include "Texts.h"
#include "VolumePath.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// How long the launch's lookup, mounts and serial reads may take before the pens are looked at.
constexpr int LaunchTimeoutMs = 60000;

// Runs the event loop until `done` says so; false at the deadline.
bool waitFor(const std::function<bool()>& done, int timeoutMs = -1)
{
    // A negative timeout means no deadline: QDeadlineTimer::Forever never expires, so only `done`
    // ends the loop.
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // A fresh loop quits itself after 20 ms, so `done` is polled at least that often while job
        // reports and the signal pipe's notifier are delivered in between.
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// "sdc1" gives "/dev/sdc1".
QString deviceOf(const QString& bsdName) { return QStringLiteral("/dev/") + bsdName; }
}

// Ctrl-C (SIGINT) and SIGTERM while a command runs. The handler only writes a byte into a pipe;
// the main loop reads it and cancels the work through the session, whose copies take back what
// they had not finished.
class Interruption {
public:
    // If pipe2 fails, no handler or notifier is installed: the signals keep their earlier actions
    // and the destructor does nothing. O_NONBLOCK keeps the handler's write from blocking on a
    // full pipe and lets the drain loop stop once the pipe is empty.
    Interruption()
    {
        if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action { };
        action.sa_handler = &Interruption::handler;
        sigemptyset(&action.sa_mask);
        // SA_RESTART makes system calls cut short by the signal resume instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        for (const int signal : { SIGINT, SIGTERM })
            ::sigaction(signal, &action, &m_previous[signal == SIGINT ? 0 : 1]);
        m_notifier = std::make_unique<QSocketNotifier>(s_pipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
            char bytes[16];
            // Drains every pending byte, so several signals that arrive together are handled as
            // one.
            while (::read(s_pipe[0], bytes, sizeof bytes) > 0) { }
            // Told once; a second Ctrl-C waits for the same cancel.
            if (std::exchange(m_interrupted, true))
                return;
            printErr(CliText::Interrupted);
            if (m_cancel)
                m_cancel();
        });
    }
    // The notifier goes first, so it no longer watches the descriptor about to be closed, and the
    // earlier actions are restored before the pipe is closed.
    ~Interruption()
    {
        if (!m_notifier)
            return;
        m_notifier.reset();
        ::sigaction(SIGINT, &m_previous[0], nullptr);
        ::sigaction(SIGTERM, &m_previous[1], nullptr);
        ::close(s_pipe[0]);
        ::close(s_pipe[1]);
        s_pipe[0] = s_pipe[1] = -1;
    }
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    bool happened() const { return m_interrupted; }
    // What an interruption stops: the work under way. Without it the command just ends.
    void setCancel(std::function<void()> cancel) { m_cancel = std::move(cancel); }

private:
    // Only async-signal-safe work: one write. errno is saved and restored so the interrupted code
    // sees its own value. A failed write (a full pipe) is ignored, since a byte is already
    // waiting.
    static void handler(int)
    {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(s_pipe[1], &byte, 1);
        errno = saved;
    }

    // Static because a signal handler has no object to reach.
    static inline int s_pipe[2] = { -1, -1 };
    struct sigaction m_previous[2] {};
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void()> m_cancel;
    bool m_interrupted = false;
};

// The signal handling is installed for the whole life of the session.
CliSession::CliSession()
    : m_interruption(std::make_unique<Interruption>())
{
}

CliSession::~CliSession() = default;

// Starts the session and USB monitoring, then waits up to 60 s for the pen and disk queues to
// empty. Returns nullopt when the launch ran to its end.
std::optional<int> CliSession::launch()
{
    m_session.start();
    m_session.startUsbMonitoring();
    // The pens on the bus are stored at once; their mounts and serials follow on their queues.
    const bool launched = waitForWork(
        [this] { return !m_session.penJobsRunning() && !m_session.diskJobsRunning(); }, LaunchTimeoutMs);
    // Checked before the timeout, so a Ctrl-C during the launch ends with Interrupted (130), not
    // Failed.
    if (interruptedNow())
        return interrupted();
    if (!launched) {
        printErr(CliText::Timeout);
        return CliStatus::Failed;
    }
    return std::nullopt;
}

bool CliSession::interruptedNow() const { return m_interruption->happened(); }

int CliSession::interrupted()
{
    printErr(CliText::InterruptedDone);
    return CliStatus::Interrupted;
}

bool CliSession::waitForWork(const std::function<bool()>& done, int timeoutMs)
{
    // With a cancel set, an interruption only triggers it, and the wait goes on until `done`
    // reflects the job's end.
    return waitFor([&] { return done() || (interruptedNow() && !m_cancelling); }, timeoutMs);
}

void CliSession::cancelWith(std::function<void()> cancel)
{
    // A non-empty function sets m_cancelling; passing {} clears it, so later interruptions end
    // waits at once.
    m_cancelling = bool(cancel);
    m_interruption->setCancel(std::move(cancel));
}

// Has no timeout. `done` is checked first, so a job that finished just as the pen left still
// counts as Done; otherwise a pen no longer in the registry is PenGone, and any other end of the
// wait came from an interruption.
CliSession::Outcome CliSession::waitOnPen(const QString& bsdName, const std::function<bool()>& done)
{
    const auto gone = [this, &bsdName] { return m_session.pens().find(bsdName) == m_session.pens().end(); };
    waitForWork([&] { return done() || gone(); });
    if (done())
        return Outcome::Done;
    return gone() ? Outcome::PenGone : Outcome::Interrupted;
}

// Not made printable; callers pass it through printable. A pen without a serial, or one not in the
// registry, on sdc1 gives "/dev/sdc1".
QString CliSession::penName(const QString& bsdName) const
{
    const auto pen = m_session.pens().find(bsdName);
    const QString serial = pen == m_session.pens().end() ? QString() : pen->second.serialText();
    return serial.isEmpty() ? deviceOf(bsdName) : serial;
}

QString CliSession::penLabel(const QString& bsdName) const
{
    const auto pen = m_session.pens().find(bsdName);
    const QString serial = pen == m_session.pens().end() ? QString() : pen->second.serialText();
    // Only the serial is made printable; the device comes from the bus name. Serial "AB12" on sdb1
    // gives "AB12（/dev/sdb1）".
    return serial.isEmpty()
        ? deviceOf(bsdName)
        : printable(serial) + QStringLiteral("（") + deviceOf(bsdName) + QStringLiteral("）");
}

QString CliSession::heading(const QString& bsdName) const
{
    return CliText::PenHeading.arg(penLabel(bsdName));
}

// "device" is always filled. "serial" is empty for a pen that is not in the registry, and "label"
// and "mount_point" are empty when no volume is mounted. The mount point is cleaned, so
// "/media/x/" becomes "/media/x".
QJsonObject CliSession::penObject(const QString& bsdName) const
{
    const auto pen = m_session.pens().find(bsdName);
    const QString volume = m_session.volumeOf(bsdName);
    return { { QStringLiteral("serial"),
                 pen == m_session.pens().end() ? QString() : pen->second.serialText() },
        { QStringLiteral("label"), volume.isEmpty() ? QString() : volumeLabel(volume) },
        { QStringLiteral("device"), deviceOf(bsdName) },
        { QStringLiteral("mount_point"), volume.isEmpty() ? QString() : QDir::cleanPath(volume) } };
}

QString CliSession::notMounted(const QString& bsdName) const
{
    return m_session.volumeOf(bsdName).isEmpty() ? CliText::NotMounted.arg(printable(penName(bsdName)))
                                                 : QString();
}

// A device name is tried before a serial. "/dev/disk/by-label/X" whose canonical path is
// "/dev/sdc1" gives "sdc1"; a path that does not resolve under /dev/ keeps the text as given, less
// "/dev/". Empty, with the reason printed, when nothing matches.
QString CliSession::penAsked(const QString& asked) const
{
    const PenRegistry& pens = m_session.pens();
    // A device, as /dev/sdc1, a link to it, or sdc1.
    QString device = asked;
    if (device.startsWith(QLatin1String("/dev/"))) {
        const QString resolved = QFileInfo(device).canonicalFilePath();
        device = (resolved.startsWith(QLatin1String("/dev/")) ? resolved : device).mid(5);
    }
    if (pens.find(device) != pens.end())
        return device;
    // Several pens may carry the same serial; then none is chosen and their devices are listed.
    QStringList sharing;
    for (const auto& [bsdName, record] : pens)
        if (record.serialText() == asked)
            sharing.append(bsdName);
    if (sharing.size() == 1)
        return sharing.first();
    if (sharing.size() > 1) {
        QStringList devices;
        for (const QString& bsdName : sharing)
            devices.append(deviceOf(bsdName));
        printErr(CliText::SerialShared.arg(sharing.size())
                     .arg(printable(asked), devices.join(QStringLiteral("、"))));
        return {};
    }
    // No match: every pen present is listed by label, or AppText::NoPen when there are none.
    QStringList names;
    for (const auto& [bsdName, record] : pens)
        names.append(penLabel(bsdName));
    printErr(CliText::NoSuchPenOrDevice.arg(
        printable(asked), names.isEmpty() ? AppText::NoPen : names.join(QStringLiteral("、"))));
    return {};
}

// `status` stays NoPen unless a pen is chosen. --pen takes precedence and penAsked prints its own
// reason. With several pens and neither --pen nor --all, none is chosen, and the message depends
// on whether the command takes --all.
QStringList CliSession::pens(const Invocation& call, int* status) const
{
    *status = CliStatus::NoPen;
    const PenRegistry& pens = m_session.pens();
    QStringList chosen;
    if (call.has(CliOption::Pen)) {
        if (const QString bsdName = penAsked(call.value(CliOption::Pen)); !bsdName.isEmpty())
            chosen.append(bsdName);
    } else if (pens.empty()) {
        printErr(AppText::NoPen);
    } else if (call.has(CliOption::All) || pens.size() == 1) {
        for (const auto& [bsdName, record] : pens)
            chosen.append(bsdName);
    } else {
        QStringList names;
        for (const auto& [bsdName, record] : pens)
            names.append(printable(penName(bsdName)));
        const QString& text
            = call.command->takes(CliOption::All) ? CliText::SeveralPens : CliText::SeveralPensOneOnly;
        printErr(text.arg(pens.size()).arg(names.join(QStringLiteral("、"))));
    }
    if (!chosen.isEmpty())
        *status = CliStatus::Done;
    return chosen;
}
