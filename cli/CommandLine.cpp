#include "CommandLine.h"

#include "Catalogue.h"
#include "Log.h"
#include "PenSession.h"
#include "SetInstall.h"
#include "StickerNumber.h"
#include "Texts.h"
#include "VolumePath.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QStringList Commands { QStringLiteral("pens"), QStringLiteral("list"), QStringLiteral("install"),
    QStringLiteral("backup"), QStringLiteral("restore"), QStringLiteral("eject"), QStringLiteral("check") };

// How long the launch's lookup, mounts and serial reads may take before the pens are looked at.
constexpr int LaunchTimeoutMs = 60000;

void printOut(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printErr(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Ctrl-C (SIGINT) and SIGTERM while a command runs. The handler only writes a byte into a pipe;
// the main loop reads it and cancels the work through the session, whose copies take back what
// they had not finished.
class Interruption {
public:
    Interruption()
    {
        if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action { };
        action.sa_handler = &Interruption::handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : { SIGINT, SIGTERM })
            ::sigaction(signal, &action, &m_previous[signal == SIGINT ? 0 : 1]);
        m_notifier = std::make_unique<QSocketNotifier>(s_pipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
            char bytes[16];
            while (::read(s_pipe[0], bytes, sizeof bytes) > 0) { }
            // Told once; a second Ctrl-C waits for the same cancel.
            if (std::exchange(m_interrupted, true))
                return;
            printErr(CliText::Interrupted);
            if (m_cancel)
                m_cancel();
        });
    }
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
    static void handler(int)
    {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(s_pipe[1], &byte, 1);
        errno = saved;
    }

    static inline int s_pipe[2] = { -1, -1 };
    struct sigaction m_previous[2] { };
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void()> m_cancel;
    bool m_interrupted = false;
};

// Runs the event loop until `done` says so; false at the deadline.
bool waitFor(const std::function<bool()>& done, int timeoutMs = -1)
{
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// A progress line, only where a person watches: on a terminal.
class ProgressLine {
public:
    ProgressLine()
        : m_shown(::isatty(STDERR_FILENO) == 1)
    {
    }
    ~ProgressLine() { clear(); }
    void show(const QString& text)
    {
        if (!m_shown)
            return;
        std::fprintf(stderr, "\r\033[K%s", text.toUtf8().constData());
        std::fflush(stderr);
        m_dirty = true;
    }
    void clear()
    {
        if (m_dirty)
            std::fputs("\r\033[K", stderr);
        m_dirty = false;
    }

private:
    bool m_shown;
    bool m_dirty = false;
};

QString percent(qint64 done, qint64 total)
{
    return QStringLiteral("%1%").arg(total > 0 ? done * 100 / total : 100);
}

struct Arguments {
    QString command;
    QStringList positional;
    QString pen; // --pen SERIAL
    bool all = false;
    bool json = false;
    bool repair = false; // check: repair the file system instead of only checking it
    bool removeLeftovers = false; // check: remove the leftovers found
    QList<int> numbers; // --number, each time given
    QList<int> starts; // --start, each time given
    std::optional<WhenTaken> whenTaken; // --if-taken
    bool dryRun = false;
    QString csv;
    QString error; // why the command line makes no sense
};

Arguments parse(const QStringList& arguments)
{
    Arguments parsed;
    parsed.command = arguments.value(0);
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= arguments.size())
                return std::nullopt;
            return arguments[++i];
        };
        if (argument == QLatin1String("--pen")) {
            const auto serial = value();
            if (!serial)
                parsed.error = argument;
            else
                parsed.pen = *serial;
        } else if (argument == QLatin1String("--all")) {
            parsed.all = true;
        } else if (argument == QLatin1String("--json")) {
            parsed.json = true;
        } else if (argument == QLatin1String("--repair")) {
            parsed.repair = true;
        } else if (argument == QLatin1String("--remove-leftovers")) {
            parsed.removeLeftovers = true;
        } else if (argument == QLatin1String("--csv")) {
            const auto file = value();
            if (!file)
                parsed.error = argument;
            else
                parsed.csv = *file;
        } else if (argument == QLatin1String("--number")) {
            const auto text = value();
            bool ok = false;
            const int number = text ? text->toInt(&ok) : -1;
            if (!ok || number < 0 || number > 999 || !validateNumberByASCII(*text) || text->size() > 3)
                parsed.error = CliText::BadNumber;
            else
                parsed.numbers.append(number);
        } else if (argument == QLatin1String("--start")) {
            // Four digits, as the install dialog's field takes them.
            const auto text = value();
            if (!text || text->size() != 4 || !validateNumberByASCII(*text))
                parsed.error = CliText::BadStart;
            else
                parsed.starts.append(text->toInt());
        } else if (argument == QLatin1String("--if-taken")) {
            const auto text = value();
            if (text == QLatin1String("skip"))
                parsed.whenTaken = WhenTaken::Skip;
            else if (text == QLatin1String("next"))
                parsed.whenTaken = WhenTaken::NextFree;
            else if (text == QLatin1String("replace"))
                parsed.whenTaken = WhenTaken::Replace;
            else
                parsed.error = CliText::BadWhenTaken;
        } else if (argument == QLatin1String("--dry-run")) {
            parsed.dryRun = true;
        } else if (argument == QLatin1String("--")) {
            parsed.positional.append(arguments.mid(i + 1));
            break;
        } else if (argument.startsWith(QLatin1Char('-'))) {
            parsed.error = argument;
        } else {
            parsed.positional.append(argument);
        }
    }
    return parsed;
}

