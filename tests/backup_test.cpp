#include "BackupManifest.h"
#include "Catalogue.h"
#include "Deadline.h"
#include "FailingReads.h"
#include "FileSync.h"
#include "FailingSync.h"
#include "FileHash.h"
#include "BlockBuffer.h"
#include "InstalledHeader.h"
#include "NoFileEntry.h"
#include "PackageBuilder.h"
#include "PenBackup.h"
#include "PenTransfer.h"
#include "PlanFacts.h"
#include "ScratchMount.h"
#include "Texts.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

using namespace std::chrono_literals;

namespace {

// A pen folder tree: <root>/<label>/USER/CUSTOM/.
QString penDir(const QTemporaryDir& root, const QString& label)
{
    const QString dir = root.filePath(label) + QStringLiteral("/USER/CUSTOM/");
    QDir().mkpath(dir);
    return dir;
}

// Every kind a pen lists, and entries that are no package file. The packages were written an
// hour ago, as a pen's packages are long before their backup: their times are settled.
QMap<QString, QByteArray> fillPen(const QString& dir, const QString& elsewhere)
{
    QMap<QString, QByteArray> packages;
    const auto put = [&](const QString& name, const PackageBuilder& builder) {
        builder.writeTo(dir + name);
        packages.insert(name, builder.bytes());
        const struct timespec hourAgo[2] = { { 0, UTIME_OMIT }, { ::time(nullptr) - 3600, 0 } };
        ::utimensat(AT_FDCWD, QFile::encodeName(dir + name).constData(), hourAgo, 0);
    };
    put(QStringLiteral("012.dar"),
        PackageBuilder(4096 + 17).title(QStringLiteral("数学")).bytesAt(379, le32(150)));
    put(QStringLiteral("013.das"), PackageBuilder(700).title(QStringLiteral("语文")));
    put(QStringLiteral("014.dsr"), PackageBuilder(1500).title(QStringLiteral("故事")));
    put(QStringLiteral("015.dcs"), PackageBuilder(300).title(QStringLiteral("教辅")));
    put(QStringLiteral("020.dar"), PackageBuilder(400).title(QStringLiteral("ATT012")));
    put(QStringLiteral("021.DAR"), PackageBuilder(2048).title(QStringLiteral("UNB英语")));
    put(QStringLiteral("abc.dsr"), PackageBuilder(10).title(QStringLiteral("短")));
    makeNoFileEntry(QStringLiteral("link"), dir + "016.dar", elsewhere);
    PackageBuilder(64).writeTo(linkedOutsideFile(elsewhere));
    makeNoFileEntry(QStringLiteral("directory"), dir + "017.dar", elsewhere);
    makeNoFileEntry(QStringLiteral("fifo"), dir + "018.dar", elsewhere);
    PackageBuilder(64).writeTo(dir + "x/y.dcs");
    return packages;
}

QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QString sha(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A pen's product.ini on a volume folder, so that the pen has a serial to be known by.
void writeProductIni(const QString& volume)
{
    QDir().mkpath(volume + "/SYS/INI");
    writeFile(volume + "/SYS/INI/product.ini", "[SYS]\r\nSerial=PENSERIAL01\r\n");
}

// Whether this process holds the file open: the one a copy is reading.
bool heldOpen(const QString& path)
{
    const QString wanted = QFileInfo(path).canonicalFilePath();
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& name : descriptors.entryList(QDir::AllEntries | QDir::System))
        if (!wanted.isEmpty() && QFile::symLinkTarget(descriptors.filePath(name)) == wanted)
            return true;
    return false;
}

// Changes one byte of a file where it is: a reader that holds it open sees the change.
bool flipByte(const QString& path, qint64 offset)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset))
        return false;
    const QByteArray byte = file.read(1);
    return byte.size() == 1 && file.seek(offset) && file.write(QByteArray(1, char(byte[0] ^ 0x40))) == 1;
}

// The names of a plan's packages from `from` on.
QStringList namesFrom(const QList<PlannedItem>& plan, qsizetype from)
{
    QStringList names;
    for (qsizetype i = from; i < plan.size(); ++i)
        names.append(plan[i].item.name);
    return names;
}

// A manifest of format 1 for PEN0001 whose "files" list is written as given.
void writeManifest(const QString& folder, const QByteArray& files)
{
    QVERIFY(writeFile(QDir(folder).filePath(ManifestFileName),
        R"({ "format": 1, "serial": "PEN0001", "date": "2026-12-10T20:40:00Z", "files": )" + files + " }"));
}

QByteArray entryJson(const QByteArray& name, const QByteArray& size = "10",
    const QByteArray& sha256 = '"' + QByteArray(64, 'a') + '"')
{
    return R"({ "name": )" + name + R"(, "title": "书", "size": )" + size + R"(, "sha256": )" + sha256 + " }";
}

QStringList namesOf(const QList<BackupEntry>& entries)
{
    QStringList names;
    for (const BackupEntry& entry : entries)
        names.append(entry.name);
    return names;
}

