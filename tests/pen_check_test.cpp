/*
 * Tests the pen content check, the lookup of shared packages pointing to a row and the removal of
 * leftover copies, each against a fresh package folder built from a list of fixtures. build()
 * writes each fixture under a new numbered folder inside one temporary directory, so no case sees
 * another's files, and keeps locked descriptors open for "held" copies until the next build.
 * Findings are turned into one text line each by described() so a data row can state them as
 * strings. treeOf() snapshots a whole tree by lstat and content, so a before-and-after comparison
 * shows that a check or removal changed nothing it should not.
 */
#include "Catalogue.h"
#include "FailingReads.h"
#include "NoFileEntry.h"
#include "PackageBuilder.h"
#include "PenCheck.h"
#include "SharedBooks.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One entry of a fixture folder: "file" with its bytes, "held" (a copy an install holds locked),
// or a kind of makeNoFileEntry ("fifo", "link", "directory").
struct Fixture {
    // Path relative to the package folder; it may hold a subfolder such as "x/y.dcs".
    QString name;
    // "file" and "held" are written by build(); any other value goes to makeNoFileEntry.
    QString kind;
    // Only used for "file" and "held" entries.
    QByteArray bytes;
};
using Fixtures = QList<Fixture>;

constexpr quint8 CodeKey = 0x5A;

// A package as an install leaves it: the title, the book code fields for `code` (none for 0)
// and room for the start sticker.
QByteArray installed(const QString& title, quint32 code, qint64 size = 512)
{
    // Starts from `size` bytes, so a size below 377 yields a package with a title and no book code
    // fields.
    PackageBuilder package(size);
    package.title(title);
    // The masked copy is four bytes at 373, so 377 is the least size that holds it. For code 0 the
    // mask is 0, leaving four zero bytes at 336 and at 373 and a zero at 343.
    if (size >= 377) {
        // Each byte of the little-endian code is XORed with CodeKey ^ 0x3B; the plain code goes to
        // 336 and CodeKey alone to 343.
        QByteArray masked = le32(code);
        for (char& c : masked)
            c = char(quint8(c) ^ (code ? CodeKey ^ 0x3B : 0));
        package.bytesAt(336, le32(code)).byteAt(343, code ? CodeKey : 0).bytesAt(373, masked);
    }
    return package.bytes();
}

// Fixture for a regular file with the given bytes.
Fixture file(const QString& name, const QByteArray& bytes) { return { name, QStringLiteral("file"), bytes }; }
// Fixture with no content, for "held"-less kinds that makeNoFileEntry creates.
Fixture entry(const QString& name, const QString& kind) { return { name, kind, {} }; }

// Gives each finding kind its enumerator's name as text, so expected lines in data rows read like
// the enum.
QString kindName(PenFindingKind kind)
{
    switch (kind) {
    case PenFindingKind::KindMismatch:
        return QStringLiteral("KindMismatch");
    case PenFindingKind::LengthMismatch:
        return QStringLiteral("LengthMismatch");
    case PenFindingKind::TitleUnreadable:
        return QStringLiteral("TitleUnreadable");
    case PenFindingKind::BookCodeMismatch:
        return QStringLiteral("BookCodeMismatch");
    case PenFindingKind::BookCodeDamaged:
        return QStringLiteral("BookCodeDamaged");
    case PenFindingKind::SharedTargetMissing:
        return QStringLiteral("SharedTargetMissing");
    case PenFindingKind::DuplicateNumber:
        return QStringLiteral("DuplicateNumber");
    case PenFindingKind::Leftover:
        return QStringLiteral("Leftover");
    case PenFindingKind::Unreadable:
        return QStringLiteral("Unreadable");
    case PenFindingKind::NotAFile:
        return QStringLiteral("NotAFile");
    }
    // Reached only for a value outside the listed enumerators; it yields an empty first word.
    return {};
}

// "kind name number detail" with the detail left out when empty.
QStringList described(const QList<PenFinding>& findings)
{
    QStringList lines;
    for (const PenFinding& finding : findings) {
        // The number is always included, even when empty, and trimmed() below then drops the
        // trailing space it leaves: a Leftover finding with no number comes out as "Leftover
        // .penshelf-abcd1234.tmp".
        QStringList parts { kindName(finding.kind), finding.name, finding.number };
        if (!finding.detail.isEmpty())
            parts.append(finding.detail);
        lines.append(parts.join(QLatin1Char(' ')).trimmed());
    }
    return lines;
}

