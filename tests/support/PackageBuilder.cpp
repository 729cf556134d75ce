/*
 * Builds patterned package bytes in memory and writes them out for tests. The constructor fills
 * the buffer, title, rawTitle and byteAt all go through bytesAt, which overwrites in place and
 * grows the buffer when needed, and writeTo hands the buffer to writeFile.
 */
#include "PackageBuilder.h"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>

PackageBuilder::PackageBuilder(qint64 size)
    : m_bytes(pattern(size))
{
}

QByteArray PackageBuilder::pattern(qint64 size)
{
    QByteArray bytes(size, '\0');
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + 13) % 251 + 1); // never 0x00 or 0xFF
    return bytes;
}

PackageBuilder& PackageBuilder::title(const QString& text, char terminator)
{
    QStringEncoder encoder("GB18030");
    QByteArray encoded = encoder.encode(text);
    // A title of 100 or more encoded bytes gets no terminator and may run past byte 100.
    if (encoded.size() < 100)
        encoded.append(terminator);
    return rawTitle(encoded);
}

PackageBuilder& PackageBuilder::rawTitle(const QByteArray& bytes) { return bytesAt(0, bytes); }

PackageBuilder& PackageBuilder::bytesAt(qint64 offset, const QByteArray& bytes)
{
    // Growth pads with zeros, not the pattern, so a gap before offset reads as 0x00.
    if (m_bytes.size() < offset + bytes.size())
        m_bytes.resize(offset + bytes.size(), '\0');
    for (qint64 i = 0; i < bytes.size(); ++i)
        m_bytes[offset + i] = bytes[i];
    return *this;
}

PackageBuilder& PackageBuilder::byteAt(qint64 offset, quint8 value)
{
    return bytesAt(offset, QByteArray(1, char(value)));
}

QString PackageBuilder::writeTo(const QString& path) const
{
    // The result of writeFile is dropped, so a failed write still returns the path.
    writeFile(path, m_bytes);
    return path;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray le32(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

bool setModifiedTime(const QString& path, qint64 seconds)
{
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Access and modification times both get the same shifted moment.
    times[0].tv_sec += seconds;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}
