/*
 * Tests the package catalogue: reading a package's title from its leading bytes, scanning a pen's
 * USER/CUSTOM folder into BookList rows, reusing a ScanCache on rescans, finding shared packages,
 * feeding the table model, and removing packages. Each test builds packages with PackageBuilder
 * inside a QTemporaryDir. It then calls ScanCatalogue, removePackage, applyStickerChange or the
 * shared-package helpers and compares the rows, problems and result texts. The fault and logging
 * helpers (FailingTitleReads, FailingDirectoryReads, FailingSync, CountingTitleReads, FlushLog)
 * are scoped objects, so every check that depends on them sits inside the block that holds them.
 * m_dir outlives the individual test functions, which lets scan build its folder once and reuse it
 * for every data row.
 */
#include "BookRemoval.h"
#include "BookTableModel.h"
#include "Catalogue.h"
#include "Deadline.h"
#include "FailingReads.h"
#include "FailingSync.h"
#include "NoFileEntry.h"
#include "PackageBuilder.h"
#include "PackageFolder.h"
#include "SharedBooks.h"
#include "StickerChange.h"
#include "Texts.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

// QtTest runs each private slot as a test; a slot named X_data fills the rows that X is then run
// once for, each row read with QFETCH or QTEST.
class CatalogueTest : public QObject {
    Q_OBJECT
private slots:
    void title_data();
    void title();
    void scan_data();
    void scan();
    void unusableEntries_data();
    void unusableEntries();
    void unreadableTitles();
    void folderNotOnThePen_data();
    void folderNotOnThePen();
    void staleTemporaries();
    void listingCutShort_data();
    void listingCutShort();
    void scanOfNothing();
    void rescanReadsOnlyWhatChanged_data();
    void rescanReadsOnlyWhatChanged();
    void rescanCutShort();
    void scanCacheIsBounded();
    void sharedTargetStaysInDirectory();
    void sharedRowsOfATarget_data();
    void sharedRowsOfATarget();
    void sharedWarningIsBounded_data();
    void sharedWarningIsBounded();
    void tableModelReadsTheList();
    void removal();
    void removalNeverLeavesTheDirectory();
    void removalFaults_data();
    void removalFaults();
    void removalKeepsTheDataUntilTheNameIsFlushed();

private:
    // A path relative to m_dir; scan joins it with m_dir.filePath, so it never refers to the
    // working directory.
    static QString scanDir();
    // One temporary directory for the whole test object, removed with it; title and scan write
    // beneath it.
    QTemporaryDir m_dir;
};

// Each row gives the raw bytes of a file and the title ReadBookName must return: the title stops
// at the first 0x00 or 0xFF, is decoded as GB18030, and takes at most 100 bytes.
void CatalogueTest::title_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("title");

    // The explicit length 9 (four title bytes, the 0x00, then "more") keeps the embedded NUL;
    // without it the constructor would stop at the 0x00.
    QTest::addRow("gb18030 with 0x00") << QByteArray("\xca\xfd\xd1\xa7\x00more", 9) << QStringLiteral("数学");
    QTest::addRow("0xFF ends it") << QByteArray("ABC\xFFrest") << QStringLiteral("ABC");
    // The literal is split so that the hex escape ends after 00; written as one literal, "\x00ABC"
    // would take A, B and C as further hex digits.
    QTest::addRow("first byte 0x00") << QByteArray("\x00"
                                                   "ABC",
        4) << QString();
    QTest::addRow("first byte 0xFF") << QByteArray("\xFF"
                                                   "ABC")
                                     << QString();
    // A four-byte GB18030 sequence must come out as the single character shown, not as two
    // separate characters.
    QTest::addRow("four-byte gb18030") << QByteArray("\x81\x30\x81\x30\x00", 5) << QString(QChar(0x80));
    // There are 104 bytes with no terminator, so the cap alone decides the title: the first 100
    // 'x' are kept and "tail" is dropped.
    QTest::addRow("all 100 bytes") << QByteArray(100, 'x') + QByteArray("tail") << QString(100, 'x');
    // A file shorter than the cap with no terminator gives all of its bytes as the title.
    QTest::addRow("short file, no terminator") << QByteArray("deb-Hi") << QStringLiteral("deb-Hi");
    // A lead byte without its trail byte is shown as a replacement character.
    QTest::addRow("invalid gb18030") << QByteArray("A\x81\x00", 3) << QStringLiteral("A\uFFFD");
}

void CatalogueTest::title()
{
    QFETCH(QByteArray, bytes);
    // The file is named after the row's data tag, so every row writes its own file under titles/.
    const QString path = m_dir.filePath(QStringLiteral("titles/%1.dab").arg(QTest::currentDataTag()));
    writeFile(path, bytes);
    QTEST(ReadBookName(path), "title");
}

QString CatalogueTest::scanDir() { return QStringLiteral("pen/USER/CUSTOM/"); }

