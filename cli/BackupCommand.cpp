// penshelf backup: the pen, or every pen, into a folder on the computer.
#include "CliSession.h"
#include "Commands.h"
#include "Texts.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

namespace {

// The path with every link resolved, also below the part that does not exist yet (the folder is
// made by the backup): the nearest existing folder's real path, and the rest after it.
QString resolvedPath(const QString& path)
{
    QString existing = QFileInfo(path).absoluteFilePath();
    QString rest;
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/")) {
        rest.prepend(QLatin1Char('/') + QFileInfo(existing).fileName());
        existing = QFileInfo(existing).path();
    }
    return QDir::cleanPath(QFileInfo(existing).canonicalFilePath() + rest);
}

// Whether the folder lies on the volume mounted at `mountPoint`: a backup there would copy the
// pen onto itself, and fill it.
bool liesOn(const QString& folder, const QString& mountPoint)
{
    const QString mount = QFileInfo(mountPoint).canonicalFilePath();
    if (mount.isEmpty() || mount == QLatin1String("/"))
        return false;
    const QString path = resolvedPath(folder);
    return path == mount || path.startsWith(mount + QLatin1Char('/'));
}

// The folder of each pen under DIR with --all: its serial, as a file name can hold it, and its
// device beside it where the serial does not tell it from another pen.
QMap<QString, QString> foldersOf(const CliSession& cli, const QStringList& pens, const QString& folder)
{
    QMap<QString, QString> names;
    QMap<QString, int> uses;
    for (const QString& bsdName : pens) {
        QString name = cli.penObject(bsdName)[QStringLiteral("serial")].toString();
        for (QChar& c : name)
            if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != QLatin1Char('-')
                && c != QLatin1Char('_'))
                c = QLatin1Char('_');
        names[bsdName] = name.isEmpty() ? bsdName : name;
        ++uses[names[bsdName]];
    }
    for (auto name = names.begin(); name != names.end(); ++name)
        if (uses[name.value()] > 1)
            name.value() += QLatin1Char('-') + name.key();
    for (auto name = names.begin(); name != names.end(); ++name)
        name.value() = QDir(folder).filePath(name.value());
    return names;
}

// The report's names, which come from the pen, made printable for the summary.
BackupReport printableReport(BackupReport report)
{
    for (QStringList* names :
        { &report.copied, &report.unchanged, &report.failed, &report.unreadable, &report.notCopied })
        for (QString& name : *names)
            name = printable(name);
    return report;
}

QJsonObject reportJson(const BackupReport& report)
{
    return { { QStringLiteral("copied"), QJsonArray::fromStringList(report.copied) },
        { QStringLiteral("unchanged"), QJsonArray::fromStringList(report.unchanged) },
        { QStringLiteral("failed"), QJsonArray::fromStringList(report.failed) },
        { QStringLiteral("unreadable"), QJsonArray::fromStringList(report.unreadable) },
        { QStringLiteral("not_copied"), QJsonArray::fromStringList(report.notCopied) },
        { QStringLiteral("incremental"), report.incremental } };
}

// Backs one pen up into `folder` (with --all, its own, made here), what came of it into `shown`;
// the pen's status, or Interrupted.
int backupPen(
    CliSession& cli, const QString& bsdName, const QString& folder, bool all, bool json, QJsonObject& shown)
{
    shown = cli.penObject(bsdName);
    shown.insert(QStringLiteral("folder"), QFileInfo(folder).absoluteFilePath());
    const auto failed = [&shown](const QString& why) {
        shown.insert(QStringLiteral("problem"), why);
        shown.insert(QStringLiteral("complete"), false);
        printErr(why);
        return CliStatus::Failed;
    };
    if (const QString why = cli.notMounted(bsdName); !why.isEmpty())
        return failed(why);
    // Each pen's own folder with --all is made in the folder given, which must be there.
    if (all && !QFileInfo(folder).isDir() && !QDir().mkdir(folder))
        return failed(CliText::FolderNotMade.arg(printable(folder)));
    const auto report = answer<BackupReport>();
    const auto refused = answer<JobRefusal>();
    cli.followJob(
        bsdName,
        [&](auto progress) {
            return cli.session().backupPen(
                bsdName, cli.session().identityOf(bsdName), QFileInfo(folder).absoluteFilePath(), progress,
                [report](const BackupReport& read) { *report = read; },
                [refused](JobRefusal why) { *refused = why; });
        },
        [&] { return report->has_value() || refused->has_value(); });
    if (refused->has_value() && **refused == JobRefusal::Cancelled && cli.interruptedNow())
        return CliStatus::Interrupted;
    if (refused->has_value())
        return failed(textOf(**refused));
    const BackupReport& done = **report;
    const bool whole = done.problem == BackupProblem::None && !done.stoppedEarly()
        && done.unreadable.isEmpty() && done.failed.isEmpty();
    const QString summary = backupSummary(printableReport(done));
    if (json)
        printErr(summary);
    else
        printOut(summary);
    const QJsonObject lists = reportJson(done);
    for (auto entry = lists.begin(); entry != lists.end(); ++entry)
        shown.insert(entry.key(), entry.value());
    shown.insert(
        QStringLiteral("problem"), done.problem == BackupProblem::None ? QString() : textOf(done.problem));
    shown.insert(QStringLiteral("complete"), whole);
    shown.insert(QStringLiteral("result"), backupSummary(done));
    if (cli.interruptedNow())
        return CliStatus::Interrupted;
    return whole ? CliStatus::Done : CliStatus::Failed;
}

int runBackup(CliSession& cli, const Invocation& call)
{
    int status = CliStatus::Done;
    const QStringList pens = cli.pens(call, &status);
    if (pens.isEmpty())
        return status;
    const QString folder = call.arguments.first();
    for (const QString& bsdName : pens) {
        const QString volume = cli.session().volumeOf(bsdName);
        if (!volume.isEmpty() && liesOn(folder, volume)) {
            printErr(CliText::BackupOnPen.arg(printable(folder), printable(cli.penName(bsdName))));
            return CliStatus::Failed;
        }
    }
    const bool all = call.has(CliOption::All);
    const bool json = call.has(CliOption::Json);
    if (all && !QFileInfo(folder).isDir()) {
        printErr(AppText::BackupFolderMissing);
        return CliStatus::Failed;
    }
    const QMap<QString, QString> folders = all ? foldersOf(cli, pens, folder) : QMap<QString, QString>();
    QJsonArray backedUp;
    for (const QString& bsdName : pens) {
        if (all && !json)
            printOut(cli.heading(bsdName));
        QJsonObject shown;
        const int pen = backupPen(cli, bsdName, all ? folders.value(bsdName) : folder, all, json, shown);
        backedUp.append(shown);
        if (pen == CliStatus::Interrupted) {
            if (json)
                printJson({ { QStringLiteral("pens"), backedUp } });
            return cli.interrupted();
        }
        status = worse(status, pen);
    }
    if (json)
        printJson({ { QStringLiteral("pens"), backedUp } });
    return status;
}

}

CommandSpec backupCommand()
{
    CommandSpec command;
    command.name = QStringLiteral("backup");
    command.arguments = CliText::FolderArgument;
    command.argumentKind = ArgumentKind::Folder;
    command.minArguments = 1;
    command.maxArguments = 1;
    command.missingArguments = CliText::OneFolder;
    command.options = QStringList { CliOption::Pen, CliOption::All, CliOption::Json };
    command.summary = CliText::AboutBackup;
    command.details = CliText::BackupDetails;
    command.run = &runBackup;
    return command;
}
