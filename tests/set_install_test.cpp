// One set of packages onto several pens: the plan of each pen, the hash that finds a package
// already there, a pen refused or pulled while the others go on, and the report's CSV.
#include "BookHeader.h"
#include "FailingSync.h"
#include "FileHash.h"
#include "PackageBuilder.h"
#include "PackageCopy.h"
#include "PackageHash.h"
#include "PenFile.h"
#include "PenRecord.h"
#include "PenSession.h"
#include "ReportCsv.h"
#include "SetInstall.h"
#include "Texts.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Sources of every kind an install tells apart, by a short key.
QByteArray sourceBytes(const QString& kind, qint64 size = 1024)
{
    PackageBuilder builder(size);
    if (kind == "plain") // untagged: .dar with a plain start sticker
        builder.title(QStringLiteral("数学"));
    else if (kind == "deb") // .das with a book code
        builder.rawTitle("deb-smart");
    else if (kind == "unb-self") // .dar, "unb": masked start sticker, no book code
        builder.rawTitle("unb-self").bytesAt(BookHeader::SmartMarkerOffset, QByteArray(2, '\0'));
    else if (kind == "unb-smart") // .das, "unb": nothing written at all
        builder.rawTitle("unb-smart").bytesAt(BookHeader::SmartMarkerOffset, "\x01\x02");
    return builder.bytes();
}

QString hashOf(const QString& path, const QString& extension, int nTypeBook)
{
    const PenFile file = PenFile::open(path);
    return file.isOpen() ? installedContentHash(file.fd(), extension, nTypeBook) : QString();
}

QString rawHash(const QString& path)
{
    const PenFile file = PenFile::open(path);
    return file.isOpen() ? sha256OfFile(file.fd()) : QString();
}

// Pens whose volumes are folders, each with its own serial, in one session.
struct Pens {
    QTemporaryDir root;
    PenSession session;
    QStringList names;

    explicit Pens(int count)
    {
        session.setUsbMonitoringEnabled(false);
        session.setVolumePathResolver([this](const QString& bsdName) { return volume(bsdName); });
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("sd%1").arg(QChar('b' + i)) + "1";
            names.append(name);
            QDir().mkpath(root.filePath(name + "/SYS/INI"));
            writeFile(root.filePath(name + "/SYS/INI/product.ini"),
                "[SYS]\r\nSerial=PENSERIAL0" + QByteArray::number(i + 1) + "\r\n");
            session.storePen(BuildPenRecord("vorna", "Pen", "0100", name, {}));
        }
        for (const QString& name : names)
            QTRY_VERIFY(session.identityOf(name).isKnown());
    }
    QString volume(const QString& bsdName) const
    {
        return QFileInfo::exists(root.filePath(bsdName)) ? root.filePath(bsdName) + "/" : QString();
    }
    QString packages(const QString& bsdName) const { return root.filePath(bsdName + "/USER/CUSTOM/"); }
    // The names in a pen's package folder, temporary copies too.
    QStringList entries(const QString& bsdName) const
    {
        QDir folder(packages(bsdName));
        return folder.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
};

QList<SetPenReport> runSet(SetInstall& set, const QList<SetSource>& sources, const QStringList& pens)
{
    QSignalSpy finished(&set, &SetInstall::finished);
    if (!set.start(sources, pens))
        return {};
    if (!finished.wait(30000))
        return {};
    return set.reports();
}

QStringList numbersOf(const SetPenReport& pen)
{
    QStringList numbers;
    for (const SetItemReport& item : pen.items)
        numbers.append(item.number);
    return numbers;
}

QList<int> outcomesOf(const SetPenReport& pen)
{
    QList<int> outcomes;
    for (const SetItemReport& item : pen.items)
        outcomes.append(int(item.outcome));
    return outcomes;
}

constexpr int Installed = int(SetOutcome::Installed);
constexpr int AlreadyThere = int(SetOutcome::AlreadyThere);
constexpr int Skipped = int(SetOutcome::Skipped);
constexpr int Failed = int(SetOutcome::Failed);

}

class SetInstallTest : public QObject {
    Q_OBJECT
private slots:
    void installedCopyHashesAsItsSource_data();
    void installedCopyHashesAsItsSource();
    void planOnOnePen_data();
    void planOnOnePen();
    void penWithoutRoomIsRefusedAlone();
    void penPulledMidSet();
    void cancelKeepsWholePackages();
    void csvQuoting_data();
    void csvQuoting();
    void csvReport();
};