// Rows are keyed by the file's path relative to the folder; the columns are the expected shown
// name, sticker label, flag and type of that file's row.
void CatalogueTest::scan_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stat");
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QString>("type");

    // The extension picks the label prefix and flag, in any letter case: .dar gives 自制 and D.
    QTest::addRow("012.DAR") << "语文"
                             << "自制-012"
                             << "D"
                             << "dab";
    QTest::addRow("abc.dsr") << "故事"
                             << "故事-abc"
                             << "O"
                             << "dsb";
    // No dot before "das", yet the file is still listed as a smart package; its title was written
    // with a 0xFF terminator.
    QTest::addRow("013_das") << "Smart"
                             << "智能-013"
                             << "S"
                             << "dab";
    // A package in a subfolder keeps the subfolder in its label: 教辅-x/y.
    QTest::addRow("x/y.dcs") << "Aid"
                             << "教辅-x/y"
                             << "C"
                             << "dcb";
    // A shared package (title "ATT023") is shown as its target's title as read, prefix included,
    // followed by the target number in parentheses, with flag E.
    QTest::addRow("020.dar") << "deb-Book(023)"
                             << "自制-020"
                             << "E"
                             << "dab";
    // A leading "UNB" is stripped from the title and makes the type unb: "UNBPlain" becomes
    // "Plain".
    QTest::addRow("021.dar") << "Plain"
                             << "自制-021"
                             << "D"
                             << "unb";
    QTest::addRow("022.das") << "Smart"
                             << "智能-022"
                             << "S"
                             << "unb";
    // A leading "deb-" is stripped: "deb-Book" becomes "Book", while the type stays dab.
    QTest::addRow("023.dar") << "Book"
                             << "自制-023"
                             << "D"
                             << "dab";
    // A title that is just "deb" ends up empty.
    QTest::addRow("024.dar") << ""
                             << "自制-024"
                             << "D"
                             << "dab";
    // Only the upper-case "UNB" prefix and the lower-case "deb" prefix are stripped: "unbLower"
    // and "DEB Upper" stay as written.
    QTest::addRow("025.dar") << "unbLower"
                             << "自制-025"
                             << "D"
                             << "dab";
    QTest::addRow("026.dar") << "DEB Upper"
                             << "自制-026"
                             << "D"
                             << "dab";
    // A shared package whose target number has no file gets only the parenthesised number, with
    // flag E.
    QTest::addRow("027.dar") << "(missing)"
                             << "自制-027"
                             << "E"
                             << "dab";
}

// Builds the folder only on the first row, because m_dir persists across rows; later rows rescan
// the same files.
void CatalogueTest::scan()
{
    // One directory with every kind of entry, built once; each row checks one listed file.
    const QString dir = m_dir.filePath(scanDir());
    if (!QFileInfo::exists(dir)) {
        PackageBuilder().title("语文").writeTo(dir + "012.DAR");
        PackageBuilder().title("故事").writeTo(dir + "abc.dsr");
        PackageBuilder().title("Smart", '\xFF').writeTo(dir + "013_das");
        PackageBuilder().title("Aid").writeTo(dir + "x/y.dcs");
        PackageBuilder().title("ATT023").writeTo(dir + "020.dar"); // target's title as read, tag and all
        PackageBuilder().title("UNBPlain").writeTo(dir + "021.dar");
        PackageBuilder().title("UNBSmart").writeTo(dir + "022.das");
        PackageBuilder().title("deb-Book").writeTo(dir + "023.dar");
        PackageBuilder().title("deb").writeTo(dir + "024.dar");
        PackageBuilder().title("unbLower").writeTo(dir + "025.dar");
        PackageBuilder().title("DEB Upper").writeTo(dir + "026.dar");
        PackageBuilder().title("ATTmissing").writeTo(dir + "027.dar");
        // Not listed: wrong length, wrong extension.
        PackageBuilder().title("No").writeTo(dir + "1234.dar");
        PackageBuilder().title("No").writeTo(dir + "._012.dar");
        PackageBuilder().title("No").writeTo(dir + "012.txt");
    }

    // Each row scans afresh, then looks up the one file its data tag names by its full path.
    const BookList rows = ScanCatalogue(dir);
    const QString fileName = QString::fromLatin1(QTest::currentDataTag());
    const auto row = std::find_if(
        rows.cbegin(), rows.cend(), [&](const ListData& r) { return r.file == dir + fileName; });
    QVERIFY2(row != rows.cend(), qPrintable(fileName + " not listed"));
    QTEST(row->name, "name");
    QTEST(row->stat, "stat");
    QTEST(row->flag, "flag");
    QTEST(row->type, "type");
    // 12 of the 15 files written are listed; the three written last are not.
    QCOMPARE(rows.size(), 12);
}

void CatalogueTest::unusableEntries_data()
{
    // Entries named like a package that are no regular file: listed, never read through, and
    // none of them may stop the walk.
    QTest::addColumn<QString>("kind");
    QTest::addRow("link to a file outside") << "link";
    QTest::addRow("link to a FIFO") << "link to fifo";
    QTest::addRow("FIFO") << "fifo";
    QTest::addRow("dangling link") << "dangling";
    QTest::addRow("directory") << "directory";
}

// Each kind of entry is placed at 007.dar, beside a good package and a shared package that points
// at 007.
void CatalogueTest::unusableEntries()
{
    QFETCH(QString, kind);
    QTemporaryDir pen;
    const QString dir = pen.path() + "/USER/CUSTOM/";
    const QString outside = linkedOutsideFile(pen.path());
    PackageBuilder().title("Outside").writeTo(outside);
    QVERIFY(QDir().mkpath(dir));
    PackageBuilder().title("Good").writeTo(dir + "001.dar");
    PackageBuilder().title("ATT007").writeTo(dir + "002.dar");
    const QString entry = dir + "007.dar";
    // makeNoFileEntry builds an entry of the row's kind at 007.dar; for links, its target lies
    // outside the folder.
    QVERIFY(makeNoFileEntry(kind, entry, pen.path()));
    // Content inside the directory must not make the 007 row anything but the unusable-entry row.
    if (kind == "directory")
        PackageBuilder().title("Inside").writeTo(entry + "/001.dar");

    // The rows live behind a shared_ptr captured by value, so the scan's lambda never writes into
    // this frame, even if it runs on after finishesWithin has given up.
    auto rows = std::make_shared<BookList>();
    QVERIFY2(finishesWithin(10s, [rows, dir] { *rows = ScanCatalogue(dir); }), "the scan hangs");
    // Rows are keyed by label; a later row with the same label would replace an earlier one.
    QMap<QString, QString> names;
    for (const ListData& row : *rows)
        names.insert(row.stat, row.name);
    QCOMPARE(names.value("自制-001"), QStringLiteral("Good"));
    QCOMPARE(names.value("自制-007"), UnusableEntryName);
    // A shared package whose target is no regular file gets no title from it.
    QCOMPARE(names.value("自制-002"), QStringLiteral("(007)"));
    // The outside file is byte for byte as written, so nothing was written through a link.
    QCOMPARE(readFile(outside), PackageBuilder().title("Outside").bytes());
}

