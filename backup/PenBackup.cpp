#include "PenBackup.h"

#include "BackupManifest.h"
#include "Catalogue.h"

#include <QFileInfo>
#include "BlockBuffer.h"
#include "FileSync.h"
#include "FileTimes.h"
#include "InstalledHeader.h"
#include "PackageFolder.h"
#include "PackageKind.h"
#include "PenFile.h"
#include "TemporaryCopy.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

BackupReadCall& backupReadCall()
{
    static BackupReadCall call = readAt;
    return call;
}

namespace {

// Holds the copies on their way into the backup folder; removed when the backup ends.
const QString StagingName = QStringLiteral(".penshelf-staging");

// Copies flushed together: bounded so that a pulled pen or a full disk costs little work, and
// the dirty pages a run leaves to the system stay few.
constexpr qsizetype BatchFiles = 64;
constexpr qint64 BatchBytes = 64 * 1024 * 1024;

// Room kept beside the manifest's own size: the file system's blocks for a new file and the
// rename that replaces the old one.
constexpr qint64 ManifestHeadroom = 64 * 1024;

qint64 nanoseconds(const struct timespec& time) { return nanosecondsOf(time); }

// The check a file read at `readNs` gets in the manifest: one whose time is still within vfat's
// time step of the read may be written again unseen, with its size and time as they were; it
// gets no quick-check record, so that the next run hashes it.
EntryCheck settledCheck(qint64 mtime, qint64 readNs)
{
    return settledAt(mtime, readNs) ? EntryCheck::Hash : EntryCheck::None;
}

// A package of the pen as this run found it, and how it was found the same as its copy.
struct PenPackage {
    QString name;
    QString title;
    qint64 size = 0;
    QString sha256;
    qint64 mtime = 0;
    QString headerSha256;
    EntryCheck check = EntryCheck::Hash;
    qint64 copyMtime = 0;

    BackupEntry entry() const { return { name, title, size, sha256, check, mtime, headerSha256, copyMtime }; }
};

// What the run does with a package of the pen.
enum class Step {
    Keep, // the copy in the folder is the package: nothing to read
    Verify, // listed, but the quick check cannot tell: the pen's file is hashed, and copied if it differs
    Copy, // missing from the folder, or surely changed: copied as it is hashed
};

struct Planned {
    PenPackage package;
    Step step = Step::Copy;
    const BackupEntry* entry = nullptr; // the manifest's, when it lists the package
    bool checkCopy = false; // the copy in the folder is hashed too: it may have changed
};

QByteArray encoded(const QString& name) { return QFile::encodeName(name); }

// The entry `name` of the folder, when it is a regular file (no link) of `size` bytes.
std::optional<struct stat> fileOfSize(const PackageFolder& folder, const QString& name, qint64 size)
{
    struct stat info;
    if (::fstatat(folder.fd(), encoded(name).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(info.st_mode) && info.st_size == size)
        return info;
    return std::nullopt;
}

bool holdsFileOfSize(const PackageFolder& folder, const QString& name, qint64 size)
{
    return fileOfSize(folder, name, size).has_value();
}

// SHA-256 of a file's header bytes, the leading bytes an install writes (fewer in a short file);
// nothing when they cannot be read.
std::optional<QString> headerSha256(int fd, qint64 size)
{
    char bytes[InstalledHeaderSpan];
    const qint64 length = std::min(size, InstalledHeaderSpan);
    if (backupReadCall()(fd, 0, bytes, length) != length)
        return std::nullopt;
    Sha256 hash;
    hash.add(QByteArrayView(bytes, length));
    return hash.hex();
}

bool writeAll(int fd, const char* data, qint64 length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, size_t(length));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= written;
    }
    return true;
}

// One read of a pen's file from its start: hashed, and written to `copyFd` unless it is -1.
struct PenRead {
    enum class Fault { None, Pen, Changed, Disk, DiskFull };
    Fault fault = Fault::None;
    QString sha256;
    QString headerSha256;
};

