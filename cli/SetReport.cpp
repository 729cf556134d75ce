/*
 * Turns per-pen results of an install or restore into output: either one JSON document with
 * dry_run, complete and a books array per pen, or a table with a line per pen followed by a line
 * per book. In JSON each book's action comes from resultKey, which replaces the planned action
 * with "fail" after a real run where the book did not get done. The same file maps the --if-taken
 * option text to a WhenTaken choice for planning.
 */
#include "SetReport.h"

#include "CliSession.h"
#include "Texts.h"

#include <QJsonArray>

namespace {

// Fail, and any value the switch does not list, both give "fail".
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
    // After a real run, a book neither done nor skipped reads "fail" whatever its plan said; for
    // example, a Replace that did not happen. In a dry run the planned action stands.
    if (!dryRun && !item.done() && item.action != PlanAction::Skip)
        return QStringLiteral("fail");
    return actionKey(item.action);
}

QJsonObject penJson(const CliSession& cli, const SetPenReport& pen, bool dryRun)
{
    QJsonArray books;
    for (const SetItemReport& item : pen.items)
        books.append(QJsonObject { { QStringLiteral("file"), item.package },
            { QStringLiteral("title"), item.title }, { QStringLiteral("kind"), kindText(item.extension) },
            { QStringLiteral("book_number"), item.number }, { QStringLiteral("start_sticker"), item.start },
            { QStringLiteral("asked"), item.asked }, { QStringLiteral("action"), resultKey(item, dryRun) },
            { QStringLiteral("result"), textOf(item) } });
    // The report's serial and label replace what penObject gives for the current pen.
    QJsonObject shown = cli.penObject(pen.bsdName);
    // Who the pen was when its part began, though it may have gone since.
    shown.insert(QStringLiteral("serial"), pen.serial);
    shown.insert(QStringLiteral("label"), pen.volumeLabel);
    shown.insert(QStringLiteral("problem"), textOf(pen));
    shown.insert(QStringLiteral("books"), books);
    return shown;
}

}

// Only the exact lowercase texts "next" and "replace" are recognised; anything else, including no
// option, means Skip.
WhenTaken whenTakenOf(const Invocation& call)
{
    const QString given = call.value(CliOption::IfTaken);
    if (given == QLatin1String("next"))
        return WhenTaken::NextFree;
    if (given == QLatin1String("replace"))
        return WhenTaken::Replace;
    return WhenTaken::Skip;
}

void printSet(const CliSession& cli, const QList<SetPenReport>& pens, bool json, bool dryRun, bool complete)
{
    if (json) {
        QJsonArray array;
        for (const SetPenReport& pen : pens)
            array.append(penJson(cli, pen, dryRun));
        printJson({ { QStringLiteral("dry_run"), dryRun }, { QStringLiteral("complete"), complete },
            { QStringLiteral("pens"), array } });
        return;
    }
    for (const SetPenReport& pen : pens) {
        const QString why = textOf(pen);
        // The pen line uses the serial, falling back to the pen's name, and adds the problem only
        // when there is one. Book lines start with an empty field and show "-" for a missing
        // number or start.
        QStringList fields { pen.serial.isEmpty() ? cli.penName(pen.bsdName) : pen.serial, pen.volumeLabel };
        if (!why.isEmpty())
            fields.append(why);
        printOut(tableLine(fields));
        for (const SetItemReport& item : pen.items)
            printOut(tableLine(
                { QString(), item.package, item.number.isEmpty() ? QStringLiteral("-") : item.number,
                    item.start.isEmpty() ? QStringLiteral("-") : item.start, textOf(item) }));
    }
}
