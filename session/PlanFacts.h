#pragma once

#include "BookHeader.h"
#include "BookPlan.h"
#include "PackageFolder.h"
#include "PenRecord.h"
#include "PenTransfer.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// What the planner is given, read where it lies: each book once whatever the number of pens, each
// pen on its own thread (its queue's).

// A package file to put on pens, and what the user asked of it.
struct SetSource {
    QString path;
    std::optional<int> number = {}; // the book sticker number asked for; none: the planner's
    std::optional<int> start = {}; // the start sticker of a .dar book; none: 0000, or the one it keeps
    // A package from a backup folder, under the name it had on the pen ("014.dsr"): opened
    // without following a link, its kind taken from that name, its start sticker kept, and it
    // must still be the size and SHA-256 the backup's manifest gives. Empty: a package file
    // chosen on the computer.
    QString installedName = {};
    qint64 size = -1;
    QString sha256 = {};
    // Copied as it is, header included, under its own number where that is free (a restore, a
    // copy between pens); `title` is then what the book list shows for it.
    bool keepHeader = false;
    QString title = {};
};

// The books of one plan, read on the first pen thread that asks and shared by all.
class PlanSources {
public:
    explicit PlanSources(const QList<SetSource>& sources);
    ~PlanSources();

    qsizetype size() const { return qsizetype(m_files.size()); }
    const SetSource& source(qsizetype index) const;
    // The book as the planner sees it; its content hash only once hash() has been asked.
    PlanBook book(qsizetype index);
    // Its kind, as the install gives it.
    BookType type(qsizetype index);
    // The start sticker an install writes into it (a backup's .dar book keeps its own).
    int start(qsizetype index);
    // The hash of its bytes apart from what an install writes; empty when unreadable or cut short
    // by `cancelled` (asked again then).
    QString hash(qsizetype index, const std::function<bool()>& cancelled);

private:
    struct File;
    File& info(qsizetype index);
    std::vector<std::unique_ptr<File>> m_files;
};

// One pen read for planning: its numbers, the books of the plan it holds, its room.
struct PenFacts {
    PlanPen pen;
    // The package folder cannot be used (a missing folder is no problem: the first package makes it).
    PackageFolder::Problem folder = PackageFolder::Problem::None;
    bool cancelled = false;
};

// Reads the pen whose package folder is `pathKavo`. Only the pen's packages of a book's kind and
// size are read, each at most once. `space` is asked as the copy asks it.
PenFacts readPenFacts(const QString& pathKavo, PlanSources& sources,
    const std::function<std::optional<VolumeSpace>(const QString&)>& space, const std::function<bool()>& cancelled);

// A restore or copy, planned against the target pen before anything is written.
struct TransferPlan {
    QList<PlannedItem> plan;
    QStringList
        refused; // rows that are no package file, or manifest entries that name none: named in the summary
    BackupListing listing = BackupListing::Ok; // of a backup folder: what it holds
    // The pen the names were planned on: the copy is bound to it, so that a plan made for one
    // pen is never carried out on another mounted in its place meanwhile.
    PenIdentity target;
    // What the plan was made from, so that a new choice plans again without reading anything.
    QList<PlanBook> books;
    PlanPen pen;
    PlanChoices choices;
    // The pen's package folder could not be read: nothing was planned.
    PackageFolder::Problem folder = PackageFolder::Problem::None;

    // Packages whose own name is held on the pen by a different book: the user is asked.
    qsizetype clashes() const;
    // Packages the pen holds already.
    qsizetype alreadyThere() const;
    // The start sticker of a package as it will be, or is, on the pen: the copy's own where the
    // pen holds it already; none for a kind that keeps none.
    std::optional<int> startOf(qsizetype index) const;
};

// Reads the target pen (its package folder `pathKavo`) and plans the packages onto it, each under
// its own number where that is free, not at all where the pen holds it already, and as `choices`
// say where a different book holds its number. Runs on the target pen's thread.
TransferPlan planTransfer(const QList<TransferItem>& items, const QString& pathKavo, const PlanChoices& choices = {},
    const std::function<bool()>& cancelled = {});
// Plans again with new choices, from what was read.
void replanTransfer(TransferPlan& plan, const PlanChoices& choices);