// Everything below `root` without following links: name, kind, size, modification time and
// content.
QStringList treeOf(const QString& root)
{
    QStringList tree;
    // Hidden and System are needed so dot files, fifos and dangling links also appear in the
    // snapshot.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        // lstat rather than stat, so a link is recorded as itself and its target is not read. An
        // entry that vanished between listing and lstat is skipped.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        // Mode in octal and the modification time down to nanoseconds, so a rewrite that keeps
        // size and bytes still changes the line.
        QString line = QStringLiteral("%1 %2 %3 %4.%5")
                           .arg(QDir(root).relativeFilePath(path))
                           .arg(info.st_mode, 0, 8)
                           .arg(info.st_size)
                           .arg(info.st_mtim.tv_sec)
                           .arg(info.st_mtim.tv_nsec);
        // Only regular files get their bytes appended; reading a fifo this way could block.
        if (S_ISREG(info.st_mode))
            line += QLatin1Char(' ') + QString::fromLatin1(readFile(path).toHex());
        tree.append(line);
    }
    // Sorting makes the list independent of the iteration order of QDirIterator.
    tree.sort();
    return tree;
}

}

// Lets Fixture, and so Fixtures, travel through QTest data columns and QFETCH.
Q_DECLARE_METATYPE(Fixture)

class PenCheckTest : public QObject {
    Q_OBJECT
private slots:
    void findings_data();
    void findings();
    void checkChangesNothing();
    void listingCutShort();
    void progressAndCancel();
    void sharedPackagesPointingTo_data();
    void sharedPackagesPointingTo();
    void removeLeftovers_data();
    void removeLeftovers();

private:
    // Builds `fixtures` in a new package folder; returns its path, ending in "/". The fds of
    // "held" copies stay open (and locked) until the next build.
    QString build(const Fixtures& fixtures);

    // Holds every pen folder; it and all under it are removed when the test object is destroyed.
    QTemporaryDir m_dir;
    // Bumped before each build, giving pen1, pen2 and so on.
    int m_folders = 0;
    // Locked descriptors of "held" fixtures; closed at the start of the next build.
    QList<int> m_held;
};

QString PenCheckTest::build(const Fixtures& fixtures)
{
    // Closing first releases the previous case's locks, so only the current case's held copies are
    // locked.
    for (const int fd : std::as_const(m_held))
        ::close(fd);
    m_held.clear();
    const QString root = m_dir.filePath(QStringLiteral("pen%1").arg(++m_folders));
    const QString folder = root + QStringLiteral("/USER/CUSTOM/");
    // A sibling of the package folder, holding the package written below and any targets
    // makeNoFileEntry places there.
    const QString elsewhere = root + QStringLiteral("/elsewhere");
    QDir().mkpath(folder);
    QDir().mkpath(elsewhere);
    // Writes an installed package for code 56001 at the path linkedOutsideFile derives from
    // `elsewhere`.
    writeFile(linkedOutsideFile(elsewhere), installed(QStringLiteral("outside"), 56001));
    for (const Fixture& fixture : fixtures) {
        if (fixture.kind == QLatin1String("file") || fixture.kind == QLatin1String("held")) {
            writeFile(folder + fixture.name, fixture.bytes);
            if (fixture.kind == QLatin1String("held")) {
                // Opened read-only and locked with LOCK_EX; the descriptor is kept in m_held so
                // the lock lasts through the check.
                const int fd
                    = ::open(QFile::encodeName(folder + fixture.name).constData(), O_RDONLY | O_CLOEXEC);
                ::flock(fd, LOCK_EX);
                m_held.append(fd);
            }
        } else {
            // Fifos, links, directories and dangling entries; `elsewhere` is passed as a place
            // outside the package folder.
            makeNoFileEntry(fixture.kind, folder + fixture.name, elsewhere);
        }
    }
    return folder;
}

