/*
 * Tests the book planner alone: text descriptions are turned into PlanPen and PlanBook values,
 * planBooks is run, and each pen's steps are printed as one line of codes that must equal the
 * expected line. plan_data gives the rows. plan builds every pen sized to the number of books,
 * because a pen's holds and holdStarts are indexed by book. It also checks plan.complete() against
 * the expected lines. A separate test covers the case where no single number is free on all pens.
 */
#include "BookPlan.h"

#include <QTest>

// The planner on its own: books and pens described in a few characters, the plan read back as
// one line per pen.
//
// A pen: "taken:1-3,7 holds:0@5 room:N" (numbers held by other .dar books, the books of the plan
// it holds and where, its room in 4 KiB clusters; no room given: plenty). A book: "size" in
// clusters and what was asked ("ask:100"), a number it had ("own:12"), "same:0" for the same
// book as book 0. A step is written as I012 (install), A005 (already there), R007 (replace),
// O003 (other number), S:reason or F:reason.

namespace {

// Room and sizes in the descriptions count clusters, and each count is multiplied by this to give
// bytes.
constexpr qint64 Cluster = 4096;

// Reads comma-separated numbers and inclusive ranges, so "1-3,7" gives 1, 2, 3, 7. A part without
// '-' uses its only number as both bounds. Empty text gives an empty list because empty parts are
// skipped.
QList<int> numbersIn(const QString& text)
{
    QList<int> numbers;
    for (const QString& part : text.split(',', Qt::SkipEmptyParts)) {
        const QStringList range = part.split('-');
        for (int n = range[0].toInt(); n <= range.value(1, range[0]).toInt(); ++n)
            numbers.append(n);
    }
    return numbers;
}

// Fields are split on spaces and matched by prefix, and unknown fields are ignored. holds and
// holdStarts get one slot per book before any "holds:" field indexes them by book.
PlanPen penFrom(const QString& text, qsizetype books)
{
    PlanPen pen;
    pen.holds.resize(books);
    pen.holdStarts.resize(books);
    // Without a "room:" field the pen has 2^40 bytes, which is the "plenty" of the notation.
    pen.space = VolumeSpace { qint64(1) << 40, Cluster };
    for (const QString& field : text.split(' ', Qt::SkipEmptyParts)) {
        const QString value = field.section(':', 1);
        if (field.startsWith("taken:"))
            for (int n : numbersIn(value))
                pen.taken[".dar"].set(size_t(n));
        else if (field.startsWith("holds:")) {
            // "holds:0@5" or, with the copy's start sticker, "holds:0@5/12".
            const int book = value.section('@', 0, 0).toInt();
            // For "holds:0@5/12" this gives at = "5/12", so the number is 5 and the start is 12.
            // For "holds:0@5" the start stays 0.
            const QString at = value.section('@', 1);
            const int number = at.section('/', 0, 0).toInt();
            pen.holds[book].append(number);
            pen.holdStarts[book].append(at.contains('/') ? at.section('/', 1).toInt() : 0);
            // A held number is also marked taken, so the planner has to recognise the book's own
            // copy even though its number is taken.
            pen.taken[".dar"].set(size_t(number));
        } else if (field.startsWith("room:"))
            pen.space = VolumeSpace { value.toInt() * Cluster, Cluster };
    }
    return pen;
}

// Every book defaults to one cluster, the .dar extension and a source path built from its index.
// Its contentHash is its index as text, so books differ unless "same:N" sets the hash to "N",
// which equals book N's default hash.
QList<PlanBook> booksFrom(const QStringList& texts)
{
    QList<PlanBook> books;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        PlanBook book;
        book.source = QStringLiteral("/books/%1.dab").arg(i);
        book.extension = ".dar";
        book.size = Cluster;
        book.contentHash = QString::number(i);
        for (const QString& field : texts[i].split(' ', Qt::SkipEmptyParts)) {
            const QString value = field.section(':', 1);
            if (field.startsWith("ask:"))
                book.asked = value.toInt();
            else if (field.startsWith("own:"))
                book.own = value.toInt();
            else if (field.startsWith("same:"))
                book.contentHash = value;
            else if (field.startsWith("start:")) {
                // startAsked is set only here, so an explicit "start:0" is marked as asked just
                // like any other start.
                book.start = value.toInt();
                book.startAsked = true;
            } else if (field.startsWith("size:"))
                book.size = value.toInt() * Cluster;
        }
        books.append(book);
    }
    return books;
}