// Bytes free for an unprivileged writer on the file system of `path`.
qint64 freeBytes(const QString& path)
{
    struct statvfs info { };
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

// Fills the file system of `folder` with a file named `name` until `left` bytes are free.
bool fillUpTo(const QString& folder, const QString& name, qint64 left)
{
    QFile filler(QDir(folder).filePath(name));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray block(4096, 'f');
    while (freeBytes(folder) > left) {
        if (filler.write(block) != block.size() || !filler.flush())
            break;
    }
    return freeBytes(folder) <= left;
}


// Counts the backup's reads of each pen file (through backupReadCall), by file name; the
// system's read is back when it goes out of scope.
class CountedPenReads {
public:
    struct Count {
        int calls = 0;
        qint64 bytes = 0;
    };
    CountedPenReads()
    {
        counts().clear();
        backupReadCall() = [](int fd, qint64 offset, char* data, qint64 length) -> qint64 {
            const qint64 got = readAt(fd, offset, data, length);
            char path[4096];
            const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
            const ssize_t linkLength = ::readlink(link.constData(), path, sizeof path);
            Count& count = counts()[QFileInfo(QFile::decodeName(
                QByteArray(path, int(std::max<ssize_t>(linkLength, 0))))).fileName()];
            ++count.calls;
            count.bytes += std::max<qint64>(got, 0);
            return got;
        };
    }
    ~CountedPenReads() { backupReadCall() = readAt; }
    CountedPenReads(const CountedPenReads&) = delete;
    CountedPenReads& operator=(const CountedPenReads&) = delete;

    static QHash<QString, Count>& counts()
    {
        static QHash<QString, Count> all;
        return all;
    }
    // The files read beyond the one small read of their header bytes.
    static QStringList readWhole()
    {
        QStringList names;
        for (auto it = counts().cbegin(); it != counts().cend(); ++it)
            if (it->calls > 1)
                names.append(it.key());
        names.sort();
        return names;
    }
};

// Sets a file's modification time, in nanoseconds since the epoch.
bool setMtime(const QString& path, qint64 mtime)
{
    const struct timespec times[2] = { { 0, UTIME_OMIT }, { time_t(mtime / 1'000'000'000), long(mtime % 1'000'000'000) } };
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

qint64 mtimeOf(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

}

class BackupTest : public QObject {
    Q_OBJECT
private slots:
    void backupOfEveryKind();
    void incrementalBackup();
    void backupRefusesForeignFolders_data();
    void backupRefusesForeignFolders();
    void backupListing_data();
    void backupListing();
    void restore_data();
    void restore();
    void nextFreeNameByExtension_data();
    void nextFreeNameByExtension();
    void wholeSetMustFit();
    void copyBetweenPens();
    void copyThatReadsBackWrongIsNotKept();
    void damagedBackupFiles_data();
    void damagedBackupFiles();
    void penPulledDuringRestore_data();
    void penPulledDuringRestore();
    void sourcePenPulledDuringCopy_data();
    void sourcePenPulledDuringCopy();
    void penPulledDuringBackup();

    void manifestEntries_data();
    void manifestEntries();
    void restoreLeavesOutBadEntries();
    void manifestThatIsNoFile_data();
    void manifestThatIsNoFile();
    void manifestOfManyEntries();
    void manifestWrite_data();
    void manifestWrite();
    void spaceCheckCountsTheManifest_data();
    void spaceCheckCountsTheManifest();
    void diskFullDuringBackup();
    void folderWithoutManifest_data();
    void folderWithoutManifest();
    void linksInTheBackupFolder_data();
    void linksInTheBackupFolder();
    void penUnreadDuringBackup_data();
    void penUnreadDuringBackup();
    void penGoneAfterAFailedCopy();
    void penGoneWhileItIsRead();
    void penLetGoOfAfterItsReadsFail_data();
    void penLetGoOfAfterItsReadsFail();
    void packagesGoneDuringBackup_data();
    void packagesGoneDuringBackup();

    void sha256KnownVectors_data();
    void sha256KnownVectors();
    void eachPenFileReadOnce();
    void quickCheck_data();
    void quickCheck();
    void oldManifestGetsTheHashCheckOnce();
    void copyCheckedOnTheComputer();
    void copiesFlushedBeforeTheirNames_data();
    void copiesFlushedBeforeTheirNames();
    void manifestQuickCheckRecord_data();
    void manifestQuickCheckRecord();
};

void BackupTest::backupOfEveryKind()
{
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);

    const BackupReport report = backupPen(pen, QStringLiteral("PEN0001"), folder);
    QCOMPARE(textOf(report.problem), QString());
    QVERIFY(!report.incremental);
    QStringList copied = report.copied;
    copied.sort();
    QCOMPARE(copied, packages.keys());
    QStringList notCopied = report.notCopied;
    notCopied.sort();
    QCOMPARE(notCopied, QStringList({ "016.dar", "017.dar", "018.dar", "x/y.dcs" }));

    // Byte for byte, and nothing else in the folder: no staging folder, no temporary copy.
    QCOMPARE(entries(folder), QStringList(packages.keys()) << ManifestFileName);
    for (auto it = packages.begin(); it != packages.end(); ++it)
        QCOMPARE(readFile(QDir(folder).filePath(it.key())), it.value());
    // The pen is as it was.
    for (auto it = packages.begin(); it != packages.end(); ++it)
        QCOMPARE(readFile(pen + it.key()), it.value());

    const std::optional<BackupManifest> manifest = BackupManifest::read(folder);
    QVERIFY(manifest);
    QCOMPARE(manifest->serial, QStringLiteral("PEN0001"));
    QVERIFY(qAbs(manifest->date.secsTo(QDateTime::currentDateTimeUtc())) < 600);
    QCOMPARE(manifest->files.size(), packages.size());
    const BackupEntry* maths = manifest->find("012.dar");
    QVERIFY(maths);
    QCOMPARE(maths->title, QStringLiteral("数学"));
    QCOMPARE(maths->size, 4096 + 17);
    QCOMPARE(maths->sha256, sha(packages["012.dar"]));
    QCOMPARE(manifest->find("020.dar")->title, QStringLiteral("ATT012"));
    QCOMPARE(manifest->find("021.DAR")->sha256, sha(packages["021.DAR"]));
}

void BackupTest::incrementalBackup()
{
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    QCOMPARE(backupPen(pen, "PEN0001", folder).copied.size(), packages.size());

    // A start sticker changed in place (same size), a new book, one removed from the pen, and a
    // backup file damaged on the computer.
    QByteArray changed = packages["012.dar"];
    changed.replace(379, 4, le32(151));
    QVERIFY(writeFile(pen + "012.dar", changed));
    PackageBuilder(900).title(QStringLiteral("新书")).writeTo(pen + "030.dar");
    QVERIFY(QFile::remove(pen + "013.das"));
    QByteArray damaged = packages["015.dcs"];
    damaged[200] = char(damaged[200] ^ 1);
    QVERIFY(writeFile(QDir(folder).filePath("015.dcs"), damaged));

    const BackupReport report = backupPen(pen, "PEN0001", folder);
    QCOMPARE(textOf(report.problem), QString());
    QVERIFY(report.incremental);
    QStringList copied = report.copied;
    copied.sort();
    QCOMPARE(copied, QStringList({ "012.dar", "015.dcs", "030.dar" }));
    QCOMPARE(report.unchanged.size(), 4);
    QCOMPARE(readFile(QDir(folder).filePath("012.dar")), changed);
    QCOMPARE(readFile(QDir(folder).filePath("015.dcs")), packages["015.dcs"]);
    // The book no longer on the pen stays in the backup, listed.
    const std::optional<BackupManifest> manifest = BackupManifest::read(folder);
    QVERIFY(manifest && manifest->find("013.das") && manifest->find("030.dar"));
    QCOMPARE(manifest->find("012.dar")->sha256, sha(changed));
    QCOMPARE(manifest->files.size(), packages.size() + 1);
    QVERIFY(QFileInfo::exists(QDir(folder).filePath("013.das")));

    // A third run finds nothing to do.
    const BackupReport again = backupPen(pen, "PEN0001", folder);
    QVERIFY(again.copied.isEmpty());
    QCOMPARE(again.unchanged.size(), 7);
}

void BackupTest::backupRefusesForeignFolders_data()
{
    QTest::addColumn<QString>("content"); // what the folder holds
    QTest::addColumn<QString>("message");
    QTest::addRow("another pen's backup") << "other" << AppText::BackupOtherPen;
    QTest::addRow("other files") << "files" << AppText::BackupNotBackup;
    QTest::addRow("a manifest that is no JSON") << "garbage" << AppText::BackupBadManifest;
    // Copied onto itself, the backup would go with the pen it is meant to outlive.
    QTest::addRow("a folder on the pen itself") << "on pen" << AppText::BackupFolderOnPen;
    QTest::addRow("the pen's own package folder") << "package folder" << AppText::BackupFolderOnPen;
    QTest::addRow("a folder that does not exist") << "missing" << AppText::BackupFolderMissing;
}

void BackupTest::backupRefusesForeignFolders()
{
    QFETCH(QString, content);
    QFETCH(QString, message);
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    fillPen(pen, root.filePath("elsewhere"));
    const QString volume = pen.chopped(PackageDirectory.size());
    const QString folder = content == "on pen" ? volume + "backups/mine"
        : content == "package folder"          ? pen
        : content == "missing"                 ? root.filePath("nowhere")
                                               : root.filePath("backup");
    if (content != "missing")
        QDir().mkpath(folder);
    const QStringList onPen = entries(pen);
    if (content == "other")
        BackupManifest { "PEN0002", QDateTime::currentDateTimeUtc(), {} }.write(folder);
    else if (content == "garbage")
        writeFile(QDir(folder).filePath(ManifestFileName), "{ not json");
    // A file named like a package the user keeps there must not be replaced.
    if (content != "missing")
        writeFile(QDir(folder).filePath("012.dar"), "mine");
    const QStringList before = entries(folder);

    const BackupReport report = backupPen(pen, "PEN0001", folder);
    QCOMPARE(textOf(report.problem), message);
    QVERIFY(report.copied.isEmpty());
    if (content == "missing") {
        QVERIFY(!QFileInfo::exists(folder));
        return;
    }
    QCOMPARE(entries(folder), before);
    QCOMPARE(readFile(QDir(folder).filePath("012.dar")), QByteArray("mine"));
    if (content != "package folder")
        QCOMPARE(entries(pen), onPen);
}

void BackupTest::backupListing_data()
{
    QTest::addColumn<QString>("content"); // what the folder holds
    QTest::addColumn<BackupListing>("listing");
    QTest::addColumn<int>("items");
    QTest::addColumn<QString>("message"); // what the restore shows
    QTest::addColumn<QStringList>("refused"); // entries of the manifest left out

    QTest::addRow("a backup") << "backup" << BackupListing::Ok << 7 << QString() << QStringList();
    QTest::addRow("empty folder") << "" << BackupListing::NoManifest << 0 << AppText::BackupNone
                                  << QStringList();
    QTest::addRow("packages without a manifest")
        << "packages" << BackupListing::NoManifest << 0 << AppText::BackupNone << QStringList();
    QTest::addRow("a manifest that is no JSON")
        << "garbage" << BackupListing::Unreadable << 0 << AppText::BackupBadManifest << QStringList();
    // The entry is left out and named; the manifest's other entries would be restored.
    QTest::addRow("a manifest naming a file elsewhere")
        << "outside" << BackupListing::Empty << 0 << AppText::BackupNone << QStringList { "../012.dar" };
    QTest::addRow("a manifest listing nothing")
        << "none" << BackupListing::Empty << 0 << AppText::BackupNone << QStringList();
}

void BackupTest::backupListing()
{
    QFETCH(QString, content);
    QFETCH(BackupListing, listing);
    QFETCH(int, items);
    QFETCH(QString, message);
    QTemporaryDir root;
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    if (content == "backup" || content == "packages") {
        const QString pen = penDir(root, "pen");
        fillPen(pen, root.filePath("elsewhere"));
        QCOMPARE(textOf(backupPen(pen, "PEN0001", folder).problem), QString());
        if (content == "packages")
            QVERIFY(QFile::remove(QDir(folder).filePath(ManifestFileName)));
    } else if (content == "garbage") {
        writeFile(QDir(folder).filePath(ManifestFileName), "{ not json");
    } else if (content == "outside") {
        BackupManifest {
            "PEN0001", QDateTime::currentDateTimeUtc(),
            { { "../012.dar", "数学", 10, QString(64, QLatin1Char('0')) } }
        }.write(folder);
    } else if (content == "none") {
        BackupManifest { "PEN0001", QDateTime::currentDateTimeUtc(), {} }.write(folder);
    }

    BackupListing found = BackupListing::Ok;
    QStringList refusedNow;
    QCOMPARE(itemsFromBackup(folder, &found, &refusedNow).size(), items);
    QCOMPARE(found, listing);
    QCOMPARE(textOf(found), message);
    QTEST(refusedNow, "refused");
}

void BackupTest::restore_data()
{
    QTest::addColumn<QStringList>("onPen"); // names already on the target pen
    QTest::addColumn<bool>("moveTaken"); // the user moves taken packages to the next free number
    QTest::addColumn<QStringList>("expected"); // report.restored, sorted
    QTest::addColumn<QStringList>("skipped");

    const QStringList all { "012.dar", "013.das", "014.dsr", "015.dcs", "020.dar", "021.DAR", "abc.dsr" };
    QTest::addRow("empty pen, no package folder") << QStringList { "-" } << false << all << QStringList();
    QTest::addRow("empty package folder") << QStringList() << false << all << QStringList();
    // 001.dar is taken too: the proposal for 012 is 002; 021.DAR is taken as 021.dar (case)
    // and gets the next one after, 003.dar. The shared package cannot move.
    QTest::addRow("taken, moved") << QStringList { "001.dar", "012.dar", "021.dar", "020.dar", "014.DSR" }
                                  << true
                                  << QStringList { "012.dar → 002.dar", "013.das", "014.dsr → 001.dsr",
                                         "015.dcs", "021.DAR → 003.dar", "abc.dsr" }
                                  << QStringList { "020.dar" };
    // The shared package 020.dar names 012: when 012 goes elsewhere, or not at all, it would
    // name the pen's own 012, so it is left out.
    const QString sharedLeft = QStringLiteral("020.dar（共享教材的 012.dar 没有按原贴号复制）");
    QTest::addRow("shared package's target moved")
        << QStringList { "012.dar" } << true
        << QStringList { "012.dar → 001.dar", "013.das", "014.dsr", "015.dcs", "021.DAR", "abc.dsr" }
        << QStringList { sharedLeft };
    QTest::addRow("shared package's target skipped")
        << QStringList { "012.dar" } << false
        << QStringList { "013.das", "014.dsr", "015.dcs", "021.DAR", "abc.dsr" }
        << QStringList { "012.dar", sharedLeft };
    QTest::addRow("taken, skipped") << QStringList { "012.dar", "021.dar", "020.dar" } << false
                                    << QStringList { "013.das", "014.dsr", "015.dcs", "abc.dsr" }
                                    << QStringList { "012.dar", "020.dar", "021.DAR" };
}

void BackupTest::restore()
{
    QFETCH(QStringList, onPen);
    QFETCH(bool, moveTaken);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, skipped);

    QTemporaryDir root;
    const QString source = penDir(root, "source");
    const QMap<QString, QByteArray> packages = fillPen(source, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    QCOMPARE(textOf(backupPen(source, "PEN0001", folder).problem), QString());

    const QString target = root.filePath("target") + "/USER/CUSTOM/";
    QMap<QString, QByteArray> present;
    QDir().mkpath(root.filePath("target")); // the pen's volume; its package folder may be missing
    if (onPen != QStringList { "-" }) {
        QDir().mkpath(target);
        for (const QString& name : onPen) {
            present.insert(name, PackageBuilder(333).title(QStringLiteral("已有") + name).bytes());
            writeFile(target + name, present[name]);
        }
    }

    BackupListing listing = BackupListing::Unreadable;
    const QList<TransferItem> items = itemsFromBackup(folder, &listing);
    QCOMPARE(listing, BackupListing::Ok);
    QCOMPARE(items.size(), packages.size());
    const QList<PlannedItem> plan
        = planTransfer(items, target, PlanChoices { moveTaken ? WhenTaken::NextFree : WhenTaken::Skip, {} }).plan;
    for (const PlannedItem& entry : plan)
        QCOMPARE(entry.ownNameTaken, onPen.contains(entry.item.name, Qt::CaseInsensitive));
    const TransferReport report = runTransfer(plan, target);
    QCOMPARE(textOf(report.problem), QString());
    QStringList restored = textsOf(report.restored);
    restored.sort();
    QCOMPARE(restored, expected);
    QStringList skippedNow = textsOf(report.skipped);
    skippedNow.sort();
    QCOMPARE(skippedNow, skipped);

    // Byte for byte under the planned name, whatever was there untouched, nothing else.
    QStringList names = present.keys();
    for (const QString& line : restored) {
        const QString from = line.section(QStringLiteral(" → "), 0, 0);
        const QString to = line.section(QStringLiteral(" → "), -1);
        QCOMPARE(readFile(target + to), packages[from]);
        names.append(to);
    }
    for (auto it = present.begin(); it != present.end(); ++it)
        QCOMPARE(readFile(target + it.key()), it.value());
    names.sort();
    QCOMPARE(entries(target), names);
}

void BackupTest::nextFreeNameByExtension_data()
{
    QTest::addColumn<QString>("name"); // taken on the pen
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("nextFree");

    QTest::addRow("self-made") << "012.dar"
                               << "数学"
                               << "001.dar";
    QTest::addRow("study aid, upper case") << "012.DCS"
                                           << "教辅"
                                           << "001.dcs";
    QTest::addRow("no number") << "abc.das"
                               << "智能"
                               << "001.das";
    QTest::addRow("source extension") << "012.dab"
                                      << "数学"
                                      << "";
    QTest::addRow("no dot") << "012xdar"
                            << "数学"
                            << "";
    QTest::addRow("shared") << "020.dsr"
                            << "ATT012"
                            << "";
}

// A package whose name is taken can move to the next free number of its kind; only the
// installed extensions have one, and a shared package keeps the number it is known by.
void BackupTest::nextFreeNameByExtension()
{
    QFETCH(QString, name);
    QFETCH(QString, title);
    QFETCH(QString, nextFree);
    QTemporaryDir root;
    const QString target = penDir(root, "target");
    writeFile(target + name, "taken");

    const QList<PlannedItem> plan = planTransfer({ { root.filePath(name), name, title, 400, {} } }, target).plan;
    QCOMPARE(plan.size(), 1);
    QVERIFY(plan.first().ownNameTaken);
    QCOMPARE(plan.first().nextFreeName, nextFree);
}

void BackupTest::wholeSetMustFit()
{
    QTemporaryDir root;
    const QString source = penDir(root, "source");
    fillPen(source, root.filePath("elsewhere"));
    const QString target = penDir(root, "target");
    const QList<PlannedItem> plan
        = planTransfer(itemsFromRows(ScanCatalogue(source), source), source == target ? QString() : target).plan;
    QCOMPARE(plan.size(), 7);

    // Each package fits alone, and all but one cluster of the set.
    qint64 needed = 0;
    for (const PlannedItem& entry : plan)
        needed += (std::max<qint64>(entry.item.size, 1) + 511) / 512 * 512 + 512;
    TransferOptions options;
    options.install.volumeSpace = [&](const QString&) {
        return std::optional<VolumeSpace>({ needed - 1, 512 });
    };
    const TransferReport tight = runTransfer(plan, target, options);
    QCOMPARE(textOf(tight.problem), AppText::TransferNoSpace);
    QVERIFY(entries(target).isEmpty());

    options.install.volumeSpace = [&](const QString&) { return std::optional<VolumeSpace>({ needed, 512 }); };
    QCOMPARE(runTransfer(plan, target, options).restored.size(), 7);
}

void BackupTest::copyBetweenPens()
{
    QTemporaryDir root;
    const QString first = penDir(root, "first");
    const QMap<QString, QByteArray> packages = fillPen(first, root.filePath("elsewhere"));
    const QString second = penDir(root, "second");
    const QByteArray kept = PackageBuilder(100).title(QStringLiteral("别的")).bytes();
    writeFile(second + "014.dsr", kept);

    // The rows selected in the table: two books, one taken on the other pen, and a link.
    BookList selected;
    for (const ListData& row : ScanCatalogue(first))
        if (row.file.endsWith("012.dar") || row.file.endsWith("014.dsr") || row.file.endsWith("016.dar"))
            selected.append(row);
    QCOMPARE(selected.size(), 3);
    QStringList refused;
    const QList<TransferItem> items = itemsFromRows(selected, first, &refused);
    QCOMPARE(refused, QStringList { "016.dar" });
    const QList<PlannedItem> plan = planTransfer(items, second, PlanChoices { WhenTaken::NextFree, {} }).plan;
    QCOMPARE(plan.size(), 2);
    for (const PlannedItem& entry : plan) {
        if (entry.ownNameTaken)
            QCOMPARE(entry.nextFreeName, QStringLiteral("001.dsr"));
    }
    const TransferReport report = runTransfer(plan, second);
    QCOMPARE(textOf(report.problem), QString());
    QCOMPARE(report.restored.size(), 2);
    QCOMPARE(readFile(second + "012.dar"), packages["012.dar"]);
    QCOMPARE(readFile(second + "001.dsr"), packages["014.dsr"]);
    QCOMPARE(readFile(second + "014.dsr"), kept);
    QCOMPARE(entries(second), QStringList({ "001.dsr", "012.dar", "014.dsr" }));
    QCOMPARE(readFile(first + "014.dsr"), packages["014.dsr"]);
}

void BackupTest::copyThatReadsBackWrongIsNotKept()
{
    QTemporaryDir root;
    const QString first = penDir(root, "first");
    const QMap<QString, QByteArray> packages = fillPen(first, root.filePath("elsewhere"));
    const QString second = penDir(root, "second");

    // A pen that garbles one byte of the second copy: in its header, where an install would
    // write the start sticker, or its last byte when it is shorter.
    int copies = 0;
    TransferOptions options;
    options.install.beforeReadBack = [&](const QString& copy) {
        if (++copies != 2)
            return;
        QByteArray bytes = readFile(copy);
        const qsizetype at = std::min<qsizetype>(379, bytes.size() - 1);
        bytes[at] = char(bytes[at] ^ 0x40);
        writeFile(copy, bytes);
    };
    const QList<PlannedItem> plan = planTransfer(itemsFromRows(ScanCatalogue(first), first), second).plan;
    const TransferReport report = runTransfer(plan, second, options);
    QCOMPARE(textOf(report.problem), AppText::TransferFailed);
    QCOMPARE(report.failed.size(), 1);
    QCOMPARE(report.restored.size(), plan.size() - 1);
    // The others went on and are whole; the garbled one is not on the pen under any name.
    QStringList names;
    for (const CopiedPackage& copied : report.restored)
        names.append(copied.target);
    names.sort();
    QCOMPARE(entries(second), names);
    for (const CopiedPackage& copied : report.restored)
        QCOMPARE(readFile(second + copied.target), packages[copied.name]);
}

void BackupTest::damagedBackupFiles_data()
{
    QTest::addColumn<QString>("damage"); // what happens to 013.das of the backup, or its copy
    QTest::addColumn<QStringList>("damaged");
    QTest::addColumn<QStringList>("failed");
    QTest::addColumn<QString>("problem");

    const QStringList file { "013.das" };
    const QString damaged = AppText::TransferBackupDamaged;
    QTest::addRow("changed since the backup") << "changed" << file << QStringList() << damaged;
    QTest::addRow("cut short") << "cut" << file << QStringList() << damaged;
    QTest::addRow("missing") << "missing" << file << QStringList() << damaged;
    QTest::addRow("a FIFO in its place") << "fifo" << file << QStringList() << damaged;
    // Changed after the restore opened it and before it read it: the copy holds the changed
    // bytes, and only the manifest's hash tells.
    QTest::addRow("changed while the restore holds it open")
        << "changed while open" << file << QStringList() << damaged;
    // The backup file is whole; the pen did not keep what it was given.
    QTest::addRow("written wrong by the pen") << "pen" << QStringList() << file << AppText::TransferFailed;
}

// A backup file that is not what was backed up is named as such, not blamed on the pen, and
// the others are restored.
void BackupTest::damagedBackupFiles()
{
    QFETCH(QString, damage);
    QFETCH(QStringList, damaged);
    QFETCH(QStringList, failed);
    QFETCH(QString, problem);

    QTemporaryDir root;
    const QString source = penDir(root, "source");
    const QMap<QString, QByteArray> packages = fillPen(source, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    QCOMPARE(textOf(backupPen(source, "PEN0001", folder).problem), QString());
    const QString target = penDir(root, "target");

    const QString file = QDir(folder).filePath("013.das");
    if (damage == "changed")
        QVERIFY(flipByte(file, 379));
    if (damage == "cut")
        QVERIFY(QFile::resize(file, 600));
    if (damage == "missing")
        QVERIFY(QFile::remove(file));
    if (damage == "fifo")
        QVERIFY(QFile::remove(file) && makeNoFileEntry("fifo", file, root.filePath("elsewhere")));
    TransferOptions options;
    bool done = false;
    // Asked by each copy once it holds its source open, before it reads it.
    options.install.volumeSpace = [&](const QString& path) {
        if (damage == "changed while open" && !done && heldOpen(file))
            done = flipByte(file, 379);
        return queryVolumeSpace(path);
    };
    options.install.beforeReadBack = [&](const QString& copy) {
        if (damage == "pen" && !done && heldOpen(file))
            done = flipByte(copy, 379);
    };

    const QList<PlannedItem> plan = planTransfer(itemsFromBackup(folder), target).plan;
    const TransferReport report = runTransfer(plan, target, options);
    QCOMPARE(done, damage == "changed while open" || damage == "pen");
    QCOMPARE(report.damaged, damaged);
    QCOMPARE(report.failed, failed);
    QCOMPARE(textOf(report.problem), problem);
    QCOMPARE(report.notAttempted, QStringList());
    QVERIFY(!report.stoppedEarly());
    QCOMPARE(report.restored.size(), packages.size() - 1);

    // The others are on the pen whole, and nothing else is.
    QStringList names;
    for (const CopiedPackage& copied : report.restored) {
        QCOMPARE(readFile(target + copied.target), packages[copied.name]);
        names.append(copied.target);
    }
    names.sort();
    QCOMPARE(entries(target), names);

    // The summary sends the user to the backup for a damaged file, to the pen only for its own.
    const QString summary = transferSummary(report);
    QCOMPARE(summary.contains(AppText::TransferFailed), !failed.isEmpty());
    QCOMPARE(summary.contains(QStringLiteral("备份文件已损坏，未恢复 1 个：013.das")), !damaged.isEmpty());
}

void BackupTest::penPulledDuringRestore_data()
{
    QTest::addColumn<bool>("staleMount");
    QTest::addRow("its folder gone") << false;
    // The pen's folder still opens, lists (empty) and answers statvfs; its product.ini does not
    // read any more.
    QTest::addRow("a stale mount that lists an empty folder") << true;
}

void BackupTest::penPulledDuringRestore()
{
    QFETCH(bool, staleMount);
    QTemporaryDir root;
    const QString source = penDir(root, "source");
    const QMap<QString, QByteArray> packages = fillPen(source, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    QCOMPARE(textOf(backupPen(source, "PEN0001", folder).problem), QString());
    const QString volume = root.filePath("target");
    const QString target = volume + "/USER/CUSTOM/";
    QDir().mkpath(target);
    writeProductIni(volume);

    const QList<PlannedItem> plan = planTransfer(itemsFromBackup(folder), target).plan;
    TransferReport report;
    {
        // Each install flushes its copy twice (before and after its name); the third flush is
        // the second package's first.
        const PullAtFlush pull(
            3, volume, staleMount ? PullAtFlush::Leaves::StaleMount : PullAtFlush::Leaves::Nothing);
        report = runTransfer(plan, target);
    }
    QCOMPARE(textOf(report.problem), AppText::TransferPenGone);
    QCOMPARE(report.restored.size(), 1);
    // Stopped at the first failure: the package being copied failed, the rest was not tried.
    QCOMPARE(report.failed, QStringList { plan[1].item.name });
    QCOMPARE(report.notAttempted, namesFrom(plan, 2));
    QVERIFY(report.stoppedEarly());
    QVERIFY2(transferSummary(report).contains(QStringLiteral("未复制 %1 个").arg(plan.size() - 2)),
        qPrintable(transferSummary(report)));
    // What the pen holds: the first package whole, and nothing else, not even a temporary copy.
    const QString pulled = volume + ".pulled/USER/CUSTOM/";
    const CopiedPackage first = report.restored.first();
    QCOMPARE(entries(pulled), QStringList { first.target });
    QCOMPARE(readFile(pulled + first.target), packages[first.name]);
    if (staleMount)
        QCOMPARE(entries(target), QStringList());
}

void BackupTest::sourcePenPulledDuringCopy_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<bool>("stops");

    QTest::addRow("pen pulled") << "pulled" << AppText::TransferSourcePenGone << true;
    QTest::addRow("pen pulled, a stale mount left") << "stale" << AppText::TransferSourcePenGone << true;
    // The pen is there; one of its files cannot be read: that one fails, the others go on.
    QTest::addRow("one file unreadable") << "fifo" << AppText::TransferFailed << false;
}

// A copy between pens whose source pen goes away stops, and says it was that pen.
void BackupTest::sourcePenPulledDuringCopy()
{
    QFETCH(QString, fault);
    QFETCH(QString, problem);
    QFETCH(bool, stops);

    QTemporaryDir root;
    const QString volume = root.filePath("first");
    const QString first = penDir(root, "first");
    const QMap<QString, QByteArray> packages = fillPen(first, root.filePath("elsewhere"));
    writeProductIni(volume);
    const QString second = penDir(root, "second");
    const QList<PlannedItem> plan = planTransfer(itemsFromRows(ScanCatalogue(first), first), second).plan;
    QCOMPARE(plan.size(), 7);

    // While the first package is copied.
    bool done = false;
    TransferOptions options;
    options.progress = [&](qint64, qint64, const QString&) {
        if (done)
            return;
        done = true;
        if (fault == "fifo") {
            const QString file = first + plan[1].item.name;
            QVERIFY(QFile::remove(file) && makeNoFileEntry("fifo", file, root.filePath("elsewhere")));
            return;
        }
        QVERIFY(QDir().rename(volume, volume + ".gone"));
        if (fault == "stale")
            QVERIFY(QDir().mkpath(first));
    };
    const TransferReport report = runTransfer(plan, second, options);
    QVERIFY(done);
    QCOMPARE(textOf(report.problem), problem);
    QCOMPARE(report.failed, QStringList { plan[1].item.name });
    QCOMPARE(report.notAttempted, stops ? namesFrom(plan, 2) : QStringList());
    QCOMPARE(report.restored.size(), stops ? 1 : plan.size() - 1);
    QCOMPARE(report.stoppedEarly(), stops);
    QStringList names;
    for (const CopiedPackage& copied : report.restored) {
        QCOMPARE(readFile(second + copied.target), packages[copied.name]);
        names.append(copied.target);
    }
    names.sort();
    QCOMPARE(entries(second), names);
}

void BackupTest::penPulledDuringBackup()
{
    QTemporaryDir root;
    const QString volume = root.filePath("pen");
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);

    // The pen goes away while the second file is read back: its last bytes cannot be read.
    int copies = 0;
    BackupOptions options;
    options.install.beforeReadBack = [&](const QString&) {
        if (++copies == 2) {
            QDir().rename(volume, volume + ".pulled");
            for (const QString& name : packages.keys())
                ::truncate(QFile::encodeName(volume + ".pulled/USER/CUSTOM/" + name).constData(), 5);
        }
    };
    const BackupReport report = backupPen(pen, "PEN0001", folder, options);
    QCOMPARE(textOf(report.problem), AppText::BackupPenGone);
    QCOMPARE(report.copied.size(), 1);
    const QString done = report.copied.first();
    // Only complete files, and the manifest lists exactly them.
    QCOMPARE(entries(folder), QStringList({ done, ManifestFileName }));
    QCOMPARE(readFile(QDir(folder).filePath(done)), packages[done]);
    const std::optional<BackupManifest> manifest = BackupManifest::read(folder);
    QVERIFY(manifest);
    QCOMPARE(manifest->files.size(), 1);
    QCOMPARE(manifest->files.first().name, done);
}

void BackupTest::manifestEntries_data()
{
    QTest::addColumn<QByteArray>("files"); // the manifest's "files" list
    QTest::addColumn<QStringList>("read"); // the entries read, in order
    QTest::addColumn<QStringList>("skipped"); // and those left out, as the summary names them

    const QByteArray good = entryJson(R"("012.dar")");
    const auto list = [&](const QByteArray& entry) { return "[ " + good + ", " + entry + " ]"; };
    const QStringList twelve { "012.dar" };
    QTest::addRow("every kind, in the pen's letter case")
        << "[ " + good + ", " + entryJson(R"("013.DAS")") + ", " + entryJson(R"("abc.dsr")") + ", "
            + entryJson(R"("015.dcs")") + " ]"
        << QStringList { "012.dar", "013.DAS", "abc.dsr", "015.dcs" } << QStringList();
    QTest::addRow("a leftover copy's name") << list(entryJson(R"(".penshelf-abcdefgh.tmp")")) << twelve
                                            << QStringList { ".penshelf-abcdefgh.tmp" };
    QTest::addRow("autorun.inf") << list(entryJson(R"("autorun.inf")")) << twelve
                                 << QStringList { "autorun.inf" };
    QTest::addRow("a newline in the name")
        << list(entryJson(R"("0\n1.dar")")) << twelve << QStringList { "0\\u000a1.dar" };
    QTest::addRow("a path") << list(entryJson(R"("../012.dar")")) << twelve << QStringList { "../012.dar" };
    // Shown as the entry's text, cut short.
    QTest::addRow("a name that is no text")
        << list(entryJson("12")) << twelve
        << QStringList { QStringLiteral(R"({"name":12,"sha256":")") + QString(19, 'a') + QChar(0x2026) };
    QTest::addRow("the same name twice") << list(good) << twelve << twelve;
    QTest::addRow("an entry that is no object") << list("5") << twelve << QStringList { "5" };
    QTest::addRow("size 7e36") << list(entryJson(R"("013.das")", "7e36")) << twelve
                               << QStringList { "013.das" };
    QTest::addRow("sizes whose sum wraps")
        << "[ " + good + ", " + entryJson(R"("013.das")", "4700000000000000000") + ", "
            + entryJson(R"("014.das")", "4700000000000000000") + " ]"
        << twelve << QStringList { "013.das", "014.das" };
    QTest::addRow("size 2^53") << list(entryJson(R"("013.das")", "9007199254740992"))
                               << QStringList { "012.dar", "013.das" } << QStringList();
    QTest::addRow("size 2^53 + 1") << list(entryJson(R"("013.das")", "9007199254740993")) << twelve
                                   << QStringList { "013.das" };
    QTest::addRow("a fraction of a byte")
        << list(entryJson(R"("013.das")", "1.5")) << twelve << QStringList { "013.das" };
    QTest::addRow("a negative size") << list(entryJson(R"("013.das")", "-1")) << twelve
                                     << QStringList { "013.das" };
    QTest::addRow("a size in text") << list(entryJson(R"("013.das")", R"("10")")) << twelve
                                    << QStringList { "013.das" };
    QTest::addRow("an upper-case hash")
        << list(entryJson(R"("013.das")", "10", '"' + QByteArray(64, 'A') + '"')) << twelve
        << QStringList { "013.das" };
    QTest::addRow("a short hash") << list(entryJson(R"("013.das")", "10", '"' + QByteArray(63, 'a') + '"'))
                                  << twelve << QStringList { "013.das" };
    QTest::addRow("a hash that is no hex")
        << list(entryJson(R"("013.das")", "10", '"' + QByteArray(64, 'g') + '"')) << twelve
        << QStringList { "013.das" };
}

// What a restore takes from a manifest is held to what a backup writes: a package's name on the
// pen, a whole number of bytes a double holds exactly, a SHA-256. Anything else is left out and
// named; the rest of the manifest still counts.
void BackupTest::manifestEntries()
{
    QFETCH(QByteArray, files);
    QFETCH(QStringList, read);
    QFETCH(QStringList, skipped);
    QTemporaryDir root;
    writeManifest(root.path(), files);

    QString error;
    const std::optional<BackupManifest> manifest = BackupManifest::read(root.path(), &error);
    QVERIFY2(manifest, qPrintable(error));
    QCOMPARE(namesOf(manifest->files), read);
    QCOMPARE(manifest->skipped, skipped);
    for (const QString& name : read)
        QCOMPARE(manifest->find(name)->name, name);
    QVERIFY(!manifest->find(QStringLiteral("999.dar")));
}

void BackupTest::restoreLeavesOutBadEntries()
{
    QTemporaryDir root;
    const QString source = penDir(root, "source");
    const QMap<QString, QByteArray> packages = fillPen(source, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    QCOMPARE(textOf(backupPen(source, "PEN0001", folder).problem), QString());

    // Files beside the backup that its manifest is made to name: each has the hash given for it.
    QJsonDocument document = QJsonDocument::fromJson(readFile(QDir(folder).filePath(ManifestFileName)));
    QJsonObject manifest = document.object();
    QJsonArray files = manifest.value("files").toArray();
    const QByteArray hostile = PackageBuilder(64).title("x").bytes();
    for (const QString& name : { QStringLiteral(".penshelf-abcdefgh.tmp"), QStringLiteral("autorun.inf"),
             QStringLiteral("0\n1.dar") }) {
        QVERIFY(writeFile(QDir(folder).filePath(name), hostile));
        files.append(QJsonObject {
            { "name", name }, { "title", "x" }, { "size", hostile.size() }, { "sha256", sha(hostile) } });
    }
    // A package's name whose file is a link to the user's file: never read through.
    const QString users = root.filePath("users.dar");
    QVERIFY(writeFile(users, hostile));
    QVERIFY(QFile::link(users, QDir(folder).filePath("016.dar")));
    files.append(QJsonObject {
        { "name", "016.dar" }, { "title", "x" }, { "size", hostile.size() }, { "sha256", sha(hostile) } });
    manifest.insert("files", files);
    QVERIFY(writeFile(QDir(folder).filePath(ManifestFileName), QJsonDocument(manifest).toJson()));

    const QString target = penDir(root, "target");
    BackupListing listing = BackupListing::Unreadable;
    QStringList refused;
    const QList<TransferItem> items = itemsFromBackup(folder, &listing, &refused);
    QCOMPARE(listing, BackupListing::Ok);
    QCOMPARE(items.size(), packages.size() + 1);
    QCOMPARE(refused, QStringList({ ".penshelf-abcdefgh.tmp", "autorun.inf", "0\\u000a1.dar" }));
    // The link is a backup file the restore does not open: damaged, as a missing file is.
    const TransferReport report = runTransfer(planTransfer(items, target).plan, target);
    QCOMPARE(textOf(report.problem), AppText::TransferBackupDamaged);
    QCOMPARE(report.damaged, QStringList { "016.dar" });
    QCOMPARE(report.restored.size(), packages.size());
    // The good entries are on the pen, nothing else is, and the summary names what was left out.
    QCOMPARE(entries(target), QStringList(packages.keys()));
    const QString summary = transferSummary(report, refused);
    for (const QString& name : refused + report.damaged)
        QVERIFY2(summary.contains(name), qPrintable(summary));
    QVERIFY(!summary.contains(QLatin1Char('\n') + QStringLiteral("1.dar")));
}

void BackupTest::manifestThatIsNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("a link to a manifest") << "link";
    QTest::addRow("a FIFO") << "fifo";
    QTest::addRow("a folder") << "folder";
    QTest::addRow("a device that reads forever") << "device";
    QTest::addRow("larger than any manifest") << "large";
}

// Only a regular file of a manifest's size is read: a FIFO would block, a device could be read
// forever, a link could lead anywhere.
void BackupTest::manifestThatIsNoFile()
{
    QFETCH(QString, kind);
    QTemporaryDir root;
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(ManifestFileName);
    const QString elsewhere = root.filePath("elsewhere");
    QDir().mkpath(elsewhere);
    BackupManifest { "PEN0001", QDateTime::currentDateTimeUtc(), {} }.write(elsewhere);
    if (kind == "link") {
        QVERIFY(QFile::link(QDir(elsewhere).filePath(ManifestFileName), path));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "device") {
        if (::geteuid() != 0)
            QSKIP("making a device node needs root");
        QCOMPARE(::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0600, makedev(1, 5)), 0);
    } else if (kind == "large") {
        // Valid JSON as far as it goes, and then blanks past the bound.
        QVERIFY(writeFile(path, R"({ "format": 1, "serial": "PEN0001", "files": [] })"));
        QVERIFY(QFile::resize(path, MaxManifestBytes + 1));
    }

    QString error;
    BackupListing listing = BackupListing::Ok;
    QVERIFY(finishesWithin(5s, [&] {
        std::optional<BackupManifest> manifest = BackupManifest::read(folder, &error);
        QVERIFY(!manifest);
        itemsFromBackup(folder, &listing);
    }));
    QVERIFY(!error.isEmpty());
    QCOMPARE(listing, BackupListing::Unreadable);
    // A backup into that folder is refused; what is there stays.
    QTemporaryDir pen;
    PackageBuilder(100).title("书").writeTo(pen.path() + "/USER/CUSTOM/001.dar");
    QCOMPARE(textOf(backupPen(pen.path() + "/USER/CUSTOM/", "PEN0001", folder).problem),
        AppText::BackupBadManifest);
    QCOMPARE(entries(folder), QStringList { ManifestFileName });
}

// Reading and looking up every entry of a large manifest takes time in proportion to its size.
void BackupTest::manifestOfManyEntries()
{
    static const char Digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static const char* const Kinds[] = { ".dar", ".das", ".dsr", ".dcs" };
    QTemporaryDir root;
    BackupManifest written { "PEN0001", QDateTime::currentDateTimeUtc(), {} };
    for (int i = 0; i < 50'000; ++i) {
        const int n = i / 4;
        const QString name = QString(QChar::fromLatin1(Digits[n / 1296]))
            + QChar::fromLatin1(Digits[n / 36 % 36]) + QChar::fromLatin1(Digits[n % 36])
            + QLatin1String(Kinds[i % 4]);
        written.files.append({ name, QStringLiteral("书"), i, QString(64, QLatin1Char('0')) });
    }
    // Written without indentation, as another writer might: the bytes a reader gets for it.
    const QByteArray compact = QJsonDocument::fromJson(written.serialised()).toJson(QJsonDocument::Compact);
    QVERIFY(compact.size() < MaxManifestBytes);
    QVERIFY(writeFile(QDir(root.path()).filePath(ManifestFileName), compact));

    QElapsedTimer timer;
    timer.start();
    const std::optional<BackupManifest> manifest = BackupManifest::read(root.path());
    QVERIFY(manifest);
    for (const BackupEntry& entry : written.files)
        QVERIFY(manifest->find(entry.name) && manifest->find(entry.name)->size == entry.size);
    qInfo("read and looked up 50,000 entries in %lld ms", timer.elapsed());
    QCOMPARE(manifest->files.size(), 50'000);
    QVERIFY(manifest->skipped.isEmpty());
    // A lookup per entry over a list would take minutes here.
    QVERIFY2(timer.elapsed() < 10'000, qPrintable(QString::number(timer.elapsed())));
}

void BackupTest::manifestWrite_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("over a link") << "link";
    QTest::addRow("on a full disk") << "full";
}

// The manifest gets its name only when it is whole, and replaces what had the name as an entry.
void BackupTest::manifestWrite()
{
    QFETCH(QString, kind);
    QTemporaryDir root;
    std::unique_ptr<ScratchMount> disk;
    QString folder = root.filePath("backup");
    if (kind == "full") {
        disk = std::make_unique<ScratchMount>(2 * 1024 * 1024);
        if (!disk->isMounted())
            QSKIP(qPrintable(disk->reason()));
        folder = disk->path() + "backup";
    }
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(ManifestFileName);
    const BackupManifest old { "PEN0001", QDateTime::currentDateTimeUtc(),
        { { "001.dar", "旧", 5, sha("old") } } };
    QVERIFY(old.write(folder));
    const QByteArray oldBytes = readFile(path);
    const QString outside = root.filePath("outside.json");
    QVERIFY(writeFile(outside, "the user's own file"));
    if (kind == "link") {
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link(outside, path));
    }

    // Far larger than the room left on the full disk.
    BackupManifest manifest { "PEN0001", QDateTime::currentDateTimeUtc(), {} };
    for (int i = 1; i <= 998; ++i)
        manifest.files.append({ QStringLiteral("%1.dar").arg(i, 3, 10, QLatin1Char('0')),
            QString(100, QChar(0x4E66)), i, sha(QByteArray::number(i)) });
    if (kind == "full")
        QVERIFY(fillUpTo(disk->path(), "filler", 16 * 1024));

    const bool written = manifest.write(folder);
    QCOMPARE(readFile(outside), QByteArray("the user's own file"));
    QCOMPARE(entries(folder), QStringList { ManifestFileName });
    if (kind == "full") {
        QVERIFY(!written);
        QCOMPARE(readFile(path), oldBytes);
        QCOMPARE(namesOf(BackupManifest::read(folder)->files), QStringList { "001.dar" });
        // With room again it is written.
        QVERIFY(QFile::remove(disk->path() + "filler"));
        QVERIFY(manifest.write(folder));
    }
    QVERIFY(written || kind == "full");
    QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
    QString error;
    const std::optional<BackupManifest> back = BackupManifest::read(folder, &error);
    QVERIFY2(back, qPrintable(error));
    QCOMPARE(back->files.size(), 998);
    QCOMPARE(back->serialised(), manifest.serialised());
}

void BackupTest::spaceCheckCountsTheManifest_data()
{
    QTest::addColumn<qint64>("extra"); // bytes available beyond the copies' clusters
    QTest::addColumn<QString>("message");
    QTest::addRow("room for the copies only") << qint64(0) << AppText::BackupNoSpace;
    QTest::addRow("room for the manifest too") << qint64(1024 * 1024) << QString();
}

void BackupTest::spaceCheckCountsTheManifest()
{
    QFETCH(qint64, extra);
    QFETCH(QString, message);
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);

    qint64 copies = 0;
    for (const QByteArray& bytes : packages)
        copies += (std::max<qint64>(bytes.size(), 1) + 4095) / 4096 * 4096 + 4096;
    BackupOptions options;
    options.install.volumeSpace = [&](const QString&) {
        return std::optional<VolumeSpace>({ copies + extra, 4096 });
    };
    const BackupReport report = backupPen(pen, "PEN0001", folder, options);
    QCOMPARE(textOf(report.problem), message);
    if (message.isEmpty()) {
        QCOMPARE(report.copied.size(), packages.size());
        QCOMPARE(BackupManifest::read(folder)->files.size(), packages.size());
    } else {
        QVERIFY(report.copied.isEmpty());
        QVERIFY(entries(folder).isEmpty());
    }
}

