#pragma once

#include "ListData.h"
#include "PackageFolder.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The check of a pen's package folder: what a pen pulled out mid-write, a child or another
// program left there. It reads every entry the book table would list once, and the copies an
// install leaves behind, and writes nothing.

enum class PenFindingKind {
    KindMismatch, // the header asks for another extension ("deb" in a .dar, a plain title in a .das)
    LengthMismatch, // the file is shorter than the header fields its install writes
    TitleUnreadable, // the title is empty or no GB 18030 text
    // The book code names another number than the file's (detail: that number): the package was
    // renumbered, as a sticker change leaves its code. A note, not a fault.
    BookCodeMismatch,
    BookCodeDamaged, // the book code fields disagree with each other: the pen matches no sticker
    SharedTargetMissing, // a shared package names no package of its extension (detail: the number)
    DuplicateNumber, // another package has the same number (detail: that package's name)
    Leftover, // a copy an interrupted install or restore left behind
    Unreadable, // the entry, or the rest of the listing, could not be read
    NotAFile, // a link, folder, FIFO or device named like a package
};

// What the user can do about a finding.
enum class PenFindingAction {
    None, // nothing the program can do (check the pen, or look at it with a file manager)
    RemoveLeftover, // removeLeftovers
    RemovePackage, // the package plays nothing: remove it
    Reinstall, // remove it and install it again from its source
    Renumber, // give it another number
};
PenFindingAction actionFor(PenFindingKind kind);
// Whether a finding is something wrong with the pen; a pen with only notes is clean.
bool isProblem(PenFindingKind kind);

struct PenFinding {
    PenFindingKind kind = PenFindingKind::Unreadable;
    QString name; // relative to the package folder; empty for the folder itself
    QString title; // the name the book table shows for it, where it could be read
    QString number; // the book sticker number as the table shows it: the name's first three characters
    QString detail; // what the kind says it is: another number, another name, a length
    PenFindingAction action = PenFindingAction::None;
    bool operator==(const PenFinding&) const = default;
};

struct PenCheckReport {
    PackageFolder::Problem problem = PackageFolder::Problem::None; // the folder itself
    bool cancelled = false; // stopped before the end: the findings are those seen so far
    int checked = 0; // entries looked at
    QList<PenFinding> findings; // sorted by name, then kind
};

struct PenCheckOptions {
    std::function<void(int done, int total)> progress; // after each entry
    std::function<bool()> cancelled; // asked between entries
};

// Checks the package folder `pathKavo`. The folder is listed once, then every entry the scan
// lists is looked at without following a link or opening anything that is no regular file, and
// only its first header bytes are read.
PenCheckReport checkPenContent(const QString& pathKavo, const PenCheckOptions& options = {});

enum class LeftoverRemoval {
    Removed, // gone, and the folder flushed (or gone already when asked)
    NotLeftover, // not named as the program names its copies, or no regular file: left alone
    InUse, // an install is writing it
    Failed, // still there
    NotFlushed, // gone, but the folder could not be flushed: pulling the pen may bring it back
};
struct LeftoverResult {
    QString name;
    LeftoverRemoval result = LeftoverRemoval::Failed;
};
// Removes the leftover copies named (as checkPenContent names them), one result per name.
// Anything else is left as it is.
QList<LeftoverResult> removeLeftovers(const QString& pathKavo, const QStringList& names);
