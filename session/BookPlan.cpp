/*
 * Plans, from facts read beforehand, what each book does on each pen. planBooks walks the books in
 * order, and PenState records per pen the numbers that earlier books were given, so a later book
 * sees them as taken. commonNumber picks one number per book, then stepOnPen decides per pen.
 * Later passes leave out shared packages whose target moved, refuse whole any pen that lacks room,
 * copy each action into wanted, and mark steps whose number differs from the common one.
 */
#include "BookPlan.h"

#include "NumberProposal.h"

#include <algorithm>

namespace {

constexpr int HighestNumber = 999;

// Two entries are one book when they share a source. Otherwise both must lack an own number and
// have the same extension and the same non-empty content hash; an empty hash never matches.
bool sameBook(const PlanBook& a, const PlanBook& b)
{
    if (a.source == b.source)
        return true;
    // Packages taken from a pen or a backup are each what was there, twice if it was twice.
    return !a.own && !b.own && !a.contentHash.isEmpty() && a.contentHash == b.contentHash && a.extension == b.extension;
}

PlanReason reasonOf(PlanBook::Problem problem)
{
    switch (problem) {
    case PlanBook::Problem::None:
        break;
    case PlanBook::Problem::Unreadable:
        return PlanReason::Unreadable;
    case PlanBook::Problem::Damaged:
        return PlanReason::Damaged;
    case PlanBook::Problem::TooShort:
        return PlanReason::TooShort;
    }
    return PlanReason::None;
}

// What the plan has given away so far on one pen, on top of what the pen holds.
struct PenState {
    const PlanPen* pen;
    // Bit n set means the plan already gives number n (0..999, as HighestNumber allows) to a book
    // of this extension on the pen.
    QHash<QString, std::bitset<1000>> given; // numbers the plan gives, by extension

