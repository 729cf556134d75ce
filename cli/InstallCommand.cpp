// penshelf install: package files onto one pen or every pen, each book at one number on all.
#include "CliSession.h"
#include "Commands.h"
#include "SetReport.h"
#include "Texts.h"

#include <QFileInfo>
#include <QSaveFile>

namespace {

// --number and --start: once for all, or once per file.
QString countsPerFile(const Invocation& call)
{
    for (const QString& option : { CliOption::Number, CliOption::Start }) {
        const qsizetype given = call.values(option).size();
        if (given > 1 && given != call.arguments.size())
            return CliText::CountPerFile.arg(option).arg(call.arguments.size());
    }
    return {};
}

// One --number: from the one asked for on, one per package in the order given; one for each
// file: each its own. A number past 999 is asked for all the same, and refused by the plan.
QList<SetSource> sourcesOf(const Invocation& call)
{
    const QStringList numbers = call.values(CliOption::Number);
    const QStringList starts = call.values(CliOption::Start);
    QList<SetSource> sources;
    for (qsizetype i = 0; i < call.arguments.size(); ++i) {
        SetSource source;
        source.path = QFileInfo(call.arguments[i]).absoluteFilePath();
        if (numbers.size() == 1)
            source.number = int(numbers.first().toInt() + i);
        else if (!numbers.isEmpty())
            source.number = numbers[i].toInt();
        if (starts.size() == 1)
            source.start = starts.first().toInt();
        else if (!starts.isEmpty())
            source.start = starts[i].toInt();
        sources.append(source);
    }
    return sources;
}

bool allAsPlanned(const QList<SetPenReport>& pens)
{
    return std::all_of(pens.begin(), pens.end(), [](const SetPenReport& pen) {
        return pen.problem == SetFailure::None
            && std::all_of(
                pen.items.begin(), pen.items.end(), [](const SetItemReport& item) { return item.done(); });
    });
}

int runInstall(CliSession& cli, const Invocation& call)
{
    int status = CliStatus::Done;
    const QStringList targets = cli.pens(call, &status);
    if (targets.isEmpty())
        return status;
    const bool json = call.has(CliOption::Json);
    const bool dryRun = call.has(CliOption::DryRun);
    SetInstall set(&cli.session());
    PlanChoices choices;
    choices.whenTaken = whenTakenOf(call);
    set.setChoices(choices);
    set.setAskFirst(dryRun);
    ProgressLine progress;
    bool finished = false;
    QObject::connect(&set, &SetInstall::penProgress, &set,
        [&](const QString& bsdName, qint64 done, qint64 total, const QString& package) {
            progress.show(
                QStringLiteral("%1 %2 %3").arg(cli.penName(bsdName), package, percent(done, total)));
        });
    QObject::connect(&set, &SetInstall::finished, &set, [&finished] { finished = true; });
    std::optional<QList<SetPenReport>> planned;
    QObject::connect(&set, &SetInstall::planReady, &set, [&](const QList<SetPenReport>& reports) {
        if (!dryRun)
            return;
        planned = reports;
        // Shown, never carried out.
        set.cancel();
    });
    cli.cancelWith([&set] { set.cancel(); });
    set.start(sourcesOf(call), targets);
    cli.waitForWork([&finished] { return finished; });
    cli.cancelWith({});
    progress.clear();
    if (cli.interruptedNow()) {
        // What each pen got before the cancel is still reported.
        printSet(cli, set.reports(), json, false, false);
        return cli.interrupted();
    }
    if (dryRun) {
        const QList<SetPenReport> pens = planned.value_or(set.reports());
        const bool holds = allAsPlanned(pens);
        printSet(cli, pens, json, true, holds);
        printErr(CliText::DryRun);
        return holds ? CliStatus::Done : CliStatus::Failed;
    }
    const QList<SetPenReport> reports = set.reports();
    const bool complete
        = std::all_of(reports.begin(), reports.end(), [](const SetPenReport& pen) { return pen.complete(); });
    printSet(cli, reports, json, false, complete);
    const QString csv = call.value(CliOption::Csv);
    if (!csv.isEmpty()) {
        // Whole or not at all: a report cut short would read as a shorter class list.
        QSaveFile file(csv);
        if (!file.open(QIODevice::WriteOnly) || file.write(setReportCsv(reports)) < 0 || !file.commit()) {
            printErr(CliText::CsvNotWritten.arg(csv));
            return CliStatus::Failed;
        }
    }
    return complete ? CliStatus::Done : CliStatus::Failed;
}

}

CommandSpec installCommand()
{
    CommandSpec command;
    command.name = QStringLiteral("install");
    command.arguments = CliText::FilesArgument;
    command.argumentKind = ArgumentKind::PackageFiles;
    command.minArguments = 1;
    command.maxArguments = -1;
    command.missingArguments = CliText::NoFiles;
    command.options = QStringList { CliOption::Pen, CliOption::All, CliOption::Number, CliOption::Start,
        CliOption::IfTaken, CliOption::DryRun, CliOption::Json, CliOption::Csv };
    command.summary = CliText::AboutInstall;
    command.details = CliText::InstallDetails;
    command.run = &runInstall;
    command.check = &countsPerFile;
    return command;
}