// The hash leaves out exactly what installPackage writes: its copy hashes as its source does,
// whatever number and start sticker it got, and a byte changed anywhere else shows.
void SetInstallTest::installedCopyHashesAsItsSource_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("headerWritten"); // the copy's raw bytes differ from the source's
    QTest::addRow("untagged self-made") << "plain" << "a.dab" << ".dar" << true;
    QTest::addRow("deb smart") << "deb" << "a.dab" << ".das" << true;
    QTest::addRow("unb self-made, masked start") << "unb-self" << "a.dab" << ".dar" << true;
    QTest::addRow("unb smart, nothing written") << "unb-smart" << "a.dab" << ".das" << false;
    QTest::addRow("story") << "plain" << "a.dsb" << ".dsr" << true;
    QTest::addRow("deb story") << "deb" << "a.dsb" << ".dsr" << true;
}

void SetInstallTest::installedCopyHashesAsItsSource()
{
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QFETCH(QString, extension);
    QFETCH(bool, headerWritten);
    QTemporaryDir dir;
    const QString source = dir.filePath(file);
    const QByteArray bytes = sourceBytes(kind);
    QVERIFY(writeFile(source, bytes));
    const BookType type = GetBookType(source);
    QCOMPARE(type.extension, extension);
    QVERIFY(QDir().mkpath(dir.filePath("pen")));
    const QString pathKavo = dir.filePath("pen/USER/CUSTOM/");

    InstallOptions options;
    options.random = [](quint32) { return 200u; };
    for (const auto& [number, start] : { std::pair { 12, 4321 }, std::pair { 345, 17 } }) {
        const QString oid = QStringLiteral("%1").arg(number, 3, 10, QLatin1Char('0'));
        QCOMPARE(installPackage({ source, pathKavo, oid, start, type.extension, type.nTypeBook }, {}, options),
            InstallResult::Installed);
        const QString copy = pathKavo + oid + type.extension;
        QCOMPARE(hashOf(copy, type.extension, type.nTypeBook), hashOf(source, type.extension, type.nTypeBook));
        QCOMPARE(rawHash(copy) != rawHash(source), headerWritten);
    }

    // A byte of the title, one between the fields and the last one are content: they count.
    for (const qint64 offset : { qint64(5), qint64(BookHeader::CodeKeyOffset - 1), qint64(bytes.size() - 1) }) {
        QByteArray changed = bytes;
        changed[offset] = char(changed[offset] ^ 0x5A);
        const QString other = dir.filePath("other-" + file);
        QVERIFY(writeFile(other, changed));
        QVERIFY2(hashOf(other, type.extension, type.nTypeBook) != hashOf(source, type.extension, type.nTypeBook),
            qPrintable(QStringLiteral("offset %1").arg(offset)));
    }
}

// The numbers of one set on one pen: distinct, never one the pen has, the one asked for where
// it is free; a package already on the pen (its header fields written by another install) is
// found by its content and left as it is.
void SetInstallTest::planOnOnePen_data()
{
    QTest::addColumn<QStringList>("onPen"); // name=kind; "=copy:N" is the set's N-th source installed
    QTest::addColumn<QStringList>("sources"); // kind:file[:asked]
    QTest::addColumn<QStringList>("numbers");
    QTest::addColumn<QList<int>>("outcomes");

    QTest::addRow("empty pen: distinct numbers from the first")
        << QStringList {} << QStringList { "plain:a.dab", "plain:b.dab", "deb:c.dab" }
        << QStringList { "001", "002", "001" } << QList<int> { Installed, Installed, Installed };
    QTest::addRow("numbers on the pen are skipped, in any letter case")
        << QStringList { "001.dar=deb", "002.DAR=deb", "004.dar=deb" }
        << QStringList { "plain:a.dab", "plain:b.dab" } << QStringList { "003", "005" }
        << QList<int> { Installed, Installed };
    QTest::addRow("a number asked for and free")
        << QStringList { "001.dar=deb" } << QStringList { "plain:a.dab:7" } << QStringList { "007" }
        << QList<int> { Installed };
    // A printed sticker plays only the number it carries: never silently another one.
    QTest::addRow("a number asked for and taken by another book: left out")
        << QStringList { "007.dar=deb" } << QStringList { "plain:a.dab:7" } << QStringList { "007" }
        << QList<int> { Skipped };
    QTest::addRow("one number asked for twice in the set: the second left out")
        << QStringList {} << QStringList { "plain:a.dab:5", "plain:b.dab:5" } << QStringList { "005", "005" }
        << QList<int> { Installed, Failed };
    QTest::addRow("already there under another number, header fields written")
        << QStringList { "009.dar=copy:0" } << QStringList { "plain:a.dab", "plain:b.dab" }
        << QStringList { "009", "001" } << QList<int> { AlreadyThere, Installed };
    QTest::addRow("already there, unb self-made")
        << QStringList { "003.dar=copy:0" } << QStringList { "unb-self:a.dab" } << QStringList { "003" }
        << QList<int> { AlreadyThere };
    QTest::addRow("same size, other content: not there")
        << QStringList { "001.dar=deb" } << QStringList { "plain:a.dab" } << QStringList { "002" }
        << QList<int> { Installed };
    QTest::addRow("same content as another kind: not there")
        << QStringList { "001.dsr=copy:0" } << QStringList { "plain:a.dab" } << QStringList { "001" }
        << QList<int> { Installed };
    QTest::addRow("a source too short for its fields")
        << QStringList {} << QStringList { "short:a.dab", "plain:b.dab" } << QStringList { "", "001" }
        << QList<int> { Failed, Installed };
}