void CatalogueTest::unreadableTitles()
{
    QTemporaryDir pen;
    const QString dir = pen.path() + "/USER/CUSTOM/";
    // Creates subfolder "0" so that 0/1.das is scanned as a nested package.
    QVERIFY(QDir().mkpath(dir + "0"));
    PackageBuilder().title("Good").writeTo(dir + "001.dar");
    PackageBuilder().title("deb-Story").writeTo(dir + "002.dsr");
    PackageBuilder().title("Bad").writeTo(dir + "003.dsr");
    PackageBuilder().title("UNBBad").writeTo(dir + "0/1.das");
    PackageBuilder().title("Target").writeTo(dir + "007.dar");
    PackageBuilder().title("ATT007").writeTo(dir + "005.dar");
    // An empty title read without error stays an empty title.
    PackageBuilder().title("").writeTo(dir + "006.dcs");

    QMap<QString, QString> names;
    {
        // While `failing` lives, title reads of these bare file names fail, including 1.das inside
        // subfolder 0 and 007.dar, the shared package's target.
        const FailingTitleReads failing({ "003.dsr", "1.das", "007.dar" });
        for (const ListData& row : ScanCatalogue(dir))
            names.insert(row.stat, row.name);
        // A failed read gives an empty title from ReadBookName itself.
        QCOMPARE(ReadBookName(dir + "003.dsr"), QString());
    }
    // All seven files are still listed; a failed read drops no row.
    QCOMPARE(names.size(), 7);
    QCOMPARE(names.value("自制-001"), QStringLiteral("Good"));
    QCOMPARE(names.value("故事-002"), QStringLiteral("Story"));
    // A package whose read failed is named UnusableEntryName, which the test keeps distinct from
    // an empty title.
    QCOMPARE(names.value("故事-003"), UnusableEntryName);
    QCOMPARE(names.value("智能-0/1"), UnusableEntryName);
    QCOMPARE(names.value("自制-007"), UnusableEntryName);
    // The shared package itself reads; its target's title is what cannot be read, as when the
    // target is missing.
    QCOMPARE(names.value("自制-005"), QStringLiteral("(007)"));
    // An empty title that was read without error stays empty, unlike the failed reads above.
    QCOMPARE(names.value("教辅-006"), QString());

    // The system's read is back.
    QCOMPARE(ScanCatalogue(dir).size(), 7);
    QCOMPARE(ReadBookName(dir + "003.dsr"), QStringLiteral("Bad"));
}

// Each row breaks the package folder in one way and gives the problem text the scan must report.
void CatalogueTest::folderNotOnThePen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");

    QTest::addRow("missing") << "missing" << AppText::FolderMissing;
    QTest::addRow("a file") << "file" << AppText::FolderNotFolder;
    QTest::addRow("CUSTOM a link to a folder outside") << "link" << AppText::FolderLink;
    QTest::addRow("USER a link to a folder outside") << "user link" << AppText::FolderLink;
    QTest::addRow("another file system mounted there") << "mount" << AppText::FolderOtherVolume;
    QTest::addRow("unreadable") << "unreadable" << AppText::FolderUnreadable;
}