// A disk that fills up while the backup runs: the copies made stay, the manifest lists exactly
// them, and the next backup into the folder carries on from there.
void BackupTest::diskFullDuringBackup()
{
    ScratchMount disk(2 * 1024 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.reason()));
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    QMap<QString, QByteArray> packages;
    for (int i = 1; i <= 4; ++i) {
        const QString name = QStringLiteral("%1.dar").arg(i, 3, 10, QLatin1Char('0'));
        const PackageBuilder builder(300 * 1024 + i);
        builder.writeTo(pen + name);
        packages.insert(name, builder.bytes());
    }
    const QString folder = disk.path() + "backup";
    QDir().mkpath(folder);

    // Another program takes the disk's room while the first copy is read back; what is left
    // holds a manifest but no further copy.
    int copies = 0;
    BackupOptions options;
    options.install.beforeReadBack = [&](const QString&) {
        if (++copies == 1)
            QVERIFY(fillUpTo(disk.path(), "filler", 64 * 1024));
    };
    const BackupReport report = backupPen(pen, "PEN0001", folder, options);
    QCOMPARE(textOf(report.problem), AppText::BackupNoSpace);
    QCOMPARE(report.copied.size(), 1);
    const QString done = report.copied.first();
    QCOMPARE(entries(folder), QStringList({ done, ManifestFileName }));
    QCOMPARE(readFile(QDir(folder).filePath(done)), packages[done]);
    QString error;
    const std::optional<BackupManifest> manifest = BackupManifest::read(folder, &error);
    QVERIFY2(manifest, qPrintable(error));
    QCOMPARE(namesOf(manifest->files), QStringList { done });

    QVERIFY(QFile::remove(disk.path() + "filler"));
    const BackupReport next = backupPen(pen, "PEN0001", folder);
    QCOMPARE(textOf(next.problem), QString());
    QVERIFY(next.incremental);
    QCOMPARE(next.unchanged, QStringList { done });
    QCOMPARE(next.copied.size(), packages.size() - 1);
    for (auto it = packages.cbegin(); it != packages.cend(); ++it)
        QCOMPARE(readFile(QDir(folder).filePath(it.key())), it.value());
    QCOMPARE(BackupManifest::read(folder)->files.size(), packages.size());
}