class CommandLine {
public:
    int run(const QStringList& arguments);

private:
    int usage(const QString& why)
    {
        printErr(CliText::Usage.arg(why));
        return CliStatus::Usage;
    }
    // The launch: the pens on the bus, their mounts and serials, as the window starts.
    bool launch();
    // The pen asked for, or the one plugged; empty with the status set when there is none.
    QString pickPen(const QString& serial, int* status) const;
    QString penName(const QString& bsdName) const;
    QString mountedPen(const QString& serial, int* status) const;

    int pens(bool json);
    int list(const QString& serial, bool json);
    int install(const Arguments& arguments);
    int backup(const QString& folder, const QString& serial);
    int restore(const Arguments& arguments);
    // The set's plan or results: a table, or one JSON document.
    void printSet(const QList<SetPenReport>& pens, bool json, bool dryRun, bool complete);
    int eject(const QString& serial);
    int check(const Arguments& arguments);

    // Waits for the work under way; an interruption with nothing to cancel ends the wait at once.
    bool waitForWork(const std::function<bool()>& done, int timeoutMs = -1)
    {
        return waitFor([&] { return done() || (m_interruption.happened() && !m_cancelling); }, timeoutMs);
    }
    // The work an interruption cancels, until the command has its result.
    void cancelWith(std::function<void()> cancel)
    {
        m_cancelling = bool(cancel);
        m_interruption.setCancel(std::move(cancel));
    }
    // Runs a long job of the pen `bsdName` to its end with a progress line, Ctrl-C cancelling it:
    // `start` gets the progress callback and returns the job, `ended` says when it is over.
    template <typename Start, typename Ended>
    void followJob(const QString& bsdName, Start start, Ended ended)
    {
        ProgressLine progress;
        const quint64 job = start([&progress](qint64 done, qint64 total, const QString& name) {
            progress.show(QStringLiteral("%1 %2").arg(name, percent(done, total)));
        });
        cancelWith([this, bsdName, job] { m_session.cancel(bsdName, job); });
        waitForWork(ended);
        cancelWith({});
        progress.clear();
    }
    int interrupted()
    {
        printErr(CliText::InterruptedDone);
        return CliStatus::Interrupted;
    }

    PenSession m_session;
    Interruption m_interruption;
    bool m_cancelling = false;
};

bool CommandLine::launch()
{
    m_session.start();
    m_session.startUsbMonitoring();
    // The pens on the bus are stored at once; their mounts and serials follow on their queues.
    return waitForWork([this] { return !m_session.penJobsRunning() && !m_session.diskJobsRunning(); },
        LaunchTimeoutMs);
}

QString CommandLine::penName(const QString& bsdName) const
{
    const auto pen = m_session.pens().find(bsdName);
    const QString serial = pen == m_session.pens().end() ? QString() : pen->second.serialText();
    return serial.isEmpty() ? QStringLiteral("/dev/") + bsdName : serial;
}

QString CommandLine::pickPen(const QString& serial, int* status) const
{
    *status = CliStatus::NoPen;
    const PenRegistry& pens = m_session.pens();
    QStringList names;
    for (const auto& [bsdName, record] : pens)
        names.append(penName(bsdName));
    if (!serial.isEmpty()) {
        for (const auto& [bsdName, record] : pens) {
            if (record.serialText() == serial) {
                *status = CliStatus::Done;
                return bsdName;
            }
        }
        printErr(CliText::NoSuchPen.arg(serial, names.isEmpty() ? AppText::NoPen : names.join(QStringLiteral("、"))));
        return {};
    }
    if (pens.empty()) {
        printErr(AppText::NoPen);
        return {};
    }
    if (pens.size() > 1) {
        printErr(CliText::SeveralPens.arg(pens.size()).arg(names.join(QStringLiteral("、"))));
        return {};
    }
    *status = CliStatus::Done;
    return pens.begin()->first;
}