    bool heldByPen(const QString& extension, int number) const
    {
        // value() yields an all-clear set for an extension the pen has none of, so its numbers
        // read as free.
        return pen->taken.value(extension).test(size_t(number));
    }
    bool givenInPlan(const QString& extension, int number) const
    {
        return given.value(extension).test(size_t(number));
    }
    bool free(const QString& extension, int number) const
    {
        return !heldByPen(extension, number) && !givenInPlan(extension, number);
    }
    std::optional<int> firstFree(const QString& extension) const
    {
        return firstFreeNumber(pen->taken.value(extension) | given.value(extension));
    }
    const QList<int>& holds(qsizetype book) const
    {
        static const QList<int> none;
        // pen->holds may be shorter than the book list; a book past its end is held nowhere.
        return book < pen->holds.size() ? pen->holds[book] : none;
    }
    // The start sticker of the copy the pen holds at `number`; none when it keeps none or is not known.
    std::optional<int> startAt(qsizetype book, int number) const
    {
        const QList<int>& numbers = holds(book);
        const qsizetype at = numbers.indexOf(number);
        // holdStarts runs parallel to holds: the start sticker of the copy at holds[book][at] is
        // holdStarts[book][at], and a negative entry means the kind keeps none.
        if (at < 0 || book >= pen->holdStarts.size() || at >= pen->holdStarts[book].size()
            || pen->holdStarts[book][at] < 0)
            return std::nullopt;
        return pen->holdStarts[book][at];
    }
};

// The number a book goes under on every pen: see planBooks.
int commonNumber(const PlanBook& book, qsizetype index, const QList<PenState>& pens)
{
    if (book.asked)
        return *book.asked;
    if (book.own)
        return *book.own;
    // A number passes when every pen lacking the book has it neither held nor given; pens that
    // already hold the book are not asked. Example: pen A holds the book at 12 and pen B lacks it
    // with 12 free, so 12 is returned.
    const auto freeWhereMissing = [&](int number) {
        return std::all_of(pens.begin(), pens.end(), [&](const PenState& pen) {
            return !pen.holds(index).isEmpty() || pen.free(book.extension, number);
        });
    };
    for (const PenState& pen : pens)
        for (int number : pen.holds(index))
            if (freeWhereMissing(number))
                return number;
    // Otherwise the numbers taken or given on every pen that lacks the book are merged, and the
    // first free one is used. The result is -1 when none is free on all of them, and stepOnPen
    // then gives each pen a number of its own.
    std::bitset<1000> taken;
    for (const PenState& pen : pens)
        if (pen.holds(index).isEmpty())
            taken |= pen.pen->taken.value(book.extension) | pen.given.value(book.extension);
    return firstFreeNumber(taken).value_or(-1);
}

PlanStep stepOnPen(const PlanBook& book, qsizetype index, qsizetype penIndex, int number, PenState& pen,
    const PlanChoices& choices)
{
    PlanStep step;
    step.asked = book.asked;
    step.start = book.start;
    const QList<int>& holds = pen.holds(index);
    // What the pen holds keeps its own start sticker; one asked for and not there plays every
    // page sticker as another page.
    const auto there = [&](int at) {
        step.number = at;
        step.start = pen.startAt(index, at);
        // A copy already there fails only when a start sticker was asked for, both stickers are
        // known and they differ.
        if (book.startAsked && book.start && step.start && *step.start != *book.start) {
            step.action = PlanAction::Fail;
            step.reason = PlanReason::StartDiffers;
        }
    };
    if (holds.contains(number)) {
        step.action = PlanAction::AlreadyThere;
        there(number);
        return step;
    }
    // The pen holds the book, but not at `number`: without an asked number, its first copy counts
    // as the book being there.
    if (!holds.isEmpty()) {
        // A number asked for that the pen does not have the book under plays nothing there.
        step.action = book.asked ? PlanAction::Fail : PlanAction::AlreadyThere;
        step.reason = book.asked ? PlanReason::AlreadyAtOther : PlanReason::None;
        if (book.asked)
            step.number = holds.first();
        else
            there(holds.first());
        return step;
    }
    const auto nextFree = [&]() {
        if (book.sharedTarget) {
            step.action = PlanAction::Skip;
            step.reason = PlanReason::CannotMove;
            return;
        }
        const std::optional<int> free = pen.firstFree(book.extension);
        if (!free) {
            step.action = PlanAction::Fail;
            step.reason = PlanReason::NoFreeNumber;
            return;
        }
        step.action = PlanAction::OtherNumber;
        step.number = *free;
    };
    if (number < 0) {
        // No number is free on every pen: each pen gets its own.
        nextFree();
        // With no common number there is nothing to differ from, so the pen's free number is
        // planned as a plain Install.
        if (step.action == PlanAction::OtherNumber)
            step.action = PlanAction::Install;
    } else if (pen.free(book.extension, number)) {
        step.action = PlanAction::Install;
        step.number = number;
    } else {
        step.clash = true;
        // The number is not free; when the pen does not hold it, an earlier book of this plan was
        // given it.
        const bool inPlan = !pen.heldByPen(book.extension, number);
        const WhenTaken choice = choices.at(index, penIndex);
        if (choice == WhenTaken::NextFree) {
            nextFree();
        } else if (choice == WhenTaken::Replace && !inPlan && !pen.givenInPlan(book.extension, number)) {
            step.action = PlanAction::Replace;
            step.number = number;
        } else {
            // A book of the plan itself is never replaced.
            step.action = PlanAction::Skip;
            step.reason = inPlan || pen.givenInPlan(book.extension, number) ? PlanReason::TakenInSet
                                                                              : PlanReason::NumberTaken;
            step.number = number;
        }
    }
    // Marking the number keeps later books off it on this pen; a step that writes nothing takes no
    // number.
    if (step.writes())
        pen.given[book.extension].set(size_t(step.number));
    return step;
}

}

bool BookPlan::complete() const
{
    return std::all_of(pens.begin(), pens.end(), [](const PenPlan& pen) {
        return std::all_of(pen.steps.begin(), pen.steps.end(), [](const PlanStep& step) { return step.done(); });
    });
}

