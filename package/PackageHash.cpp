#include "PackageHash.h"

#include "BookHeader.h"
#include "FileHash.h"
#include "PenFile.h"

#include <algorithm>
#include <vector>

QList<ByteRange> installWrittenRanges(const QString& extBook, int nTypeBook)
{
    QList<ByteRange> ranges;
    const bool startSticker = keepsStartSticker(extBook);
    // "unb" packages get no book code; their start sticker is the masked one.
    if (startSticker && nTypeBook == 2)
        ranges.append({ BookHeader::MaskedStartOffset, BookHeader::MaskedStartLength });
    if (nTypeBook != 2) {
        ranges.append({ BookHeader::BookCodeOffset, BookHeader::BookCodeLength });
        ranges.append({ BookHeader::CodeKeyOffset, 1 });
        ranges.append({ BookHeader::MaskedBookCodeOffset, BookHeader::BookCodeLength });
    }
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
    for (qint64 offset = 0;;) {
        if (cancelled && cancelled())
            return {};
        const qint64 got = readAt(fd, offset, buffer.data(), qint64(buffer.size()));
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
