#pragma once

#include "Catalogue.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <stop_token>
#include <sys/stat.h>
#include <unistd.h>

// The walk of a package folder that the scan and the check share, so that both see the same
// entries: what is listed, and what is not.

namespace PackageWalk {

// A shared package names its target by book sticker number; anything that could leave the
// directory is treated as a missing target.
inline bool isPlainName(const QString& rest)
{
    return !rest.contains(QLatin1Char('/')) && !rest.contains(QLatin1String(".."))
        && !rest.contains(QChar(0));
}

// Listed entries have relative paths of exactly this many characters (UTF-16 units).
constexpr qsizetype ListedLength = 7;

inline bool isAscii(const char* name, size_t bytes)
{
    return std::all_of(name, name + bytes, [](char c) { return uchar(c) < 0x80; });
}

// The name of a directory entry as the walk shows it, or nothing for a name that is not valid
// UTF-8 and so could not be opened again by its decoded path (Qt's directory listing skips
// those too).
inline std::optional<QString> decodedName(const char* name, size_t bytes, bool ascii)
{
    if (ascii)
        return QString::fromLatin1(name, qsizetype(bytes));
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(QByteArrayView(name, qsizetype(bytes)));
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

// Walks the directory open on `fd` in the order the file system yields its entries, a folder
// before what it holds, symbolic links not followed, and calls `visit` for every entry of the
// listed length with its relative path, the descriptor of its folder and its name there. A pen
// holds thousands of entries that cannot be listed: their names are not decoded, and folders
// too deep to hold a listed entry are not entered. `dotNames`, when given, gets the names in
// the walked directory itself that start with a dot. Returns false when a listing, its own or a
// subfolder's, could not be read to its end: readdir ends a failed read as it ends a listing,
// and only errno tells them apart.
template <typename Visit>
bool walk(int fd, const QString& prefix, QList<QByteArray>* dotNames, const std::stop_token& stop,
    const Visit& visit)
{
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
        ::close(fd);
        return false;
    }
    const DirectoryReadCall read = directoryReadCall();
    bool complete = true;
    for (;;) {
        if (stop.stop_requested())
            break;
        errno = 0;
        const dirent* entry = read(directory);
        if (!entry) {
            if (errno != 0)
                complete = false;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.') {
            if (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))
                continue;
            if (dotNames)
                dotNames->append(QByteArray(name));
        }
        const size_t bytes = std::strlen(name);
        const bool ascii = isAscii(name, bytes);
        // UTF-8 takes at most three bytes for one UTF-16 unit.
        const qsizetype leastUnits = qsizetype(ascii ? bytes : (bytes + 2) / 3);
        if (prefix.size() + leastUnits > ListedLength)
            continue;
        const std::optional<QString> decoded = decodedName(name, bytes, ascii);
        if (!decoded)
            continue;
        const qsizetype length = prefix.size() + decoded->size();
        if (length == ListedLength)
            visit(prefix.isEmpty() ? *decoded : prefix + *decoded, ::dirfd(directory), name);
        // Everything below a longer folder path is longer than a listed entry.
        if (length > ListedLength - 2)
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            isDirectory = ::fstatat(::dirfd(directory), name, &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISDIR(info.st_mode);
        }
        if (!isDirectory)
            continue;
        const int sub = ::openat(::dirfd(directory), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A subfolder that is refused (no permission, replaced by a link meanwhile) holds nothing
        // the walk may list; one whose listing breaks off leaves the whole listing short.
        if (sub >= 0 && !walk(sub, prefix + *decoded + QLatin1Char('/'), nullptr, stop, visit))
            complete = false;
    }
    ::closedir(directory);
    return complete;
}

} // namespace PackageWalk