void BackupTest::folderWithoutManifest_data()
{
    QTest::addColumn<QString>("content"); // beside the copies a first run left
    QTest::addColumn<QString>("message");
    QTest::addRow("complete copies") << "" << QString();
    QTest::addRow("and a copy that differs") << "differs" << AppText::BackupNotBackup;
    QTest::addRow("and a link to the pen's own package") << "link" << AppText::BackupNotBackup;
    QTest::addRow("and another file") << "other" << AppText::BackupNotBackup;
}

// A first backup cut off before its manifest leaves complete copies: a later backup takes them
// up. Anything else in a folder without a manifest is someone else's and is never replaced.
void BackupTest::folderWithoutManifest()
{
    QFETCH(QString, content);
    QFETCH(QString, message);
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    for (const QString& name : { QStringLiteral("012.dar"), QStringLiteral("014.dsr") })
        QVERIFY(writeFile(QDir(folder).filePath(name), packages[name]));
    // What a run that stopped leaves besides: its staging folder and a temporary manifest.
    QVERIFY(QDir().mkpath(QDir(folder).filePath(".penshelf-staging")));
    QVERIFY(writeFile(QDir(folder).filePath(".penshelf-staging/013.das"), "part"));
    QVERIFY(writeFile(QDir(folder).filePath(".penshelf-abcdefgh.tmp"), "{ \"format\""));
    if (content == "differs")
        QVERIFY(writeFile(QDir(folder).filePath("015.dcs"), "mine"));
    if (content == "link")
        QVERIFY(QFile::link(pen + "015.dcs", QDir(folder).filePath("015.dcs")));
    if (content == "other")
        QVERIFY(writeFile(QDir(folder).filePath("notes.txt"), "mine"));
    const QStringList before = entries(folder);

    const BackupReport report = backupPen(pen, "PEN0001", folder);
    QCOMPARE(textOf(report.problem), message);
    if (!message.isEmpty()) {
        QVERIFY(report.copied.isEmpty());
        QCOMPARE(entries(folder), before);
        if (content == "differs")
            QCOMPARE(readFile(QDir(folder).filePath("015.dcs")), QByteArray("mine"));
        return;
    }
    QVERIFY(report.incremental);
    QStringList unchanged = report.unchanged;
    unchanged.sort();
    QCOMPARE(unchanged, QStringList({ "012.dar", "014.dsr" }));
    QCOMPARE(report.copied.size() + report.unchanged.size(), packages.size());
    QCOMPARE(entries(folder), QStringList(packages.keys()) << ManifestFileName);
    QCOMPARE(BackupManifest::read(folder)->files.size(), packages.size());
}

