#pragma once

#include "PackageSpace.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <bitset>
#include <optional>

// The one plan for putting books on pens. An install from the dialog's number proposal, a set
// onto many pens, a restore, a copy between pens and the command line all ask it which number
// each book gets on each pen, its start sticker, whether it is there already, what to do where
// its number is held by another book, and whether the pen has room; then they carry it out.
// Everything here is decided from facts read beforehand (PlanPen, PlanBook): planning reads
// nothing, so the window can show a plan, let the user change a choice and plan again at once.

// What is done where a book's number is held on a pen by a different book.
enum class WhenTaken {
    Skip, // the book is not put on that pen
    NextFree, // that pen gets the first free number instead
    Replace, // the other book is replaced by this one
};

// One book to put on pens, as read once whatever the number of pens.
struct PlanBook {
    enum class Problem {
        None,
        Unreadable, // the file cannot be read
        Damaged, // a backup's file that is not what was backed up, or of a kind no install makes
        TooShort, // too short for the header fields an install writes
    };
    QString source; // where its bytes are read from
    QString file; // what the user knows it by: its file name, or its name on the pen it came from
    QString title; // as the book list shows it
    QString extension; // the installed extension, lower case (".dar")
    int nTypeBook = 0;
    qint64 size = 0;
    // The bytes apart from the header fields an install writes: a book and its installed copy
    // hash alike. Empty when it could not be read.
    QString contentHash;
    Problem problem = Problem::None;
    // The number asked for: kept on every pen, or the book is not put there. 0..999.
    std::optional<int> asked;
    // The number the book had where it comes from (a backup, another pen): wanted, not demanded.
    std::optional<int> own;
    // The start sticker a .dar book gets, or keeps when copied with its header as it is; none for
    // the other kinds.
    std::optional<int> start;
    // The start sticker was asked for: a copy on a pen with another one is not the book asked for.
    bool startAsked = false;
    // A shared package plays the book of this number (same extension); it cannot move.
    std::optional<int> sharedTarget;
};

// One pen as read before planning.
struct PlanPen {
    QString key; // the pen's device name
    QString serial;
    QString label;
    // Numbers held on the pen, by installed extension.
    QHash<QString, std::bitset<1000>> taken;
    // Every name in its package folder, lower case (FAT ignores the letter case).
    QSet<QString> names;
    // For each book of the plan (by index), the numbers at which the pen holds it already, and
    // the start sticker each of those copies has (-1: a kind that keeps none).
    QList<QList<int>> holds;
    QList<QList<int>> holdStarts;
    std::optional<VolumeSpace> space; // none: not known, so nothing is written
};

enum class PlanAction {
    Install, // at `number`, free on the pen
    AlreadyThere, // the pen holds the book at `number`: nothing is written
    Replace, // at `number`, replacing the different book the pen holds there
    OtherNumber, // at `number`, which is not the book's number on the other pens
    Skip, // not put on the pen, as chosen or because it cannot be (see the reason)
    Fail, // not put on the pen: the plan cannot hold (see the reason)
};

enum class PlanReason {
    None,
    NumberTaken, // its number is held by a different book (`taken`)
    TakenInSet, // another book of the plan asks for the same number
    AlreadyAtOther, // asked for `asked`, but the pen holds it at `number`
    StartDiffers, // the pen holds it, with another start sticker (`start`) than the one asked for
    NoFreeNumber,
    OutOfRange, // the number asked for has more than three digits
    NoSpace, // the pen lacks room for what it gets; nothing is written to it
    SpaceUnknown,
    SharedTargetMoved, // a shared package whose book does not get the number it plays
    CannotMove, // a shared package keeps its number: no other number is offered
    Duplicate, // the same book as an earlier one of the plan: planned once
    Unreadable,
    Damaged,
    TooShort,
};

// One book on one pen.
struct PlanStep {
    PlanAction action = PlanAction::Fail;
    PlanReason reason = PlanReason::None;
    // What the step would do if the pen had room: the same as `action` unless refused for room.
    PlanAction wanted = PlanAction::Fail;
    int number = -1; // the number it gets or has on the pen; -1: none
    std::optional<int> asked;
    std::optional<int> start;
    // The number the book gets on the other pens where that differs from `number`; -1 otherwise.
    int common = -1;
    // The number was held by a different book here: `whenTaken` was asked. Also set on a step
    // that replaces or moves, so that the window can offer the other choices.
    bool clash = false;

    // The book is on the pen once this step is carried out.
    bool holds() const
    {
        return action == PlanAction::Install || action == PlanAction::AlreadyThere || action == PlanAction::Replace
            || action == PlanAction::OtherNumber;
    }
    // Something is written to the pen for it.
    bool writes() const
    {
        return action == PlanAction::Install || action == PlanAction::Replace || action == PlanAction::OtherNumber;
    }
    // Nothing asked was left undone: on the pen, or planned once under an earlier entry.
    bool done() const { return holds() || reason == PlanReason::Duplicate; }
};

struct PenPlan {
    QString key;
    QList<PlanStep> steps; // one per book, in the books' order
    bool noRoom = false; // refused whole for its space
    qint64 bytes = 0; // what is written to it
};

struct PlanChoices {
    WhenTaken whenTaken = WhenTaken::Skip;
    // A choice for one book on one pen, by (book index, pen index), over `whenTaken`.
    QHash<std::pair<qsizetype, qsizetype>, WhenTaken> perStep;
    WhenTaken at(qsizetype book, qsizetype pen) const { return perStep.value({ book, pen }, whenTaken); }
};

struct BookPlan {
    QList<int> numbers; // per book: its number on every pen it goes to; -1 where none is common
    QList<PenPlan> pens; // in the pens' order

    // Every step holds, or names a duplicate.
    bool complete() const;
};

// The number a book is known by on the pens: the one asked for; else the one it had where it
// comes from; else the one it already has on one of the pens where that is free on the others;
// else the lowest number free on every pen it is not on yet. Then per pen: already there, put
// there, or the clash decided by the choices; a pen that lacks room for all it gets is refused
// whole. A book given twice (same source, or the same bytes of the same kind) is planned once.
BookPlan planBooks(const QList<PlanBook>& books, const QList<PlanPen>& pens, const PlanChoices& choices = {});
