// A backup folder's manifest, and the restore it drives. The input is a few lines that build the
// backup folder and the pen (names relative to them, with the escapes of FuzzSupport.h), a line
// "--", and then the manifest's bytes as they are:
//   file NAME SIZE [HEAD] | link NAME TARGET | fifo NAME | dir NAME    in the backup folder
//   pen NAME SIZE [HEAD]                                               a package already on the pen
// In the manifest, "@sha(NAME)" becomes the SHA-256 of the backup folder's file NAME, so that
// an entry can name a file it matches. Then: the manifest is read, written back and read again
// (the two reads agree, and the second leaves nothing out); the restore planned on the first read
// runs onto the pen (a taken name moved to its next free number where it has one). Nothing outside the
// two folders is opened or changed, nothing blocks, the backup folder changes in its manifest
// only, and the pen gains exactly the restored files, each of them byte for byte the file whose
// SHA-256 its manifest entry gives.
#include "BackupManifest.h"
#include "FuzzSupport.h"
#include "PenTransfer.h"
#include "PlanFacts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace {

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class Run {
public:
    Run(const fuzz::Scratch& scratch, fuzz::Sentinel& sentinel)
        : m_sentinel(sentinel)
        , m_backup(scratch.work() + QStringLiteral("/backup"))
        , m_penFolder(scratch.work() + QStringLiteral("/pen/USER/CUSTOM"))
        , m_pathKavo(m_penFolder + QLatin1Char('/'))
    {
    }

    void build(const QByteArray& input)
    {
        // The tree lines, then the manifest's bytes.
        const qsizetype split = input.startsWith("--\n") ? 0 : input.indexOf("\n--\n");
        const QByteArray lines = split < 0 ? QByteArray() : input.left(split);
        QByteArray manifest = split < 0 ? input : input.mid(split + (split == 0 ? 3 : 4));

        fuzz::Unprivileged unprivileged;
        QDir().mkpath(m_backup);
        QDir().mkpath(m_penFolder);
        fuzz::TreeBuilder backup(m_backup, m_sentinel);
        fuzz::TreeBuilder pen(m_penFolder, m_sentinel);
        for (const QByteArrayList& fields :
            fuzz::parseLines(reinterpret_cast<const uint8_t*>(lines.constData()), size_t(lines.size()))) {
            const QByteArray& command = fields[0];
            const QByteArray name = fuzz::unescape(fields.value(1));
            const QByteArray head = fuzz::unescape(fields.mid(3).join(' '));
            // Packages stay small: a restore copies and reads back each one.
            const qint64 size = std::clamp<qint64>(fuzz::number(fields, 2), 0, 16 * 1024);
            if (command == "file" && fields.size() >= 3)
                backup.file(name, size, head);
            else if (command == "pen" && fields.size() >= 3)
                pen.file(name, size, head);
            else if (command == "link" && fields.size() >= 3)
                backup.link(name, fuzz::unescape(fields[2]));
            else if (command == "fifo" && fields.size() >= 2)
                backup.fifo(name);
            else if (command == "dir" && fields.size() >= 2)
                backup.directory(name);
        }
        static const QRegularExpression sha(QStringLiteral("@sha\\(([^)]{1,64})\\)"));
        QString text = QString::fromUtf8(manifest);
        if (text.contains(QLatin1String("@sha("))) {
            QString replaced;
            qsizetype last = 0;
            for (const QRegularExpressionMatch& match : sha.globalMatch(text)) {
                replaced += QStringView(text).mid(last, match.capturedStart() - last);
                replaced += hex(fuzz::readRegular(QDir(m_backup).filePath(match.captured(1))));
                last = match.capturedEnd();
            }
            replaced += QStringView(text).mid(last);
            manifest = replaced.toUtf8();
        }
        const QByteArray manifestPath = backup.place(QFile::encodeName(ManifestFileName));
        if (!QFileInfo::exists(QFile::decodeName(manifestPath))
            && !QFileInfo(QFile::decodeName(manifestPath)).isSymLink()) {
            QFile file(QFile::decodeName(manifestPath));
            if (file.open(QIODevice::WriteOnly))
                file.write(manifest);
        }
    }

    void run()
    {
        const fuzz::Tree backupBefore = fuzz::snapshotTree(m_backup);
        const fuzz::Tree penBefore = fuzz::snapshotTree(m_penFolder);
        m_sentinel.arm();
        std::optional<BackupManifest> first;
        std::optional<BackupManifest> second;
        bool written = false;
        QList<PlannedItem> plan;
        TransferReport report;
        QStringList refused;
        {
            fuzz::Unprivileged unprivileged;
            first = BackupManifest::read(m_backup);
            // Planned on the manifest as it came; its entries left out are named in `refused`.
            BackupListing listing = BackupListing::Ok;
            const QList<TransferItem> items = itemsFromBackup(m_backup, &listing, &refused);
            plan = planTransfer(items, m_pathKavo, PlanChoices { WhenTaken::NextFree, {} }).plan;
            if (first) {
                written = first->write(m_backup);
                second = BackupManifest::read(m_backup);
            }
            report = runTransfer(plan, m_pathKavo);
        }
        m_sentinel.check("the manifest's read, write and restore");

        if (first) {
            if (!written)
                fuzz::fail("the manifest read could not be written back");
            if (!second)
                fuzz::fail("the manifest written back could not be read");
            // Written in name order.
            QList<BackupEntry> sorted = first->files;
            std::sort(sorted.begin(), sorted.end(),
                [](const BackupEntry& a, const BackupEntry& b) { return a.name < b.name; });
            if (second->files != sorted || second->serial != first->serial)
                fuzz::fail("the manifest read back differs from the one written: %lld entries, then %lld",
                    qlonglong(first->files.size()), qlonglong(second->files.size()));
            if (!second->skipped.isEmpty())
                fuzz::fail("the manifest written back has an entry a read leaves out: %s",
                    qUtf8Printable(second->skipped.first()));
            if (second->serialised() != first->serialised())
                fuzz::fail("the manifest's bytes change when read and written again");
        }

        // The backup folder: only its manifest may have changed (written back).
        const fuzz::Tree backupAfter = fuzz::snapshotTree(m_backup);
        const QByteArray manifestKey = QFile::encodeName(ManifestFileName);
        for (auto it = backupBefore.cbegin(); it != backupBefore.cend(); ++it) {
            if (it.key() != manifestKey && backupAfter.value(it.key()) != it.value())
                fuzz::fail("the restore changed the backup folder's %s", it.key().constData());
        }
        for (auto it = backupAfter.cbegin(); it != backupAfter.cend(); ++it) {
            if (it.key() != manifestKey && !backupBefore.contains(it.key()))
                fuzz::fail("the restore left %s in the backup folder", it.key().constData());
        }

        // The pen: what was there is untouched, and each new file is a restored package whose
        // bytes have its manifest entry's hash.
        const fuzz::Tree penAfter = fuzz::snapshotTree(m_penFolder);
        for (auto it = penBefore.cbegin(); it != penBefore.cend(); ++it) {
            if (penAfter.value(it.key()) != it.value())
                fuzz::fail("the restore changed the pen's %s", it.key().constData());
        }
        QHash<QString, QString> hashOf;
        for (const PlannedItem& entry : plan)
            hashOf.insert(entry.item.name, entry.item.sha256);
        QHash<QByteArray, QString> restored;
        for (const CopiedPackage& package : report.restored)
            restored.insert(QFile::encodeName(package.target), package.name);
        for (auto it = penAfter.cbegin(); it != penAfter.cend(); ++it) {
            if (penBefore.contains(it.key()))
                continue;
            if (!restored.contains(it.key()))
                fuzz::fail("the restore left %s on the pen, which it did not report", it.key().constData());
            const QString name = restored.value(it.key());
            const QByteArray bytes = fuzz::readRegular(m_pathKavo + QFile::decodeName(it.key()), 1 << 20);
            if (hex(bytes) != hashOf.value(name))
                fuzz::fail("%s was restored as %s, but its bytes do not have the manifest's SHA-256",
                    qUtf8Printable(name), it.key().constData());
        }
        for (auto it = restored.cbegin(); it != restored.cend(); ++it) {
            if (!penAfter.contains(it.key()))
                fuzz::fail("the restore reported %s, which is not on the pen", it.key().constData());
        }
    }

private:
    fuzz::Sentinel& m_sentinel;
    QString m_backup;
    QString m_penFolder;
    QString m_pathKavo;
};

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz::Scratch scratch("manifest");
    static fuzz::Sentinel sentinel(scratch.outside());
    scratch.reset();

    Run run(scratch, sentinel);
    run.build(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    run.run();
    return 0;
}
