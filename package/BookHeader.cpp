/*
 * Reads and writes package header fields: the type tag at the start, which sets a package's kind;
 * the book code, stored plain and masked with a random one-byte key; and the start sticker number,
 * stored plain or, in "unb" packages, as two bytes masked by key bytes the file carries.
 * Descriptor versions work on an open file, while the path writers open it through PenFile and
 * flush once before closing. Writes only overwrite bytes the file already has and never lengthen
 * it.
 */
#include "BookHeader.h"

#include "FileSync.h"
#include "PenFile.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstdlib>

namespace {

// A header write may only overwrite bytes the file already has.
bool holds(int fd, qint64 end)
{
    struct stat info;
    return fd >= 0 && ::fstat(fd, &info) == 0 && info.st_size >= end;
}

// Exactly `length` bytes at `offset`; empty when the file is too short or unreadable.
QByteArray readExact(int fd, qint64 offset, qint64 length)
{
    if (fd < 0)
        return {};
    QByteArray bytes = readAt(fd, offset, length);
    return bytes.size() == length ? bytes : QByteArray();
}

QByteArray littleEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    // Lowest byte first: 0x01020304 becomes the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

// Opens an installed package for a header write, runs it and flushes the file once.
template <typename Write> bool writeAndFlush(const QString& path, Write write)
{
    PenFile file = PenFile::open(path, PenAccess::ReadWrite);
    // The steps short-circuit in this order, so a failed write is never flushed, and a failed
    // flush or close also makes the whole call fail.
    return file.isOpen() && write(file.fd()) && syncFile(file.fd()) && file.close();
}

} // namespace

BookType GetBookType(const QString& sourcePath)
{
    const PenFile file = PenFile::open(sourcePath, PenAccess::Read, PenLinks::Follow);
    return GetBookType(file.isOpen() ? file.fd() : -1, sourcePath);
}

BookType GetBookType(int fd, const QString& sourcePath)
{
    // Only the last three characters are compared, letter case included, so "a.dsb" is a story
    // package and "a.dab" is not.
    const bool story = sourcePath.right(3) == QLatin1String("dsb");
    const QByteArray head = fd >= 0
        ? readAt(fd, 0, BookHeader::SmartMarkerOffset + BookHeader::SmartMarkerLength)
        : QByteArray();
    return bookTypeOfHeader(head, story);
}

BookType bookTypeOfHeader(QByteArrayView head, bool story)
{
    QString tag;
    {
        QStringDecoder utf8(QStringDecoder::Utf8);
        // The tag is the first TypeTagLength bytes read as UTF-8; bytes that are not UTF-8 clear
        // it, and lower-casing lets "DEB" match "deb".
        tag = utf8(head.first(std::min<qsizetype>(head.size(), BookHeader::TypeTagLength)));
        if (utf8.hasError())
            tag.clear();
        tag = tag.toLower();
    }

    if (story)
        return tag == QLatin1String("deb") ? BookType { ExtStory, 1, 4 } : BookType { ExtStory, 0, 0 };
    if (tag == QLatin1String("deb"))
        return { ExtSmart, 1, 4 };
    // Type 2 either way; an all-zero marker field makes the package self-made, and so does a head
    // too short to reach the field.
    if (tag == QLatin1String("unb")) {
        // Bytes beyond the end of a short file count as zero.
        const QByteArrayView marker
            = head.sliced(std::min<qsizetype>(head.size(), BookHeader::SmartMarkerOffset));
        const QByteArrayView field
            = marker.first(std::min<qsizetype>(marker.size(), BookHeader::SmartMarkerLength));
        const bool zero = std::all_of(field.cbegin(), field.cend(), [](char c) { return c == 0; });
        return { zero ? ExtSelfMade : ExtSmart, 2, 3 };
    }
    return { ExtSelfMade, 0, 0 };
}

quint32 bookCodeFor(int bookOid, int nTypeBook)
{
    if (nTypeBook == 2)
        return 0;
    if (nTypeBook == 0)
        return quint32(bookOid) + BookHeader::BaseUntagged;
    return quint32(bookOid)
        + (bookOid < BookHeader::DebStep ? BookHeader::BaseDebLow : BookHeader::BaseDebHigh);
}

BookCode readBookCode(QByteArrayView head, int nTypeBook)
{
    if (nTypeBook == 2 || head.size() < BookHeader::MaskedBookCodeOffset + BookHeader::BookCodeLength)
        return {};
    const auto byteAt = [&](qint64 offset) { return quint8(head[offset]); };
    const quint8 key = byteAt(BookHeader::CodeKeyOffset);
    quint32 code = 0;
    // The field counts as written when the key or any code byte is nonzero; it can agree only with
    // a key of 1..253, the range setSmartBookInfo draws from.
    bool written = key != 0;
    bool agreeing = key >= 1 && key <= 253;
    for (int i = 0; i < BookHeader::BookCodeLength; ++i) {
        const quint8 plain = byteAt(BookHeader::BookCodeOffset + i);
        const quint8 masked = byteAt(BookHeader::MaskedBookCodeOffset + i);
        code |= quint32(plain) << (8 * i);
        written = written || plain != 0 || masked != 0;
        // Each masked byte must equal its plain byte XOR the key XOR CodeMask.
        agreeing = agreeing && masked == (plain ^ key ^ BookHeader::CodeMask);
    }
    if (!written)
        return {};
    // The inverse of bookCodeFor: only a code it can give names a number.
    int bookOid = -1;
    // Each range is what one bookCodeFor branch can give: for type 1, BaseDebLow + 5 gives 5 only
    // when 5 is below DebStep.
    if (nTypeBook == 0 && code >= BookHeader::BaseUntagged && code < BookHeader::BaseUntagged + 1000)
        bookOid = int(code - BookHeader::BaseUntagged);
    else if (nTypeBook == 1 && code >= BookHeader::BaseDebLow
        && code < BookHeader::BaseDebLow + BookHeader::DebStep)
        bookOid = int(code - BookHeader::BaseDebLow);
    else if (nTypeBook == 1 && code >= BookHeader::BaseDebHigh + BookHeader::DebStep
        && code < BookHeader::BaseDebHigh + 1000)
        bookOid = int(code - BookHeader::BaseDebHigh);
    // A code that is written but fails its mask, or lies outside every range, is damaged.
    if (!agreeing || bookOid < 0)
        return { BookCodeState::Damaged, -1 };
    return { BookCodeState::Intact, bookOid };
}