// Each row gives the folder contents, the names whose title reads are made to fail, and the
// finding lines expected, in the order the check reports them.
void PenCheckTest::findings_data()
{
    QTest::addColumn<Fixtures>("fixtures");
    QTest::addColumn<QStringList>("failingReads");
    QTest::addColumn<QStringList>("expected");

    const QByteArray book = installed(QStringLiteral("语文"), 56001);
    // Nothing is reported here: short packages with titles only, a text file and a dot file
    // without the leftover prefix all pass.
    QTest::addRow("clean") << Fixtures { file("001.dar", book),
        file("002.das", installed(QStringLiteral("deb-数学"), 65232)),
        file("003.dsr", installed(QStringLiteral("故事"), 56003, 400)),
        file("004.dcs", PackageBuilder(40).title(QStringLiteral("教辅")).bytes()),
        file("020.dar", PackageBuilder(10).title(QStringLiteral("ATT001")).bytes()),
        // A masked start sticker and no book code, with its smart marker zero.
        file("021.dar",
            PackageBuilder(200).title(QStringLiteral("UNB自制")).bytesAt(95, QByteArray(2, '\0')).bytes()),
        file("readme.txt", QByteArray("x")), file(".hidden", QByteArray("x")) }
                           << QStringList() << QStringList();
    // A "deb-" title in a .dar and a plain title in a .das each report the other extension as
    // detail.
    QTest::addRow("kind") << Fixtures { file("005.dar", installed(QStringLiteral("deb-Book"), 65235)),
        file("006.das", installed(QStringLiteral("Plain"), 56006)) }
                          << QStringList()
                          << QStringList { "KindMismatch 005.dar 005 .das", "KindMismatch 006.das 006 .dar" };
    // Both files are shorter than installed packages; the detail is the length the check expects
    // for that kind.
    QTest::addRow("cut short") << Fixtures {
        file("007.dar", book.left(300)), file("008.das", installed(QStringLiteral("deb-x"), 65238).left(376))
    } << QStringList() << QStringList { "LengthMismatch 007.dar 007 383", "LengthMismatch 008.das 008 377" };
    // An empty file gives three findings at once: kind, length and title.
    QTest::addRow("empty") << Fixtures { file("009.das", {}) } << QStringList()
                           << QStringList { "KindMismatch 009.das 009 .dar", "LengthMismatch 009.das 009 377",
                                  "TitleUnreadable 009.das 009" };
    // A lead byte without its trail byte before the terminator; then, read right after it, a lead
    // byte followed by a byte no trail may be: each title is judged on its own.
    QTest::addRow("title") << Fixtures {
        file("010.dar", installed(QStringLiteral("x"), 56010).replace(0, 3, QByteArray("A\x81\0", 3))),
        file("011.dar", installed(QString(), 56011)),
        file("015.dar", installed(QStringLiteral("xyz"), 56015).replace(0, 4, QByteArray("B\xF5\x7F\0", 4))),
        file("016.dar", installed(QStringLiteral("xyz"), 56016).replace(0, 4, QByteArray("C\x81\x20\0", 4)))
    } << QStringList() << QStringList { "TitleUnreadable 010.dar 010", "TitleUnreadable 011.dar 011",
        "TitleUnreadable 015.dar 015", "TitleUnreadable 016.dar 016" };
    // 014 zeroes one byte inside the masked copy at 373, while 015 carries a code the check does
    // not accept as a book code.
    QTest::addRow("book code") << Fixtures { file("012.dar", installed(QStringLiteral("a"), 56001)),
        file("013.das", installed(QStringLiteral("deb-b"), 64533)),
        file("014.dar",
            PackageBuilder(512).bytesAt(0, installed(QStringLiteral("c"), 56014)).byteAt(374, 0).bytes()),
        file("015.dar", installed(QStringLiteral("d"), 12345)) }
                               << QStringList()
                               << QStringList { "BookCodeMismatch 012.dar 012 001",
                                      "BookCodeMismatch 013.das 013 303", "BookCodeDamaged 014.dar 014",
                                      "BookCodeDamaged 015.dar 015" };
    // 023 names 001, but only 001.dar exists, and a shared package in .das does not count it; 024
    // names itself and 025 a path, both reported missing.
    QTest::addRow("shared target") << Fixtures { file("001.dar", book),
        file("022.dar", PackageBuilder(10).title(QStringLiteral("ATT099")).bytes()),
        file("023.das", PackageBuilder(10).title(QStringLiteral("ATT001")).bytes()),
        file("024.dar", PackageBuilder(10).title(QStringLiteral("ATT024")).bytes()),
        file("025.dar", PackageBuilder(10).title(QStringLiteral("ATT../001")).bytes()) }
                                   << QStringList()
                                   << QStringList { "SharedTargetMissing 022.dar 022 099",
                                          "SharedTargetMissing 023.das 023 001",
                                          "SharedTargetMissing 024.dar 024 024",
                                          "SharedTargetMissing 025.dar 025 ../001" };
    // Another extension on the same number is allowed, as a sticker change allows it.
    QTest::addRow("duplicate") << Fixtures { file("001.dar", book),
        file("001.das", installed(QStringLiteral("deb-x"), 65231)), file("001.DAR", book) }
                               << QStringList()
                               << QStringList { "DuplicateNumber 001.dar 001 001.DAR" };
    // Only the unheld, lowercase-named regular copy is reported; the held copy, the uppercase name
    // and the link are not.
    QTest::addRow("leftover") << Fixtures { file(".penshelf-abcd1234.tmp", book.left(100)),
        { ".penshelf-held0000.tmp", "held", book }, file(".penshelf-ABCD1234.tmp", book),
        entry(".penshelf-link0000.tmp", "link") }
                              << QStringList() << QStringList { "Leftover .penshelf-abcd1234.tmp" };
    // 026.dar has the same bytes as 001.dar and is reported only because its title read is made to
    // fail.
    QTest::addRow("unreadable") << Fixtures { file("001.dar", book), file("026.dar", book) }
                                << QStringList { "026.dar" } << QStringList { "Unreadable 026.dar 026" };
    // Each entry kind that is not a regular file gives NotAFile and nothing else.
    QTest::addRow("not a file") << Fixtures { entry("027.dar", "fifo"), entry("028.dar", "link"),
        entry("029.dar", "directory"), entry("030.dar", "dangling") }
                                << QStringList()
                                << QStringList { "NotAFile 027.dar 027", "NotAFile 028.dar 028",
                                       "NotAFile 029.dar 029", "NotAFile 030.dar 030" };
    // Listed as the scan lists it: in a subfolder, and with any fourth character.
    QTest::addRow("as listed") << Fixtures { file("x/y.dcs", {}), file("031_dar", book.left(10)) }
                               << QStringList()
                               << QStringList { "LengthMismatch 031_dar 031 383",
                                      "LengthMismatch x/y.dcs x/y 1", "TitleUnreadable x/y.dcs x/y" };
}