BookPlan planBooks(const QList<PlanBook>& books, const QList<PlanPen>& pens, const PlanChoices& choices)
{
    BookPlan plan;
    QList<PenState> states;
    for (const PlanPen& pen : pens) {
        states.append(PenState { &pen, {} });
        plan.pens.append(PenPlan { pen.key, {}, false, 0 });
    }
    for (qsizetype b = 0; b < books.size(); ++b) {
        const PlanBook& book = books[b];
        // Gives every pen the same step and appends the book's number, so plan.numbers keeps one
        // entry per book; it marks no number as given.
        const auto everywhere = [&](PlanAction action, PlanReason reason, int number = -1) {
            for (PenPlan& pen : plan.pens) {
                PlanStep step;
                step.action = action;
                step.reason = reason;
                step.number = number;
                step.asked = book.asked;
                step.start = book.start;
                pen.steps.append(step);
            }
            plan.numbers.append(number);
        };
        const auto earlier = std::find_if(books.begin(), books.begin() + b,
            [&book](const PlanBook& other) { return sameBook(other, book); });
        if (earlier != books.begin() + b) {
            // The duplicate reports its earlier entry's number, which is already in plan.numbers
            // because entries are appended in book order.
            everywhere(PlanAction::Skip, PlanReason::Duplicate, plan.numbers[earlier - books.begin()]);
            continue;
        }
        if (book.problem != PlanBook::Problem::None) {
            everywhere(PlanAction::Fail, reasonOf(book.problem));
            continue;
        }
        // Checked before commonNumber, so an asked or own number reaches the 1000-bit sets only
        // within range.
        if ((book.asked && (*book.asked < 0 || *book.asked > HighestNumber))
            || (book.own && (*book.own < 0 || *book.own > HighestNumber))) {
            everywhere(PlanAction::Fail, PlanReason::OutOfRange);
            continue;
        }
        const int number = commonNumber(book, b, states);
        plan.numbers.append(number);
        for (qsizetype p = 0; p < states.size(); ++p)
            plan.pens[p].steps.append(stepOnPen(book, b, p, number, states[p], choices));
    }

    // A shared package plays its book by number: where that book does not end up at the number
    // it names, the shared package is left out.
    for (qsizetype b = 0; b < books.size(); ++b) {
        const PlanBook& shared = books[b];
        if (!shared.sharedTarget)
            continue;
        // Runs after every book is planned, so each target's final step on the pen is known. A
        // target that ends up not held, or held at another number, drops the shared package's
        // write.
        for (qsizetype p = 0; p < plan.pens.size(); ++p) {
            PlanStep& step = plan.pens[p].steps[b];
            if (!step.writes())
                continue;
            for (qsizetype t = 0; t < books.size(); ++t) {
                const PlanBook& target = books[t];
                if (t == b || target.extension != shared.extension || target.own != shared.sharedTarget)
                    continue;
                const PlanStep& played = plan.pens[p].steps[t];
                if (!played.holds() || played.number != *shared.sharedTarget) {
                    step.action = PlanAction::Skip;
                    step.reason = PlanReason::SharedTargetMoved;
                }
            }
        }
    }

    // Room for everything a pen gets before anything is written: a pen that lacks it gets nothing.
    for (qsizetype p = 0; p < plan.pens.size(); ++p) {
        PenPlan& pen = plan.pens[p];
        QList<qint64> sizes;
        for (qsizetype b = 0; b < books.size(); ++b)
            if (pen.steps[b].writes())
                sizes.append(books[b].size);
        if (sizes.isEmpty())
            continue;
        const std::optional<VolumeSpace>& space = pens[p].space;
        // Each file is counted as whole clusters plus one cluster for its entry. With 4096-byte
        // clusters, a 10000-byte book needs 3 + 1 clusters, which is 16384 bytes.
        if (space && allFitOnVolume(sizes, *space)) {
            for (qint64 size : sizes)
                pen.bytes += size;
            continue;
        }
        pen.noRoom = true;
        for (PlanStep& step : pen.steps) {
            if (!step.writes())
                continue;
            // Keeps the refused action, so what the pen would get with room can still be shown.
            step.wanted = step.action;
            step.action = PlanAction::Fail;
            step.reason = space ? PlanReason::NoSpace : PlanReason::SpaceUnknown;
        }
    }

    // Runs after the room pass, so steps refused for room keep the action saved there.
    for (PenPlan& pen : plan.pens)
        for (PlanStep& step : pen.steps)
            if (step.reason != PlanReason::NoSpace && step.reason != PlanReason::SpaceUnknown)
                step.wanted = step.action;

    // Where a pen's number differs from the others', both are told.
    for (qsizetype b = 0; b < books.size(); ++b) {
        for (PenPlan& pen : plan.pens) {
            PlanStep& step = pen.steps[b];
            // Example: the common number is 12 and this pen got 13 as OtherNumber, so common
            // becomes 12. Books with no common number (-1) get none.
            if (step.holds() && plan.numbers[b] >= 0 && step.number != plan.numbers[b])
                step.common = plan.numbers[b];
        }
    }
    return plan;
}
