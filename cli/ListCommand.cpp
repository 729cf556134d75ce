// penshelf list: the packages on the pen, or on every pen.
#include "BookHeader.h"
#include "CliSession.h"
#include "Commands.h"
#include "PackageKind.h"
#include "PenFile.h"
#include "Texts.h"
#include "VolumePath.h"

#include <QFileInfo>
#include <QJsonArray>

namespace {

// What the JSON gives of a package beside its row: its size and, for a kind that keeps one, its
// start sticker.
struct RowFacts {
    // Stays -1 when the file could not be opened or the job was stopped, and reaches the JSON as
    // -1.
    qint64 size = -1;
    // Left empty for kinds without a sticker or for unread files; the JSON then shows an empty
    // string.
    std::optional<int> start;
};

// Reads the rows' facts on the pen's queue: the headers are the pen's files.
void readRowFacts(PenSession& session, const QString& bsdName, const BookList& rows,
    const Answer<QList<RowFacts>>& read, const Answer<JobRefusal>& refused)
{
    // Runs with read access on the pen's queue. The work returns a delivery closure, so `read` is
    // filled only when that closure runs, not inside the job. A refusal lands in `refused`
    // instead.
    session.post(
        bsdName, JobAccess::Read, QString(),
        [rows, read](const PenJobContext& context) -> PenDoor::Deliver {
            auto facts = std::make_shared<QList<RowFacts>>();
            for (const ListData& row : rows) {
                RowFacts fact;
                // Once the context reports a stop, the remaining rows get an unopened file and
                // keep default facts. Each row still appends exactly one fact, so facts stay
                // aligned with rows by index.
                const PenFile file = context.stopped() ? PenFile() : PenFile::open(row.file);
                if (file.isOpen()) {
                    fact.size = file.size();
                    // Flag and type decide whether the sticker is read plainly, masked, or not at
                    // all.
                    const StartStickerField field = startStickerFieldOf(row.flag, row.type);
                    if (field == StartStickerField::Plain)
                        fact.start = ReadOffsetOid(file.fd());
                    else if (field == StartStickerField::Masked)
                        fact.start = ReadOffsetOidUnb(file.fd());
                }
                facts->append(fact);
            }
            return [read, facts] { *read = *facts; };
        },
        [refused](JobRefusal why) { *refused = why; });
}

// facts.value(i) yields a default RowFacts when `facts` is shorter than `rows`, for example empty
// after a cancelled read. Those rows then get size -1 and an empty start_sticker. A start of 7 is
// written as "0007", and the kind is looked up from the file's suffix with a leading dot.
QJsonArray packagesJson(const BookList& rows, const QList<RowFacts>& facts)
{
    QJsonArray packages;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const ListData& row = rows[i];
        const RowFacts fact = facts.value(i);
        const QString file = QFileInfo(row.file).fileName();
        // Size goes in as a double because JSON numbers are doubles.
        QJsonObject package { { QStringLiteral("file"), file }, { QStringLiteral("title"), row.name },
            { QStringLiteral("kind"), kindText(QLatin1Char('.') + QFileInfo(file).suffix()) },
            { QStringLiteral("book_number"), row.bookOid() },
            { QStringLiteral("start_sticker"),
                fact.start ? QString::asprintf("%04d", *fact.start) : QString() },
            { QStringLiteral("size"), double(fact.size) }, { QStringLiteral("flag"), row.flag },
            { QStringLiteral("type"), row.type } };
        // shared_target appears only when the row has one.
        if (!row.sharedTarget.isEmpty())
            package.insert(QStringLiteral("shared_target"), row.sharedTarget);
        packages.append(package);
    }
    return packages;
}