// Runs once per row of findings_data on a fresh folder.
void PenCheckTest::findings()
{
    QFETCH(Fixtures, fixtures);
    QFETCH(QStringList, failingReads);
    const QString folder = build(fixtures);
    // Kept alive across checkPenContent so the named reads fail during the check.
    const FailingTitleReads failing(failingReads);

    const PenCheckReport report = checkPenContent(folder);
    // Per-file problems go into findings; the folder itself must have been read without trouble.
    QCOMPARE(report.problem, PackageFolder::Problem::None);
    QVERIFY(!report.cancelled);
    QTEST(described(report.findings), "expected");
}

void PenCheckTest::checkChangesNothing()
{
    // Nearly every kind of finding at once; the leftover the scan would remove stays.
    const QByteArray book = installed(QStringLiteral("语文"), 56001);
    // Covers kind, length, title, code, shared target, duplicate, leftover and no-file findings in
    // one folder.
    const Fixtures all { file("001.dar", book), file("002.das", installed(QStringLiteral("Plain"), 56002)),
        file("003.dar", book.left(300)), file("004.dar", {}),
        file("005.dar", installed(QStringLiteral("a"), 56001)),
        file("020.dar", PackageBuilder(10).title(QStringLiteral("ATT099")).bytes()), file("001.DAR", book),
        file(".penshelf-abcd1234.tmp", book), entry("027.dar", "fifo"), entry("028.dar", "link"),
        entry("029.dar", "directory"), file("x/y.dcs", {}) };
    const QString folder = build(all);
    // The folder ends in USER/CUSTOM/, so two levels up is pen<N>, which also takes in
    // `elsewhere`.
    const QString root = QFileInfo(folder + QStringLiteral("../..")).canonicalFilePath();
    const QStringList before = treeOf(root);

    const PenCheckReport report = checkPenContent(folder);
    // 001.dar twice, 002 kind, 003 and 004 length, 004 title, 005 code, 020 shared, a leftover,
    // three that are no file, x/y.dcs title and length.
    QCOMPARE(report.findings.size(), 13);
    // Same names, modes, sizes, times and bytes: the check wrote, moved and touched nothing.
    QCOMPARE(treeOf(root), before);
    QVERIFY(QFileInfo::exists(folder + ".penshelf-abcd1234.tmp"));
}