QString CommandLine::mountedPen(const QString& serial, int* status) const
{
    const QString bsdName = pickPen(serial, status);
    if (bsdName.isEmpty())
        return {};
    if (m_session.volumeOf(bsdName).isEmpty()) {
        printErr(CliText::NotMounted.arg(penName(bsdName)));
        *status = CliStatus::Failed;
        return {};
    }
    return bsdName;
}

int CommandLine::run(const QStringList& arguments)
{
    const Arguments parsed = parse(arguments);
    if (!Commands.contains(parsed.command))
        return usage(CliText::UnknownCommand.arg(parsed.command));
    if (!parsed.error.isEmpty())
        return usage(parsed.error);
    if (parsed.all && parsed.command != QLatin1String("install"))
        return usage(CliText::AllOnlyInstall);
    if ((parsed.repair || parsed.removeLeftovers) && parsed.command != QLatin1String("check"))
        return usage(CliText::OnlyCheck);
    if (parsed.all && !parsed.pen.isEmpty())
        return usage(CliText::PenOrAll);
    const bool takesFolder = parsed.command == QLatin1String("backup") || parsed.command == QLatin1String("restore");
    if (takesFolder && parsed.positional.size() != 1)
        return usage(CliText::OneFolder);
    if (parsed.command == QLatin1String("install") && parsed.positional.isEmpty())
        return usage(CliText::NoFiles);
    if (!takesFolder && parsed.command != QLatin1String("install") && !parsed.positional.isEmpty())
        return usage(parsed.positional.first());
    const bool plans = parsed.command == QLatin1String("install") || parsed.command == QLatin1String("restore");
    if ((parsed.dryRun || parsed.whenTaken) && !plans)
        return usage(CliText::OnlyPlanning);
    if ((!parsed.numbers.isEmpty() || !parsed.starts.isEmpty() || !parsed.csv.isEmpty())
        && parsed.command != QLatin1String("install"))
        return usage(CliText::OnlyInstall);
    for (const auto& [option, given] :
        { std::pair { QStringLiteral("--number"), parsed.numbers.size() }, std::pair { QStringLiteral("--start"), parsed.starts.size() } })
        if (given > 1 && given != parsed.positional.size())
            return usage(CliText::CountPerFile.arg(option).arg(parsed.positional.size()));

    const bool launched = launch();
    if (m_interruption.happened())
        return interrupted();
    if (!launched) {
        printErr(CliText::Timeout);
        return CliStatus::Failed;
    }
    if (parsed.command == QLatin1String("pens"))
        return pens(parsed.json);
    if (parsed.command == QLatin1String("list"))
        return list(parsed.pen, parsed.json);
    if (parsed.command == QLatin1String("install"))
        return install(parsed);
    if (parsed.command == QLatin1String("backup"))
        return backup(parsed.positional.first(), parsed.pen);
    if (parsed.command == QLatin1String("restore"))
        return restore(parsed);
    if (parsed.command == QLatin1String("check"))
        return check(parsed);
    return eject(parsed.pen);
}

