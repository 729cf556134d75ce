// penshelf check: the pen's packages, then its file system; leftovers removed and the file system
// repaired when asked.
#include "CliSession.h"
#include "Commands.h"
#include "Texts.h"

#include <QHash>
#include <QJsonArray>

namespace {

// Stable names of what a check finds, for scripts.
QString findingId(PenFindingKind kind)
{
    // Each kind maps to a fixed string for the JSON finding field; BookCodeMismatch is reported as
    // renumbered and LengthMismatch as too-short.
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
    // Reached only for a value outside the enumeration, giving an empty string.
    return {};
}

QString verdictId(FilesystemVerdict verdict)
{
    // Fixed strings for the JSON verdict field; ServiceMissing is shown as no-service.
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

// The check job, to its end, the pen's going or an interruption (which cancels it).
CliSession::Outcome checkOnce(CliSession& cli, const QString& bsdName, const PenIdentity& identity,
    bool repair, const Answer<PenCheckResult>& result, const Answer<JobRefusal>& refused)
{
    PenCheckRequest request;
    request.repair = repair;
    // Shared with the job's reports, which may come after the wait.
    const auto progress = std::make_shared<ProgressLine>();
    // The returned job id is what the cancel handler below names, so an interruption cancels
    // exactly this job; the callbacks fill the two answers the caller reads after the wait.
    const quint64 job = cli.session().checkPen(
        bsdName, identity, request,
        [progress](int done, int total) { progress->show(CliText::Checking.arg(done).arg(total)); },
        [result](const PenCheckResult& read) { *result = read; },
        [refused](JobRefusal why) { *refused = why; });
    // The handler is set only for the wait and reset after it, so a later interruption does not
    // cancel a job that has already ended.
    cli.cancelWith([&cli, bsdName, job] { cli.session().cancel(bsdName, job); });
    const CliSession::Outcome outcome
        = cli.waitOnPen(bsdName, [&] { return result->has_value() || refused->has_value(); });
    cli.cancelWith({});
    // Erases the progress line before any result is printed over it.
    progress->clear();
    return outcome;
}

// Removes the leftovers the check found; what became of each.
QHash<QString, LeftoverRemoval> removeLeftovers(
    CliSession& cli, const QString& bsdName, const PenIdentity& identity, const PenCheckReport& content)
{
    // Only Leftover findings are collected; their file names are what the removal job is given.
    QStringList leftovers;
    for (const PenFinding& finding : content.findings)
        if (finding.kind == PenFindingKind::Leftover)
            leftovers.append(finding.name);
    QHash<QString, LeftoverRemoval> removed;
    // With nothing to remove no job is started and the table stays empty.
    if (leftovers.isEmpty())
        return removed;
    const auto results = answer<QList<LeftoverResult>>();
    const auto refused = answer<JobRefusal>();
    cli.session().removeLeftovers(
        bsdName, identity, leftovers, [results](const QList<LeftoverResult>& read) { *results = read; },
        [refused](JobRefusal why) { *refused = why; });
    // The wait's outcome is ignored; if neither answer arrived, value_or below yields an empty
    // list and no finding is marked as removed.
    cli.waitOnPen(bsdName, [&] { return results->has_value() || refused->has_value(); });
    // A refusal is printed but does not stop the report; the findings are then shown without
    // removal results.
    if (refused->has_value())
        printErr(textOf(**refused));
    for (const LeftoverResult& each : results->value_or(QList<LeftoverResult>()))
        removed.insert(each.name, each.result);
    return removed;
}

// Says what the check found, a line each or into `findings`; whether none is a fault.
bool reportFindings(const PenCheckReport& content, const QHash<QString, LeftoverRemoval>& removed, bool json,
    QJsonArray& findings)
{
    bool clean = true;
    for (const PenFinding& finding : content.findings) {
        const auto removal = removed.find(finding.name);
        // A leftover counts as gone only when its removal reported Removed; any other removal
        // result leaves it a fault.
        const bool gone = finding.kind == PenFindingKind::Leftover && removal != removed.end()
            && removal.value() == LeftoverRemoval::Removed;
        // A kind that isProblem does not flag is still listed but leaves the pen clean.
        if (isProblem(finding.kind) && !gone)
            clean = false;
        QString said = textOf(finding.kind);
        // E.g. a detail x is appended as （x） in full-width parentheses, and a removal result after
        // a full-width colon.
        if (!finding.detail.isEmpty())
            said += QStringLiteral("（%1）").arg(finding.detail);
        if (removal != removed.end())
            said += QStringLiteral("：") + (gone ? CliText::LeftoverRemoved : textOf(removal.value()));
        // Plain output prints a tab-separated line of number, title, file name and text; with JSON
        // an object is collected instead.
        if (!json) {
            printOut(tableLine({ finding.number, finding.title, finding.name, said }));
            continue;
        }
        QJsonObject object { { QStringLiteral("finding"), findingId(finding.kind) },
            { QStringLiteral("file"), finding.name }, { QStringLiteral("book_number"), finding.number },
            { QStringLiteral("title"), finding.title }, { QStringLiteral("detail"), finding.detail },
            { QStringLiteral("fault"), isProblem(finding.kind) }, { QStringLiteral("result"), said } };
        // The removed field appears only for findings a removal was tried for.
        if (removal != removed.end())
            object.insert(QStringLiteral("removed"), gone);
        findings.append(object);
    }
    return clean;
}

// Says what the check of the file system came to; whether it is clean and mounted again.
bool reportFilesystem(const FilesystemCheckReport& report, bool json, QJsonObject& shown)
{
    // Fine needs both a good verdict and a remount, so a repaired volume left unmounted is still a
    // fault; a fine result goes to standard output, anything else, and every result under JSON, to
    // standard error so the JSON stays alone on standard output.
    const bool fine
        = (report.result == FilesystemVerdict::Clean || report.result == FilesystemVerdict::Repaired)
        && report.remounted;
    (fine && !json ? printOut : printErr)(textOf(report));
    shown.insert(QStringLiteral("filesystem"),
        QJsonObject { { QStringLiteral("verdict"), verdictId(report.result) },
            { QStringLiteral("remounted"), report.remounted },
            { QStringLiteral("mount_point"), report.mountPoint },
            { QStringLiteral("result"), textOf(report) } });
    return fine;
}

// Checks one pen into `shown`; the pen's status, or Interrupted.
int checkPen(CliSession& cli, const QString& bsdName, const Invocation& call, QJsonObject& shown)
{
    shown = cli.penObject(bsdName);
    // Set to an empty array first so the object has the field even when the check stops early.
    shown.insert(QStringLiteral("findings"), QJsonArray());
    const auto failed = [&shown](const QString& why) {
        shown.insert(QStringLiteral("problem"), why);
        shown.insert(QStringLiteral("clean"), false);
        printErr(why);
        return CliStatus::Failed;
    };
    if (const QString why = cli.notMounted(bsdName); !why.isEmpty())
        return failed(why);
    const PenIdentity identity = cli.session().identityOf(bsdName);
    const auto result = answer<PenCheckResult>();
    const auto refused = answer<JobRefusal>();
    const CliSession::Outcome outcome
        = checkOnce(cli, bsdName, identity, call.has(CliOption::Repair), result, refused);
    // A pen that goes during the wait is a failure for this pen, not an interruption of the
    // command.
    if (outcome == CliSession::Outcome::PenGone)
        return failed(CheckText::PenGone);
    // A cancellation shows in three ways: the wait was interrupted, the job was refused as
    // cancelled, or it ended marked cancelled; each ends the whole command.
    if (outcome == CliSession::Outcome::Interrupted
        || (refused->has_value() && **refused == JobRefusal::Cancelled)
        || (result->has_value() && (*result)->cancelled))
        return CliStatus::Interrupted;
    if (refused->has_value())
        return failed(textOf(**refused));

    // A result without content is read as an empty report: no findings and no folder problem.
    const PenCheckReport content = (*result)->content.value_or(PenCheckReport {});
    const QHash<QString, LeftoverRemoval> removed = call.has(CliOption::RemoveLeftovers)
        ? removeLeftovers(cli, bsdName, identity, content)
        : QHash<QString, LeftoverRemoval>();
    QJsonArray findings;
    bool clean = reportFindings(content, removed, call.has(CliOption::Json), findings);
    shown.insert(QStringLiteral("findings"), findings);
    shown.insert(QStringLiteral("problem"), QString());
    // A missing package folder is not counted as a fault; any other folder problem is.
    if (content.problem != PackageFolder::Problem::None
        && content.problem != PackageFolder::Problem::Missing) {
        clean = false;
        shown.insert(QStringLiteral("problem"), textOf(content.problem));
        printErr(textOf(content.problem));
    }
    // reportFilesystem is evaluated before clean, so the filesystem result is printed even when
    // the findings already made the pen unclean.
    if ((*result)->filesystem)
        clean = reportFilesystem(*(*result)->filesystem, call.has(CliOption::Json), shown) && clean;
    shown.insert(QStringLiteral("clean"), clean);
    // The clean notice goes to standard error, keeping standard output for JSON.
    if (clean)
        printErr(CliText::CheckClean);
    return clean ? CliStatus::Done : CliStatus::Failed;
}

int runCheck(CliSession& cli, const Invocation& call)
{
    int status = CliStatus::Done;
    const QStringList pens = cli.pens(call, &status);
    const bool json = call.has(CliOption::Json);
    QJsonArray checked;
    for (const QString& bsdName : pens) {
        if (call.has(CliOption::All) && !json)
            printOut(cli.heading(bsdName));
        QJsonObject shown;
        const int pen = checkPen(cli, bsdName, call, shown);
        // An interruption ends the command at once, without printing the JSON gathered so far.
        if (pen == CliStatus::Interrupted)
            return cli.interrupted();
        // Each pen's result is folded into status through worse; the JSON clean field is true only
        // while status stays Done.
        status = worse(status, pen);
        checked.append(shown);
    }
    // With no pen listed nothing is printed and the status pens gave is returned.
    if (json && !pens.isEmpty())
        printJson(
            { { QStringLiteral("clean"), status == CliStatus::Done }, { QStringLiteral("pens"), checked } });
    return status;
}

}

// Takes no arguments; the options are pen selection, JSON output, filesystem repair and leftover
// removal.
CommandSpec checkCommand()
{
    CommandSpec command;
    command.name = QStringLiteral("check");
    command.options = QStringList { CliOption::Pen, CliOption::All, CliOption::Json, CliOption::Repair,
        CliOption::RemoveLeftovers };
    command.summary = CliText::AboutCheck;
    command.details = CliText::CheckDetails;
    command.run = &runCheck;
    return command;
}