void PenCheckTest::listingCutShort()
{
    // A shared package whose target is in the part of the listing that could not be read is not
    // reported missing: the check cannot know.
    const QString folder
        = build({ file("020.dar", PackageBuilder(10).title(QStringLiteral("ATT099")).bytes()) });
    // The directory read in CUSTOM is set to fail once three entries have been returned.
    const FailingDirectoryReads failing("CUSTOM", 3);
    const PenCheckReport report = checkPenContent(folder);
    // Confirms the failure did hit the listing and was not passed over.
    QCOMPARE(FailingDirectoryReads::returned(), 3);
    QCOMPARE(report.problem, PackageFolder::Problem::Unreadable);
    QCOMPARE(described(report.findings), QStringList());
}

// The leftover counts as a checked entry, so five entries give steps 1 to 5 of 5.
void PenCheckTest::progressAndCancel()
{
    const QByteArray book = installed(QStringLiteral("语文"), 56001);
    const QString folder = build({ file("001.dar", book), file("002.dar", {}), file("003.dar", {}),
        file("004.dar", {}), file(".penshelf-abcd1234.tmp", book) });

    QList<QPair<int, int>> steps;
    // The second member of the options is an empty cancel callback, meaning the check is not
    // stopped.
    const PenCheckReport whole = checkPenContent(folder,
        { [&](int done, int total) {
             steps.append({ done, total });
         },
            {} });
    QCOMPARE(steps, (QList<QPair<int, int>> { { 1, 5 }, { 2, 5 }, { 3, 5 }, { 4, 5 }, { 5, 5 } }));
    QCOMPARE(whole.checked, 5);
    QVERIFY(!whole.cancelled);

    steps.clear();
    const PenCheckReport stopped = checkPenContent(folder,
        { [&](int done, int total) {
             steps.append({ done, total });
         },
            [&] { return steps.size() >= 2; } });
    QVERIFY(stopped.cancelled);
    QCOMPARE(stopped.checked, 2);
    QCOMPARE(steps.size(), 2);

    // With cancel true from the start nothing is checked and no progress or findings come out.
    const PenCheckReport atOnce = checkPenContent(folder, { {}, [] { return true; } });
    QVERIFY(atOnce.cancelled);
    QCOMPARE(atOnce.checked, 0);
    QCOMPARE(described(atOnce.findings), QStringList());
}

void PenCheckTest::sharedPackagesPointingTo_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("expected");

    // 022_DAR matches despite its case and separator; 023 names another number and 024 names a
    // path.
    QTest::addRow("same extension, any case or separator") << "001.dar" << QStringList { "020.dar", "022_DAR" };
    QTest::addRow("other extension") << "001.das" << QStringList { "021.das" };
    // A shared package is not itself a target of others.
    QTest::addRow("a shared package itself") << "020.dar" << QStringList();
    // 024.dar names "x/y", yet the file in the subfolder gets no pointing rows.
    QTest::addRow("in a subfolder") << "x/y.dar" << QStringList();
}

