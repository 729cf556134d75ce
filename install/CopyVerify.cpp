/*
 * Checks an installed copy by reading it back from the pen once it has been flushed. readBackCopy
 * compares the header span through checkInstalledHeader and then the rest byte for byte with the
 * source. readBackCopyByHash hashes the copy against an expected SHA-256 instead. Both open the
 * copy through openCopyOnDevice, which checks its size and drops its cached pages first.
 * InstallProgress puts copy chunks and read-back bytes on one bar, and copyReadsBack picks the
 * comparison and turns its ReadBack into an InstallResult.
 */
#include "CopyVerify.h"

#include "BlockBuffer.h"
#include "FileHash.h"
#include "Log.h"
#include "PenFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Block size used when the caller passes no buffers: 1 MiB, so a large package is read in bounded
// pieces.
constexpr qint64 ReadBlock = 1024 * 1024;

// Quotes errno, so it must be built right after the failing call, before anything else can change
// errno.
QString readError(const char* what, qint64 offset)
{
    return QStringLiteral("cannot read the %1 at offset %2: %3")
        .arg(QLatin1String(what))
        .arg(offset)
        .arg(QString::fromLocal8Bit(std::strerror(errno)));
}

}

HeaderWrites headerWritesOf(const InstallRequest& request)
{
    // With keepHeader nothing is written into the header, so the copy's header must equal the
    // source's.
    if (request.keepHeader)
        return { .unchanged = true };
    // QString::toInt gives 0 for text that is not a number, so an unreadable book number is
    // checked as 0.
    return { request.bookOid.toInt(), request.nTypeBook, keepsStartSticker(request.extBook),
        request.offsetOid };
}