void BackupTest::linksInTheBackupFolder_data()
{
    QTest::addColumn<QString>("entry"); // in the backup folder
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::addRow("staging folder a link to the user's folder") << ".penshelf-staging"
                                                                << "link" << QString();
    QTest::addRow("staging folder a file") << ".penshelf-staging"
                                           << "file" << QString();
    QTest::addRow("a backed-up package a link to the user's file") << "012.dar"
                                                                   << "link" << QString();
    // Not read through, and so no backup's manifest: the folder is refused.
    QTest::addRow("the manifest a link to the user's file") << "penshelf-backup.json"
                                                            << "link" << AppText::BackupBadManifest;
}

// Nothing in the backup folder is written, or removed, through a link: a link is replaced or
// removed as the entry it is.
void BackupTest::linksInTheBackupFolder()
{
    QFETCH(QString, entry);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    QCOMPARE(textOf(backupPen(pen, "PEN0001", folder).problem), QString());

    // The user's folder holds files named as the backup's copies; a changed package on the pen
    // makes the next run copy through the staging folder.
    const QString user = root.filePath("user");
    QDir().mkpath(user);
    const QByteArray mine = "the user's own file";
    for (const QString& name : { QStringLiteral("012.dar"), QStringLiteral("penshelf-backup.json") })
        QVERIFY(writeFile(QDir(user).filePath(name), mine));
    const QString at = QDir(folder).filePath(entry);
    if (QFileInfo(at).isFile())
        QVERIFY(QFile::remove(at));
    if (kind == "link")
        QVERIFY(QFile::link(entry.startsWith('.') ? user : QDir(user).filePath(entry), at));
    else
        QVERIFY(writeFile(at, mine));
    QByteArray changed = packages["012.dar"];
    changed.replace(379, 4, le32(151));
    QVERIFY(writeFile(pen + "012.dar", changed));
    packages["012.dar"] = changed;

    const BackupReport report = backupPen(pen, "PEN0001", folder);
    QCOMPARE(textOf(report.problem), message);
    for (const QString& name : { QStringLiteral("012.dar"), QStringLiteral("penshelf-backup.json") })
        QCOMPARE(readFile(QDir(user).filePath(name)), mine);
    QCOMPARE(entries(user), QStringList({ "012.dar", "penshelf-backup.json" }));
    if (!message.isEmpty()) {
        QVERIFY(report.copied.isEmpty());
        QVERIFY(QFileInfo(at).isSymLink());
        return;
    }
    QVERIFY(report.copied.contains("012.dar"));
    // The folder holds the backup only, each entry a file of its own.
    QCOMPARE(entries(folder), QStringList(packages.keys()) << ManifestFileName);
    for (const QString& name : entries(folder))
        QVERIFY2(!QFileInfo(QDir(folder).filePath(name)).isSymLink(), qPrintable(name));
    for (auto it = packages.cbegin(); it != packages.cend(); ++it)
        QCOMPARE(readFile(QDir(folder).filePath(it.key())), it.value());
    QCOMPARE(BackupManifest::read(folder)->files.size(), packages.size());
}

