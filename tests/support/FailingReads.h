#pragma once

#include "Catalogue.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <dirent.h>
#include <mutex>
#include <unistd.h>

// The catalogue's listing of one folder (named by its last component) breaks off with EIO after
// `entries` entries, "." and ".." counted, as a directory on a failing medium does; every other
// folder reads as usual. With `entries` beyond the folder's size the failure comes where the
// listing would have ended. The system's read is back when it goes out of scope.
class FailingDirectoryReads {
public:
    FailingDirectoryReads(const QByteArray& folderName, int entries)
    {
        state() = { folderName, entries, 0 };
        directoryReadCall() = [](DIR* directory) -> dirent* {
            State& s = state();
            if (folderOf(directory) != s.folder)
                return ::readdir(directory);
            if (s.returned >= s.entries) {
                errno = EIO;
                return nullptr;
            }
            errno = 0;
            dirent* entry = ::readdir(directory);
            if (entry) {
                ++s.returned;
                return entry;
            }
            if (errno == 0)
                errno = EIO;
            return nullptr;
        };
    }
    ~FailingDirectoryReads() { directoryReadCall() = ::readdir; }
    FailingDirectoryReads(const FailingDirectoryReads&) = delete;
    FailingDirectoryReads& operator=(const FailingDirectoryReads&) = delete;

    // Entries handed out from the failing folder before it failed.
    static int returned() { return state().returned; }

private:
    struct State {
        QByteArray folder;
        int entries = 0;
        int returned = 0;
    };
    static State& state()
    {
        static State s;
        return s;
    }
    static QByteArray folderOf(DIR* directory)
    {
        char path[4096];
        const QByteArray link = "/proc/self/fd/" + QByteArray::number(::dirfd(directory));
        const ssize_t length = ::readlink(link.constData(), path, sizeof path);
        const QByteArray full(path, int(std::max<ssize_t>(length, 0)));
        return full.mid(full.lastIndexOf('/') + 1);
    }
};

// The name of the file open on `fd`, as the system names it; empty when it cannot tell.
inline QString fileNameOfDescriptor(int fd)
{
    char path[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t length = ::readlink(link.constData(), path, sizeof path);
    return QFileInfo(QFile::decodeName(QByteArray(path, int(std::max<ssize_t>(length, 0))))).fileName();
}

// Title reads of the files whose names are listed fail with EIO, as on a medium with bad
// sectors; the system's read is back when it goes out of scope.
class FailingTitleReads {
public:
    explicit FailingTitleReads(QStringList names)
    {
        failing() = std::move(names);
        titleReadCall() = [](int fd, qint64 offset, char* data, qint64 length) -> qint64 {
            const QString name = fileNameOfDescriptor(fd);
            if (failing().contains(name)) {
                errno = EIO;
                return -1;
            }
            return readAt(fd, offset, data, length);
        };
    }
    ~FailingTitleReads() { titleReadCall() = readAt; }
    FailingTitleReads(const FailingTitleReads&) = delete;
    FailingTitleReads& operator=(const FailingTitleReads&) = delete;

private:
    static QStringList& failing()
    {
        static QStringList names;
        return names;
    }
};

// Records the name of every file whose title is read (from any thread), and reads it; the
// system's read is back when it goes out of scope.
class CountingTitleReads {
public:
    CountingTitleReads()
    {
        clear();
        titleReadCall() = [](int fd, qint64 offset, char* data, qint64 length) -> qint64 {
            const QString name = fileNameOfDescriptor(fd);
            {
                const std::lock_guard lock(state().mutex);
                state().names.append(name);
            }
            return readAt(fd, offset, data, length);
        };
    }
    ~CountingTitleReads() { titleReadCall() = readAt; }
    CountingTitleReads(const CountingTitleReads&) = delete;
    CountingTitleReads& operator=(const CountingTitleReads&) = delete;

    // The names read since the last clear(), sorted.
    static QStringList names()
    {
        const std::lock_guard lock(state().mutex);
        QStringList sorted = state().names;
        sorted.sort();
        return sorted;
    }
    static void clear()
    {
        const std::lock_guard lock(state().mutex);
        state().names.clear();
    }

private:
    struct State {
        std::mutex mutex;
        QStringList names;
    };
    static State& state()
    {
        static State s;
        return s;
    }
};