int CommandLine::pens(bool json)
{
    QJsonArray array;
    for (const auto& [bsdName, record] : m_session.pens()) {
        const QString volume = m_session.volumeOf(bsdName);
        const QString label = volume.isEmpty() ? QString() : volumeLabel(volume);
        if (json) {
            array.append(QJsonObject { { QStringLiteral("serial"), record.serialText() },
                { QStringLiteral("device"), QStringLiteral("/dev/") + bsdName },
                { QStringLiteral("volume"), volume }, { QStringLiteral("label"), label },
                { QStringLiteral("model"), record.selectorText() } });
            continue;
        }
        printOut(QStringList { record.serialText().isEmpty() ? QStringLiteral("-") : record.serialText(),
            QStringLiteral("/dev/") + bsdName, volume.isEmpty() ? CliText::Unmounted : volume, label,
            record.selectorText() }
                .join(QLatin1Char('\t')));
    }
    if (json)
        printOut(QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
    else if (m_session.pens().empty())
        printErr(AppText::NoPen);
    return CliStatus::Done;
}

int CommandLine::list(const QString& serial, bool json)
{
    int status = CliStatus::Done;
    const QString bsdName = mountedPen(serial, &status);
    if (bsdName.isEmpty())
        return status;
    const QString volume = m_session.volumeOf(bsdName);
    std::optional<PenListing> listing;
    m_session.listPen(bsdName, volume, packageDirectoryFor(volume),
        [&listing](const PenListing& read) { listing = read; });
    waitForWork([&listing] { return listing.has_value(); });
    if (!listing)
        return interrupted();

    // A pen without its package folder lists nothing and gets it with its first package.
    const bool listed = listing->problem == PackageFolder::Problem::None
        || listing->problem == PackageFolder::Problem::Missing;
    if (json) {
        QJsonArray packages;
        for (const ListData& row : listing->rows)
            packages.append(QJsonObject { { QStringLiteral("number"), row.bookOid() },
                { QStringLiteral("label"), row.stat }, { QStringLiteral("title"), row.name },
                { QStringLiteral("file"), QFileInfo(row.file).fileName() }, { QStringLiteral("flag"), row.flag },
                { QStringLiteral("type"), row.type } });
        QJsonObject pen { { QStringLiteral("serial"), m_session.pens().at(bsdName).serialText() },
            { QStringLiteral("device"), QStringLiteral("/dev/") + bsdName }, { QStringLiteral("volume"), volume },
            { QStringLiteral("label"), listing->volumeLabel }, { QStringLiteral("packages"), packages } };
        if (listing->usage) {
            pen.insert(QStringLiteral("available"), double(listing->usage->available));
            pen.insert(QStringLiteral("total"), double(listing->usage->total));
        }
        if (!listed)
            pen.insert(QStringLiteral("problem"), textOf(listing->problem));
        printOut(QString::fromUtf8(QJsonDocument(pen).toJson(QJsonDocument::Compact)));
    } else {
        for (const ListData& row : listing->rows)
            printOut(QStringList { row.stat, row.name, QFileInfo(row.file).fileName() }.join(QLatin1Char('\t')));
        if (listing->usage)
            printErr(freeSpaceText(*listing->usage));
    }
    if (!listed) {
        printErr(textOf(listing->problem));
        return CliStatus::Failed;
    }
    return CliStatus::Done;
}

int CommandLine::install(const Arguments& arguments)
{
    QStringList targets;
    int status = CliStatus::Done;
    if (arguments.all) {
        for (const auto& [bsdName, record] : m_session.pens())
            targets.append(bsdName);
        if (targets.isEmpty()) {
            printErr(AppText::NoPen);
            return CliStatus::NoPen;
        }
    } else {
        const QString bsdName = pickPen(arguments.pen, &status);
        if (bsdName.isEmpty())
            return status;
        targets.append(bsdName);
    }
    // One --number: from the one asked for on, one per package in the order given; one for each
    // file: each its own. A number past 999 is asked for all the same, and refused by the plan.
    QList<SetSource> sources;
    for (qsizetype i = 0; i < arguments.positional.size(); ++i) {
        SetSource source { QFileInfo(arguments.positional[i]).absoluteFilePath() };
        if (arguments.numbers.size() == 1)
            source.number = int(arguments.numbers.first() + i);
        else if (!arguments.numbers.isEmpty())
            source.number = arguments.numbers[i];
        if (arguments.starts.size() == 1)
            source.start = arguments.starts.first();
        else if (!arguments.starts.isEmpty())
            source.start = arguments.starts[i];
        sources.append(source);
    }

    SetInstall set(&m_session);
    PlanChoices choices;
    choices.whenTaken = arguments.whenTaken.value_or(WhenTaken::Skip);
    set.setChoices(choices);
    set.setAskFirst(arguments.dryRun);
    ProgressLine progress;
    bool finished = false;
    QObject::connect(&set, &SetInstall::penProgress, &set,
        [&](const QString& bsdName, qint64 done, qint64 total, const QString& package) {
            progress.show(QStringLiteral("%1 %2 %3").arg(penName(bsdName), package, percent(done, total)));
        });
    QObject::connect(&set, &SetInstall::finished, &set, [&finished] { finished = true; });
    std::optional<QList<SetPenReport>> planned;
    QObject::connect(&set, &SetInstall::planReady, &set, [&](const QList<SetPenReport>& reports) {
        if (!arguments.dryRun)
            return;
        planned = reports;
        // Shown, never carried out.
        set.cancel();
    });
    cancelWith([&set] { set.cancel(); });
    set.start(sources, targets);
    waitForWork([&finished] { return finished; });
    cancelWith({});
    progress.clear();
    if (m_interruption.happened()) {
        // What each pen got before the cancel is still reported.
        printSet(set.reports(), arguments.json, false, false);
        return interrupted();
    }
    if (arguments.dryRun) {
        QList<SetPenReport> pens = planned.value_or(set.reports());
        bool holds = true;
        for (const SetPenReport& pen : pens)
            holds = holds && pen.problem == SetFailure::None
                && std::all_of(pen.items.begin(), pen.items.end(), [](const SetItemReport& item) { return item.done(); });
        printSet(pens, arguments.json, true, holds);
        printErr(CliText::DryRun);
        return holds ? CliStatus::Done : CliStatus::Failed;
    }

    bool complete = true;
    for (const SetPenReport& pen : set.reports())
        complete = complete && pen.complete();
    printSet(set.reports(), arguments.json, false, complete);
    if (!arguments.csv.isEmpty()) {
        // Whole or not at all: a report cut short would read as a shorter class list.
        QSaveFile file(arguments.csv);
        if (!file.open(QIODevice::WriteOnly) || file.write(setReportCsv(set.reports())) < 0 || !file.commit()) {
            printErr(CliText::CsvNotWritten.arg(arguments.csv));
            return CliStatus::Failed;
        }
    }
    return complete ? CliStatus::Done : CliStatus::Failed;
}

namespace {

QString actionKey(PlanAction action)
{
    switch (action) {
    case PlanAction::Install:
        return QStringLiteral("install");
    case PlanAction::AlreadyThere:
        return QStringLiteral("already_there");
    case PlanAction::Replace:
        return QStringLiteral("replace");
    case PlanAction::OtherNumber:
        return QStringLiteral("other_number");
    case PlanAction::Skip:
        return QStringLiteral("skip");
    case PlanAction::Fail:
        break;
    }
    return QStringLiteral("fail");
}

// What a book came to: the plan's action, or "fail" where carrying it out did not hold.
QString resultKey(const SetItemReport& item, bool dryRun)
{
    if (!dryRun && !item.done() && item.action != PlanAction::Skip)
        return QStringLiteral("fail");
    return actionKey(item.action);
}

}

void CommandLine::printSet(const QList<SetPenReport>& pens, bool json, bool dryRun, bool complete)
{
    if (json) {
        QJsonArray array;
        for (const SetPenReport& pen : pens) {
            QJsonArray books;
            for (const SetItemReport& item : pen.items)
                books.append(QJsonObject { { QStringLiteral("file"), item.package },
                    { QStringLiteral("title"), item.title }, { QStringLiteral("kind"), kindText(item.extension) },
                    { QStringLiteral("book_number"), item.number }, { QStringLiteral("start_sticker"), item.start },
                    { QStringLiteral("asked"), item.asked }, { QStringLiteral("action"), resultKey(item, dryRun) },
                    { QStringLiteral("result"), textOf(item) } });
            array.append(QJsonObject { { QStringLiteral("serial"), pen.serial },
                { QStringLiteral("label"), pen.volumeLabel }, { QStringLiteral("device"), QStringLiteral("/dev/") + pen.bsdName },
                { QStringLiteral("problem"), textOf(pen) }, { QStringLiteral("books"), books } });
        }
        printOut(QString::fromUtf8(QJsonDocument(QJsonObject { { QStringLiteral("version"), 1 },
            { QStringLiteral("dry_run"), dryRun }, { QStringLiteral("complete"), complete },
            { QStringLiteral("pens"), array } }).toJson(QJsonDocument::Compact)));
        return;
    }
    for (const SetPenReport& pen : pens) {
        const QString why = textOf(pen);
        printOut(QStringLiteral("%1\t%2%3").arg(pen.serial.isEmpty() ? penName(pen.bsdName) : pen.serial,
            pen.volumeLabel, why.isEmpty() ? QString() : QLatin1Char('\t') + why));
        for (const SetItemReport& item : pen.items)
            printOut(QStringList { QString(), item.package, item.number.isEmpty() ? QStringLiteral("-") : item.number,
                item.start.isEmpty() ? QStringLiteral("-") : item.start, textOf(item) }
                         .join(QLatin1Char('\t')));
    }
}

int CommandLine::backup(const QString& folder, const QString& serial)
{
    int status = CliStatus::Done;
    const QString bsdName = mountedPen(serial, &status);
    if (bsdName.isEmpty())
        return status;
    std::optional<BackupReport> report;
    std::optional<JobRefusal> refused;
    followJob(
        bsdName,
        [&](auto progress) {
            return m_session.backupPen(bsdName, m_session.identityOf(bsdName), QFileInfo(folder).absoluteFilePath(),
                progress, [&report](const BackupReport& read) { report = read; },
                [&refused](JobRefusal why) { refused = why; });
        },
        [&] { return report || refused; });
    if (refused && *refused == JobRefusal::Cancelled && m_interruption.happened())
        return interrupted();
    if (refused) {
        printErr(textOf(*refused));
        return CliStatus::Failed;
    }
    printOut(backupSummary(*report));
    if (m_interruption.happened())
        return interrupted();
    const bool whole = report->problem == BackupProblem::None && !report->stoppedEarly()
        && report->unreadable.isEmpty() && report->failed.isEmpty();
    return whole ? CliStatus::Done : CliStatus::Failed;
}

int CommandLine::restore(const Arguments& arguments)
{
    const QString folder = arguments.positional.first();
    int status = CliStatus::Done;
    const QString bsdName = mountedPen(arguments.pen, &status);
    if (bsdName.isEmpty())
        return status;
    PlanChoices choices;
    choices.whenTaken = arguments.whenTaken.value_or(WhenTaken::Skip);
    std::optional<TransferPlan> plan;
    std::optional<JobRefusal> refused;
    m_session.planRestore(
        bsdName, QFileInfo(folder).absoluteFilePath(), choices, [&plan](const TransferPlan& made) { plan = made; },
        [&refused](JobRefusal why) { refused = why; });
    waitForWork([&] { return plan || refused; });
    if (m_interruption.happened())
        return interrupted();
    if (refused) {
        printErr(textOf(*refused));
        return CliStatus::Failed;
    }
    if (plan->listing != BackupListing::Ok) {
        printErr(textOf(plan->listing));
        return CliStatus::Failed;
    }
    if (plan->folder != PackageFolder::Problem::None) {
        printErr(textOf(plan->folder));
        return CliStatus::Failed;
    }
    // The plan as a set of one pen: the same table, the same JSON as an install.
    SetPenReport pen;
    pen.bsdName = bsdName;
    pen.serial = m_session.identityOf(bsdName).serial;
    pen.volumeLabel = volumeLabel(m_session.volumeOf(bsdName));
    for (const PlannedItem& entry : plan->plan)
        pen.items.append(
            transferItemReport(entry, plan->books.value(pen.items.size()), plan->startOf(pen.items.size())));
    const auto whole = [&pen, &plan] {
        return plan->refused.isEmpty()
            && std::all_of(pen.items.begin(), pen.items.end(), [](const SetItemReport& item) { return item.done(); });
    };
    if (arguments.dryRun) {
        printSet({ pen }, arguments.json, true, whole());
        if (!plan->refused.isEmpty())
            printErr(refusedLine(plan->refused));
        printErr(CliText::DryRun);
        return whole() ? CliStatus::Done : CliStatus::Failed;
    }
    std::optional<TransferReport> report;
    followJob(
        bsdName,
        [&](auto progress) {
            return m_session.runTransfer(bsdName, plan->target, plan->plan, QString(), progress,
                [&report](const TransferReport& read) { report = read; },
                [&refused](JobRefusal why) { refused = why; });
        },
        [&] { return report || refused; });
    if (refused && *refused == JobRefusal::Cancelled && m_interruption.happened())
        return interrupted();
    if (refused) {
        printErr(textOf(*refused));
        return CliStatus::Failed;
    }
    applyTransferReport(pen, *report);
    printSet({ pen }, arguments.json, false, whole() && report->problem == TransferProblem::None && !report->stoppedEarly());
    printErr(transferSummary(*report, plan->refused));
    if (m_interruption.happened())
        return interrupted();
    return whole() && report->problem == TransferProblem::None && !report->stoppedEarly() ? CliStatus::Done
                                                                                          : CliStatus::Failed;
}

int CommandLine::eject(const QString& serial)
{
    int status = CliStatus::Done;
    const QString bsdName = pickPen(serial, &status);
    if (bsdName.isEmpty())
        return status;
    std::optional<bool> ejected;
    QObject::connect(&m_session, &PenSession::ejectFinished, &m_session,
        [&ejected, bsdName](const QString& name, bool done) {
            if (name == bsdName)
                ejected = done;
        });
    const PenSession::EjectStart start = m_session.eject(bsdName);
    if (start == PenSession::EjectStart::Refused) {
        printErr(AppText::EjectFailed);
        return CliStatus::Failed;
    }
    printErr(start == PenSession::EjectStart::Started ? AppText::Ejecting : AppText::EjectWaits);
    waitForWork([&ejected] { return ejected.has_value(); });
    if (!ejected)
        return interrupted();
    if (!*ejected) {
        printErr(AppText::EjectFailed);
        return CliStatus::Failed;
    }
    printOut(AppText::Ejected);
    return CliStatus::Done;
}


// Stable names of what a check finds, for scripts.
QString findingId(PenFindingKind kind)
{
    switch (kind) {
    case PenFindingKind::KindMismatch:
        return QStringLiteral("kind-mismatch");
    case PenFindingKind::LengthMismatch:
        return QStringLiteral("too-short");
    case PenFindingKind::TitleUnreadable:
        return QStringLiteral("title-unreadable");
    case PenFindingKind::BookCodeMismatch:
        return QStringLiteral("renumbered");
    case PenFindingKind::BookCodeDamaged:
        return QStringLiteral("book-code-damaged");
    case PenFindingKind::SharedTargetMissing:
        return QStringLiteral("shared-target-missing");
    case PenFindingKind::DuplicateNumber:
        return QStringLiteral("duplicate-number");
    case PenFindingKind::Leftover:
        return QStringLiteral("leftover");
    case PenFindingKind::Unreadable:
        return QStringLiteral("unreadable");
    case PenFindingKind::NotAFile:
        return QStringLiteral("not-a-file");
    }
    return {};
}

QString verdictId(FilesystemVerdict verdict)
{
    switch (verdict) {
    case FilesystemVerdict::Clean:
        return QStringLiteral("clean");
    case FilesystemVerdict::Damaged:
        return QStringLiteral("damaged");
    case FilesystemVerdict::Repaired:
        return QStringLiteral("repaired");
    case FilesystemVerdict::NotRepaired:
        return QStringLiteral("not-repaired");
    case FilesystemVerdict::ServiceMissing:
        return QStringLiteral("no-service");
    case FilesystemVerdict::NotAuthorised:
        return QStringLiteral("not-authorised");
    case FilesystemVerdict::Busy:
        return QStringLiteral("busy");
    case FilesystemVerdict::Failed:
        return QStringLiteral("failed");
    }
    return {};
}

int CommandLine::check(const Arguments& arguments)
{
    int status = CliStatus::Done;
    const QString bsdName = mountedPen(arguments.pen, &status);
    if (bsdName.isEmpty())
        return status;
    const PenIdentity identity = m_session.identityOf(bsdName);
    PenCheckRequest request;
    request.repair = arguments.repair;
    std::optional<PenCheckResult> result;
    std::optional<JobRefusal> refused;
    {
        ProgressLine progress;
        const quint64 job = m_session.checkPen(
            bsdName, identity, request,
            [&progress](int done, int total) { progress.show(CliText::Checking.arg(done).arg(total)); },
            [&result](const PenCheckResult& read) { result = read; }, [&refused](JobRefusal why) { refused = why; });
        cancelWith([this, bsdName, job] { m_session.cancel(bsdName, job); });
        waitForWork([&] { return result || refused; });
        cancelWith({});
    }
    if ((refused && *refused == JobRefusal::Cancelled) || (result && result->cancelled) || !(result || refused))
        return interrupted();
    if (refused) {
        printErr(textOf(*refused));
        return CliStatus::Failed;
    }

    // The leftovers found, removed when asked.
    QHash<QString, LeftoverRemoval> removed;
    const PenCheckReport content = result->content.value_or(PenCheckReport {});
    QStringList leftovers;
    for (const PenFinding& finding : content.findings)
        if (finding.kind == PenFindingKind::Leftover)
            leftovers.append(finding.name);
    if (arguments.removeLeftovers && !leftovers.isEmpty()) {
        std::optional<QList<LeftoverResult>> results;
        m_session.removeLeftovers(bsdName, identity, leftovers,
            [&results](const QList<LeftoverResult>& read) { results = read; },
            [&refused](JobRefusal why) { refused = why; });
        waitForWork([&] { return results || refused; });
        if (refused)
            printErr(textOf(*refused));
        for (const LeftoverResult& each : results.value_or(QList<LeftoverResult> {}))
            removed.insert(each.name, each.result);
    }

    bool clean = content.problem == PackageFolder::Problem::None
        || content.problem == PackageFolder::Problem::Missing;
    QJsonArray findings;
    for (const PenFinding& finding : content.findings) {
        const auto removal = removed.find(finding.name);
        const bool gone = finding.kind == PenFindingKind::Leftover && removal != removed.end()
            && removal.value() == LeftoverRemoval::Removed;
        if (isProblem(finding.kind) && !gone)
            clean = false;
        QString said = textOf(finding.kind);
        if (!finding.detail.isEmpty())
            said += QStringLiteral("（%1）").arg(finding.detail);
        if (removal != removed.end())
            said += QStringLiteral("：") + (gone ? CliText::LeftoverRemoved : textOf(removal.value()));
        if (arguments.json) {
            QJsonObject object { { QStringLiteral("kind"), findingId(finding.kind) },
                { QStringLiteral("file"), finding.name }, { QStringLiteral("number"), finding.number },
                { QStringLiteral("title"), finding.title }, { QStringLiteral("detail"), finding.detail },
                { QStringLiteral("problem"), isProblem(finding.kind) }, { QStringLiteral("text"), said } };
            if (removal != removed.end())
                object.insert(QStringLiteral("removed"), gone);
            findings.append(object);
        } else {
            printOut(QStringList { finding.number, finding.title, finding.name, said }.join(QLatin1Char('\t')));
        }
    }
    if (content.problem != PackageFolder::Problem::None && content.problem != PackageFolder::Problem::Missing)
        printErr(textOf(content.problem));

    QJsonObject filesystem;
    if (result->filesystem) {
        const FilesystemCheckReport& report = *result->filesystem;
        const bool fine = report.result == FilesystemVerdict::Clean || report.result == FilesystemVerdict::Repaired;
        clean = clean && fine && report.remounted;
        (fine && report.remounted ? printOut : printErr)(textOf(report));
        filesystem = QJsonObject { { QStringLiteral("result"), verdictId(report.result) },
            { QStringLiteral("remounted"), report.remounted }, { QStringLiteral("mountPoint"), report.mountPoint },
            { QStringLiteral("text"), textOf(report) } };
    }
    if (arguments.json) {
        QJsonObject pen { { QStringLiteral("serial"), m_session.pens().at(bsdName).serialText() },
            { QStringLiteral("device"), QStringLiteral("/dev/") + bsdName }, { QStringLiteral("findings"), findings },
            { QStringLiteral("clean"), clean } };
        if (!filesystem.isEmpty())
            pen.insert(QStringLiteral("filesystem"), filesystem);
        printOut(QString::fromUtf8(QJsonDocument(pen).toJson(QJsonDocument::Compact)));
    }
    if (clean)
        printErr(CliText::CheckClean);
    return clean ? CliStatus::Done : CliStatus::Failed;
}
}