// Every kind of broken folder must give no rows, the expected problem, and no change to the
// package that stays reachable elsewhere.
void CatalogueTest::folderNotOnThePen()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);

    QTemporaryDir pen;
    QTemporaryDir elsewhere;
    const QString volume = pen.path() + "/";
    const QString dir = volume + "USER/CUSTOM/";
    const QString outside = elsewhere.path() + "/USER/CUSTOM/";
    // The same bytes are written outside and compared at the end, which proves that nothing
    // altered them.
    const QByteArray package = PackageBuilder(400).title("Outside").bytesAt(379, le32(5)).bytes();
    QVERIFY(writeFile(outside + "001.dar", package));
    // USER/CUSTOM is made a regular file, not a folder.
    if (kind == "file")
        QVERIFY(writeFile(volume + "USER/CUSTOM", "x"));
    if (kind == "link") {
        QVERIFY(QDir().mkpath(volume + "USER"));
        QVERIFY(QFile::link(outside, volume + "USER/CUSTOM"));
    }
    // Here it is USER, one level up, that links outside, so the path still ends in a real CUSTOM
    // folder on another tree.
    if (kind == "user link")
        QVERIFY(QFile::link(elsewhere.path() + "/USER", volume + "USER"));
    // Another file system (a tmpfs) mounted on the folder: a folder, but not the pen's.
    bool mounted = false;
    // The guard detaches the tmpfs on every exit, including a failing check or QSKIP after the
    // mount; MNT_DETACH unmounts even while the mount is busy.
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
    });
    if (kind == "mount") {
        if (::geteuid() != 0)
            QSKIP("mounting a file system needs root");
        QVERIFY(QDir().mkpath(dir));
        // mount returns 0 on success; the source name is only a label for the tmpfs.
        QCOMPARE(::mount("penshelf-test", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=1m"), 0);
        mounted = true;
        QVERIFY(writeFile(dir + "001.dar", package));
    }
    if (kind == "unreadable") {
        if (::geteuid() == 0)
            QSKIP("permission bits do not bind root");
        QVERIFY(QDir().mkpath(dir));
        // Owner write and execute without read: the folder can be entered but not listed.
        QVERIFY(QFile::setPermissions(dir, QFile::WriteOwner | QFile::ExeOwner));
    }

    PackageFolder::Problem problem = PackageFolder::Problem::None;
    // The scan reports its problem through the pointer and returns no rows.
    QCOMPARE(ScanCatalogue(dir, &problem).size(), 0);
    QCOMPARE(textOf(problem), message);

    // Nothing is removed or renumbered through it either.
    QCOMPARE(removePackage(dir + "001.dar", dir), RemovalResult::Failed);
    // Both sticker changes are refused: the first renumbers 001 to 002, the second keeps the
    // number 001.
    const StickerChangeResult renumbered
        = applyStickerChange({ dir + "001.dar", "D", "dab", "001", "002", "0100", dir });
    QCOMPARE(textOf(renumbered), AppText::StickerFailed);
    const StickerChangeResult edited
        = applyStickerChange({ dir + "001.dar", "D", "dab", "001", "001", "0100", dir });
    QCOMPARE(textOf(edited), AppText::StickerFailed);
    // With a mount, the package lives in the tmpfs at dir; in every other case it lives only in
    // the outside tree.
    const QString other = kind == "mount" ? dir : outside;
    QCOMPARE(QDir(other).entryList(QDir::Files), QStringList { "001.dar" });
    QCOMPARE(readFile(other + "001.dar"), package);
}

void CatalogueTest::staleTemporaries()
{
    // What an interrupted install left is removed; a copy that an install still holds is not,
    // nor anything else.
    QTemporaryDir pen;
    const QString dir = pen.path() + "/";
    // The stale names are ".penshelf-", eight lower-case letters or digits, then ".tmp"; the kept
    // names differ in letter case, length or the leading dot, or are a package, or are held.
    const QStringList stale { ".penshelf-abcdefgh.tmp", ".penshelf-01234567.tmp" };
    const QStringList kept { ".penshelf-held0000.tmp", ".penshelf-ABCDEFGH.tmp", ".penshelf-abc.tmp",
        "penshelf-abcdefgh.tmp", "001.dar" };
    for (const QString& name : stale + kept)
        QVERIFY(writeFile(dir + name, QByteArray(4096, 'x')));
    // The file is opened and locked exclusively, the way an install in progress holds its copy;
    // the scan must leave a locked copy alone.
    const int held
        = ::open(QFile::encodeName(dir + ".penshelf-held0000.tmp").constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX), 0);
    // Closing the descriptor at return releases the lock.
    const auto closeHeld = qScopeGuard([held] { ::close(held); });

    QList<QStringList> heldAtFlush;
    {
        // FlushLog records, for each folder flush made while it lives, the removed paths still
        // held at that moment.
        const FlushLog log;
        ScanCatalogue(dir);
        heldAtFlush = log.heldAtFolderFlush();
    }
    QStringList expected = kept;
    expected.sort();
    // Hidden is needed to list the dot files; both sides are sorted by name so that they compare
    // in order.
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);

    // Held until the folder without their names is flushed, so that FAT cannot free their
    // clusters on the medium first; let go afterwards.
    QVERIFY(!heldAtFlush.isEmpty());
    QStringList removedHeld;
    for (const QString& path : heldAtFlush.first())
        removedHeld.append(QFileInfo(path).fileName());
    removedHeld.sort();
    QStringList removed = stale;
    removed.sort();
    // At the first folder flush, exactly the stale copies are still held.
    QCOMPARE(removedHeld, removed);
    // By the last flush, none is held any more.
    QCOMPARE(heldAtFlush.last(), QStringList());
}

void CatalogueTest::listingCutShort_data()
{
    // The folder column names the folder whose listing breaks off; "after" is the number of
    // entries read before it does.
    QTest::addColumn<QByteArray>("folder"); // whose listing breaks off ("" none)
    QTest::addColumn<int>("after"); // entries read before it does, "." and ".." counted
    QTest::addColumn<int>("rows"); // rows listed; -1: fewer than all
    QTest::addColumn<bool>("complete");

    // There are 22 packages: 20 in the folder itself plus two in subfolder x.
    QTest::addRow("read to its end") << QByteArray() << 0 << 22 << true;
    // After 8 entries, "." and ".." included, at most six names are seen, so the row only asks for
    // fewer than all.
    QTest::addRow("the package folder, part-way") << QByteArray("CUSTOM") << 8 << -1 << false;
    // Every name was seen, but the read that should have said "no more" failed.
    QTest::addRow("the package folder, at its end") << QByteArray("CUSTOM") << 1000 << 22 << false;
    // The break lies in subfolder x: all 20 top-level rows are listed, x/y and x/z are lost, and
    // the listing still counts as incomplete.
    QTest::addRow("a subfolder") << QByteArray("x") << 0 << 20 << false;
}

// A directory read that fails ends readdir's loop as the end of the listing does: the scan must
// not take what it read for the whole folder.
void CatalogueTest::listingCutShort()
{
    QFETCH(QByteArray, folder);
    QFETCH(int, after);
    QFETCH(int, rows);
    QFETCH(bool, complete);

    QTemporaryDir pen;
    const QString dir = pen.path() + "/USER/CUSTOM/";
    QStringList packages;
    // The names run from 001.dar to 020.dar: width 3, base 10, padded with '0'.
    for (int i = 1; i <= 20; ++i)
        packages.append(QStringLiteral("%1.dar").arg(i, 3, 10, QLatin1Char('0')));
    packages << "x/y.dcs"
             << "x/z.dcs";
    for (const QString& name : packages)
        PackageBuilder().title(name).writeTo(dir + name);
    // A copy an interrupted install left: removed only on the strength of a whole listing.
    const QString stale = dir + ".penshelf-abcdefgh.tmp";
    QVERIFY(writeFile(stale, QByteArray(100, 'x')));

    PackageFolder::Problem problem = PackageFolder::Problem::None;
    BookList listed;
    {
        const FailingDirectoryReads failing(folder.isEmpty() ? QByteArray("/") : folder, after);
        listed = ScanCatalogue(dir, &problem);
    }
    QCOMPARE(problem, complete ? PackageFolder::Problem::None : PackageFolder::Problem::Unreadable);
    QCOMPARE(textOf(problem), complete ? QString() : AppText::FolderUnreadable);
    // The stale copy is removed exactly when the listing is complete.
    QCOMPARE(QFileInfo::exists(stale), !complete);
    // The rows read before the break are kept, each one a package read whole.
    QStringList names;
    for (const ListData& row : listed) {
        QVERIFY2(row.file.startsWith(dir), qPrintable(row.file));
        names.append(row.file.mid(dir.size()));
        // A row whose name matches its relative path was read whole from its own file.
        QCOMPARE(row.name, names.last());
    }
    // removeDuplicates returns how many it removed; 0 means that no file was listed twice.
    QCOMPARE(names.removeDuplicates(), 0);
    for (const QString& name : names)
        QVERIFY2(packages.contains(name), qPrintable(name));
    if (rows >= 0)
        QCOMPARE(names.size(), rows);
    else
        QVERIFY2(names.size() < packages.size(), qPrintable(names.join(' ')));
}

