#pragma once

#include "PackageCopy.h"

#include <QString>
#include <QStringList>

#include <functional>

// What stopped a backup, or made it incomplete.
enum class BackupProblem {
    None,
    OtherPen, // the folder holds another pen's backup
    NotBackup, // the folder holds other files
    BadManifest,
    NoPen, // the pen's package folder cannot be read
    NoSpace,
    PenGone,
    ListingIncomplete, // the pen's package folder could not be read to its end
    Failed,
};

// Progress of a backup, restore or copy: bytes done of all bytes to copy, and the file at work.
using TransferProgress = std::function<void(qint64 done, qint64 total, const QString& name)>;

struct BackupOptions {
    // The copy engine's settings: the backup goes through the install's copy (temporary name,
    // flush, read back from the disk and compared with the pen, then the name).
    InstallOptions install;
    TransferProgress progress;
    // Asked between files; a file in progress is finished first.
    std::function<bool()> cancelled;
    // Asked after a file failed to copy: whether the pen is still there. When it is not, the
    // backup stops at once. Empty: the pen's package folder still opens and lists to its end.
    std::function<bool()> penPresent;
};

struct BackupReport {
    BackupProblem problem = BackupProblem::None; // None when it ran to its end or was cancelled
    bool incremental = false; // the folder held a backup of this pen: only what changed was copied
    bool cancelled = false;
    QStringList copied; // installed names copied now
    QStringList unchanged; // already in the folder, the same as on the pen
    QStringList notCopied; // entries that are no package file (links, folders) or lie in a subfolder
    QStringList unreadable; // packages listed on the pen that could not be opened or read
    QStringList failed;
    // Whether it stopped before trying every package: cancelled, or stopped by a problem other
    // than files that failed one by one.
    bool stoppedEarly() const
    {
        return cancelled || (problem != BackupProblem::None && problem != BackupProblem::Failed);
    }
};

// Backs up the packages of a pen's package directory into `folder`, byte for byte under their
// installed names, and writes the manifest. Nothing on the pen is written. The folder must be
// empty (apart from what a backup of this pen put there) or hold a backup of the pen with this
// serial; then only files that are missing or differ are copied. A folder without a manifest
// whose files are each byte for byte the pen's package of that name (a first backup cut off
// before its manifest) is taken up as such. A file is copied into a staging folder inside
// `folder` and moved over the old one only once it is complete and checked, so the folder only
// ever holds complete files, and the manifest lists exactly those, also when the backup stops
// early (no space, pen gone, cancelled). Files of the folder that are no longer on the pen stay,
// with their manifest entries. Nothing in the folder is followed through a link.
BackupReport backupPen(
    const QString& pathKavo, const QString& serial, const QString& folder, const BackupOptions& options = {});