bool isCommandLine(const QStringList& arguments)
{
    return !arguments.isEmpty() && !arguments.first().startsWith(QLatin1Char('-'));
}

QString commandLineHelp()
{
    return QStringLiteral(
        "Without a command the window opens. Commands (no display needed):\n"
        "  pens [--json]                     the pens plugged in: serial, device, mount point, label, model\n"
        "  list [--pen SERIAL] [--json]      the packages on the pen\n"
        "  install FILE... [--pen SERIAL | --all] [--number N]... [--start SSSS]...\n"
        "          [--if-taken skip|next|replace] [--dry-run] [--json] [--csv REPORT]\n"
        "                                    installs the packages onto the pen, or onto every pen\n"
        "                                    plugged in, each book at one number on every pen;\n"
        "                                    --number once asks N for the first file, N+1 for the\n"
        "                                    next, ...; once per file, each its own; --start gives\n"
        "                                    the start sticker of .dar books (once, or per file);\n"
        "                                    --if-taken: what happens where another book has the\n"
        "                                    number (default skip); --dry-run prints the plan only;\n"
        "                                    --csv writes the report as CSV\n"
        "  backup DIR [--pen SERIAL]         backs the pen up into DIR\n"
        "  restore DIR [--pen SERIAL] [--if-taken skip|next|replace] [--dry-run] [--json]\n"
        "                                    restores the backup in DIR onto the pen; books already\n"
        "                                    on it are not copied again\n"
        "  eject [--pen SERIAL]              ejects the pen\n"
        "  check [--pen SERIAL] [--json] [--repair] [--remove-leftovers]\n"
        "                                    checks the pen's packages, then its file system (the\n"
        "                                    pen is unmounted for it and mounted again); --repair\n"
        "                                    repairs the file system; --remove-leftovers removes the\n"
        "                                    copies an interrupted install left; exit status 0 only\n"
        "                                    when the pen is clean\n"
        "Without --pen, the one pen plugged in is used.\n"
        "JSON is printed as the last line of standard output.\n"
        "Ctrl-C stops the command; a package not yet complete is taken off the pen.\n"
        "Exit status: 0 everything asked for was done; 1 something was not done (the message\n"
        "says what); 2 wrong command line; 3 no pen, no pen with that serial, or several pens\n"
        "without --pen; 130 interrupted (Ctrl-C or SIGTERM).");
}

int runCommandLine(const QStringList& arguments)
{
    sendDiagnosticsToStandardError(true);
    CommandLine commandLine;
    return commandLine.run(arguments);
}