// Lists one pen into `shown`; the pen's status, or Interrupted.
int listPen(CliSession& cli, const QString& bsdName, bool json, QJsonObject& shown)
{
    // The pen object and an empty package list are set first, so every failure path still yields a
    // complete object.
    shown = cli.penObject(bsdName);
    shown.insert(QStringLiteral("packages"), QJsonArray());
    const auto failed = [&shown](const QString& why) {
        shown.insert(QStringLiteral("problem"), why);
        printErr(why);
        return CliStatus::Failed;
    };
    // An unmounted pen fails before any job is posted.
    if (const QString why = cli.notMounted(bsdName); !why.isEmpty())
        return failed(why);
    const QString volume = cli.session().volumeOf(bsdName);
    const auto listing = answer<PenListing>();
    cli.session().listPen(
        bsdName, volume, packageDirectoryFor(volume), [listing](const PenListing& read) { *listing = read; });
    // Done, Interrupted or PenGone; only Done guarantees the listing arrived.
    CliSession::Outcome outcome = cli.waitOnPen(bsdName, [&listing] { return listing->has_value(); });
    const auto facts = answer<QList<RowFacts>>();
    const auto refused = answer<JobRefusal>();
    // File facts are read only for JSON and only after a successful listing, which costs a second
    // job on the pen.
    if (json && outcome == CliSession::Outcome::Done) {
        readRowFacts(cli.session(), bsdName, (*listing)->rows, facts, refused);
        outcome = cli.waitOnPen(bsdName, [&] { return facts->has_value() || refused->has_value(); });
    }
    if (outcome == CliSession::Outcome::Interrupted)
        return CliStatus::Interrupted;
    // A refusal other than Cancelled counts as the pen being gone. A Cancelled refusal falls
    // through with no facts, so the JSON gets default sizes and stickers.
    if (outcome == CliSession::Outcome::PenGone
        || (refused->has_value() && **refused != JobRefusal::Cancelled))
        return failed(CliText::ListPenGone);

    // A pen without its package folder lists nothing and gets it with its first package.
    const PenListing& read = **listing;
    // A missing package folder still counts as listed, with no rows.
    const bool listed
        = read.problem == PackageFolder::Problem::None || read.problem == PackageFolder::Problem::Missing;
    if (json) {
        shown.insert(QStringLiteral("packages"), packagesJson(read.rows, facts->value_or(QList<RowFacts>())));
        // Cleared here; when the folder has another problem, failed() below overwrites it.
        shown.insert(QStringLiteral("problem"), QString());
        if (read.usage) {
            shown.insert(QStringLiteral("available"), double(read.usage->available));
            shown.insert(QStringLiteral("total"), double(read.usage->total));
        }
    } else {
        // In the text form rows go to stdout and free space to stderr.
        for (const ListData& row : read.rows)
            printOut(tableLine({ row.stat, row.name, QFileInfo(row.file).fileName() }));
        if (read.usage)
            printErr(freeSpaceText(*read.usage));
    }
    return listed ? CliStatus::Done : failed(textOf(read.problem));
}

// Follows the same loop as eject: worst status kept, first interruption returns at once, and one
// JSON document at the end only when there were pens.
int runList(CliSession& cli, const Invocation& call)
{
    int status = CliStatus::Done;
    const QStringList pens = cli.pens(call, &status);
    const bool json = call.has(CliOption::Json);
    QJsonArray listed;
    for (const QString& bsdName : pens) {
        if (call.has(CliOption::All) && !json)
            printOut(cli.heading(bsdName));
        QJsonObject shown;
        const int pen = listPen(cli, bsdName, json, shown);
        if (pen == CliStatus::Interrupted)
            return cli.interrupted();
        status = worse(status, pen);
        listed.append(shown);
    }
    if (json && !pens.isEmpty())
        printJson({ { QStringLiteral("pens"), listed } });
    return status;
}

}

CommandSpec listCommand()
{
    CommandSpec command;
    command.name = QStringLiteral("list");
    command.options = QStringList { CliOption::Pen, CliOption::All, CliOption::Json };
    command.summary = CliText::AboutList;
    command.details = CliText::ListDetails;
    command.run = &runList;
    return command;
}