void CatalogueTest::scanOfNothing()
{
    QTemporaryDir pen;
    // A pen with no USER/CUSTOM folder, and a folder that does not exist, both give no rows.
    QCOMPARE(ScanCatalogue(pen.path() + "/").size(), 0);
    QCOMPARE(ScanCatalogue(pen.path() + "/missing/").size(), 0);

    // No volume: no directory at all, and nothing relative to the working directory.
    QTemporaryDir cwd;
    PackageBuilder().title("Trap").writeTo(cwd.filePath("USER/CUSTOM/001.dar"));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    // An empty volume must give an empty directory, not a relative one.
    const QString directory = packageDirectoryFor(QString());
    const BookList relative = ScanCatalogue(directory);
    // A relative path given explicitly is refused too, so the trap is never listed.
    const BookList explicitRelative = ScanCatalogue(QStringLiteral("USER/CUSTOM/"));
    // The working directory is restored before any check, because a failing QCOMPARE returns at
    // once and would leave it changed for later tests.
    QDir::setCurrent(previous);
    QCOMPARE(directory, QString());
    QCOMPARE(relative.size(), 0);
    QCOMPARE(explicitRelative.size(), 0);
    // The folder is the volume path with USER/CUSTOM/ appended; spaces are kept as they are.
    QCOMPARE(packageDirectoryFor("/media/MY PEN/"), QStringLiteral("/media/MY PEN/USER/CUSTOM/"));
}

namespace {
// Joins the five fields of each row with '|', so that two scans compare row by row, in order.
QStringList rowsOf(const BookList& rows)
{
    QStringList lines;
    for (const ListData& row : rows)
        lines << QStringList { row.file, row.stat, row.name, row.flag, row.type }.join('|');
    return lines;
}
}

// A rescan with the pen's cache opens only entries that changed, and lists exactly what a scan
// without it lists. Each row changes the folder between the first scan and the rescan.
void CatalogueTest::rescanReadsOnlyWhatChanged_data()
{
    QTest::addColumn<QString>("before"); // done before the first scan
    QTest::addColumn<QString>("change"); // done between the scans
    QTest::addColumn<QStringList>("read"); // the titles the rescan reads
    QTest::addRow("nothing changed") << ""
                                     << "" << QStringList();
    // After a rename only the new name is read; every other row comes from the cache.
    QTest::addRow("renumbered") << ""
                                << "rename 002.dar 009.dar" << QStringList { "009.dar" };
    // Same size as before, but the time moves from an hour back to 100 seconds later.
    QTest::addRow("rewritten, same size, later time") << ""
                                                      << "rewrite 001.dar" << QStringList { "001.dar" };
    // Same time as before, since "grow" restores the old times, but the size changes, so the
    // rescan must read it.
    QTest::addRow("rewritten, other size, same time") << ""
                                                      << "grow 001.dar" << QStringList { "001.dar" };
    // A removed entry needs no read; it just drops out of the list.
    QTest::addRow("removed") << ""
                             << "remove 002.dar" << QStringList();
    QTest::addRow("added") << ""
                           << "add 004.dar" << QStringList { "004.dar" };
    QTest::addRow("in a subfolder, rewritten") << ""
                                               << "rewrite x/y.dcs" << QStringList { "y.dcs" };
    // Read once, as its own row and as the shared package's target.
    QTest::addRow("target of a shared package rewritten") << ""
                                                          << "rewrite 003.dar" << QStringList { "003.dar" };
    // Entries that are no regular file are never read, not even on a rescan.
    QTest::addRow("replaced by a FIFO") << ""
                                        << "fifo 001.dar" << QStringList();
    QTest::addRow("replaced by a link") << ""
                                        << "link 001.dar" << QStringList();
    // vfat's times are 2 s steps: a write in the step of the read would leave its stamp as it was.
    QTest::addRow("written a moment ago") << "recent 002.dar"
                                          << "" << QStringList { "002.dar" };
    // A time ahead of the clock cannot be trusted either, so the entry is read again.
    QTest::addRow("time ahead of the clock") << "future 002.dar"
                                             << "" << QStringList { "002.dar" };
}

