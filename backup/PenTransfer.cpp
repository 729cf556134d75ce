#include "PenTransfer.h"

#include "BackupManifest.h"
#include "Catalogue.h"
#include "Log.h"
#include "PackageFolder.h"
#include "PackageKind.h"
#include "PenFile.h"
#include "PenRecord.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <bitset>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The folder a package file lies in, ending in "/".
QString folderOf(const QString& filePath)
{
    return filePath.left(filePath.lastIndexOf(QLatin1Char('/')) + 1);
}

// A check of whether the pen holding the package directory `pathKavo` is still there and the
// one it is when the check is made. A pulled pen's stale mount may still open and list its
// folder (empty) and answer statvfs, but its product.ini no longer reads: the serial read now
// is part of what must stay the same.
std::function<bool(const QString&)> samePenCheck(const QString& pathKavo)
{
    const QString volume
        = pathKavo.endsWith(PackageDirectory) ? pathKavo.chopped(PackageDirectory.size()) : pathKavo;
    const PenIdentity before = ReadPenIdentity(volume);
    return [volume, before](const QString& path) {
        if (!PackageFolder::isReadable(path) || !queryVolumeSpace(path))
            return false;
        return !CheckPenIdentity(volume, before);
    };
}

}

QString PlannedItem::targetName() const
{
    switch (choice) {
    case Choice::OwnName:
        return item.name;
    case Choice::Replace:
        return item.name;
    case Choice::NextFree:
        return nextFreeName;
    case Choice::Skip:
    case Choice::AlreadyThere:
        break;
    }
    return {};
}

QList<TransferItem> itemsFromBackup(const QString& folder, BackupListing* listing, QStringList* refused)
{
    QString error;
    const std::optional<BackupManifest> manifest = BackupManifest::read(folder, &error);
    QList<TransferItem> items;
    if (manifest) {
        if (refused)
            refused->append(manifest->skipped);
        // Each file is opened when its turn comes, never through a link (see InstallRequest):
        // one that is a link, no file or missing is named as a damaged backup file then.
        for (const BackupEntry& entry : manifest->files) {
            items.append(
                { QDir(folder).filePath(entry.name), entry.name, entry.title, entry.size, entry.sha256 });
        }
    }
    if (listing) {
        *listing = !manifest  ? (error.isEmpty() ? BackupListing::NoManifest : BackupListing::Unreadable)
            : items.isEmpty() ? BackupListing::Empty
                              : BackupListing::Ok;
    }
    return items;
}

QList<TransferItem> itemsFromRows(const BookList& rows, const QString& pathKavo, QStringList* refused)
{
    const PackageFolder folder = PackageFolder::open(pathKavo);
    QList<TransferItem> items;
    for (const ListData& row : rows) {
        const QString name = row.file.startsWith(pathKavo) ? row.file.mid(pathKavo.size()) : row.file;
        const PenFile file = name.contains(QLatin1Char('/')) || !folder.isOpen()
            ? PenFile()
            : PenFile::openAt(folder.fd(), name);
        if (!file.isOpen()) {
            if (refused)
                refused->append(name);
            continue;
        }
        items.append({ pathKavo + name, name, ReadBookName(file.fd()), file.size(), {} });
    }
    return items;
}