void PenCheckTest::sharedPackagesPointingTo()
{
    QFETCH(QString, target);
    const QByteArray book = installed(QStringLiteral("语文"), 56001);
    const auto shared
        = [](const char* title) { return PackageBuilder(10).title(QLatin1String(title)).bytes(); };
    const QString folder = build({ file("001.dar", book), file("001.das", book), file("x/y.dar", book),
        file("020.dar", shared("ATT001")), file("021.das", shared("ATT001")),
        file("022_DAR", shared("ATT001")), file("023.dar", shared("ATT002")),
        file("024.dar", shared("ATTx/y")) });
    // The rows come from a full catalogue scan of the same folder the check would use.
    const BookList rows = ScanCatalogue(folder);
    // Matched by file ending, so "001.dar" finds the row for that file alone and not 001.das.
    const auto row = std::ranges::find_if(rows, [&](const ListData& r) { return r.file.endsWith(target); });
    QVERIFY(row != rows.end());

    QStringList names;
    for (const ListData& pointing : sharedRowsPointingTo(rows, *row))
        names.append(QFileInfo(pointing.file).fileName());
    // Sorted so the comparison does not depend on the order sharedRowsPointingTo returns.
    names.sort();
    QTEST(names, "expected");
}

void PenCheckTest::removeLeftovers_data()
{
    QTest::addColumn<Fixtures>("fixtures");
    QTest::addColumn<QString>("name");
    QTest::addColumn<LeftoverRemoval>("result");
    QTest::addColumn<bool>("gone");

    const QByteArray book = installed(QStringLiteral("语文"), 56001);
    // A regular leftover copy is deleted.
    QTest::addRow("leftover") << Fixtures { file(".penshelf-abcd1234.tmp", book) } << ".penshelf-abcd1234.tmp"
                              << LeftoverRemoval::Removed << true;
    // A copy locked by build() is reported InUse and left in place.
    QTest::addRow("held by an install") << Fixtures { { ".penshelf-held0000.tmp", "held", book } }
                                        << ".penshelf-held0000.tmp" << LeftoverRemoval::InUse << false;
    QTest::addRow("a package") << Fixtures { file("001.dar", book) } << "001.dar"
                               << LeftoverRemoval::NotLeftover << false;
    // Only regular files named like a copy are removed; a link or folder with such a name is
    // refused.
    QTest::addRow("a link named like a copy")
        << Fixtures { entry(".penshelf-link0000.tmp", "link") } << ".penshelf-link0000.tmp"
        << LeftoverRemoval::NotLeftover << false;
    QTest::addRow("a folder named like a copy")
        << Fixtures { entry(".penshelf-fold0000.tmp", "directory") } << ".penshelf-fold0000.tmp"
        << LeftoverRemoval::NotLeftover << false;
    // Removed meanwhile by a listing, which removes the leftovers it meets.
    QTest::addRow("already gone") << Fixtures { file("001.dar", book) } << ".penshelf-gone0000.tmp"
                                  << LeftoverRemoval::Removed << true;
    // Names with a path part are refused, even when a leftover exists there.
    QTest::addRow("a path") << Fixtures { file("sub/.penshelf-abcd1234.tmp", book) }
                            << "sub/.penshelf-abcd1234.tmp" << LeftoverRemoval::NotLeftover << false;
}

void PenCheckTest::removeLeftovers()
{
    QFETCH(Fixtures, fixtures);
    QFETCH(QString, name);
    QFETCH(LeftoverRemoval, result);
    QFETCH(bool, gone);
    const QString folder = build(fixtures);
    const QString root = QFileInfo(folder + QStringLiteral("../..")).canonicalFilePath();
    const QString outside = root + QStringLiteral("/elsewhere");
    // Snapshot of the tree outside the package folder, which no removal may change.
    const QStringList outsideBefore = treeOf(outside);

    // One result per name passed, carrying the name unchanged.
    const QList<LeftoverResult> results = ::removeLeftovers(folder, { name });
    QCOMPARE(results.size(), 1);
    QCOMPARE(results[0].name, name);
    QCOMPARE(results[0].result, result);
    struct stat info;
    // An lstat failure means the entry no longer exists; this must match the row's `gone`.
    QCOMPARE(::lstat(QFile::encodeName(folder + name).constData(), &info) != 0, gone);
    QCOMPARE(treeOf(outside), outsideBefore);
}

QTEST_GUILESS_MAIN(PenCheckTest)
#include "pen_check_test.moc"