void SetInstallTest::planOnOnePen()
{
    QFETCH(QStringList, onPen);
    QFETCH(QStringList, sources);
    QFETCH(QStringList, numbers);
    QFETCH(QList<int>, outcomes);
    Pens pens(1);
    const QString pen = pens.names.first();
    QTemporaryDir computer;

    QList<SetSource> set;
    for (qsizetype i = 0; i < sources.size(); ++i) {
        const QStringList parts = sources[i].split(':');
        // Each source differs from the others in its last byte.
        QByteArray bytes = parts[0] == "short" ? sourceBytes("plain", 100) : sourceBytes(parts[0]);
        bytes[bytes.size() - 1] = char(i);
        const QString path = computer.filePath(parts[1]);
        QVERIFY(writeFile(path, bytes));
        set.append({ path, parts.size() > 2 ? std::optional(parts[2].toInt()) : std::nullopt });
    }
    QMap<QString, QByteArray> before;
    for (const QString& entry : onPen) {
        const QString name = entry.section('=', 0, 0);
        const QString what = entry.section('=', 1);
        if (what.startsWith("copy:")) {
            // Put there by an install of its own: other book code, key and start sticker.
            const SetSource& source = set[what.mid(5).toInt()];
            const BookType type = GetBookType(source.path);
            InstallOptions options;
            options.random = [](quint32) { return 7u; };
            QCOMPARE(installPackage({ source.path, pens.packages(pen), name.left(3), 9876, name.mid(3).toLower(),
                                        type.nTypeBook },
                         {}, options),
                InstallResult::Installed);
            if (name != name.left(3) + name.mid(3).toLower())
                QVERIFY(QFile::rename(pens.packages(pen) + name.left(3) + name.mid(3).toLower(), pens.packages(pen) + name));
        } else {
            QVERIFY(writeFile(pens.packages(pen) + name, sourceBytes(what)));
        }
        before.insert(name, readFile(pens.packages(pen) + name));
    }

    SetInstall install(&pens.session);
    const QList<SetPenReport> reports = runSet(install, set, { pen });
    QCOMPARE(reports.size(), 1);
    QCOMPARE(numbersOf(reports[0]), numbers);
    QCOMPARE(outcomesOf(reports[0]), outcomes);
    QCOMPARE(reports[0].serial, QStringLiteral("PENSERIAL01"));
    // What was on the pen is as it was; each package installed is there with its fields.
    for (auto it = before.begin(); it != before.end(); ++it)
        QCOMPARE(readFile(pens.packages(pen) + it.key()), it.value());
    QStringList expected = before.keys();
    for (const SetItemReport& item : reports[0].items) {
        if (item.outcome != SetOutcome::Installed && item.outcome != SetOutcome::Moved)
            continue;
        expected.append(item.name);
        const BookType type = GetBookType(item.source);
        QCOMPARE(hashOf(pens.packages(pen) + item.name, type.extension, type.nTypeBook),
            hashOf(item.source, type.extension, type.nTypeBook));
        if (type.nTypeBook != 2) {
            const QByteArray code = readFile(pens.packages(pen) + item.name).mid(BookHeader::BookCodeOffset, 4);
            QCOMPARE(code, le32(bookCodeFor(item.number.toInt(), type.nTypeBook)));
        }
    }
    expected.sort();
    QCOMPARE(pens.entries(pen), expected);
    QCOMPARE(reports[0].complete(), !outcomes.contains(Failed) && !outcomes.contains(Skipped));
}

