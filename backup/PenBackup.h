#pragma once

#include "PackageCopy.h"

#include <QString>
#include <QStringList>

#include <chrono>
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
    FolderMissing, // the folder chosen does not exist
    FolderOnPen, // the folder chosen lies on the pen being backed up
    Failed,
};

// Progress of a backup, restore or copy: bytes done of all bytes to copy, and the file at work.
using TransferProgress = std::function<void(qint64 done, qint64 total, const QString& name)>;

struct BackupOptions {
    // The copy's settings the backup uses: volumeSpace (the backup folder's disk), blockSize,
    // and beforeReadBack, run on each copy once written, before it is checked against the pen's
    // hash (copies are flushed in batches, each before its rename).
    InstallOptions install;
    TransferProgress progress;
    // Asked between files; a file in progress is finished first.
    std::function<bool()> cancelled;
    // Asked after a file failed to copy: whether the pen is still there. When it is not, the
    // backup stops at once. Empty: the pen's package folder still opens and lists to its end.
    std::function<bool()> penPresent;
    // A pulled pen fails its reads a moment before the system lets go of it (on a busy machine,
    // seconds). The first read that fails, and a run that ends with files it could not read,
    // ask `penPresent` again for this long before they blame the files.
    std::chrono::milliseconds presenceGrace { 0 };
    // Asked for each file the quick check finds unchanged: true has it read and hashed again,
    // and its copy in the folder too. Empty: the quick check decides.
    std::function<bool()> fullVerify;
};

struct BackupReport {
    BackupProblem problem = BackupProblem::None; // None when it ran to its end or was cancelled
    bool incremental = false; // the folder held a backup of this pen: only what changed was copied
    bool cancelled = false;
    QStringList copied; // installed names copied now
    QStringList unchanged; // already in the folder, the same as on the pen
    QStringList hashed; // of `unchanged`, those read and hashed to tell (not the quick check)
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

// The positioned read every read of a pen's file by the backup goes through (`readAt`), apart
// from the catalogue's title reads; tests replace it to count or fail reads, and put `readAt` back.
using BackupReadCall = qint64 (*)(int fd, qint64 offset, char* data, qint64 length);
BackupReadCall& backupReadCall();

// Backs up the packages of a pen's package directory into `folder`, byte for byte under their
// installed names, and writes the manifest. Nothing on the pen is written. The folder must be
// empty (apart from what a backup of this pen put there) or hold a backup of the pen with this
// serial; then only files that are missing or differ are copied: a file the manifest lists is
// taken as unchanged when its size, modification time and header bytes on the pen and its
// copy's size and modification time are as recorded (the quick check), else it is read and
// hashed. Each pen file copied is read once: hashed as it is copied, and the copy checked
// against that hash on the computer. A folder without a manifest whose files are each byte for
// byte the pen's package of that name (a first backup cut off before its manifest) is taken up
// as such. A file is copied into a staging folder inside
// `folder` and moved over the old one only once it is complete and checked, so the folder only
// ever holds complete files, and the manifest lists exactly those, also when the backup stops
// early (no space, pen gone, cancelled). Files of the folder that are no longer on the pen stay,
// with their manifest entries. Nothing in the folder is followed through a link.
BackupReport backupPen(
    const QString& pathKavo, const QString& serial, const QString& folder, const BackupOptions& options = {});