void CatalogueTest::rescanReadsOnlyWhatChanged()
{
    QFETCH(QString, before);
    QFETCH(QString, change);
    QFETCH(QStringList, read);
    QTemporaryDir pen;
    const QString dir = pen.path() + "/USER/CUSTOM/";
    const QStringList names { "001.dar", "002.dar", "003.dar", "020.dar", "x/y.dcs" };
    PackageBuilder().title("One").writeTo(dir + "001.dar");
    PackageBuilder().title("Two").writeTo(dir + "002.dar");
    PackageBuilder().title("Three").writeTo(dir + "003.dar");
    PackageBuilder().title("ATT003").writeTo(dir + "020.dar");
    PackageBuilder().title("Aid").writeTo(dir + "x/y.dcs");
    for (const QString& name : names)
        QVERIFY(setModifiedTime(dir + name, -3600));

    // Carries out one step, "word path [path]", and returns whether it succeeded; the empty step
    // succeeds and does nothing, and an unknown word fails.
    const auto apply = [&](const QString& step) {
        const QStringList words = step.split(' ');
        const QString path = dir + words.value(1);
        const QString& what = words.first();
        if (what == "rename")
            return QFile::rename(path, dir + words.value(2));
        if (what == "rewrite")
            return !PackageBuilder().title("New").writeTo(path).isEmpty() && setModifiedTime(path, -3500);
        if (what == "grow") {
            struct stat was;
            if (::stat(QFile::encodeName(path).constData(), &was) != 0)
                return false;
            PackageBuilder(600).title("New").writeTo(path);
            // Puts back the access and modification times from before the write, so that only the
            // size differs.
            const struct timespec times[2] = { was.st_atim, was.st_mtim };
            return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
        }
        if (what == "remove")
            return QFile::remove(path);
        if (what == "add")
            return !PackageBuilder().title("Four").writeTo(path).isEmpty() && setModifiedTime(path, -3600);
        // The entry is removed first, because makeNoFileEntry creates it anew.
        if (what == "fifo" || what == "link")
            return QFile::remove(path) && makeNoFileEntry(what, path, pen.path());
        if (what == "recent")
            return setModifiedTime(path, -1);
        if (what == "future")
            return setModifiedTime(path, 3600);
        return what.isEmpty();
    };

    // A single cache is used by both scans; the first scan fills it.
    ScanCache cache;
    QVERIFY(apply(before));
    ScanCatalogue(dir, nullptr, {}, &cache);
    QVERIFY(apply(change));
    BookList rescanned;
    // Starts as Unreadable so that the check below proves the rescan itself set None.
    PackageFolder::Problem problem = PackageFolder::Problem::Unreadable;
    {
        // Counts only the title reads of the rescan, not those of the first scan.
        const CountingTitleReads counting;
        rescanned = ScanCatalogue(dir, &problem, {}, &cache);
        QCOMPARE(counting.names(), read);
    }
    QCOMPARE(problem, PackageFolder::Problem::None);
    // The cached rescan must list exactly what a fresh scan without the cache lists.
    QCOMPARE(rowsOf(rescanned), rowsOf(ScanCatalogue(dir)));
}

// A listing that breaks off says so with the cache as without, and removes no leftover copy.
void CatalogueTest::rescanCutShort()
{
    QTemporaryDir pen;
    const QString dir = pen.path() + "/USER/CUSTOM/";
    for (int i = 1; i <= 6; ++i) {
        const QString path = dir + QStringLiteral("%1.dar").arg(i, 3, 10, QLatin1Char('0'));
        PackageBuilder().title(QStringLiteral("Book %1").arg(i)).writeTo(path);
        QVERIFY(setModifiedTime(path, -3600));
    }
    ScanCache cache;
    // The first, complete scan puts all six entries into the cache.
    QCOMPARE(ScanCatalogue(dir, nullptr, {}, &cache).size(), 6);
    const QString leftover = dir + ".penshelf-abcdefgh.tmp";
    // The leftover is written after the cache was filled, so only the short listings see it.
    writeFile(leftover, "partial");

    PackageFolder::Problem cached = PackageFolder::Problem::None;
    PackageFolder::Problem plain = PackageFolder::Problem::None;
    BookList cachedRows, plainRows;
    {
        // Five entries, "." and ".." included, leave at most three packages seen.
        const FailingDirectoryReads failing("CUSTOM", 5);
        cachedRows = ScanCatalogue(dir, &cached, {}, &cache);
    }
    {
        const FailingDirectoryReads failing("CUSTOM", 5);
        plainRows = ScanCatalogue(dir, &plain);
    }
    QCOMPARE(cached, PackageFolder::Problem::Unreadable);
    QCOMPARE(plain, PackageFolder::Problem::Unreadable);
    QCOMPARE(rowsOf(cachedRows), rowsOf(plainRows));
    QVERIFY(cachedRows.size() < 6);
    // Neither short listing may remove the leftover copy.
    QVERIFY(QFileInfo::exists(leftover));
    // What the short listing did not reach is still known.
    const CountingTitleReads counting;
    // The cache still knows all six entries, so a complete rescan reads no title at all.
    QCOMPARE(ScanCatalogue(dir, nullptr, {}, &cache).size(), 6);
    QCOMPARE(counting.names(), QStringList());
}

// However many entries a folder holds, the cache keeps at most its limit.
void CatalogueTest::scanCacheIsBounded()
{
    ScanCache cache;
    // One stamp serves every entry; the last check changes only its third field.
    const EntryStamp old { 1, 1, 512, 1'000'000'000, 1'000'000'000 };
    {
        // An Update collects reads and applies them to the cache on commit; the flag tells commit
        // whether the listing was whole.
        ScanCache::Update update(cache);
        // Reads ten entries more than the cache can hold.
        for (qsizetype i = 0; i < ScanCache::Limit + 10; ++i)
            update.read(QString::number(i), old, QStringLiteral("t"));
        update.commit(true);
    }
    QCOMPARE(cache.size(), ScanCache::Limit);
    {
        // A listing cut short adds to what is known, within the limit too.
        ScanCache::Update update(cache);
        update.read(QStringLiteral("new"), old, QStringLiteral("t"));
        update.commit(false);
    }
    QCOMPARE(cache.size(), ScanCache::Limit);
    // Entry "0", read first, is still kept after both updates.
    QVERIFY(cache.find(QStringLiteral("0"), old));
    // Lookup also needs the stamp to match: one field off makes a miss.
    QVERIFY(!cache.find(QStringLiteral("0"), EntryStamp { 1, 1, 513, 1'000'000'000, 1'000'000'000 }));
}

void CatalogueTest::sharedTargetStaysInDirectory()
{
    // The target of a shared package is named by file content; it must not reach outside.
    QTemporaryDir pen;
    const QString dir = pen.path() + "/USER/CUSTOM/";
    PackageBuilder().title("Secret").writeTo(pen.path() + "/USER/x.dar");
    // "../x" would reach USER/x.dar outside the folder; the row gets only "(../x)", never
    // "Secret".
    PackageBuilder().title("ATT../x").writeTo(dir + "030.dar");
    PackageBuilder().title("Sub").writeTo(dir + "a/b.dar");
    // A target in a subfolder is not followed either, so the row gets "(a/b)", while a/b.dar is
    // listed as its own row, "Sub".
    PackageBuilder().title("ATTa/b").writeTo(dir + "031.dar");
    const BookList rows = ScanCatalogue(dir);
    QStringList names;
    for (const ListData& row : rows)
        names << row.name;
    names.sort();
    QCOMPARE(names, QStringList({ "(../x)", "(a/b)", "Sub" }));
}

