#include "PenBackup.h"

#include "BackupManifest.h"
#include "Catalogue.h"
#include "FileSync.h"
#include "PackageFolder.h"
#include "PackageKind.h"
#include "PenFile.h"
#include "TemporaryCopy.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Holds the copies on their way into the backup folder; removed when the backup ends.
const QString StagingName = QStringLiteral(".penshelf-staging");

// Room kept beside the manifest's own size: the file system's blocks for a new file and the
// rename that replaces the old one.
constexpr qint64 ManifestHeadroom = 64 * 1024;

struct PenPackage {
    QString name;
    QString title;
    qint64 size = 0;
    QString sha256;
};

QByteArray encoded(const QString& name) { return QFile::encodeName(name); }

// Whether the entry `name` of the folder is a regular file (no link) with these bytes.
bool holdsSameFile(const PackageFolder& folder, const PenPackage& package)
{
    const PenFile kept = PenFile::openAt(folder.fd(), package.name);
    return kept.isOpen() && kept.size() == package.size && sha256OfFile(kept.fd()) == package.sha256;
}

// Whether the entry `name` is a regular file of `size` bytes; a link is none.
bool holdsFileOfSize(const PackageFolder& folder, const QString& name, qint64 size)
{
    struct stat info;
    return ::fstatat(folder.fd(), encoded(name).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(info.st_mode) && info.st_size == size;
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
BackupManifest manifestOf(const QString& serial, const QList<PenPackage>& packages,
    const std::optional<BackupManifest>& old, const PackageFolder& folder)
{
    BackupManifest manifest;
    manifest.serial = serial;
    manifest.date = QDateTime::currentDateTimeUtc();
    for (const PenPackage& package : packages)
        manifest.files.append({ package.name, package.title, package.size, package.sha256 });
    if (old) {
        for (const BackupEntry& entry : old->files)
            if (!manifest.find(entry.name) && holdsFileOfSize(folder, entry.name, entry.size))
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
        report.problem = BackupProblem::Failed;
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
    const std::function<bool()> penPresent = options.penPresent ? options.penPresent
                                               : [pathKavo] { return PackageFolder::isReadable(pathKavo); };
    QList<PenPackage> onPen;
    for (const ListData& row : rows) {
        const QString name = row.file.startsWith(base) ? row.file.mid(base.size()) : row.file;
        // A name the restore would refuse is not backed up either.
        if (!isPackageFileName(name)) {
            report.notCopied.append(name);
            continue;
        }
        const PenFile file = PenFile::openAt(pen.fd(), name);
        const std::optional<QString> title = file.isOpen() ? ReadTitle(file.fd()) : std::nullopt;
        const QString sha256 = title ? sha256OfFile(file.fd()) : QString();
        const bool readFailed = file.isOpen() ? sha256.isEmpty() : file.refusal() == PenRefusal::Failed;
        if (readFailed && !penPresent()) {
            report.problem = BackupProblem::PenGone;
            return report;
        }
        if (!file.isOpen()) {
            (file.refusal() == PenRefusal::Failed ? report.unreadable : report.notCopied).append(name);
            continue;
        }
        if (sha256.isEmpty()) {
            report.unreadable.append(name);
            continue;
        }
        onPen.append({ name, *title, file.size(), sha256 });
    }

    // Files already in the folder, the same as on the pen, are not copied again, listed in the
    // manifest or not: a first backup cut off before its manifest left complete copies.
    QSet<QString> kept;
    QList<PenPackage> packages;
    QList<PenPackage> toCopy;
    qint64 total = 0;
    for (const PenPackage& package : onPen) {
        if (holdsSameFile(folder, package)) {
            kept.insert(package.name);
            report.unchanged.append(package.name);
            packages.append(package);
        } else {
            toCopy.append(package);
            total = std::min(total + package.size, std::numeric_limits<qint64>::max() / 2);
        }
    }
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
            report.unchanged.clear();
            return report;
        }
    }
    report.incremental = old.has_value() || !kept.isEmpty();
    // A manifest written by a run that stopped before its name, nobody's now.
    removeStaleTemporaries(folder);

    // The whole set and the manifest the run writes when all goes well, as the copies will take
    // them, before anything is written.
    {
        QList<PenPackage> all = packages;
        all.append(toCopy);
        QList<qint64> sizes;
        for (const PenPackage& package : toCopy)
            sizes.append(package.size);
        const qint64 manifestSize = manifestOf(serial, all, old, folder).serialised().size();
        sizes.append(manifestSize + manifestSize / 8 + ManifestHeadroom);
        const std::optional<VolumeSpace> space = options.install.volumeSpace(folderPath);
        if (!space || !allFitOnVolume(sizes, *space)) {
            report.problem = space ? BackupProblem::NoSpace : BackupProblem::Failed;
            return report;
        }
    }

    const PackageFolder staging = toCopy.isEmpty() ? PackageFolder() : openStaging(folder);
    if (!toCopy.isEmpty() && !staging.isOpen()) {
        report.problem = BackupProblem::Failed;
        report.failed.reserve(toCopy.size());
        for (const PenPackage& package : toCopy)
            report.failed.append(package.name);
        toCopy.clear();
    }
    qint64 done = 0;
    for (const PenPackage& package : toCopy) {
        if (options.cancelled && options.cancelled()) {
            report.cancelled = true;
            break;
        }
        const qint64 before = done;
        const auto progress = [&](qint64 chunk) {
            if (options.progress)
                options.progress(before + std::min(chunk * ProgressChunk, package.size), total, package.name);
        };
        const QByteArray name = encoded(package.name);
        // The staging folder may hold a copy of an earlier, interrupted run.
        unlinkAt(staging.fd(), name.constData());
        InstallRequest request;
        request.sourcePath = pen.path() + package.name;
        // The install opens this path again, refusing a link in its last part; the copy is then
        // looked for through the staging folder's descriptor, so a folder swapped in between
        // only makes this file fail.
        request.pathKavo = staging.path();
        request.bookOid = package.name.left(3);
        request.extBook = package.name.mid(3);
        request.keepHeader = true;
        // The backup copy is read back from the computer's disk and compared with the pen.
        const InstallResult result = installPackage(request, progress, options.install);
        // The copy is what the pen held when it was hashed, or the pen changed under it.
        const bool same = result == InstallResult::Installed && holdsSameFile(staging, package);
        // A rename that replaces: the entry of this name in the folder is this pen's older copy
        // of the package (an incremental run copies what differs), one a run cut short left
        // before its manifest, or a link, which is replaced and not followed. A folder that
        // holds files of other origin was refused above.
        if (same && renameReplacingAt(staging.fd(), package.name, folder.fd(), package.name)
            && folder.sync()) {
            report.copied.append(package.name);
            packages.append(package);
            done += package.size;
            continue;
        }
        unlinkAt(staging.fd(), name.constData());
        report.failed.append(package.name);
        // The disk filled up: what is copied stays, and the manifest below lists it.
        const std::optional<VolumeSpace> space = options.install.volumeSpace(folderPath);
        if (result == InstallResult::NoSpace || (space && !fitsOnVolume(package.size, *space))) {
            report.problem = BackupProblem::NoSpace;
            break;
        }
        if (!penPresent()) {
            report.problem = BackupProblem::PenGone;
            break;
        }
    }
    if (staging.isOpen())
        removeStaging(folder, staging);

    if (!manifestOf(serial, packages, old, folder).write(folder) && report.problem == BackupProblem::None)
        report.problem = BackupProblem::Failed;
    if (report.problem == BackupProblem::None && listingIncomplete)
        report.problem = BackupProblem::ListingIncomplete;
    if (report.problem == BackupProblem::None && !(report.failed.isEmpty() && report.unreadable.isEmpty()))
        report.problem = BackupProblem::Failed;
    return report;
}
