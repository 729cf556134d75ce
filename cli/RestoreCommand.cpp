// penshelf restore: a backup folder back onto a pen, planned as an install is.
#include "CliSession.h"
#include "Commands.h"
#include "SetReport.h"
#include "Texts.h"
#include "VolumePath.h"

#include <QFileInfo>

namespace {

// The plan as a set of one pen: the same table, the same JSON as an install.
SetPenReport penReport(const CliSession& cli, const QString& bsdName, const TransferPlan& plan)
{
    // Serial and label are taken now, when the plan is made, so the report names the pen as it was
    // then.
    SetPenReport pen;
    pen.bsdName = bsdName;
    pen.serial = cli.session().identityOf(bsdName).serial;
    pen.volumeLabel = volumeLabel(cli.session().volumeOf(bsdName));
    // pen.items.size() is the index of the entry being added, which keeps books and startOf
    // aligned with the plan. books.value gives a default book when the list is shorter.
    for (const PlannedItem& entry : plan.plan)
        pen.items.append(
            transferItemReport(entry, plan.books.value(pen.items.size()), plan.startOf(pen.items.size())));
    return pen;
}

// Folder names in the summary come from the backup folder.
QStringList printables(const QStringList& names)
{
    // Each name passes through printable() before it is shown.
    QStringList shown;
    for (const QString& name : names)
        shown.append(printable(name));
    return shown;
}

// Plans the restore onto the pen; nothing, with the status to end with, when it cannot be planned.
std::optional<TransferPlan> planOnto(
    CliSession& cli, const QString& bsdName, const Invocation& call, int* status)
{
    *status = CliStatus::Failed;
    // The status starts as Failed, so every early empty return except an interruption ends with
    // Failed.
    PlanChoices choices;
    choices.whenTaken = whenTakenOf(call);
    const auto plan = answer<TransferPlan>();
    const auto refused = answer<JobRefusal>();
    cli.session().planRestore(
        bsdName, QFileInfo(call.arguments.first()).absoluteFilePath(), choices,
        [plan](const TransferPlan& made) { *plan = made; }, [refused](JobRefusal why) { *refused = why; });
    // The interruption is checked before the answers, so it wins even when a plan also arrived.
    cli.waitForWork([&] { return plan->has_value() || refused->has_value(); });
    if (cli.interruptedNow()) {
        *status = cli.interrupted();
        return std::nullopt;
    }
    if (refused->has_value()) {
        printErr(textOf(**refused));
        return std::nullopt;
    }
    const TransferPlan& made = **plan;
    // When both the listing and the folder have a problem, the listing's text is the one shown.
    if (made.listing != BackupListing::Ok || made.folder != PackageFolder::Problem::None) {
        printErr(made.listing != BackupListing::Ok ? textOf(made.listing) : textOf(made.folder));
        return std::nullopt;
    }
    return made;
}

int runRestore(CliSession& cli, const Invocation& call)
{
    int status = CliStatus::Done;
    const QStringList pens = cli.pens(call, &status);
    if (pens.isEmpty())
        return status;
    // Only the first chosen pen is restored to.
    const QString bsdName = pens.first();
    if (const QString why = cli.notMounted(bsdName); !why.isEmpty()) {
        printErr(why);
        return CliStatus::Failed;
    }
    const std::optional<TransferPlan> plan = planOnto(cli, bsdName, call, &status);
    if (!plan)
        return status;
    const TransferPlan& made = *plan;
    SetPenReport pen = penReport(cli, bsdName, made);
    // A lambda rather than a value, because applyTransferReport later changes the items' done
    // states and `whole` must see them.
    const auto whole = [&pen, &made] {
        return made.refused.isEmpty()
            && std::all_of(
                pen.items.begin(), pen.items.end(), [](const SetItemReport& item) { return item.done(); });
    };
    const bool json = call.has(CliOption::Json);
    // A dry run prints the plan and the backup's refused names, then ends without starting a
    // transfer.
    if (call.has(CliOption::DryRun)) {
        printSet(cli, { pen }, json, true, whole());
        if (!made.refused.isEmpty())
            printErr(refusedLine(printables(made.refused)));
        printErr(CliText::DryRun);
        return whole() ? CliStatus::Done : CliStatus::Failed;
    }
    const auto report = answer<TransferReport>();
    const auto refused = answer<JobRefusal>();
    // followJob starts the transfer with a progress callback and waits until a report or a refusal
    // arrives.
    cli.followJob(
        bsdName,
        [&](auto progress) {
            return cli.session().runTransfer(
                bsdName, made.target, made.plan, QString(), progress,
                [report](const TransferReport& read) { *report = read; },
                [refused](JobRefusal why) { *refused = why; });
        },
        [&] { return report->has_value() || refused->has_value(); });
    // A cancellation counts as an interruption only when the session was interrupted; any other
    // refusal is a plain failure.
    if (refused->has_value() && **refused == JobRefusal::Cancelled && cli.interruptedNow())
        return cli.interrupted();
    if (refused->has_value()) {
        printErr(textOf(**refused));
        return CliStatus::Failed;
    }
    applyTransferReport(pen, **report);
    // Complete needs every planned book done, no refused names, no transfer problem and no early
    // stop.
    const bool complete
        = whole() && (*report)->problem == TransferProblem::None && !(*report)->stoppedEarly();
    printSet(cli, { pen }, json, false, complete);
    printErr(transferSummary(**report, printables(made.refused)));
    // An interruption is still reported after the partial results are printed.
    if (cli.interruptedNow())
        return cli.interrupted();
    return complete ? CliStatus::Done : CliStatus::Failed;
}

}

CommandSpec restoreCommand()
{
    CommandSpec command;
    command.name = QStringLiteral("restore");
    command.arguments = CliText::FolderArgument;
    command.argumentKind = ArgumentKind::Folder;
    command.minArguments = 1;
    command.maxArguments = 1;
    command.missingArguments = CliText::OneFolder;
    command.options = QStringList { CliOption::Pen, CliOption::IfTaken, CliOption::DryRun, CliOption::Json };
    command.summary = CliText::AboutRestore;
    command.details = CliText::RestoreDetails;
    command.run = &runRestore;
    return command;
}