PenRead readPenFile(int penFd, qint64 size, int copyFd, const BlockBuffer& buffer,
    const std::function<void(qint64 bytes)>& progress)
{
    PenRead read;
    Sha256 hash;
    // The readahead a slow pen needs; one call per file.
    ::posix_fadvise(penFd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (qint64 offset = 0; offset < size || offset == 0;) {
        const qint64 length = std::min(buffer.size(), size - offset);
        const qint64 got = length > 0 ? backupReadCall()(penFd, offset, buffer.data(), length) : 0;
        if (got < 0) {
            read.fault = PenRead::Fault::Pen;
            return read;
        }
        if (got < length) {
            read.fault = PenRead::Fault::Changed;
            return read;
        }
        if (offset == 0) {
            Sha256 header;
            header.add(QByteArrayView(buffer.data(), std::min(got, InstalledHeaderSpan)));
            read.headerSha256 = header.hex();
        }
        hash.add(QByteArrayView(buffer.data(), got));
        if (copyFd >= 0 && !writeAll(copyFd, buffer.data(), got)) {
            read.fault = errno == ENOSPC || errno == EDQUOT ? PenRead::Fault::DiskFull : PenRead::Fault::Disk;
            return read;
        }
        offset += got;
        if (progress)
            progress(offset);
        if (got == 0)
            break;
    }
    read.sha256 = hash.hex();
    return read;
}

// Whether the open file is still as it was opened: a pen's file written, cut or replaced while
// it was read gives a copy of no state it ever had.
bool unchangedSinceOpen(const PenFile& file)
{
    struct stat now;
    return ::fstat(file.fd(), &now) == 0 && now.st_size == file.info().st_size
        && nanoseconds(now.st_mtim) == nanoseconds(file.info().st_mtim);
}

// Whether the folder's copy of `name` has the hash `sha256`; its modification time goes to
// `copyMtime`.
bool copyHasHash(const PackageFolder& folder, const QString& name, qint64 size, const QString& sha256,
    const BlockBuffer& buffer, qint64& copyMtime)
{
    const PenFile kept = PenFile::openAt(folder.fd(), name);
    if (!kept.isOpen() || kept.size() != size || sha256OfFile(kept.fd(), buffer) != sha256)
        return false;
    copyMtime = nanoseconds(kept.info().st_mtim);
    return true;
}

// The staging folder, made in the backup folder and reached through its own descriptor only: a
// link put in its place would lead the copies, and the removal of old ones, anywhere.
PackageFolder openStaging(const PackageFolder& folder)
{
    const QByteArray name = encoded(StagingName);
    const auto open = [&] {
        if (::mkdirat(folder.fd(), name.constData(), 0700) != 0 && errno != EEXIST)
            return FileDescriptor();
        return FileDescriptor(
            ::openat(folder.fd(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    FileDescriptor staging = open();
    // A link or a file under the name is no staging folder of ours: the entry itself goes.
    if (!staging.isValid() && (errno == ELOOP || errno == ENOTDIR)
        && unlinkAt(folder.fd(), name.constData()) == 0)
        staging = open();
    return PackageFolder::adopt(std::move(staging), folder.path() + StagingName);
}

// Empties the staging folder of what a backup put there (copies, leftover temporary copies
// nobody holds) and removes it; entries of another kind keep it.
void removeStaging(const PackageFolder& folder, const PackageFolder& staging)
{
    QList<QByteArray> names;
    staging.forEachName([&](const char* name) {
        if (isPackageFileName(QFile::decodeName(name)))
            names.append(QByteArray(name));
        return true;
    });
    for (const QByteArray& name : names)
        unlinkAt(staging.fd(), name.constData());
    removeStaleTemporaries(staging);
    unlinkAt(folder.fd(), encoded(StagingName).constData(), AT_REMOVEDIR);
    folder.sync();
}

// The manifest of what the folder holds complete: this run's files (copied or found the same)
// and those of earlier runs that were not copied again and are still whole in the folder.
// `replaced` names copies that took a name of the folder whose flush then failed: what the old
// manifest says of that name may no longer hold.
BackupManifest manifestOf(const QString& serial, const QList<PenPackage>& packages,
    const std::optional<BackupManifest>& old, const PackageFolder& folder, const QSet<QString>& replaced = {})
{
    BackupManifest manifest;
    manifest.serial = serial;
    manifest.date = QDateTime::currentDateTimeUtc();
    for (const PenPackage& package : packages)
        manifest.files.append(package.entry());
    if (old) {
        for (const BackupEntry& entry : old->files)
            if (!manifest.find(entry.name) && !replaced.contains(entry.name)
                && holdsFileOfSize(folder, entry.name, entry.size))
                manifest.files.append(entry);
    }
    return manifest;
}

}

BackupReport backupPen(
    const QString& pathKavo, const QString& serial, const QString& folderPath, const BackupOptions& options)
{
    BackupReport report;
    // The folder is the one the user chose, reached as named; everything in it goes through its
    // descriptor.
    const PackageFolder folder = PackageFolder::adopt(
        FileDescriptor(::open(encoded(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        folderPath);
    if (!folder.isOpen()) {
        report.problem = errno == ENOENT ? BackupProblem::FolderMissing : BackupProblem::Failed;
        return report;
    }
    // A backup on the pen itself would copy the pen onto itself and be lost with it.
    const QString volume
        = pathKavo.endsWith(PackageDirectory) ? pathKavo.chopped(PackageDirectory.size()) : pathKavo;
    const QString volumeReal = QFileInfo(volume).canonicalFilePath();
    const QString folderReal = QFileInfo(folderPath).canonicalFilePath();
    if (!volumeReal.isEmpty() && (folderReal == volumeReal || folderReal.startsWith(volumeReal + QLatin1Char('/')))) {
        report.problem = BackupProblem::FolderOnPen;
        return report;
    }
    QString manifestError;
    const std::optional<BackupManifest> old = BackupManifest::read(folder, &manifestError);
    if (!manifestError.isEmpty()) {
        report.problem = BackupProblem::BadManifest;
        return report;
    }
    if (old && old->serial != serial) {
        report.problem = BackupProblem::OtherPen;
        return report;
    }

    const PackageFolder pen = PackageFolder::open(pathKavo);
    if (!pen.isOpen()) {
        report.problem = BackupProblem::NoPen;
        return report;
    }
    // The rows the book table shows; each is opened again here, as a regular file only. A
    // listing cut short still backs up what it holds, but the backup is not complete.
    PackageFolder::Problem listing = PackageFolder::Problem::None;
    const BookList rows = ScanCatalogue(pathKavo, &listing);
    const bool listingIncomplete = listing != PackageFolder::Problem::None;
    const QString base = QDir(pathKavo).path() + QLatin1Char('/');
    // Asked at the first file that cannot be read: a pulled pen fails every file after it.
    const std::function<bool()> present = options.penPresent ? options.penPresent
                                            : [pathKavo] { return PackageFolder::isReadable(pathKavo); };
    // The first time a file fails, a pen that still seems there is watched for the grace: a
    // pulled one is let go of by the system within it. Later failures are asked at once.
    bool graced = false;
    const auto penPresent = [&] {
        if (!present())
            return false;
        if (graced)
            return true;
        graced = true;
        const auto until = std::chrono::steady_clock::now() + options.presenceGrace;
        while (std::chrono::steady_clock::now() < until && !(options.cancelled && options.cancelled())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!present())
                return false;
        }
        return true;
    };
    // One block for every read of the run.
    const BlockBuffer buffer(std::max<qint64>(options.install.blockSize, ProgressChunk));

    // What each package needs, from its size, time and header bytes on the pen (a small read)
    // and the folder's copy; nothing is written before all are known.
    QList<Planned> plan;
    QSet<QString> kept;
    for (const ListData& row : rows) {
        const QString name = row.file.startsWith(base) ? row.file.mid(base.size()) : row.file;
        // A name the restore would refuse is not backed up either.
        if (!isPackageFileName(name)) {
            report.notCopied.append(name);
            continue;
        }
        const PenFile file = PenFile::openAt(pen.fd(), name);
        const std::optional<QString> title = file.isOpen() ? ReadTitle(file.fd()) : std::nullopt;
        const std::optional<QString> header = title ? headerSha256(file.fd(), file.size()) : std::nullopt;
        Planned item { { name, title.value_or(QString()), file.size(), {}, nanoseconds(file.info().st_mtim),
            header.value_or(QString()) } };
        const std::optional<struct stat> copy = header ? fileOfSize(folder, name, file.size()) : std::nullopt;
        item.entry = old ? old->find(name) : nullptr;
        // A copy the manifest does not list (a first run cut off before its manifest) is taken
        // up only when it is the pen's file byte for byte; that is known before anything is
        // written, as a folder without a manifest must hold nothing else.
        // A listed file that is gone, or fails, may be the first sign of a pulled pen.
        const bool lost = file.refusal() == PenRefusal::Failed || file.refusal() == PenRefusal::Missing;
        bool readFailed = file.isOpen() ? !header : lost;
        if (copy && !item.entry) {
            const qint64 readAtNs = realTimeNs();
            const PenRead read = readPenFile(file.fd(), file.size(), -1, buffer, {});
            item.package.check = settledCheck(item.package.mtime, readAtNs);
            readFailed = read.fault == PenRead::Fault::Pen;
            item.package.sha256 = read.sha256;
            if (read.fault == PenRead::Fault::None && unchangedSinceOpen(file)
                && copyHasHash(folder, name, file.size(), read.sha256, buffer, item.package.copyMtime)) {
                item.step = Step::Keep;
                kept.insert(name);
            }
        }
        if (readFailed && !penPresent()) {
            report.problem = BackupProblem::PenGone;
            return report;
        }
        if (!file.isOpen()) {
            (lost ? report.unreadable : report.notCopied).append(name);
            continue;
        }
        if (readFailed) {
            report.unreadable.append(name);
            continue;
        }
        const BackupEntry* entry = item.entry;
        if (!copy || !entry || item.step == Step::Keep) {
            plan.append(item);
            continue;
        }
        // The quick check: as recorded on both sides, the copy is the package. A size or header
        // that differs from the record is a changed package; a time that differs, or no record,
        // is hashed to tell.
        const bool recorded = entry->check != EntryCheck::None;
        const bool copyAsRecorded = recorded && entry->copyMtime == nanoseconds(copy->st_mtim);
        if (entry->size != file.size() || (recorded && entry->headerSha256 != *header)) {
            item.step = Step::Copy;
        } else if (copyAsRecorded && entry->mtime == item.package.mtime) {
            item.step = Step::Keep;
            item.package.check = EntryCheck::Quick;
            item.package.sha256 = entry->sha256;
            item.package.copyMtime = entry->copyMtime;
        } else {
            item.step = Step::Verify;
            item.checkCopy = !copyAsRecorded;
        }
        plan.append(item);
    }

    // Files already in the folder, the same as on the pen, are not copied again, listed in the
    // manifest or not: a first backup cut off before its manifest left complete copies.
    // Without a manifest, anything in the folder that is not such a copy or a backup's own
    // leftover belongs to someone else and is never replaced.
    if (!old) {
        bool foreign = false;
        const bool read = folder.forEachName([&](const char* entry) {
            const QString name = QFile::decodeName(entry);
            foreign = name != QLatin1String(".") && name != QLatin1String("..") && name != StagingName
                && !isTemporaryCopyName(name) && !kept.contains(name);
            return !foreign;
        });
        if (foreign || !read) {
            report.problem = read ? BackupProblem::NotBackup : BackupProblem::Failed;
            return report;
        }
    }
    report.incremental = old.has_value() || !kept.isEmpty();
    // A manifest written by a run that stopped before its name, nobody's now.
    removeStaleTemporaries(folder);

    // The copies known to be needed and the manifest the run writes when all goes well, before
    // anything is written. A package that is hashed first is checked for room when it turns
    // out to differ.
    qint64 total = 0;
    {
        QList<PenPackage> all;
        QList<qint64> sizes;
        for (const Planned& item : std::as_const(plan)) {
            all.append(item.package);
            total = std::min(total + item.package.size, std::numeric_limits<qint64>::max() / 2);
            if (item.step == Step::Copy)
                sizes.append(item.package.size);
        }
        const qint64 manifestSize = manifestOf(serial, all, old, folder).serialised().size();
        sizes.append(manifestSize + manifestSize / 8 + ManifestHeadroom);
        const std::optional<VolumeSpace> space = options.install.volumeSpace(folderPath);
        if (!space || !allFitOnVolume(sizes, *space)) {
            report.problem = space ? BackupProblem::NoSpace : BackupProblem::Failed;
            return report;
        }
    }

    PackageFolder staging;
    QList<PenPackage> packages;
    // Bytes of the packages dealt with so far, copies waiting for their flush included; the bar
    // only moves forward.
    qint64 done = 0;
    qint64 shown = -1;
    const auto show = [&](qint64 at, const QString& name) {
        if (options.progress && at > shown) {
            shown = at;
            options.progress(at, total, name);
        }
    };
    const auto record = [&](const PenPackage& package, Step how) {
        (how == Step::Copy ? report.copied : report.unchanged).append(package.name);
        if (how == Step::Verify)
            report.hashed.append(package.name);
        packages.append(package);
    };
    // A copy that was failed: says whether the run goes on.
    const auto failed = [&](const PenPackage& package, bool diskFull) {
        report.failed.append(package.name);
        // The disk filled up: what is copied stays, and the manifest below lists it.
        const std::optional<VolumeSpace> space = options.install.volumeSpace(folderPath);
        if (diskFull || (space && !fitsOnVolume(package.size, *space))) {
            report.problem = BackupProblem::NoSpace;
            return false;
        }
        if (!present()) {
            report.problem = BackupProblem::PenGone;
            return false;
        }
        return true;
    };

    // Copies written and checked, waiting for their flush. A flush per file costs the disk's
    // journal one commit each; a batch is flushed together: writeback of each copy is started
    // as soon as it is written, then each is flushed (the first flush commits the journal for
    // all of them), renamed to its name, and the folder flushed once. A copy gets its name only
    // once it is on the disk, and counts as backed up only once its name is.
    struct Pending {
        PenPackage package;
        TemporaryCopy copy;
    };
    std::vector<Pending> batch;
    qint64 batchBytes = 0;
    QSet<QString> replaced;
    bool stopped = false; // a failure in a batch stopped the run
    const auto drop = [&](TemporaryCopy& copy) {
        unlinkAt(staging.fd(), encoded(copy.name).constData());
        copy.fd.reset();
    };
    const auto flushBatch = [&] {
        std::vector<PenPackage> named;
        qsizetype i = 0;
        for (; i < qsizetype(batch.size()) && !stopped; ++i) {
            Pending& pending = batch[size_t(i)];
            if (syncFile(pending.copy.fd.get())
                && renameReplacingAt(staging.fd(), pending.copy.name, folder.fd(), pending.package.name)) {
                pending.copy.fd.reset();
                named.push_back(pending.package);
                continue;
            }
            drop(pending.copy);
            stopped = !failed(pending.package, false);
        }
        // Copies after a failure that stopped the run are not backed up.
        for (; i < qsizetype(batch.size()); ++i)
            drop(batch[size_t(i)].copy);
        batch.clear();
        batchBytes = 0;
        if (named.empty())
            return;
        if (!syncDirectory(folder.fd())) {
            // The names may not be on the disk: none of them counts, the copies stay for the next
            // run to find (it hashes them).
            for (const PenPackage& package : named) {
                replaced.insert(package.name);
                stopped = !failed(package, false) || stopped;
            }
            return;
        }
        for (const PenPackage& package : named)
            record(package, Step::Copy);
    };

    for (Planned& item : plan) {
        if (stopped)
            break;
        if (options.cancelled && options.cancelled()) {
            report.cancelled = true;
            break;
        }
        PenPackage& package = item.package;
        const qint64 before = done;
        // Bytes read of this package; a package hashed and then copied does not move the bar back.
        const auto progress = [&](qint64 bytes) { show(before + std::min(bytes, package.size), package.name); };
        const auto finish = [&](Step how) {
            if (how != Step::Copy)
                record(package, how);
            done += package.size;
            progress(package.size);
        };
        if (item.step == Step::Keep && package.check == EntryCheck::Quick && options.fullVerify
            && options.fullVerify()) {
            item.step = Step::Verify;
            item.checkCopy = true;
        }
        if (item.step == Step::Keep) {
            finish(Step::Keep);
            continue;
        }

        // Opened again, with the checks of the first open: the file may have changed since.
        PenFile file = PenFile::openAt(pen.fd(), package.name);
        const auto unreadable = [&] {
            report.unreadable.append(package.name);
            return penPresent();
        };
        if (!file.isOpen()) {
            // Listed a moment ago: gone now, or failing, it is not backed up, and it may be the
            // first sign of a pulled pen.
            const bool lost = file.refusal() == PenRefusal::Failed || file.refusal() == PenRefusal::Missing;
            if (lost && !unreadable()) {
                report.problem = BackupProblem::PenGone;
                break;
            }
            if (!lost)
                report.notCopied.append(package.name);
            continue;
        }
        if (file.size() != package.size || nanoseconds(file.info().st_mtim) != package.mtime)
            item.step = Step::Copy;
        package.size = file.size();
        package.mtime = nanoseconds(file.info().st_mtim);

        if (item.step == Step::Verify) {
            const qint64 readAtNs = realTimeNs();
            const PenRead read = readPenFile(file.fd(), package.size, -1, buffer, progress);
            if (read.fault == PenRead::Fault::Pen) {
                if (!unreadable()) {
                    report.problem = BackupProblem::PenGone;
                    break;
                }
                continue;
            }
            const std::optional<struct stat> copy = fileOfSize(folder, package.name, package.size);
            qint64 copyMtime = copy ? nanoseconds(copy->st_mtim) : 0;
            const bool same = read.fault == PenRead::Fault::None && unchangedSinceOpen(file)
                && read.sha256 == item.entry->sha256 && read.headerSha256 == package.headerSha256
                && copy
                && (!item.checkCopy
                    || copyHasHash(folder, package.name, package.size, read.sha256, buffer, copyMtime));
            if (same) {
                package.sha256 = read.sha256;
                package.check = settledCheck(package.mtime, readAtNs);
                package.copyMtime = copyMtime;
                finish(Step::Verify);
                continue;
            }
        }

        // Copied: hashed as it is read, written to a new file of the staging folder, checked
        // there against that hash, and moved to its name with its batch once flushed.
        const std::optional<VolumeSpace> space = options.install.volumeSpace(folderPath);
        if (!space || !fitsOnVolume(package.size, *space)) {
            if (!failed(package, space.has_value()))
                break;
            continue;
        }
        if (!staging.isOpen()) {
            staging = openStaging(folder);
            if (!staging.isOpen()) {
                report.problem = BackupProblem::Failed;
                for (qsizetype i = &item - plan.data(); i < plan.size(); ++i)
                    if (plan[i].step != Step::Keep)
                        report.failed.append(plan[i].package.name);
                break;
            }
        }
        TemporaryCopy copy = createTemporaryCopy(staging);
        if (!copy.fd.isValid()) {
            if (!failed(package, errno == ENOSPC || errno == EDQUOT))
                break;
            continue;
        }
        const qint64 readAtNs = realTimeNs();
        const PenRead read = readPenFile(file.fd(), package.size, copy.fd.get(), buffer, progress);
        if (read.fault == PenRead::Fault::Pen) {
            drop(copy);
            if (!unreadable()) {
                report.problem = BackupProblem::PenGone;
                break;
            }
            continue;
        }
        const bool written = read.fault == PenRead::Fault::None;
        // The disk starts writing the copy now; its batch's flush then mostly waits for it.
        if (written)
            ::sync_file_range(copy.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        if (written && options.install.beforeReadBack)
            options.install.beforeReadBack(staging.path() + copy.name);
        // The copy on the computer, read back, must have the hash of what was read from the
        // pen; the pen's file is not read again. Then the pen's file must not have changed while
        // it was read.
        struct stat copyInfo { };
        const bool good = written && ::fstat(copy.fd.get(), &copyInfo) == 0 && copyInfo.st_size == package.size
            && sha256OfFile(copy.fd.get(), buffer) == read.sha256 && unchangedSinceOpen(file);
        if (!good) {
            drop(copy);
            if (!failed(package, read.fault == PenRead::Fault::DiskFull))
                break;
            continue;
        }
        if (read.headerSha256 != package.headerSha256)
            package.title = ReadTitle(file.fd()).value_or(package.title);
        package.sha256 = read.sha256;
        package.headerSha256 = read.headerSha256;
        package.check = settledCheck(package.mtime, readAtNs);
        package.copyMtime = nanoseconds(copyInfo.st_mtim);
        batch.push_back({ package, std::move(copy) });
        batchBytes += package.size;
        finish(Step::Copy);
        if (qsizetype(batch.size()) >= BatchFiles || batchBytes >= BatchBytes)
            flushBatch();
    }
    // What is written is flushed and named, also when the run stops early.
    flushBatch();
    // Each batch flushed the folder after its renames; what is left is the staging folder.
    if (staging.isOpen())
        removeStaging(folder, staging);

    // Files that could not be read, with the pen seemingly there: it is given the grace once
    // more before they are blamed, as the files after a pull fail at once.
    if (report.problem == BackupProblem::None && !report.cancelled && !report.unreadable.isEmpty()) {
        graced = false;
        if (!penPresent())
            report.problem = BackupProblem::PenGone;
    }
    if (!manifestOf(serial, packages, old, folder, replaced).write(folder) && report.problem == BackupProblem::None)
        report.problem = BackupProblem::Failed;
    if (report.problem == BackupProblem::None && listingIncomplete)
        report.problem = BackupProblem::ListingIncomplete;
    if (report.problem == BackupProblem::None && !(report.failed.isEmpty() && report.unreadable.isEmpty()))
        report.problem = BackupProblem::Failed;
    return report;
}