// Gives the short word that follows "S:" or "F:" in the expected lines. The "?" after the switch
// covers a value that matches no enumerator.
QString reasonName(PlanReason reason)
{
    switch (reason) {
    case PlanReason::None:
        return "";
    case PlanReason::NumberTaken:
        return "taken";
    case PlanReason::TakenInSet:
        return "in set";
    case PlanReason::AlreadyAtOther:
        return "at other";
    case PlanReason::StartDiffers:
        return "start";
    case PlanReason::NoFreeNumber:
        return "no free";
    case PlanReason::OutOfRange:
        return "range";
    case PlanReason::NoSpace:
        return "room";
    case PlanReason::SpaceUnknown:
        return "room unknown";
    case PlanReason::SharedTargetMoved:
        return "shared moved";
    case PlanReason::CannotMove:
        return "cannot move";
    case PlanReason::Duplicate:
        return "duplicate";
    case PlanReason::Unreadable:
        return "unreadable";
    case PlanReason::Damaged:
        return "damaged";
    case PlanReason::TooShort:
        return "short";
    }
    return "?";
}

QString stepText(const PlanStep& step)
{
    // The number is padded to three digits with zeros, so 5 prints as "005" and 100 stays "100".
    const QString number = QStringLiteral("%1").arg(step.number, 3, 10, QLatin1Char('0'));
    switch (step.action) {
    case PlanAction::Install:
        return "I" + number;
    case PlanAction::AlreadyThere:
        return "A" + number;
    case PlanAction::Replace:
        return "R" + number;
    case PlanAction::OtherNumber:
        return "O" + number;
    // Skip and Fail steps print their reason instead of a number.
    case PlanAction::Skip:
        return "S:" + reasonName(step.reason);
    case PlanAction::Fail:
        return "F:" + reasonName(step.reason);
    }
    return "?";
}

}

class BookPlanTest : public QObject {
    Q_OBJECT
private slots:
    void plan_data();
    void plan();
    void allNumbersFreeOnOnePenStillGivesOneNumber();
};

void BookPlanTest::plan_data()
{
    QTest::addColumn<QStringList>("pens");
    QTest::addColumn<QStringList>("books");
    QTest::addColumn<int>("whenTaken");
    QTest::addColumn<QStringList>("expected");
    // WhenTaken goes through the data table as an int, and plan() casts it back.
    const int skip = int(WhenTaken::Skip);
    const int next = int(WhenTaken::NextFree);
    const int replace = int(WhenTaken::Replace);

    QTest::addRow("empty pens: the lowest numbers, the same on each")
        << QStringList { "", "" } << QStringList { "", "" } << skip << QStringList { "I001 I002", "I001 I002" };
    // A class works from one sticker sheet: the number free on all three, not the lowest of one.
    QTest::addRow("a number free on two pens of three is not taken")
        << QStringList { "", "taken:1", "taken:2" } << QStringList { "" } << skip
        << QStringList { "I003", "I003", "I003" };
    QTest::addRow("the number a pen has the book under, where free on the others")
        << QStringList { "holds:0@5", "", "taken:1" } << QStringList { "" } << skip
        << QStringList { "A005", "I005", "I005" };
    QTest::addRow("the number a pen has it under is taken on another: the lowest free on all")
        << QStringList { "holds:0@5", "taken:5" } << QStringList { "" } << skip << QStringList { "A005", "I001" };
    QTest::addRow("a number asked for is kept")
        << QStringList { "", "" } << QStringList { "ask:100" } << skip << QStringList { "I100", "I100" };
    // The start sticker decides which page each sticker plays: a copy with another one is not it.
    QTest::addRow("there with the start sticker asked for")
        << QStringList { "holds:0@5/12" } << QStringList { "start:12" } << skip << QStringList { "A005" };
    QTest::addRow("there with another start sticker")
        << QStringList { "holds:0@5/0", "" } << QStringList { "start:12" } << skip << QStringList { "F:start", "I005" };
    QTest::addRow("asked where the pen has it at another number: not there as asked")
        << QStringList { "holds:0@5" } << QStringList { "ask:100" } << skip << QStringList { "F:at other" };
    QTest::addRow("asked and taken by another book: skipped by default")
        << QStringList { "taken:7", "" } << QStringList { "ask:7" } << skip << QStringList { "S:taken", "I007" };
    // Pen 0 has 1 and 7 taken, so with next free chosen it gets 2, the lowest free number there.
    // Pen 1 keeps the asked 7.
    QTest::addRow("asked and taken, next free chosen: that pen differs")
        << QStringList { "taken:1,7", "" } << QStringList { "ask:7" } << next << QStringList { "O002", "I007" };
    QTest::addRow("asked and taken, replace chosen")
        << QStringList { "taken:7" } << QStringList { "ask:7" } << replace << QStringList { "R007" };
    // Replacing is for the pen's other books, never for a book of the same plan.
    QTest::addRow("two books asking one number")
        << QStringList { "" } << QStringList { "ask:5", "ask:5" } << replace << QStringList { "I005 S:in set" };
    QTest::addRow("two books asking one number, next free chosen")
        << QStringList { "" } << QStringList { "ask:5", "ask:5" } << next << QStringList { "I005 O001" };
    QTest::addRow("past three digits: refused, not proposed")
        << QStringList { "" } << QStringList { "ask:998", "ask:999", "ask:1000" } << next
        << QStringList { "I998 I999 F:range" };
    QTest::addRow("every number taken: one answer")
        << QStringList { "taken:1-998" } << QStringList { "" } << next << QStringList { "F:no free" };
    QTest::addRow("every number taken, but the book is there")
        << QStringList { "taken:1-997 holds:0@998" } << QStringList { "" } << skip << QStringList { "A998" };
    QTest::addRow("the same book twice is planned once")
        << QStringList { "" } << QStringList { "", "same:0" } << skip << QStringList { "I001 S:duplicate" };
    // Two clusters for each book (its data and its entry): room for 2 of 3 is not enough.
    QTest::addRow("a pen short of room by one cluster gets nothing")
        << QStringList { "room:5", "room:6" } << QStringList { "", "", "" } << skip
        << QStringList { "F:room F:room F:room", "I001 I002 I003" };
    // A book already held at 1 needs no room, so even zero clusters of room gives A001 and not
    // F:room.
    QTest::addRow("books already there need no room")
        << QStringList { "room:0 holds:0@1" } << QStringList { "" } << skip << QStringList { "A001" };
    // Book 0 keeps its own 12 and is not given the lowest free number. Book 1's own 1 is taken,
    // and with skip it becomes S:taken.
    QTest::addRow("a restored book keeps its own number")
        << QStringList { "taken:1" } << QStringList { "own:12", "own:1" } << skip << QStringList { "I012 S:taken" };
}