TransferReport runTransfer(
    const QList<PlannedItem>& plan, const QString& pathKavo, const TransferOptions& options)
{
    TransferReport report;
    QList<const PlannedItem*> chosen;
    QList<qint64> sizes;
    qint64 total = 0;
    for (const PlannedItem& entry : plan) {
        if (entry.choice == PlannedItem::Choice::AlreadyThere) {
            report.alreadyThere.append({ entry.item.name, entry.there });
            continue;
        }
        if (entry.targetName().isEmpty()) {
            report.skipped.append({ entry.item.name, entry.sharedTarget });
            continue;
        }
        chosen.append(&entry);
        sizes.append(entry.item.size);
        total += entry.item.size;
    }
    if (chosen.isEmpty())
        return report;

    const PackageFolder folder = PackageFolder::open(pathKavo, PackageFolder::Create::Missing);
    const std::optional<VolumeSpace> space
        = folder.isOpen() ? options.install.volumeSpace(pathKavo) : std::nullopt;
    if (!space || !allFitOnVolume(sizes, *space)) {
        report.problem = space ? TransferProblem::NoSpace : TransferProblem::NoPen;
        for (const PlannedItem* entry : chosen)
            report.notAttempted.append(entry->item.name);
        return report;
    }
    // Who the pens are before anything is written: what a failure is later compared with.
    const auto penPresent = options.penPresent ? options.penPresent : samePenCheck(pathKavo);
    QHash<QString, std::function<bool(const QString&)>> sourceChecks;
    for (const PlannedItem* entry : chosen) {
        const QString folder = folderOf(entry->item.sourcePath);
        if (entry->item.sha256.isEmpty() && !options.sourcePresent && !sourceChecks.contains(folder))
            sourceChecks.insert(folder, samePenCheck(folder));
    }
    const auto sourcePresent = [&](const QString& folder) {
        return options.sourcePresent ? options.sourcePresent(folder) : sourceChecks.value(folder)(folder);
    };

    // One pair of blocks for every copy and read-back of the run.
    InstallOptions install = options.install;
    if (!install.buffers)
        install.buffers = std::make_shared<CopyBuffers>(std::max<qint64>(install.blockSize, ProgressChunk));
    qint64 done = 0;
    for (qsizetype i = 0; i < chosen.size(); ++i) {
        const PlannedItem& entry = *chosen[i];
        const QString target = entry.targetName();
        if (options.cancelled && options.cancelled()) {
            report.cancelled = true;
            for (qsizetype j = i; j < chosen.size(); ++j)
                report.skipped.append({ chosen[j]->item.name, {} });
            break;
        }
        const qint64 before = done;
        const auto progress = [&](qint64 chunk) {
            if (options.progress)
                options.progress(
                    before + std::min(chunk * ProgressChunk, entry.item.size), total, entry.item.name);
        };
        // A backup file carries its manifest's hash: it is read once, by the copy, and the copy
        // on the pen must be what was backed up.
        const bool fromBackup = !entry.item.sha256.isEmpty();
        InstallRequest request;
        request.sourcePath = entry.item.sourcePath;
        request.pathKavo = pathKavo;
        request.bookOid = target.left(3);
        request.extBook = target.mid(3);
        request.keepHeader = true;
        request.expectedSha256 = entry.item.sha256;
        request.expectedSize = fromBackup ? entry.item.size : -1;
        request.replace = entry.choice == PlannedItem::Choice::Replace;
        const InstallResult result = installPackage(request, progress, install);
        done += entry.item.size;

        bool goOn = true;
        switch (result) {
        case InstallResult::Installed:
            report.restored.append({ entry.item.name, target });
            break;
        case InstallResult::Cancelled:
            report.cancelled = true;
            for (qsizetype j = i; j < chosen.size(); ++j)
                report.skipped.append({ chosen[j]->item.name, {} });
            goOn = false;
            break;
        case InstallResult::SourceUnreadable:
        case InstallResult::SourceDamaged:
            // Nothing wrong with the pen: a damaged backup file leaves the others to restore, a
            // file of the other pen that cannot be read may mean that pen is gone.
            if (fromBackup) {
                report.damaged.append(entry.item.name);
                break;
            }
            report.failed.append(entry.item.name);
            if (!sourcePresent(folderOf(entry.item.sourcePath))) {
                report.problem = TransferProblem::SourcePenGone;
                goOn = false;
            }
            break;
        case InstallResult::LeftBehind:
            report.failed.append(entry.item.name);
            report.problem = TransferProblem::LeftBehind;
            goOn = false;
            break;
        case InstallResult::NoSpace:
        case InstallResult::TargetExists:
        case InstallResult::TooShort:
        case InstallResult::Failed:
            report.failed.append(entry.item.name);
            if (!penPresent(pathKavo)) {
                report.problem = TransferProblem::PenGone;
                goOn = false;
            }
            break;
        }
        if (goOn)
            continue;
        if (!report.cancelled)
            for (qsizetype j = i + 1; j < chosen.size(); ++j)
                report.notAttempted.append(chosen[j]->item.name);
        break;
    }
    if (report.problem == TransferProblem::None && !report.failed.isEmpty())
        report.problem = TransferProblem::Failed;
    if (report.problem == TransferProblem::None && !report.damaged.isEmpty())
        report.problem = TransferProblem::BackupDamaged;
    return report;
}
