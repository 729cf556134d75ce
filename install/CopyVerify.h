#pragma once

#include "InstalledHeader.h"
#include "PackageCopy.h"

#include <QString>

#include <functional>

// Reads a flushed copy back from the device and compares it with its source and the header
// fields the install wrote. The copy's cached pages are dropped first, so that the bytes come
// from the pen and not from the page cache (a pen that loses or garbles writes would
// otherwise pass). `progress` gets the number of bytes checked so far.
struct ReadBack {
    bool matches = false;
    bool sourceUnreadable = false; // the source, not the copy, could not be read
    QString difference; // what differs, for the diagnostic line
};
ReadBack readBackCopy(const QString& copyPath, int sourceFd, qint64 sourceSize, const HeaderWrites& writes,
    const std::function<void(qint64 bytes)>& progress = {}, const CopyBuffers* buffers = nullptr);
// Reads a flushed copy back from the device the same way and compares its SHA-256 with
// `expectedSha256`; the source is not read.
ReadBack readBackCopyByHash(const QString& copyPath, qint64 expectedSize, const QString& expectedSha256,
    const std::function<void(qint64 bytes)>& progress = {}, const CopyBuffers* buffers = nullptr);

// The header fields an install request writes.
HeaderWrites headerWritesOf(const InstallRequest& request);

// The progress bar's scale (chunkCount + 1) shared by the copy and, when there is one, the
// read-back: the copy fills its first half and the read-back the second, so the bar ends on
// the same value as a copy alone.
class InstallProgress {
public:
    InstallProgress(qint64 size, bool readBack, std::function<void(qint64 chunk)> report);
    void copied(qint64 chunk) const; // chunk number of the copy, 0..chunkCount(size)
    void checked(qint64 bytes) const; // bytes read back, 0..size

private:
    qint64 m_chunks;
    bool m_readBack;
    std::function<void(qint64)> m_report;
};

// The read-back step of an install: runs the options' test seam, reads the copy back (against
// the request's expected hash when it has one, else against the source), and on a difference
// writes a diagnostic line to standard error. Installed when the copy is right; else whose
// fault the difference is: the pen's (Failed) or the source's (SourceUnreadable, and
// SourceDamaged when the source, hashed once more, no longer has the expected hash either).
// `buffers` are the install's blocks.
InstallResult copyReadsBack(const QString& copyPath, int sourceFd, qint64 sourceSize,
    const InstallRequest& request, const InstallProgress& progress, const InstallOptions& options,
    const CopyBuffers& buffers);