// Builds one PlanPen per pen text, runs planBooks with the chosen WhenTaken, and joins each pen's
// step codes with spaces, one string per pen in plan order.
void BookPlanTest::plan()
{
    QFETCH(QStringList, pens);
    QFETCH(QStringList, books);
    QFETCH(int, whenTaken);
    QFETCH(QStringList, expected);
    QList<PlanPen> planPens;
    for (const QString& pen : pens)
        planPens.append(penFrom(pen, books.size()));
    PlanChoices choices;
    choices.whenTaken = WhenTaken(whenTaken);
    const BookPlan plan = planBooks(booksFrom(books), planPens, choices);
    QStringList got;
    for (const PenPlan& pen : plan.pens) {
        QStringList steps;
        for (const PlanStep& step : pen.steps)
            steps.append(stepText(step));
        got.append(steps.join(' '));
    }
    QCOMPARE(got, expected);
    // A plan is expected to be complete unless some line has a failure, a taken skip or an in-set
    // skip. S:duplicate and A steps still count as complete.
    const bool complete = std::all_of(expected.begin(), expected.end(), [](const QString& pen) {
        return !pen.contains("F:") && !pen.contains("S:taken") && !pen.contains("S:in set");
    });
    QCOMPARE(plan.complete(), complete);
}

// Where no number is free on every pen, each pen gets its own, and the plan says they differ.
void BookPlanTest::allNumbersFreeOnOnePenStillGivesOneNumber()
{
    // The first pen has 1 to 500 taken and the second has 501 to 998, so no number is free on
    // both. The call uses the default choices.
    QList<PlanPen> pens { penFrom("taken:1-500", 1), penFrom("taken:501-998", 1) };
    const BookPlan plan = planBooks(booksFrom({ "" }), pens);
    // -1 stands for the book having no shared number. Each pen then gets its own lowest free
    // number, 501 on the first and 001 on the second, and the plan still counts as complete.
    QCOMPARE(plan.numbers, QList<int> { -1 });
    QCOMPARE(stepText(plan.pens[0].steps[0]), QStringLiteral("I501"));
    QCOMPARE(stepText(plan.pens[1].steps[0]), QStringLiteral("I001"));
    QVERIFY(plan.complete());
}

// The planner needs no widgets, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(BookPlanTest)
#include "book_plan_test.moc"
