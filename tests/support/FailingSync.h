#pragma once

#include "FileSync.h"

#include <array>
#include <cerrno>
#include <memory>

#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

// A pen whose flushes or removals fail with EIO from the n-th call on (counted from 1; 0 never),
// as one that went away or has a bad medium does. The system's calls are back when it goes
// out of scope.
class FailingSync {
public:
    struct Plan {
        int fileFlush = 0; // fsync of a regular file
        int folderFlush = 0; // fsync of a directory
        int unlink = 0;
    };

    explicit FailingSync(const Plan& plan)
    {
        const auto counts = std::make_shared<std::array<int, 3>>();
        const SyncCalls system = systemSyncCalls();
        const auto fails = [counts](int which, int from) {
            if (from <= 0 || ++(*counts)[which] < from)
                return false;
            errno = EIO;
            return true;
        };
        syncCalls() = SyncCalls {
            [=](int fd) {
                struct stat info { };
                const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
                return fails(folder ? 1 : 0, folder ? plan.folderFlush : plan.fileFlush) ? -1
                                                                                         : system.fsync(fd);
            },
            [=](int directory, const char* name, int flags) {
                return fails(2, plan.unlink) ? -1 : system.unlinkat(directory, name, flags);
            },
        };
    }
    ~FailingSync() { syncCalls() = systemSyncCalls(); }
    FailingSync(const FailingSync&) = delete;
    FailingSync& operator=(const FailingSync&) = delete;
};

// Acts out a pen pulled at the n-th flush of a regular file (counted from 1): the pen's volume
// folder moves to "<volume>.pulled", and that flush and every later one fail with EIO. With
// Leaves::StaleMount an empty package folder stays where the pen was, without its product.ini,
// as a pulled pen's stale mount still lists one. The system's calls are back when it goes out
// of scope.
class PullAtFlush {
public:
    enum class Leaves { Nothing, StaleMount };

    PullAtFlush(int n, const QString& volume, Leaves leaves = Leaves::Nothing)
    {
        const SyncCalls system = systemSyncCalls();
        const auto count = std::make_shared<int>(0);
        syncCalls().fsync = [=](int fd) {
            struct stat info { };
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ++*count < n)
                return system.fsync(fd);
            if (*count == n) {
                QDir().rename(volume, volume + QStringLiteral(".pulled"));
                if (leaves == Leaves::StaleMount)
                    QDir().mkpath(volume + QStringLiteral("/USER/CUSTOM"));
            }
            errno = EIO;
            return -1;
        };
    }
    ~PullAtFlush() { syncCalls() = systemSyncCalls(); }
    PullAtFlush(const PullAtFlush&) = delete;
    PullAtFlush& operator=(const PullAtFlush&) = delete;
};

// The same for one pen among several written at once: only flushes of files in `volume` are
// counted and fail, so that the other pens go on as usual.
class PullPenAtFlush {
public:
    PullPenAtFlush(int n, const QString& volume)
    {
        const SyncCalls system = systemSyncCalls();
        const auto count = std::make_shared<int>(0);
        const QString pulled = volume + QStringLiteral(".pulled");
        syncCalls().fsync = [=](int fd) {
            struct stat info { };
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
                return system.fsync(fd);
            char path[4096];
            const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
            const ssize_t length = ::readlink(link.constData(), path, sizeof path);
            const QString file = QFile::decodeName(QByteArray(path, int(std::max<ssize_t>(length, 0))));
            const bool onPen = file.startsWith(volume + QLatin1Char('/')) || file.startsWith(pulled + QLatin1Char('/'));
            if (!onPen || ++*count < n)
                return system.fsync(fd);
            if (*count == n)
                QDir().rename(volume, pulled);
            errno = EIO;
            return -1;
        };
    }
    ~PullPenAtFlush() { syncCalls() = systemSyncCalls(); }
    PullPenAtFlush(const PullPenAtFlush&) = delete;
    PullPenAtFlush& operator=(const PullPenAtFlush&) = delete;
};

// Records every flush while it is in scope: the path the flushed descriptor has at that moment
// (a folder's with a trailing slash). It tells a file flushed before a rename from one flushed
// under its new name. At each folder flush it also notes the removed files this process still
// holds open. It records on top of the calls in use (a FailingSync made before it still fails).
class FlushLog {
public:
    FlushLog()
        : m_previous(syncCalls())
    {
        const SyncCalls previous = m_previous;
        const auto flushed = m_flushed;
        const auto held = m_held;
        syncCalls() = SyncCalls {
            [=](int fd) {
                struct stat info { };
                const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
                flushed->append(pathOf(fd) + (folder ? QStringLiteral("/") : QString()));
                if (folder)
                    held->append(removedFilesHeld());
                return previous.fsync(fd);
            },
            previous.unlinkat,
        };
    }
    ~FlushLog() { syncCalls() = m_previous; }
    FlushLog(const FlushLog&) = delete;
    FlushLog& operator=(const FlushLog&) = delete;

    QStringList flushed() const { return *m_flushed; }
    // Per folder flush, in order: the paths of removed files still open then.
    QList<QStringList> heldAtFolderFlush() const { return *m_held; }

private:
    static QString pathOf(int fd)
    {
        char path[4096];
        const QByteArray link = QByteArray("/proc/self/fd/") + QByteArray::number(fd);
        const ssize_t length = ::readlink(link.constData(), path, sizeof path);
        return QFile::decodeName(QByteArray(path, length > 0 ? int(length) : 0));
    }

    static QStringList removedFilesHeld()
    {
        static const QString deleted = QStringLiteral(" (deleted)");
        QStringList held;
        const QDir descriptors(QStringLiteral("/proc/self/fd"));
        for (const QString& name : descriptors.entryList(QDir::AllEntries | QDir::System)) {
            const QString target = QFile::symLinkTarget(descriptors.filePath(name));
            if (target.endsWith(deleted))
                held.append(target.chopped(deleted.size()));
        }
        return held;
    }

    SyncCalls m_previous;
    std::shared_ptr<QStringList> m_flushed = std::make_shared<QStringList>();
    std::shared_ptr<QList<QStringList>> m_held = std::make_shared<QList<QStringList>>();
};