void BackupTest::penUnreadDuringBackup_data()
{
    QTest::addColumn<int>(
        "listed"); // entries of the package folder read before the listing breaks; -1 no break
    QTest::addColumn<QStringList>("titlesFail");
    QTest::addColumn<QString>("message");
    QTest::addRow("listing cut short") << 5 << QStringList() << AppText::BackupListingIncomplete;
    QTest::addRow("listing that fails at its end")
        << 1000 << QStringList() << AppText::BackupListingIncomplete;
    QTest::addRow("titles that cannot be read")
        << -1 << QStringList({ "013.das", "015.dcs" }) << AppText::BackupFailed;
}

// A backup that could not read the whole pen never says it is complete, and names what it
// could not read.
void BackupTest::penUnreadDuringBackup()
{
    QFETCH(int, listed);
    QFETCH(QStringList, titlesFail);
    QFETCH(QString, message);
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);

    BackupReport report;
    {
        const FailingDirectoryReads listing(
            listed < 0 ? QByteArray("/") : QByteArray("CUSTOM"), std::max(listed, 0));
        const FailingTitleReads titles(titlesFail);
        report = backupPen(pen, "PEN0001", folder);
    }
    QCOMPARE(textOf(report.problem), message);
    QStringList unreadable = report.unreadable;
    unreadable.sort();
    QCOMPARE(unreadable, titlesFail);
    const QString summary = backupSummary(report);
    QVERIFY2(summary.contains(message), qPrintable(summary));
    for (const QString& name : titlesFail)
        QVERIFY2(summary.contains(name), qPrintable(summary));
    if (listed == 5)
        QVERIFY(report.copied.size() < packages.size());
    // What was copied is whole and listed, and nothing else is.
    QStringList copied = report.copied;
    copied.sort();
    QCOMPARE(namesOf(BackupManifest::read(folder)->files), copied);
    for (const QString& name : copied)
        QCOMPARE(readFile(QDir(folder).filePath(name)), packages[name]);
}