// The set does not fit on one pen: that pen gets nothing and says why, the other gets it all.
void SetInstallTest::penWithoutRoomIsRefusedAlone()
{
    Pens pens(2);
    QTemporaryDir computer;
    QList<SetSource> set;
    // Two books: the same bytes would be one book given twice.
    for (const char* file : { "a.dab", "b.dab" }) {
        QByteArray bytes = sourceBytes("plain", 4096);
        bytes[bytes.size() - 1] = file[0];
        QVERIFY(writeFile(computer.filePath(file), bytes));
        set.append({ computer.filePath(file), std::nullopt });
    }
    const QString small = pens.names[0];
    SetInstall install(&pens.session);
    InstallOptions options;
    // Room for one package of 4096 bytes (and its entry), not for two.
    options.volumeSpace = [&](const QString& path) -> std::optional<VolumeSpace> {
        return VolumeSpace { path.contains("/" + small + "/") ? 4096 * 3 : 1 << 30, 4096 };
    };
    install.setInstallOptions(options);
    const QList<SetPenReport> reports = runSet(install, set, pens.names);
    QCOMPARE(reports.size(), 2);
    QCOMPARE(int(reports[1].problem), int(SetFailure::None));
    QCOMPARE(outcomesOf(reports[1]), (QList<int> { Installed, Installed }));
    QCOMPARE(pens.entries(pens.names[1]), (QStringList { "001.dar", "002.dar" }));
    QCOMPARE(int(reports[0].problem), int(SetFailure::Plan));
    QCOMPARE(int(reports[0].reason), int(PlanReason::NoSpace));
    QCOMPARE(outcomesOf(reports[0]), (QList<int> { Failed, Failed }));
    QCOMPARE(textOf(reports[0]), InstallText::NoSpace);
    QCOMPARE(textOf(reports[0].items[0]), InstallText::NoSpace);
    QVERIFY(pens.entries(small).isEmpty());
}

// A pen pulled while its second package is flushed: its first package is whole, nothing else
// is left, the third is not tried; the other pen gets every package.
void SetInstallTest::penPulledMidSet()
{
    Pens pens(2);
    QTemporaryDir computer;
    QList<SetSource> set;
    for (const char* file : { "a.dab", "b.dab", "c.dab" }) {
        QByteArray bytes = sourceBytes("plain", 64 * 1024);
        bytes[bytes.size() - 1] = file[0];
        QVERIFY(writeFile(computer.filePath(file), bytes));
        set.append({ computer.filePath(file), std::nullopt });
    }
    const QString pulled = pens.names[0];
    // Each install flushes its copy before it is read back and again under its name.
    PullPenAtFlush pull(3, pens.root.filePath(pulled));
    SetInstall install(&pens.session);
    const QList<SetPenReport> reports = runSet(install, set, pens.names);
    QCOMPARE(reports.size(), 2);

    QCOMPARE(outcomesOf(reports[1]), (QList<int> { Installed, Installed, Installed }));
    QCOMPARE(pens.entries(pens.names[1]), (QStringList { "001.dar", "002.dar", "003.dar" }));

    const SetPenReport& gone = reports[0];
    QCOMPARE(int(gone.problem), int(SetFailure::Refused));
    QCOMPARE(int(gone.refusal), int(JobRefusal::PenGone));
    QCOMPARE(textOf(gone), InstallText::PenGone);
    QCOMPARE(outcomesOf(gone), (QList<int> { Installed, Failed, Failed }));
    QCOMPARE(int(gone.items[2].failure), int(SetFailure::NotReached));
    QDir moved(pens.root.filePath(pulled + ".pulled/USER/CUSTOM"));
    QCOMPARE(moved.entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList { "001.dar" });
    const BookType type = GetBookType(set[0].path);
    QCOMPARE(hashOf(moved.filePath("001.dar"), type.extension, type.nTypeBook),
        hashOf(set[0].path, type.extension, type.nTypeBook));
}

