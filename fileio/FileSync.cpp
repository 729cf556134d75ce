/*
 * Routes the pen's flushes, removals and renames through tables of replaceable functions, so tests
 * can act out failing system calls. syncCalls() holds one table for the whole process, set to the
 * real calls on first use, and syncFile, syncDirectory and unlinkAt go through it;
 * renameNoReplaceAt takes its table as an argument instead. A rename that must not replace tries
 * renameat2 first, then a hard link followed by an unlink, and reports through RenameResult which
 * names exist afterwards.
 */
#include "FileSync.h"

#include "PenFile.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

SyncCalls systemSyncCalls()
{
    return {
        [](int fd) { return ::fsync(fd); },
        [](int dir, const char* name, int flags) { return ::unlinkat(dir, name, flags); },
    };
}

SyncCalls& syncCalls()
{
    // A function-local static, built once on the first call; a test assigns through the returned
    // reference and every later call uses its replacement.
    static SyncCalls calls = systemSyncCalls();
    return calls;
}

int unlinkAt(int directoryFd, const char* name, int flags)
{
    return syncCalls().unlinkat(directoryFd, name, flags);
}

// A negative descriptor, as from a failed open, is reported as failure without calling fsync.
bool syncFile(int fd) { return fd >= 0 && syncCalls().fsync(fd) == 0; }

bool syncDirectory(int directoryFd)
{
    if (directoryFd < 0)
        return false;
    if (syncCalls().fsync(directoryFd) == 0)
        return true;
    // Only EINVAL and EOPNOTSUPP, the answers of a file system that cannot fsync a directory, fall
    // back to syncfs; any other errno is a real failure.
    return (errno == EINVAL || errno == EOPNOTSUPP) && ::syncfs(directoryFd) == 0;
}

bool syncDirectory(const QString& directory)
{
    const FileDescriptor fd(
        ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return syncDirectory(fd.get());
}

RenameCalls systemRenameCalls()
{
    return {
        [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
            return ::renameat2(fromDir, from, toDir, to, flags);
        },
        [](int fromDir, const char* from, int toDir, const char* to, int flags) {
            return ::linkat(fromDir, from, toDir, to, flags);
        },
        [](int dir, const char* name, int flags) { return ::unlinkat(dir, name, flags); },
    };
}

RenameResult renameNoReplaceAt(
    int fromDirectory, const QString& from, int toDirectory, const QString& to, const RenameCalls& calls)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (calls.renameat2(fromDirectory, source.constData(), toDirectory, target.constData(), RENAME_NOREPLACE)
        == 0)
        return RenameResult::Done;
    if (errno == EEXIST)
        return RenameResult::TargetExists;
    // Only the errno values that mean the flag or the call is unsupported go on to the link
    // fallback; anything else, such as a missing source, is final.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return RenameResult::Failed;

    // No RENAME_NOREPLACE here: link() refuses an existing name as well.
    if (calls.linkat(fromDirectory, source.constData(), toDirectory, target.constData(), 0) != 0) {
        if (errno == EEXIST)
            return RenameResult::TargetExists;
        // No hard links either (FAT on an old kernel, a directory): there is no way to rename
        // that cannot replace a name taken after a check.
        if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK)
            return RenameResult::Unsupported;
        return RenameResult::Failed;
    }
    // The file already has its new name as a second link here, so a failed unlink leaves it under
    // both names.
    if (calls.unlinkat(fromDirectory, source.constData(), 0) != 0)
        return RenameResult::BothNames;
    return RenameResult::Done;
}

RenameResult renameNoReplace(const QString& from, const QString& to)
{
    return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

bool renameReplacingAt(int fromDirectory, const QString& from, int toDirectory, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    return ::renameat(fromDirectory, source.constData(), toDirectory, target.constData()) == 0;
}