void BackupTest::penGoneAfterAFailedCopy()
{
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);

    // The second copy reads back wrong; the session's check then says the pen is gone.
    int copies = 0;
    int asked = 0;
    BackupOptions options;
    options.install.beforeReadBack = [&](const QString& copy) {
        if (++copies == 2)
            writeFile(copy, "garbled");
    };
    options.penPresent = [&] {
        ++asked;
        return false;
    };
    const BackupReport report = backupPen(pen, "PEN0001", folder, options);
    QCOMPARE(textOf(report.problem), AppText::BackupPenGone);
    QCOMPARE(asked, 1);
    QCOMPARE(copies, 2);
    QCOMPARE(report.copied.size(), 1);
    QCOMPARE(report.failed.size(), 1);
    QCOMPARE(entries(folder), QStringList({ report.copied.first(), ManifestFileName }));
    QCOMPARE(namesOf(BackupManifest::read(folder)->files), report.copied);
}

// A pen pulled while its packages are read before any copy: the first file that cannot be read
// asks whether the pen is still there, and the backup stops there with the pen's text, the
// folder as it was.
void BackupTest::penGoneWhileItIsRead()
{
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    int asked = 0;
    BackupOptions options;
    options.penPresent = [&] {
        ++asked;
        return false;
    };
    BackupReport report;
    {
        const FailingTitleReads titles({ "013.das", "015.dcs" });
        report = backupPen(pen, "PEN0001", folder, options);
    }
    QCOMPARE(textOf(report.problem), AppText::BackupPenGone);
    QCOMPARE(asked, 1);
    QCOMPARE(report.copied, QStringList());
    QCOMPARE(entries(folder), QStringList());
}

// The system lets go of a pulled pen a moment after its reads fail: a pen still there at the
// first failure is watched for the grace, and one let go of within it is told as pulled, not as
// files that could not be read. One that stays is given the grace once more at the end.
void BackupTest::penLetGoOfAfterItsReadsFail_data()
{
    QTest::addColumn<int>("presentFor"); // answers "there" to this many asks, then "gone"
    QTest::addColumn<int>("graceMs");
    QTest::addColumn<QString>("message");
    QTest::addRow("let go of within the grace") << 3 << 2000 << AppText::BackupPenGone;
    QTest::addRow("no grace: the files are blamed") << 3 << 0 << AppText::BackupFailed;
    QTest::addRow("there all along") << 1000000 << 300 << AppText::BackupFailed;
}

void BackupTest::penLetGoOfAfterItsReadsFail()
{
    QFETCH(int, presentFor);
    QFETCH(int, graceMs);
    QFETCH(QString, message);
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    int asked = 0;
    BackupOptions options;
    options.presenceGrace = std::chrono::milliseconds(graceMs);
    options.penPresent = [&] { return ++asked <= presentFor; };
    BackupReport report;
    {
        const FailingTitleReads titles({ "013.das", "015.dcs" });
        report = backupPen(pen, "PEN0001", folder, options);
    }
    QCOMPARE(textOf(report.problem), message);
    QCOMPARE(sorted(report.unreadable),
        message == AppText::BackupFailed ? QStringList({ "013.das", "015.dcs" }) : QStringList());
    // What was copied is whole and listed, also when the pen was told gone.
    const std::optional<BackupManifest> manifest = BackupManifest::read(folder);
    QCOMPARE(manifest ? namesOf(manifest->files) : QStringList(), sorted(report.copied));
}

// Packages listed, then gone from the pen before their copy (a pulled pen's stale mount no
// longer finds them): the pen is asked, and they are not called "no package file".
void BackupTest::packagesGoneDuringBackup_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("message");
    QTest::addRow("the pen pulled") << false << AppText::BackupPenGone;
    QTest::addRow("removed by someone else") << true << AppText::BackupFailed;
}

void BackupTest::packagesGoneDuringBackup()
{
    QFETCH(bool, present);
    QFETCH(QString, message);
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    // Once the first copy is written, every other package is gone.
    QString first;
    BackupOptions options;
    options.install.beforeReadBack = [&](const QString& copy) {
        if (!first.isEmpty())
            return;
        first = QFileInfo(copy).size() == 0 ? QString() : packages.key(readFile(copy));
        for (const QString& name : packages.keys())
            if (name != first)
                QFile::remove(pen + name);
    };
    options.penPresent = [&] { return present; };
    const BackupReport report = backupPen(pen, "PEN0001", folder, options);
    QVERIFY(!first.isEmpty());
    QCOMPARE(textOf(report.problem), message);
    QCOMPARE(report.copied, QStringList { first });
    QVERIFY2(!report.notCopied.contains(packages.lastKey()) && !report.notCopied.contains("013.das"),
        qPrintable(report.notCopied.join(',')));
    if (present)
        QCOMPARE(report.unreadable.size(), packages.size() - 1);
    QCOMPARE(namesOf(BackupManifest::read(folder)->files), report.copied);
}

void BackupTest::sha256KnownVectors_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("digest");
    QTest::addRow("empty") << QByteArray()
                           << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::addRow("abc") << QByteArray("abc")
                         << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    QTest::addRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    QTest::addRow("a million a") << QByteArray(1'000'000, 'a')
                                 << "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
}

// The hash of bytes added in pieces of every kind of length, and of a file read through blocks
// smaller than it, is the standard's.
void BackupTest::sha256KnownVectors()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, digest);
    Sha256 whole;
    whole.add(bytes);
    QCOMPARE(whole.hex(), digest);
    Sha256 pieces;
    for (qsizetype at = 0, step = 1; at < bytes.size(); at += step, step = step * 2 + 1)
        pieces.add(QByteArrayView(bytes.constData() + at, std::min(step, bytes.size() - at)));
    QCOMPARE(pieces.hex(), digest);

    QTemporaryDir root;
    const QString path = root.filePath("file");
    QVERIFY(writeFile(path, bytes));
    const PenFile file = PenFile::open(path);
    QVERIFY(file.isOpen());
    QCOMPARE(sha256OfFile(file.fd(), BlockBuffer(4096)), digest);
    QCOMPARE(sha256OfFile(file.fd()), digest);
}

// A first backup reads each package of the pen once, apart from one small read of its header.
void BackupTest::eachPenFileReadOnce()
{
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    BackupReport report;
    {
        const CountedPenReads reads;
        report = backupPen(pen, "PEN0001", folder);
        QCOMPARE(sorted(report.copied), packages.keys());
        for (auto it = packages.cbegin(); it != packages.cend(); ++it) {
            const qint64 size = it.value().size();
            QCOMPARE(CountedPenReads::counts().value(it.key()).bytes, std::min(size, InstalledHeaderSpan) + size);
        }
    }
    for (auto it = packages.cbegin(); it != packages.cend(); ++it)
        QCOMPARE(readFile(QDir(folder).filePath(it.key())), it.value());
}

void BackupTest::quickCheck_data()
{
    const QStringList all { "012.dar", "013.das", "014.dsr", "015.dcs", "020.dar", "021.DAR", "abc.dsr" };
    QStringList others = all;
    others.removeOne("012.dar");
    QTest::addColumn<QString>("change"); // to 012.dar on the pen after the first backup
    QTest::addColumn<bool>("fullVerify");
    QTest::addColumn<QStringList>("copied");
    QTest::addColumn<QStringList>("hashed"); // found unchanged by hashing
    QTest::addColumn<QStringList>("readWhole"); // pen files read beyond their header bytes
    QTest::addRow("nothing changed") << "" << false << QStringList() << QStringList() << QStringList();
    QTest::addRow("a header field, same size and time")
        << "header" << false << QStringList { "012.dar" } << QStringList() << QStringList { "012.dar" };
    QTest::addRow("same bytes, a new time")
        << "touch" << false << QStringList() << QStringList { "012.dar" } << QStringList { "012.dar" };
    QTest::addRow("a byte past the header, a new time")
        << "body" << false << QStringList { "012.dar" } << QStringList() << QStringList { "012.dar" };
    QTest::addRow("a byte past the header, same size and time, full verify")
        << "hidden" << true << QStringList { "012.dar" } << others << all;
    QTest::addRow("nothing changed, full verify") << "" << true << QStringList() << all << all;
    // Written again in vfat's time step of the first backup's read: size, time and header bytes
    // as recorded, and still copied.
    QTest::addRow("a byte past the header, same size and time, in the time step of the last read")
        << "fresh" << false << QStringList { "012.dar" } << QStringList() << QStringList { "012.dar" };
}