RandomBelow systemRandom()
{
    return [](quint32 bound) { return quint32(arc4random_uniform(bound)); };
}

bool setSmartBookInfo(int fd, int bookOid, int nTypeBook, const RandomBelow& random)
{
    if (fd < 0)
        return false;
    if (nTypeBook == 2)
        return true;
    if (!holds(fd, BookHeader::MaskedBookCodeOffset + BookHeader::BookCodeLength))
        return false;

    const quint32 code = bookCodeFor(bookOid, nTypeBook);
    // random(253) gives 0..252, so the key is 1..253 and never 0, which readBookCode would take as
    // unwritten.
    const quint8 key = quint8(1 + random(253));
    const QByteArray codeBytes = littleEndian32(code);
    QByteArray masked(4, '\0');
    for (int i = 0; i < 4; ++i)
        masked[i] = char(quint8(codeBytes[i]) ^ key ^ BookHeader::CodeMask);

    // The fields are written plain, key, then masked; a failure stops the chain and may leave the
    // earlier fields already changed.
    return writeAt(fd, BookHeader::BookCodeOffset, codeBytes)
        && writeAt(fd, BookHeader::CodeKeyOffset, QByteArray(1, char(key)))
        && writeAt(fd, BookHeader::MaskedBookCodeOffset, masked);
}

bool setSmartBookInfo(const QString& path, int bookOid, int nTypeBook, const RandomBelow& random)
{
    return writeAndFlush(path, [&](int fd) { return setSmartBookInfo(fd, bookOid, nTypeBook, random); });
}

qint32 ReadOffsetOid(int fd)
{
    const QByteArray bytes = readExact(fd, BookHeader::StartStickerOffset, BookHeader::StartStickerLength);
    if (bytes.isEmpty())
        return 0;
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value |= quint32(quint8(bytes[i])) << (8 * i);
    return qint32(value);
}

qint32 ReadOffsetOid(const QString& path)
{
    const PenFile file = PenFile::open(path);
    return file.isOpen() ? ReadOffsetOid(file.fd()) : 0;
}

bool WriteOffsetOid(int fd, qint32 value)
{
    return holds(fd, startStickerEnd(false))
        && writeAt(fd, BookHeader::StartStickerOffset, littleEndian32(quint32(value)));
}

bool WriteOffsetOid(const QString& path, qint32 value)
{
    return writeAndFlush(path, [value](int fd) { return WriteOffsetOid(fd, value); });
}

int ReadOffsetOidUnb(int fd)
{
    const QByteArray field = readExact(fd, BookHeader::MaskedStartOffset, BookHeader::MaskedStartLength);
    const QByteArray key = readExact(fd, BookHeader::StartKeyOffset, BookHeader::MaskedStartLength);
    if (field.isEmpty() || key.isEmpty())
        return 0;
    // Each byte is unmasked with its key byte, low byte first: field 12 34 with key 10 30 gives
    // 0x0402, which is 1026.
    return (quint8(field[0]) ^ quint8(key[0])) | ((quint8(field[1]) ^ quint8(key[1])) << 8);
}

int ReadOffsetOidUnb(const QString& path)
{
    const PenFile file = PenFile::open(path);
    return file.isOpen() ? ReadOffsetOidUnb(file.fd()) : 0;
}

bool WriteOffsetOidUnb(int fd, qint32 value)
{
    const QByteArray key = readExact(fd, BookHeader::StartKeyOffset, BookHeader::MaskedStartLength);
    // The key bytes come from the file itself, so the file must already hold them and reach the
    // key's end.
    if (key.isEmpty() || !holds(fd, startStickerEnd(true)))
        return false;
    QByteArray masked(2, '\0');
    // Only the low 16 bits are kept; a value above 65535 loses its high bits.
    masked[0] = char(quint8(key[0]) ^ (value & 0xFF));
    masked[1] = char(quint8(key[1]) ^ ((value >> 8) & 0xFF));
    return writeAt(fd, BookHeader::MaskedStartOffset, masked);
}

bool WriteOffsetOidUnb(const QString& path, qint32 value)
{
    return writeAndFlush(path, [value](int fd) { return WriteOffsetOidUnb(fd, value); });
}

qint64 startStickerEnd(bool masked)
{
    // The masked field's key lies behind it.
    return masked ? BookHeader::StartKeyOffset + BookHeader::MaskedStartLength
                  : BookHeader::StartStickerOffset + BookHeader::StartStickerLength;
}

qint64 installedHeaderEnd(const QString& extBook, int nTypeBook)
{
    const bool startSticker = keepsStartSticker(extBook);
    // A type 2 package needs only the masked start field and its key, or nothing at all when no
    // start sticker is kept.
    if (nTypeBook == 2)
        return startSticker ? startStickerEnd(true) : 0;
    const qint64 code = BookHeader::MaskedBookCodeOffset + BookHeader::BookCodeLength;
    // Otherwise the book code fields, and the plain start field when it is kept, whichever ends
    // later.
    return startSticker ? std::max(code, startStickerEnd(false)) : code;
}