// A cancel while the first package of each pen is being copied: it is taken back before it
// gets its name, the second is never started, and each says it was cancelled.
void SetInstallTest::cancelKeepsWholePackages()
{
    Pens pens(2);
    QTemporaryDir computer;
    QList<SetSource> set;
    for (const char* file : { "a.dab", "b.dab" }) {
        QByteArray bytes = sourceBytes("plain", 256 * 1024);
        bytes[bytes.size() - 1] = file[0];
        QVERIFY(writeFile(computer.filePath(file), bytes));
        set.append({ computer.filePath(file), std::nullopt });
    }
    SetInstall install(&pens.session);
    // Each pen's first copy waits, flushed and not yet named, until the cancel has been asked.
    std::atomic<bool> asked = false;
    InstallOptions options;
    options.beforeReadBack = [&asked](const QString&) {
        QDeadlineTimer deadline(10000);
        while (!asked && !deadline.hasExpired())
            QThread::msleep(1);
    };
    install.setInstallOptions(options);
    connect(&install, &SetInstall::penProgress, &install, [&] {
        install.cancel();
        asked = true;
    });
    const QList<SetPenReport> reports = runSet(install, set, pens.names);
    QCOMPARE(reports.size(), 2);
    for (const SetPenReport& pen : reports) {
        QCOMPARE(int(pen.problem), int(SetFailure::Cancelled));
        QStringList installed;
        for (const SetItemReport& item : pen.items) {
            if (item.outcome == SetOutcome::Installed)
                installed.append(item.name);
            else
                QCOMPARE(textOf(item), InstallText::Cancelled);
        }
        QCOMPARE(installed, QStringList());
        QCOMPARE(pens.entries(pen.bsdName), QStringList());
    }
}

void SetInstallTest::csvQuoting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::addRow("plain") << "PENSERIAL01" << "\"PENSERIAL01\"";
    QTest::addRow("empty") << "" << "\"\"";
    QTest::addRow("comma") << "a,b" << "\"a,b\"";
    QTest::addRow("quotes doubled") << "say \"hi\"" << "\"say \"\"hi\"\"\"";
    QTest::addRow("line break kept inside") << "a\r\nb" << "\"a\r\nb\"";
    QTest::addRow("Chinese") << "小学英语" << "\"小学英语\"";
}

void SetInstallTest::csvQuoting()
{
    QFETCH(QString, text);
    QFETCH(QString, field);
    QCOMPARE(ReportCsv::csvField(text), field);
}

void SetInstallTest::csvReport()
{
    SetPenReport pen;
    pen.serial = "PEN\"1";
    pen.volumeLabel = "MY PEN, 2";
    SetItemReport moved;
    moved.package = "数学.dab";
    moved.title = "=数学";
    moved.extension = ".dar";
    moved.asked = "007";
    moved.number = "001";
    moved.start = "0005";
    moved.outcome = SetOutcome::Moved;
    SetItemReport failed;
    failed.package = "b.dab";
    failed.failure = SetFailure::Plan;
    failed.reason = PlanReason::NoSpace;
    pen.items = { moved, failed };
    const QByteArray csv = setReportCsv({ pen });
    QVERIFY(csv.startsWith("\xEF\xBB\xBF"));
    const QStringList lines = QString::fromUtf8(csv.mid(3)).split("\r\n");
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], "\"序列号\",\"卷标\",\"文件\",\"书名\",\"类型\",\"书名贴号\",\"起始贴号\",\"结果\"");
    // Numbers keep their zeros in a spreadsheet; a title that would be a formula stays text.
    QCOMPARE(lines[1],
        "\"PEN\"\"1\",\"MY PEN, 2\",\"数学.dab\",\"'=数学\",\"自制\",\"=\"\"001\"\"\",\"=\"\"0005\"\"\",\""
            + textOf(moved) + "\"");
    QVERIFY(textOf(moved).contains("007") && textOf(moved).contains("001"));
    QCOMPARE(lines[2], "\"PEN\"\"1\",\"MY PEN, 2\",\"b.dab\",\"\",\"\",\"\",\"\",\"" + InstallText::NoSpace + "\"");
    QCOMPARE(lines[3], QString());
}

QTEST_GUILESS_MAIN(SetInstallTest)
#include "set_install_test.moc"
