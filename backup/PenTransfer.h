#pragma once

#include "ListData.h"
#include "PenBackup.h"

#include <QList>
#include <QString>
#include <QStringList>

// Restoring a backup onto a pen and copying packages from one pen to another go the same way:
// a list of package files, a plan of the name each gets on the pen (chosen by the user where
// its own name is taken), one space check for the whole set, then one install per package that
// copies it unchanged, flushes it and reads it back before it gets its name.

// What stopped a restore or copy, or made it incomplete.
enum class TransferProblem {
    None,
    NoPen, // the pen's package folder cannot be opened
    NoSpace,
    PenGone,
    SourcePenGone, // the pen the packages are copied from went away
    LeftBehind, // a file under a package name could not be removed after a failed copy
    Failed,
    BackupDamaged, // backup files that cannot be read or are not what was backed up; the rest went on
};

// One package to put on the pen.
struct TransferItem {
    QString sourcePath; // the file on the computer or on the other pen
    QString name; // its installed name, e.g. "012.dar"
    QString title; // its own title field
    qint64 size = 0;
    QString sha256; // from a backup's manifest: the source must still hold it; empty: not checked
};

// What a backup folder offers to restore.
enum class BackupListing {
    Ok, // a manifest that lists packages
    NoManifest, // no backup: the folder has no manifest
    Unreadable, // a manifest that cannot be read or makes no sense
    Empty, // a manifest that lists no package
};

// The packages of a backup folder, from its manifest; `listing` says why there are none. Entries
// of the manifest that name no package (or give a size or hash that makes no sense) are left
// out and named in `refused`; the others are restored.
QList<TransferItem> itemsFromBackup(
    const QString& folder, BackupListing* listing = nullptr, QStringList* refused = nullptr);
// The packages of book rows of a pen (the rows selected in the table). Rows that are no
// package file on the pen (links, folders) or lie in a subfolder are left out and named in
// `refused`.
QList<TransferItem> itemsFromRows(
    const BookList& rows, const QString& pathKavo, QStringList* refused = nullptr);

// A package of a restore or copy as planned (by the session's planner) for the target pen.
struct PlannedItem {
    enum class Choice {
        OwnName, // under its own name, free on the pen
        NextFree, // under `nextFreeName`, as the user chose
        Replace, // under its own name, replacing the different book there, as the user chose
        Skip, // left out: `sharedTarget` says when for the book it plays
        AlreadyThere, // the pen holds it already, under `there`: nothing is copied
    };
    TransferItem item;
    // Its own name is held by a different book: the user chooses what happens.
    bool ownNameTaken = false;
    // The name it gets if the user moves it: the first free number for its kind. Empty when it
    // cannot be moved: a shared package (its number is what another package refers to), an
    // extension no package kind has, or no free number.
    QString nextFreeName;
    Choice choice = Choice::OwnName;
    QString there; // AlreadyThere: its name on the pen
    // Skip: the shared package's book goes under another number or not at all.
    QString sharedTarget;
    QString targetName() const;
};

struct TransferOptions {
    InstallOptions install;
    TransferProgress progress;
    std::function<bool()> cancelled; // asked between packages
    // Whether the pen can still be read after a failed copy: it decides between carrying on
    // and stopping with the message that the pen is gone. By default the pen must still be the
    // one the run began on (see runTransfer).
    std::function<bool(const QString& pathKavo)> penPresent;
    // The same for the folder a package is copied from, after its file could not be read; asked
    // for copies between pens only (a backup file that cannot be read is a damaged backup).
    std::function<bool(const QString& sourceFolder)> sourcePresent;
};

// A package put on the pen.
struct CopiedPackage {
    QString name; // its own name
    QString target; // the name it got: its own, or the next free one the user chose
};

// A package left out.
struct SkippedPackage {
    QString name;
    // A shared package is left out when the package it names (this one) goes under another
    // number or not at all; empty for any other reason.
    QString sharedTarget;
};

struct TransferReport {
    TransferProblem problem = TransferProblem::None; // None: every chosen package is on the pen, or cancelled
    bool cancelled = false;
    QList<CopiedPackage> restored;
    QList<CopiedPackage> alreadyThere; // on the pen already (`target`: under which name): not copied
    QList<SkippedPackage> skipped;
    QStringList failed; // tried, and not on the pen
    QStringList damaged; // backup files that cannot be read or are not what was backed up
    QStringList notAttempted; // not tried: the run stopped before them

    // Whether the run ended before it had tried every chosen package.
    bool stoppedEarly() const { return cancelled || !notAttempted.isEmpty(); }
};

// Copies the planned packages onto the pen. The space for all of them is checked first; a
// package is installed unchanged (header included) under its planned name, never replacing
// anything. A backup file is read once, by the copy, and what the pen holds is checked against
// the manifest's hash: a file that does not match or cannot be read is named as damaged and the
// others go on. A pen that goes away, the target or the one copied from, stops the run at the
// first failure that shows it; what was not tried is named apart from what failed. Without a
// presence check in the options, a pen counts as present while its package folder reads, its
// volume answers and its identity (device, product.ini's serial) is the one it had when the run
// began: a pulled pen's stale mount may still list an empty folder.
TransferReport runTransfer(
    const QList<PlannedItem>& plan, const QString& pathKavo, const TransferOptions& options = {});