// A package the manifest lists is read only when its size, modification time or header bytes
// differ from the record, or when every file is to be verified.
void BackupTest::quickCheck()
{
    QFETCH(QString, change);
    QFETCH(bool, fullVerify);
    QFETCH(QStringList, copied);
    QFETCH(QStringList, hashed);
    QFETCH(QStringList, readWhole);
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    const QString maths = pen + "012.dar";
    if (change == "fresh")
        QVERIFY(setMtime(maths, QDateTime::currentMSecsSinceEpoch() * 1'000'000));
    QCOMPARE(backupPen(pen, "PEN0001", folder).copied.size(), packages.size());
    // A time within a time step of the read gets no quick-check record.
    QCOMPARE(BackupManifest::read(folder)->find("012.dar")->check,
        change == "fresh" ? EntryCheck::None : EntryCheck::Hash);

    const qint64 mtime = mtimeOf(maths);
    QByteArray bytes = packages["012.dar"];
    if (change == "header")
        bytes.replace(379, 4, le32(151));
    if (change == "body" || change == "hidden" || change == "fresh")
        bytes[3000] = char(bytes[3000] ^ 0x40);
    if (!change.isEmpty()) {
        QVERIFY(writeFile(maths, bytes));
        QVERIFY(setMtime(
            maths, change == "header" || change == "hidden" || change == "fresh" ? mtime : mtime + 10'000'000'000));
    }

    BackupOptions options;
    QList<qint64> shown;
    qint64 total = -1;
    options.progress = [&](qint64 done, qint64 all, const QString&) {
        shown.append(done);
        total = all;
    };
    options.fullVerify = [fullVerify] { return fullVerify; };
    BackupReport report;
    {
        const CountedPenReads reads;
        report = backupPen(pen, "PEN0001", folder, options);
        QCOMPARE(CountedPenReads::readWhole(), readWhole);
    }
    QCOMPARE(textOf(report.problem), QString());
    QCOMPARE(sorted(report.copied), copied);
    QCOMPARE(sorted(report.hashed), hashed);
    QCOMPARE(report.unchanged.size() + report.copied.size(), packages.size());
    QCOMPARE(readFile(QDir(folder).filePath("012.dar")), bytes);
    const std::optional<BackupManifest> manifest = BackupManifest::read(folder);
    QVERIFY(manifest);
    QCOMPARE(manifest->find("012.dar")->sha256, sha(bytes));
    // Read within a time step of its time again, it may still have no record.
    if (change != "fresh" || manifest->find("012.dar")->check != EntryCheck::None)
        QCOMPARE(manifest->find("012.dar")->mtime, mtimeOf(maths));
    for (const BackupEntry& entry : manifest->files) {
        // Its time may still be within a time step of this read.
        if (change == "fresh" && entry.name == "012.dar")
            continue;
        QCOMPARE(entry.check,
            copied.contains(entry.name) || hashed.contains(entry.name) ? EntryCheck::Hash : EntryCheck::Quick);
    }
    // The bar moves through every package, read or not, up to all of them.
    QVERIFY2(shown.size() >= packages.size(), qPrintable(QString::number(shown.size())));
    QVERIFY(std::is_sorted(shown.cbegin(), shown.cend()));
    QCOMPARE(shown.last(), total);
}

// A manifest written before the quick check's record is read as it is; its files are hashed
// once, and from then on checked quickly.
void BackupTest::oldManifestGetsTheHashCheckOnce()
{
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    QCOMPARE(backupPen(pen, "PEN0001", folder).copied.size(), packages.size());
    const QString manifestPath = QDir(folder).filePath(ManifestFileName);
    const QByteArray written = readFile(manifestPath);
    QVERIFY(written.contains("\"check\""));
    QJsonObject root_ = QJsonDocument::fromJson(written).object();
    QJsonArray files;
    for (const QJsonValue& value : root_.value("files").toArray()) {
        QJsonObject entry = value.toObject();
        for (const char* field : { "check", "mtime", "header", "copyMtime" })
            entry.remove(QLatin1String(field));
        files.append(entry);
    }
    root_.insert("files", files);
    QVERIFY(writeFile(manifestPath, QJsonDocument(root_).toJson()));
    const std::optional<BackupManifest> old = BackupManifest::read(folder);
    QVERIFY(old && old->skipped.isEmpty());
    QCOMPARE(old->files.size(), packages.size());
    for (const BackupEntry& entry : old->files)
        QCOMPARE(entry.check, EntryCheck::None);

    for (const bool first : { true, false }) {
        const CountedPenReads reads;
        const BackupReport report = backupPen(pen, "PEN0001", folder);
        QCOMPARE(textOf(report.problem), QString());
        QVERIFY(report.copied.isEmpty());
        QCOMPARE(sorted(report.hashed), first ? packages.keys() : QStringList());
        QCOMPARE(CountedPenReads::readWhole(), first ? packages.keys() : QStringList());
        const std::optional<BackupManifest> now = BackupManifest::read(folder);
        QVERIFY(now);
        for (const BackupEntry& entry : now->files)
            QCOMPARE(entry.check, first ? EntryCheck::Hash : EntryCheck::Quick);
    }
}

// The copy is checked on the computer against the hash of what was read from the pen: one
// damaged between its write and its check is caught without reading the pen again.
void BackupTest::copiesFlushedBeforeTheirNames_data()
{
    // Flushes fail from the n-th on (counted from 1; 0 never).
    QTest::addColumn<int>("fileFlush");
    QTest::addColumn<int>("folderFlush");
    QTest::addColumn<int>("copied");

    QTest::addRow("all flushed") << 0 << 0 << 7;
    QTest::addRow("copies' flushes fail from the third on") << 3 << 0 << 2;
    // The names of the batch may not be on the disk: none of them counts.
    QTest::addRow("the folder's flush after the renames fails") << 0 << 1 << 0;
}

// Copies are flushed in batches: each while it is still in the staging folder, and the folder
// after their renames; only what is flushed under its name is backed up and in the manifest.
void BackupTest::copiesFlushedBeforeTheirNames()
{
    QFETCH(int, fileFlush);
    QFETCH(int, folderFlush);
    QFETCH(int, copied);
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = QDir(root.filePath("backup")).absolutePath();
    QDir().mkpath(folder);
    BackupReport report;
    QStringList flushed;
    {
        const FailingSync failing({ fileFlush, folderFlush, 0 });
        const FlushLog log;
        report = backupPen(pen, "PEN0001", folder);
        flushed = log.flushed();
    }
    QCOMPARE(report.copied.size(), copied);
    QCOMPARE(report.failed.size(), packages.size() - copied);
    QCOMPARE(textOf(report.problem), copied == packages.size() ? QString() : AppText::BackupFailed);
    // Each copy flushed in the staging folder, before its name; then the folder.
    const QString staging = folder + "/.penshelf-staging/";
    const qsizetype firstFolderFlush = flushed.indexOf(folder + "/");
    QVERIFY2(firstFolderFlush == packages.size(), qPrintable(flushed.join('\n')));
    for (qsizetype i = 0; i < firstFolderFlush; ++i)
        QVERIFY2(flushed[i].startsWith(staging), qPrintable(flushed[i]));
    // The manifest lists exactly what was counted, each whole; with the flushes failing to the
    // end, its own flush fails and it is not written.
    const std::optional<BackupManifest> manifest = BackupManifest::read(folder);
    QCOMPARE(manifest.has_value(), fileFlush == 0);
    if (manifest)
        QCOMPARE(sorted(namesOf(manifest->files)), sorted(report.copied));
    // Copies whose names' flush failed keep them, uncounted; the next run hashes them.
    QStringList expected = folderFlush ? packages.keys() : report.copied;
    if (manifest)
        expected.append(ManifestFileName);
    QCOMPARE(entries(folder), sorted(expected));
    for (const QString& name : report.copied)
        QCOMPARE(readFile(QDir(folder).filePath(name)), packages[name]);
}

void BackupTest::copyCheckedOnTheComputer()
{
    QTemporaryDir root;
    const QString pen = penDir(root, "pen");
    const QMap<QString, QByteArray> packages = fillPen(pen, root.filePath("elsewhere"));
    const QString folder = root.filePath("backup");
    QDir().mkpath(folder);
    BackupOptions options;
    // 014.dsr is the only package of 1500 bytes; its copy keeps its size.
    options.install.beforeReadBack = [](const QString& copy) {
        if (QFileInfo(copy).size() == 1500)
            QVERIFY(flipByte(copy, 1000));
    };
    int asked = 0;
    options.penPresent = [&] {
        ++asked;
        return true;
    };
    BackupReport report;
    {
        const CountedPenReads reads;
        report = backupPen(pen, "PEN0001", folder, options);
        QCOMPARE(CountedPenReads::counts().value("014.dsr").bytes, InstalledHeaderSpan + 1500);
    }
    QCOMPARE(textOf(report.problem), AppText::BackupFailed);
    QCOMPARE(report.failed, QStringList { "014.dsr" });
    QCOMPARE(asked, 1);
    QStringList rest = packages.keys();
    rest.removeOne("014.dsr");
    QCOMPARE(sorted(report.copied), rest);
    QCOMPARE(entries(folder), QStringList(rest) << ManifestFileName);
    QCOMPARE(sorted(namesOf(BackupManifest::read(folder)->files)), rest);
}

void BackupTest::manifestQuickCheckRecord_data()
{
    const QByteArray header = '"' + QByteArray(64, 'b') + '"';
    QTest::addColumn<QByteArray>("record"); // fields added to an entry
    QTest::addColumn<EntryCheck>("check"); // as read
    QTest::addRow("quick") << R"("check": "quick", "mtime": "1765400000123456789", "header": )" + header
            + R"(, "copyMtime": "-5")"
                           << EntryCheck::Quick;
    QTest::addRow("hash") << R"("check": "hash", "mtime": "0", "header": )" + header + R"(, "copyMtime": "7")"
                          << EntryCheck::Hash;
    QTest::addRow("an unknown check") << R"("check": "size", "mtime": "0", "header": )" + header
            + R"(, "copyMtime": "7")"
                                      << EntryCheck::None;
    QTest::addRow("a time as a number") << R"("check": "quick", "mtime": 5, "header": )" + header
            + R"(, "copyMtime": "7")"
                                        << EntryCheck::None;
    QTest::addRow("a time with a space") << R"("check": "quick", "mtime": " 5", "header": )" + header
            + R"(, "copyMtime": "7")"
                                         << EntryCheck::None;
    QTest::addRow("a time past 64 bits") << R"("check": "quick", "mtime": "99999999999999999999", "header": )"
            + header + R"(, "copyMtime": "7")"
                                         << EntryCheck::None;
    QTest::addRow("a short header hash")
        << QByteArray(R"("check": "quick", "mtime": "5", "header": "bbbb", "copyMtime": "7")")
        << EntryCheck::None;
    QTest::addRow("no copy time") << R"("check": "quick", "mtime": "5", "header": )" + header
                                  << EntryCheck::None;
}

// The quick check's record is read when whole and sensible, else left out with the entry kept
// (its file is then hashed), and written back as read.
void BackupTest::manifestQuickCheckRecord()
{
    QFETCH(QByteArray, record);
    QFETCH(EntryCheck, check);
    QTemporaryDir root;
    QByteArray entry = entryJson(R"("012.dar")");
    entry.insert(entry.lastIndexOf('}'), ", " + record + " ");
    writeManifest(root.path(), "[ " + entry + " ]");
    const std::optional<BackupManifest> manifest = BackupManifest::read(root.path());
    QVERIFY(manifest);
    QCOMPARE(manifest->skipped, QStringList());
    QCOMPARE(manifest->files.size(), 1);
    const BackupEntry& read = manifest->files.first();
    QCOMPARE(read.check, check);
    if (check == EntryCheck::Quick)
        QCOMPARE(read.mtime, Q_INT64_C(1765400000123456789));
    if (check != EntryCheck::None)
        QCOMPARE(read.headerSha256, QString(64, QLatin1Char('b')));

    QVERIFY(manifest->write(root.path()));
    const std::optional<BackupManifest> again = BackupManifest::read(root.path());
    QVERIFY(again);
    QCOMPARE(again->files, manifest->files);
}

QTEST_GUILESS_MAIN(BackupTest)
#include "backup_test.moc"