namespace {

// The flushed copy, opened for the read-back with its size checked and its cached pages
// dropped, so that what is read next comes from the device.
struct CopyOnDevice {
    FileDescriptor fd;
    QString problem; // why it cannot be read back; empty when it can
};

CopyOnDevice openCopyOnDevice(const QString& copyPath, qint64 expectedSize)
{
    // O_NOFOLLOW makes a link at the copy's path fail to open instead of reading whatever it
    // points to.
    FileDescriptor copy(::open(QFile::encodeName(copyPath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!copy.isValid())
        return { {}, readError("copy", 0) };
    struct stat info;
    if (::fstat(copy.get(), &info) != 0)
        return { {}, readError("copy", 0) };
    // A truncated or padded copy fails here, before any byte is read.
    if (info.st_size != expectedSize)
        return { {},
            QStringLiteral("expected %1 bytes and got %2").arg(expectedSize).arg(qint64(info.st_size)) };

    // The copy has been flushed, so its pages are clean and can all be dropped; what is read
    // next comes from the device. (O_DIRECT would do the same but is refused by some file
    // systems and needs aligned buffers.)
    ::posix_fadvise(copy.get(), 0, 0, POSIX_FADV_DONTNEED);
    ::posix_fadvise(copy.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return { std::move(copy), {} };
}

}

ReadBack readBackCopy(const QString& copyPath, int sourceFd, qint64 sourceSize, const HeaderWrites& writes,
    const std::function<void(qint64 bytes)>& progress, const CopyBuffers* buffers)
{
    // The installed size comes from installedSize, since the header writes may make it differ from
    // the source's size.
    const qint64 expectedSize = installedSize(sourceSize, writes);
    const CopyOnDevice opened = openCopyOnDevice(copyPath, expectedSize);
    if (!opened.fd.isValid())
        return { false, false, opened.problem };
    const int copy = opened.fd.get();

    // A file shorter than InstalledHeaderSpan is compared entirely in the header step, and the
    // block loop below then never runs.
    const qint64 span = std::min(expectedSize, InstalledHeaderSpan);
    QByteArray copyHead(span, Qt::Uninitialized);
    QByteArray sourceHead(std::min(sourceSize, InstalledHeaderSpan), Qt::Uninitialized);
    if (readAt(copy, 0, copyHead.data(), span) != span)
        return { false, false, readError("copy", 0) };
    // Only a failing read of the source sets sourceUnreadable, so the caller can blame the source
    // and not the pen.
    if (readAt(sourceFd, 0, sourceHead.data(), sourceHead.size()) != sourceHead.size())
        return { false, true, readError("source", 0) };
    const QString header = checkInstalledHeader(sourceHead, copyHead, writes);
    if (!header.isEmpty())
        return { false, false, header };
    if (progress)
        progress(std::min(span, sourceSize));

    // Buffers of our own are made only when the caller passes none; the optional keeps them alive
    // until the function returns.
    const std::optional<CopyBuffers> own = buffers ? std::nullopt : std::make_optional<CopyBuffers>(ReadBlock);
    const CopyBuffers& blocks = buffers ? *buffers : *own;
    // The shorter of the two buffers bounds each read, so neither one overruns.
    const qint64 block = std::min(blocks.first.size(), blocks.second.size());
    char* const fromCopy = blocks.first.data();
    char* const fromSource = blocks.second.data();
    for (qint64 offset = span; offset < sourceSize;) {
        const qint64 length = std::min(block, sourceSize - offset);
        if (readAt(copy, offset, fromCopy, length) != length)
            return { false, false, readError("copy", offset) };
        if (readAt(sourceFd, offset, fromSource, length) != length)
            return { false, true, readError("source", offset) };
        // memcmp is the fast test; std::mismatch runs only on a difference, to find its first
        // byte. For example, at offset 4096 with byte 10 differing, the message names offset 4106,
        // with the source's byte as expected and the copy's byte as got.
        if (std::memcmp(fromCopy, fromSource, size_t(length)) != 0) {
            const auto at = std::mismatch(fromCopy, fromCopy + length, fromSource);
            const qint64 where = offset + (at.first - fromCopy);
            return { false, false,
                QStringLiteral("expected 0x%1 and got 0x%2 at offset %3")
                    .arg(quint8(*at.second), 2, 16, QLatin1Char('0'))
                    .arg(quint8(*at.first), 2, 16, QLatin1Char('0'))
                    .arg(where) };
        }
        offset += length;
        if (progress)
            progress(offset);
    }
    return { true, false, {} };
}

ReadBack readBackCopyByHash(const QString& copyPath, qint64 expectedSize, const QString& expectedSha256,
    const std::function<void(qint64 bytes)>& progress, const CopyBuffers* buffers)
{
    const CopyOnDevice opened = openCopyOnDevice(copyPath, expectedSize);
    if (!opened.fd.isValid())
        return { false, false, opened.problem };
    Sha256 hash;
    const std::optional<BlockBuffer> own = buffers ? std::nullopt : std::make_optional<BlockBuffer>(ReadBlock);
    const BlockBuffer& block = buffers ? buffers->first : *own;
    // Only the first buffer is used, since nothing is read from the source.
    for (qint64 offset = 0; offset < expectedSize;) {
        const qint64 length = std::min(block.size(), expectedSize - offset);
        if (readAt(opened.fd.get(), offset, block.data(), length) != length)
            return { false, false, readError("copy", offset) };
        hash.add(QByteArrayView(block.data(), length));
        offset += length;
        if (progress)
            progress(offset);
    }
    const QString found = hash.hex();
    // The test is exact string equality, so expectedSha256 must be in the same form as hash.hex().
    if (found != expectedSha256)
        return { false, false, QStringLiteral("expected SHA-256 %1 and got %2").arg(expectedSha256, found) };
    return { true, false, {} };
}

InstallProgress::InstallProgress(qint64 size, bool readBack, std::function<void(qint64 chunk)> report)
    : m_chunks(chunkCount(size))
    , m_readBack(readBack)
    , m_report(std::move(report))
{
}

// With a read-back the copy fills half the bar: chunk 10 of 10 shows as 5.
void InstallProgress::copied(qint64 chunk) const
{
    if (m_report)
        m_report(m_readBack ? chunk / 2 : chunk);
}

void InstallProgress::checked(qint64 bytes) const
{
    // Read-back bytes fill the second half. With 10 chunks, 4 chunks checked shows (10+4)/2 = 7,
    // and a full read-back ends on 10.
    if (m_report && m_readBack)
        m_report((m_chunks + std::min(bytes / ProgressChunk, m_chunks)) / 2);
}

InstallResult copyReadsBack(const QString& copyPath, int sourceFd, qint64 sourceSize,
    const InstallRequest& request, const InstallProgress& progress, const InstallOptions& options,
    const CopyBuffers& buffers)
{
    // The test seam runs before anything is read back.
    if (options.beforeReadBack)
        options.beforeReadBack(copyPath);
    const auto checked = [&progress](qint64 bytes) { progress.checked(bytes); };
    // Without an expected hash, the copy is compared with the source and with the header fields
    // the request wrote.
    if (request.expectedSha256.isEmpty()) {
        const ReadBack result
            = readBackCopy(copyPath, sourceFd, sourceSize, headerWritesOf(request), checked, &buffers);
        if (result.matches)
            return InstallResult::Installed;
        logErr("install: the copy of %s read back from the pen differs: %s\n", qPrintable(request.sourcePath),
            qPrintable(result.difference));
        // A mismatch or an unreadable copy counts against the pen (Failed); only an unreadable
        // source gives SourceUnreadable.
        return result.sourceUnreadable ? InstallResult::SourceUnreadable : InstallResult::Failed;
    }

    // The copy is held to what the package must be, not to the source, which may have changed
    // since the copy read it.
    const ReadBack result
        = readBackCopyByHash(copyPath, sourceSize, request.expectedSha256, checked, &buffers);
    if (result.matches)
        return InstallResult::Installed;
    logErr("install: the copy of %s read back from the pen is not the package: %s\n",
        qPrintable(request.sourcePath), qPrintable(result.difference));
    // A pen that wrote wrong and a source that is not the package look the same from here; the
    // source hashed once more tells them apart.
    const QString source = sha256OfFile(sourceFd, buffers.first);
    if (source.isEmpty()) {
        logErr("install: %s cannot be read again\n", qPrintable(request.sourcePath));
        return InstallResult::SourceUnreadable;
    }
    if (source != request.expectedSha256) {
        logErr("install: %s is damaged: expected SHA-256 %s and got %s\n", qPrintable(request.sourcePath),
            qPrintable(request.expectedSha256), qPrintable(source));
        return InstallResult::SourceDamaged;
    }
    // The source still has the expected hash, so the pen wrote the copy wrong.
    return InstallResult::Failed;
}