void CatalogueTest::sharedRowsOfATarget_data()
{
    // The target column is the file, relative to the folder, whose row is looked up; shared lists
    // the labels of the rows expected to play it, sorted.
    QTest::addColumn<QString>("target"); // the package's file in the folder
    QTest::addColumn<QStringList>("shared"); // the rows that play it

    // 020.dar and 022.dar share 012; 021.dsr shares 012 too, but under .dsr, so it points at
    // 012.dsr.
    QTest::addRow("two shared packages") << "012.dar" << QStringList { "自制-020", "自制-022" };
    // A shared title names a number under the shared package's own extension.
    QTest::addRow("same number, other kind") << "012.dsr" << QStringList { "故事-021" };
    QTest::addRow("nobody shares it") << "030.das" << QStringList();
    // A shared package is nobody's target, even though others share the same number.
    QTest::addRow("a shared package itself") << "020.dar" << QStringList();
    // FAT opens the target in any letter case.
    QTest::addRow("other letter case") << "031.DAR" << QStringList { "自制-032" };
    // 033.dar names x/y, but targets in subfolders are not followed, so nothing points at x/y.dar.
    QTest::addRow("in a subfolder") << "x/y.dar" << QStringList();
}

void CatalogueTest::sharedRowsOfATarget()
{
    QFETCH(QString, target);
    QFETCH(QStringList, shared);
    QTemporaryDir pen;
    const QString dir = pen.path() + "/USER/CUSTOM/";
    PackageBuilder().title("语文").writeTo(dir + "012.dar");
    PackageBuilder().title("故事").writeTo(dir + "012.dsr");
    PackageBuilder().title("ATT012").writeTo(dir + "020.dar");
    PackageBuilder().title("ATT012").writeTo(dir + "021.dsr");
    PackageBuilder().title("ATT012").writeTo(dir + "022.dar");
    PackageBuilder().title("Smart").writeTo(dir + "030.das");
    PackageBuilder().title("Upper").writeTo(dir + "031.DAR");
    PackageBuilder().title("ATT031").writeTo(dir + "032.dar");
    PackageBuilder().title("Sub").writeTo(dir + "x/y.dar");
    PackageBuilder().title("ATTx/y").writeTo(dir + "033.dar");

    const BookList rows = ScanCatalogue(dir);
    const auto row
        = std::find_if(rows.cbegin(), rows.cend(), [&](const ListData& r) { return r.file == dir + target; });
    QVERIFY2(row != rows.cend(), qPrintable(target + " not listed"));
    QStringList found;
    // sharedRowsPointingTo picks, from the whole list, the rows whose shared title names the given
    // row's file.
    for (const ListData& share : sharedRowsPointingTo(rows, *row))
        found << share.stat;
    // Sorted, so that the order the scan found the rows in does not matter.
    found.sort();
    QCOMPARE(found, shared);
}

void CatalogueTest::sharedWarningIsBounded_data()
{
    QTest::addColumn<int>("change");
    QTest::addColumn<int>("count"); // shared packages
    QTest::addColumn<QStringList>("lines");

    // The header names the change and the number 012; removal and renumbering differ only in one
    // phrase.
    const QString removal = QStringLiteral("以下共享点读包指向贴号 012 的点读包，删除后将无法播放：");
    const QString renumber = QStringLiteral("以下共享点读包指向贴号 012 的点读包，改贴号后将无法播放：");
    const QString question = QStringLiteral("仍要继续吗？");
    // Ten rows, labelled 自制-100 to 自制-109.
    QStringList ten;
    for (int i = 100; i < 110; ++i)
        ten << QStringLiteral("自制-%1  语文(012)").arg(i);
    QTest::addRow("removal, one") << int(SharedChange::Removal) << 1
                                  << QStringList { removal, "自制-100  语文(012)", question };
    QTest::addRow("renumber, ten") << int(SharedChange::Renumber) << 10
                                   << QStringList { renumber } + ten + QStringList { question };
    // Eleven rows: only the first ten are named, followed by a count line with 11 before the
    // question.
    QTest::addRow("eleven: ten named") << int(
        SharedChange::Removal) << 11 << QStringList { removal } + ten + QStringList { "等 11 个", question };
}

void CatalogueTest::sharedWarningIsBounded()
{
    QFETCH(int, change);
    QFETCH(int, count);
    QFETCH(QStringList, lines);
    // Only name and stat are set; every other field keeps its default.
    BookList shared;
    for (int i = 0; i < count; ++i) {
        ListData row;
        row.name = QStringLiteral("语文(012)");
        row.stat = QStringLiteral("自制-%1").arg(100 + i);
        shared.append(row);
    }
    // The warning is split on line breaks: the header, the named rows, an optional count, then the
    // question.
    QCOMPARE(sharedWarning(SharedChange(change), "012", shared).split(QLatin1Char('\n')), lines);
}

void CatalogueTest::tableModelReadsTheList()
{
    BookList rows;
    // The test expects the model to read `rows` itself, not a copy: rows appended later show up
    // through it.
    BookTableModel model(rows);
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.columnCount(), 2);
    // IdentifierRole on the header gives each column's identifier rather than its shown text.
    QCOMPARE(model.headerData(0, Qt::Horizontal, BookTableModel::IdentifierRole).toString(),
        QStringLiteral("name"));
    QCOMPARE(model.headerData(1, Qt::Horizontal, BookTableModel::IdentifierRole).toString(),
        QStringLiteral("stat"));

    // The list is changed only between beginReload and endReload, so the model sees one reset.
    model.beginReload();
    // Fields in order: name, stat, flag, file, type.
    rows.append({ "数学", "自制-001", "D", "/p/001.dar", "dab" });
    model.endReload();
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.data(model.index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("数学"));
    QCOMPARE(model.data(model.index(0, 1), Qt::DisplayRole).toString(), QStringLiteral("自制-001"));

    // The list can shrink before the model is told; the model then gives nothing, not a crash.
    const QModelIndex stale = model.index(0, 0);
    rows.clear();
    // An index to a row that is no longer there gives an invalid QVariant.
    QVERIFY(!model.data(stale, Qt::DisplayRole).isValid());
}

