/*
 * Hashes a package with the header fields an install writes read as zeros, so that a source and
 * its installed copy compare equal. findInstalledCopy first narrows the folder listing by name,
 * extension and size, so that only regular files the size of the source are read. It hashes the
 * source only when at least one candidate exists, then hashes the candidates in name order.
 */
#include "PackageHash.h"

#include "BookHeader.h"
#include "FileHash.h"
#include "PackageFolder.h"
#include "PackageKind.h"
#include "PenFile.h"

#include <QFile>

#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <vector>

QList<ByteRange> installWrittenRanges(const QString& extBook, int nTypeBook)
{
    QList<ByteRange> ranges;
    // Only kinds marked startSticker in the table, which means ".dar" alone, get a start sticker
    // range.
    const bool startSticker = keepsStartSticker(extBook);
    // "unb" packages get no book code; their start sticker is the masked one.
    if (startSticker && nTypeBook == 2)
        ranges.append({ BookHeader::MaskedStartOffset, BookHeader::MaskedStartLength });
    if (nTypeBook != 2) {
        ranges.append({ BookHeader::BookCodeOffset, BookHeader::BookCodeLength });
        ranges.append({ BookHeader::CodeKeyOffset, 1 });
        ranges.append({ BookHeader::MaskedBookCodeOffset, BookHeader::BookCodeLength });
    }
    // Example: ".dar" with type 0 gives 336..339, 343, 373..376 and 379..382. ".dar" with type 2
    // gives only 141..142, and ".das" with type 1 gives the first three ranges.
    if (startSticker && nTypeBook != 2)
        ranges.append({ BookHeader::StartStickerOffset, BookHeader::StartStickerLength });
    return ranges;
}

QString installedContentHash(
    int fd, const QString& extBook, int nTypeBook, const std::function<bool()>& cancelled)
{
    const QList<ByteRange> ranges = installWrittenRanges(extBook, nTypeBook);
    Sha256 hash;
    std::vector<char> buffer(1024 * 1024);
    // The file is read in 1 MiB blocks. Each range is cleared where it overlaps the current block,
    // so a field split across two blocks is zeroed in both.
    for (qint64 offset = 0;;) {
        if (cancelled && cancelled())
            return {};
        const qint64 got = readAt(fd, offset, buffer.data(), qint64(buffer.size()));
        // A read error returns empty, so a partial hash never matches another one.
        if (got < 0)
            return {};
        if (got == 0)
            break;
        for (const ByteRange& range : ranges) {
            const qint64 from = std::max(range.offset, offset);
            const qint64 to = std::min(range.offset + range.length, offset + got);
            if (from < to)
                std::fill(buffer.begin() + (from - offset), buffer.begin() + (to - offset), '\0');
        }
        hash.add(QByteArrayView(buffer.data(), got));
        offset += got;
    }
    return hash.hex();
}

QString findInstalledCopy(const QString& pathKavo, int sourceFd, const QString& extBook, int nTypeBook,
    const std::function<bool()>& cancelled)
{
    struct stat source;
    const PackageFolder folder = PackageFolder::open(pathKavo);
    if (!folder.isOpen() || ::fstat(sourceFd, &source) != 0)
        return {};
    QStringList candidates;
    folder.forEachName([&](const char* name) {
        const QString text = QFile::decodeName(name);
        struct stat info;
        // The first three characters must all be digits, which is stricter than isPackageFileName.
        // Links are not followed, so only regular files qualify.
        if (isPackageFileName(text) && text.mid(3).compare(extBook, Qt::CaseInsensitive) == 0
            && std::all_of(text.begin(), text.begin() + 3, [](QChar c) { return c.isDigit(); })
            && ::fstatat(folder.fd(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)
            && info.st_size == source.st_size)
            candidates.append(text);
        return true;
    });
    if (candidates.isEmpty())
        return {};
    const QString wanted = installedContentHash(sourceFd, extBook, nTypeBook, cancelled);
    if (wanted.isEmpty())
        return {};
    // Sorting makes the lowest-named matching copy the one returned.
    std::sort(candidates.begin(), candidates.end());
    for (const QString& name : candidates) {
        const PenFile copy = PenFile::openEntry(folder.fd(), QFile::encodeName(name).constData());
        if (copy.isOpen() && installedContentHash(copy.fd(), extBook, nTypeBook, cancelled) == wanted)
            return name;
        // A cancelled hash is empty and never equals `wanted`, which is not empty, so cancellation
        // is checked here, after a miss.
        if (cancelled && cancelled())
            return {};
    }
    return {};
}
