/*
 * Creates, recognises and removes the install's temporary copies in a package folder.
 * createTemporaryCopy makes a new, randomly named file with an exclusive create and holds an flock
 * on it. removeStaleTemporaryNames tries the same lock without waiting: a copy whose lock is held
 * is kept, and one nobody holds is removed through HeldRemoval, whose finish flushes the folder. A
 * creator that loses the race to a scan finds its file unlinked once it has the lock, and tries
 * another name.
 */
#include "TemporaryCopy.h"

#include "FileSync.h"
#include "HeldRemoval.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {
const QString TemporaryPrefix = QStringLiteral(".penshelf-");
const QString TemporarySuffix = QStringLiteral(".tmp");
constexpr int TemporaryRandomLength = 8;
}

bool isTemporaryCopyName(const QString& name)
{
    // The name must be exactly prefix, eight characters and suffix, 10 + 8 + 4 = 22 characters,
    // and each middle character must be a lower-case letter or a digit, the set
    // createTemporaryCopy draws from. ".penshelf-ab12cd34.tmp" passes; the same name with
    // "AB12CD34" does not.
    if (name.size() != TemporaryPrefix.size() + TemporaryRandomLength + TemporarySuffix.size()
        || !name.startsWith(TemporaryPrefix) || !name.endsWith(TemporarySuffix))
        return false;
    for (qsizetype i = TemporaryPrefix.size(); i < TemporaryPrefix.size() + TemporaryRandomLength; ++i) {
        const QChar c = name.at(i);
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))))
            return false;
    }
    return true;
}

TemporaryCopy createTemporaryCopy(const PackageFolder& folder)
{
    static const char Letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    if (!folder.isOpen())
        return {};
    // O_EXCL makes a name that is already in the folder fail with EEXIST, which only draws a new
    // name; up to 64 names are tried, and any other open error gives up with an empty copy.
    for (int attempt = 0; attempt < 64; ++attempt) {
        QString name = TemporaryPrefix;
        for (int i = 0; i < TemporaryRandomLength; ++i)
            name += QLatin1Char(Letters[QRandomGenerator::global()->bounded(int(sizeof Letters - 1))]);
        name += TemporarySuffix;
        FileDescriptor fd(::openat(folder.fd(), QFile::encodeName(name).constData(),
            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.isValid()) {
            if (errno == EEXIST)
                continue;
            return {};
        }
        int locked;
        // Waits until the lock is granted, retrying when a signal interrupts the wait.
        do
            locked = ::flock(fd.get(), LOCK_EX);
        while (locked != 0 && errno == EINTR);
        if (locked != 0)
            return {};
        // A scan may have taken this file for a leftover between its creation and the lock:
        // then it is gone, and another name is tried.
        struct stat info;
        if (::fstat(fd.get(), &info) != 0)
            return {};
        // A link count of zero means a scan unlinked the file; this attempt's descriptor is
        // dropped.
        if (info.st_nlink == 0)
            continue;
        return { std::move(fd), name };
    }
    return {};
}

int removeStaleTemporaries(const PackageFolder& folder, int* failed)
{
    QList<QByteArray> names;
    folder.forEachName([&](const char* name) {
        // Every name of a full pen passes here: only the few that start like a copy are kept.
        if (name[0] == '.')
            names.append(QByteArray(name));
        return true;
    });
    return removeStaleTemporaries(folder, names, failed);
}

int removeStaleTemporaries(const PackageFolder& folder, const QList<QByteArray>& names, int* failed)
{
    int removed = 0;
    int notRemoved = 0;
    bool unflushed = false;
    // Removed and NotFlushed both mean the file is gone and count as removed, Failed counts as not
    // removed, and Held, NotTemporary and NotFile count as neither.
    for (const StaleRemoval result : removeStaleTemporaryNames(folder, names)) {
        if (result == StaleRemoval::Removed || result == StaleRemoval::NotFlushed)
            ++removed;
        else if (result == StaleRemoval::Failed)
            ++notRemoved;
        unflushed = unflushed || result == StaleRemoval::NotFlushed;
    }
    // Left unflushed, the freed clusters would only be lost to the pen: that counts as done.
    if (unflushed)
        ++notRemoved;
    if (failed)
        *failed = notRemoved;
    return removed;
}

QList<StaleRemoval> removeStaleTemporaryNames(const PackageFolder& folder, const QList<QByteArray>& names)
{
    // Every slot starts as NotFile, and that is what stays where the folder is not open or the
    // name does not open as a file.
    QList<StaleRemoval> results(names.size(), StaleRemoval::NotFile);
    QList<qsizetype> removed;
    HeldRemoval removal(folder.fd());
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QByteArray& encoded = names[i];
        const QString name = QFile::decodeName(encoded);
        if (!isTemporaryCopyName(name)) {
            results[i] = StaleRemoval::NotTemporary;
            continue;
        }
        if (!folder.isOpen())
            continue;
        PenFile file = PenFile::openAt(folder.fd(), name);
        if (!file.isOpen())
            continue;
        // A running install holds its lock; only a copy nobody holds is a leftover.
        if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
            results[i] = StaleRemoval::Held;
            continue;
        }
        if (removal.remove(encoded.constData(), std::move(file))) {
            results[i] = StaleRemoval::Removed;
            removed.append(i);
        } else {
            results[i] = StaleRemoval::Failed;
        }
    }
    // The folder is flushed once for all removals; when that fails, every name removed in this
    // call becomes NotFlushed.
    if (!removed.isEmpty() && !removal.finish().names) {
        for (const qsizetype i : removed)
            results[i] = StaleRemoval::NotFlushed;
    }
    return results;
}
