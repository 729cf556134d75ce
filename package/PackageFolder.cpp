/*
 * Opens a pen's package directory one part at a time through descriptors and, on failure, records
 * the reason as a Problem. Below a "USER/CUSTOM" volume it refuses links and any part on another
 * device, and it can make missing parts. After that, isTaken, forEachName and sync all work on the
 * held descriptor rather than on the path. isTaken first looks the name up directly and only reads
 * the listing when a name differing in letter case could still be present.
 */
#include "PackageFolder.h"

#include "MainThreadGuard.h"

#include "AsciiCase.h"
#include "FileSync.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

const QString VolumeTail = QStringLiteral("USER/CUSTOM");

// Retries when a signal interrupts the call. O_NOFOLLOW makes a final link fail with ELOOP and
// O_DIRECTORY makes a non-folder fail with ENOTDIR; problemOf tells these two cases apart
// afterwards.
int openFolder(int directoryFd, const QByteArray& name)
{
    int fd;
    do
        fd = ::openat(directoryFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Maps the errno of a failed open to a Problem. For ELOOP or ENOTDIR it looks at the entry itself,
// without following it, to tell a link from another kind of entry; if that lookup also fails, the
// result is NotFolder.
PackageFolder::Problem problemOf(int directoryFd, const QByteArray& name, int error)
{
    if (error == ENOENT)
        return PackageFolder::Problem::Missing;
    if (error == ELOOP || error == ENOTDIR) {
        struct stat info;
        if (::fstatat(directoryFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return S_ISLNK(info.st_mode) ? PackageFolder::Problem::Link : PackageFolder::Problem::NotFolder;
        return PackageFolder::Problem::NotFolder;
    }
    return PackageFolder::Problem::Unreadable;
}

bool sameIgnoringCase(const char* name, const QByteArray& other)
{
    // The lengths are compared first, so the letter-by-letter comparison only runs on names of
    // equal length.
    const size_t length = std::strlen(name);
    return length == size_t(other.size()) && sameIgnoringAsciiCase(name, other.constData(), length);
}

// File systems whose name lookup ignores the case of ASCII letters.
bool ignoresLetterCase(int fd)
{
    struct statfs info;
    return ::fstatfs(fd, &info) == 0
        && (info.f_type == MSDOS_SUPER_MAGIC || info.f_type == EXFAT_SUPER_MAGIC);
}

} // namespace

PackageFolder PackageFolder::open(const QString& pathKavo, Create create)
{
    // A default folder carries Problem::NoVolume, which is what an empty or relative path returns.
    PackageFolder folder;
    if (pathKavo.isEmpty() || !QDir::isAbsolutePath(pathKavo))
        return folder;
    checkNotMainThread(pathKavo.toUtf8().constData());
    folder.m_path = pathKavo.endsWith(QLatin1Char('/')) ? pathKavo : pathKavo + QLatin1Char('/');

    QString trimmed = folder.m_path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    // Example: "/media/pen/USER/CUSTOM/" gives base "/media/pen" and parts {"USER", "CUSTOM"}.
    // "/home/a/b" gives base "/home/a" and parts {"b"}, "/x" gives base "/" and parts {"x"}, and
    // "/" gives no parts.
    const bool belowVolume = trimmed.endsWith(QLatin1Char('/') + VolumeTail);
    QString base;
    QStringList parts;
    if (belowVolume) {
        base = trimmed.left(trimmed.size() - VolumeTail.size());
        parts = VolumeTail.split(QLatin1Char('/'));
    } else if (trimmed != QLatin1String("/")) {
        const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
        base = slash == 0 ? QStringLiteral("/") : trimmed.left(slash);
        parts = QStringList { trimmed.mid(slash + 1) };
    } else {
        base = trimmed;
    }

    // The volume itself may be reached through links; what lies below it may not.
    FileDescriptor current(::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The device of the base is kept so that each part below the volume can be compared against
    // it.
    struct stat volume;
    if (!current.isValid() || ::fstat(current.get(), &volume) != 0) {
        // When the walk is below a volume, a base that will not open means the pen is not mounted.
        folder.m_problem = belowVolume ? Problem::NoVolume : problemOf(AT_FDCWD, {}, errno);
        return folder;
    }
    // Each part is opened relative to the one before it, so renaming a part higher up cannot
    // redirect the walk.
    for (const QString& part : parts) {
        const QByteArray name = QFile::encodeName(part);
        int next = openFolder(current.get(), name);
        // A folder is only made below a volume with Create::Missing. EEXIST from a concurrent
        // creation also counts as success.
        if (next < 0 && errno == ENOENT && create == Create::Missing && belowVolume) {
            // A pen fresh from the factory may lack the folder; make it durable before use.
            if ((::mkdirat(current.get(), name.constData(), 0777) == 0 || errno == EEXIST)
                && syncDirectory(current.get()))
                next = openFolder(current.get(), name);
        }
        if (next < 0) {
            folder.m_problem = problemOf(current.get(), name, errno);
            return folder;
        }
        current = FileDescriptor(next);
        struct stat info;
        if (::fstat(current.get(), &info) != 0) {
            folder.m_problem = Problem::Unreadable;
            return folder;
        }
        // Only paths below a volume are held to the volume's device.
        if (belowVolume && info.st_dev != volume.st_dev) {
            folder.m_problem = Problem::OtherVolume;
            return folder;
        }
    }
    folder.m_fd = std::move(current);
    folder.m_problem = Problem::None;
    return folder;
}

PackageFolder PackageFolder::adopt(FileDescriptor fd, const QString& path)
{
    PackageFolder folder;
    folder.m_path = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    // The adopted descriptor is not checked; only whether it is valid sets the problem.
    folder.m_problem = fd.isValid() ? Problem::None : Problem::Unreadable;
    folder.m_fd = std::move(fd);
    return folder;
}

bool PackageFolder::isReadable(const QString& pathKavo)
{
    const PackageFolder folder = open(pathKavo);
    // The visitor never stops the walk, so the result says whether the whole listing could be
    // read.
    return folder.isOpen() && folder.forEachName([](const char*) { return true; });
}

bool PackageFolder::isTaken(const QString& name) const
{
    if (!isOpen())
        return false;
    const QByteArray encoded = QFile::encodeName(name);
    struct stat info;
    if (::fstatat(m_fd.get(), encoded.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    // Any error other than ENOENT counts as taken, so that a name which cannot be examined is
    // never reused.
    if (errno != ENOENT)
        return true;
    // FAT's own lookup has ignored the case already. Elsewhere only a read of the folder finds
    // a name that differs in case, and only a name with a letter can.
    if (ignoresLetterCase(m_fd.get()) || !std::any_of(encoded.begin(), encoded.end(), isAsciiLetter))
        return false;
    bool taken = false;
    // A listing cut short may have missed the name.
    const bool read = forEachName([&](const char* entry) {
        taken = sameIgnoringCase(entry, encoded);
        return !taken;
    });
    return taken || !read;
}

bool PackageFolder::sync() const { return syncDirectory(m_fd.get()); }

bool PackageFolder::forEachName(const std::function<bool(const char* name)>& visit) const
{
    // A duplicate is used because closedir closes the descriptor it was given, while the folder
    // must keep its own. If fdopendir fails, the duplicate has to be closed here.
    const int listing = isOpen() ? ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0) : -1;
    DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!directory) {
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    // The duplicate shares its position with the folder's descriptor: start at the beginning.
    ::rewinddir(directory);
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // to tell the two apart.
    errno = 0;
    const dirent* entry;
    while ((entry = ::readdir(directory)) && visit(entry->d_name))
        errno = 0;
    // Stopped by `visit`, or at the end without an error.
    const bool complete = entry != nullptr || errno == 0;
    ::closedir(directory);
    return complete;
}