void CatalogueTest::removal()
{
    QTemporaryDir pen;
    const QString dir = pen.path() + "/";
    PackageBuilder().title("A").writeTo(dir + "001.dar");
    PackageBuilder().title("ATT001").writeTo(dir + "002.dar");
    // 003.dar is made a directory holding nested content.
    PackageBuilder().writeTo(dir + "003.dar/inner/deep.bin");

    // A shared package goes alone; the package it stands for stays.
    QCOMPARE(removePackage(dir + "002.dar", dir), RemovalResult::Removed);
    QVERIFY(!QFileInfo::exists(dir + "002.dar"));
    QVERIFY(QFileInfo::exists(dir + "001.dar"));
    // A directory entry goes with its content.
    QCOMPARE(removePackage(dir + "003.dar", dir), RemovalResult::Removed);
    QVERIFY(!QFileInfo::exists(dir + "003.dar"));
    // Already gone: reported, not pretended.
    QCOMPARE(removePackage(dir + "003.dar", dir), RemovalResult::Failed);
    // An empty package directory refuses the removal, and the file stays.
    QCOMPARE(removePackage(dir + "001.dar", QString()), RemovalResult::Failed);
    QVERIFY(QFileInfo::exists(dir + "001.dar"));
}

void CatalogueTest::removalNeverLeavesTheDirectory()
{
    QTemporaryDir pen;
    const QString dir = pen.path() + "/USER/CUSTOM/";
    QDir().mkpath(dir);
    const QString outside = pen.path() + "/keep";
    PackageBuilder().writeTo(outside + "/important.bin");
    PackageBuilder().writeTo(pen.path() + "/precious.dar");

    // A link named like a package: the link goes, what it points at stays.
    QVERIFY(QFile::link(outside, dir + "040.dar"));
    QVERIFY(QFile::link(pen.path() + "/precious.dar", dir + "041.dar"));
    // A directory package holding a link out: the link goes, its target stays.
    QDir().mkpath(dir + "042.dar");
    QVERIFY(QFile::link(outside, dir + "042.dar/escape"));

    // Each of the three links or link-holding folders must come out as Removed.
    for (const char* name : { "040.dar", "041.dar", "042.dar" })
        QVERIFY2(removePackage(dir + name, dir) == RemovalResult::Removed, name);
    QVERIFY(QFileInfo::exists(outside + "/important.bin"));
    QVERIFY(QFileInfo::exists(pen.path() + "/precious.dar"));

    // A path outside the package directory is refused.
    QCOMPARE(removePackage(pen.path() + "/precious.dar", dir), RemovalResult::Failed);
    // A path that leads out through ".." is refused as well.
    QCOMPARE(removePackage(dir + "../../precious.dar", dir), RemovalResult::Failed);
    QVERIFY(QFileInfo::exists(pen.path() + "/precious.dar"));
}

void CatalogueTest::removalFaults_data()
{
    QTest::addColumn<int>("folderFlush");
    QTest::addColumn<int>("unlink");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("stays");

    // In the first row the folder flush fails after the file is already gone; in the second the
    // unlink fails and the file stays.
    QTest::addRow("folder not flushed") << 1 << 0 << AppText::RemoveNotFlushed << false;
    QTest::addRow("not removed") << 0 << 1 << AppText::RemoveFailed << true;
}

void CatalogueTest::removalFaults()
{
    // The pen fails under the removal: the window says so, and what is on the pen is what it says.
    QFETCH(int, folderFlush);
    QFETCH(int, unlink);
    QFETCH(QString, message);
    QFETCH(bool, stays);

    QTemporaryDir pen;
    const QString dir = pen.path() + "/";
    PackageBuilder().writeTo(dir + "001.dar");
    RemovalResult result;
    {
        // While `failing` lives, the flush and unlink operations named by these counts fail.
        const FailingSync failing({ 0, folderFlush, unlink });
        result = removePackage(dir + "001.dar", dir);
    }
    // The result text must match what actually happened on the pen.
    QCOMPARE(textOf(result), message);
    QCOMPARE(QFileInfo::exists(dir + "001.dar"), stays);
}

void CatalogueTest::removalKeepsTheDataUntilTheNameIsFlushed()
{
    // FAT frees a removed file's clusters when nothing holds the file any more, and they could
    // reach the medium before the folder entry: a pen pulled then kept the name over free
    // clusters. So the package is still held when the folder is flushed first.
    QTemporaryDir pen;
    const QString dir = pen.path() + "/";
    PackageBuilder().writeTo(dir + "001.dar");
    // The canonical path is what the held lists are compared against, so both sides name the file
    // the same way.
    const QString removed = QFileInfo(dir + "001.dar").canonicalFilePath();
    QList<QStringList> held;
    {
        const FlushLog log;
        QCOMPARE(removePackage(dir + "001.dar", dir), RemovalResult::Removed);
        held = log.heldAtFolderFlush();
    }
    QStringList heldAtFlush;
    for (const QStringList& paths : held)
        heldAtFlush.append(paths.contains(removed) ? "held" : "let go");
    // Two folder flushes: at the first the removed file is still held, by the second it has been
    // let go.
    QCOMPARE(heldAtFlush, (QStringList { "held", "let go" }));
}

// QTEST_GUILESS_MAIN builds main with a QCoreApplication; the moc include is needed because the
// Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(CatalogueTest)
#include "catalogue_test.moc"
