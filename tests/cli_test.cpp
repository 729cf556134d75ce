// The program's commands, run as a user runs them: the built binary, without a display, on a
// mocked /sys (umockdev) whose pen's volume is a real mount. The test re-executes itself under
// umockdev's preload library; the commands it starts inherit it.
#include "BookHeader.h"
#include "LoopPen.h"
#include "PackageBuilder.h"
#include "PackageHash.h"
#include "PenFile.h"
#include "PenTestbed.h"
#include "Texts.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <dlfcn.h>
#include <unistd.h>

namespace {

struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
    // The last line of standard output: where JSON is printed.
    QByteArray lastLine() const { return out.trimmed().split('\n').last(); }
};

Run penshelf(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // No display, and no udisks2: a mount asked for fails at once.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PENSHELF_BINARY), arguments);
    Run run;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

const QString Partition = QStringLiteral(
    "/sys/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0/block/sdb/sdb1");

// The recorded pen, its partition's volume a real mount of a loop device.
struct MountedPen {
    LoopPen loop { "[Product]\r\nSN=AB12345678901\r\n", QStringLiteral("小学英语") };
    PenTestbed testbed;
    bool ready = false;

    MountedPen()
    {
        if (!loop.reason().isEmpty() || !testbed.load(QStringLiteral(DEVICE_FIXTURES "/pen-partitioned.umockdev")))
            return;
        const QList<QByteArray> numbers = loop.deviceNumber().split(':');
        testbed.setAttribute(Partition, "dev", loop.deviceNumber() + '\n');
        testbed.setProperty(Partition, "MAJOR", numbers.value(0));
        testbed.setProperty(Partition, "MINOR", numbers.value(1));
        ready = true;
    }
    QString packages() const { return loop.mountPoint() + "/USER/CUSTOM/"; }
};

}

class CliTest : public QObject {
    Q_OBJECT
private slots:
    void refusedWithoutOnePen_data();
    void refusedWithoutOnePen();
    void onAMountedPen();
    void interruptedInstall_data();
    void interruptedInstall();
};

// Without --pen a command needs exactly one pen; a serial that no pen has is refused too.
void CliTest::refusedWithoutOnePen_data()
{
    QTest::addColumn<int>("pens");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("said");
    QTest::addRow("list, no pen") << 0 << QStringList { "list" } << 3 << QStringList { AppText::NoPen };
    QTest::addRow("install, no pen") << 0 << QStringList { "install", "/nonexistent.dab", "--all" } << 3
                                     << QStringList { AppText::NoPen };
    QTest::addRow("list, two pens") << 2 << QStringList { "list" } << 3
                                    << QStringList { "/dev/sdb1", "/dev/sdc1", "--pen" };
    QTest::addRow("install, two pens") << 2 << QStringList { "install", "/nonexistent.dab" } << 3
                                       << QStringList { "/dev/sdb1", "/dev/sdc1", "--pen" };
    QTest::addRow("eject, a serial no pen has") << 1 << QStringList { "eject", "--pen", "NOSUCHPEN" } << 3
                                                << QStringList { "NOSUCHPEN", "/dev/sdb1" };
    QTest::addRow("an unknown command") << 0 << QStringList { "frob" } << 2 << QStringList { "frob" };
    QTest::addRow("a number out of range") << 0 << QStringList { "install", "a.dab", "--number", "1000" } << 2
                                           << QStringList { "--number" };
}

void CliTest::refusedWithoutOnePen()
{
    QFETCH(int, pens);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QStringList, said);
    PenTestbed testbed;
    testbed.addBus();
    if (pens > 0)
        testbed.addPen({ QStringLiteral("1-1"), 2, QStringLiteral("sdb"), 16 });
    if (pens > 1)
        testbed.addPen({ QStringLiteral("1-2"), 3, QStringLiteral("sdc"), 32 });
    const Run run = penshelf(arguments);
    QCOMPARE(run.status, status);
    const QString err = QString::fromUtf8(run.err);
    for (const QString& text : said)
        QVERIFY2(err.contains(text), qPrintable(err));
    // Nothing but the device lines on standard output.
    QVERIFY2(!run.out.contains("\t"), run.out.constData());
}

// pens, list --json and an install onto the pen plugged in, whose volume is a real mount.
void CliTest::onAMountedPen()
{
    const QByteArray ini = "[Product]\r\nSN=AB12345678901\r\n";
    const QString serial = QString::fromLatin1(ini.mid(14, 11));
    LoopPen loop(ini, QStringLiteral("小学英语"));
    if (!loop.reason().isEmpty())
        QSKIP(qPrintable(loop.reason()));
    PenTestbed testbed;
    QVERIFY(testbed.load(QStringLiteral(DEVICE_FIXTURES "/pen-partitioned.umockdev")));
    const QList<QByteArray> numbers = loop.deviceNumber().split(':');
    testbed.setAttribute(Partition, "dev", loop.deviceNumber() + '\n');
    testbed.setProperty(Partition, "MAJOR", numbers.value(0));
    testbed.setProperty(Partition, "MINOR", numbers.value(1));
    const QString packages = loop.mountPoint() + "/USER/CUSTOM/";

    const Run pens = penshelf({ "pens" });
    QCOMPARE(pens.status, 0);
    // Standard output is the answer alone: the device lines, as the window prints them, go to
    // standard error.
    QVERIFY2(pens.err.startsWith("New KAVO added.\n"), pens.err);
    QCOMPARE(pens.out.count('\n'), 1);
    const QStringList fields = QString::fromUtf8(pens.lastLine()).split('\t');
    QCOMPARE(fields.value(0), serial);
    QCOMPARE(fields.value(1), QStringLiteral("/dev/sdb1"));
    QCOMPARE(fields.value(2), loop.mountPoint() + "/");

    const Run list = penshelf({ "list", "--json", "--pen", serial });
    QCOMPARE(list.status, 0);
    QJsonParseError error;
    const QJsonObject pen = QJsonDocument::fromJson(list.lastLine(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(pen["serial"].toString(), serial);
    const QJsonArray listed = pen["packages"].toArray();
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed[0]["title"].toString(), QStringLiteral("小学英语"));
    QCOMPARE(listed[0]["number"].toString(), QStringLiteral("001"));
    QCOMPARE(listed[0]["file"].toString(), QStringLiteral("001.dar"));

    // A deb package from the computer: a .das at the first free number, its book code written,
    // every other byte as it was.
    QTemporaryDir computer;
    const QByteArray bytes = PackageBuilder(64 * 1024).rawTitle("deb英语").bytes();
    const QString source = computer.filePath("英语, 一.dab");
    QVERIFY(writeFile(source, bytes));
    const QString csv = computer.filePath("report.csv");
    const Run install = penshelf({ "install", source, "--number", "5", "--csv", csv });
    QCOMPARE(install.status, 0);
    const QByteArray installed = readFile(packages + "005.das");
    QCOMPARE(installed.size(), bytes.size());
    QCOMPARE(installed.mid(BookHeader::BookCodeOffset, 4), le32(bookCodeFor(5, 1)));
    {
        const PenFile copy = PenFile::open(packages + "005.das");
        const PenFile original = PenFile::open(source);
        QVERIFY(copy.isOpen() && original.isOpen());
        QCOMPARE(installedContentHash(copy.fd(), ".das", 1), installedContentHash(original.fd(), ".das", 1));
    }
    QVERIFY(QString::fromUtf8(install.out).contains(SetText::Installed));
    QVERIFY(readFile(csv).startsWith("\xEF\xBB\xBF"));
    // The number as a spreadsheet keeps its zeros; no start sticker for a .das.
    QVERIFY2(QString::fromUtf8(readFile(csv)).contains("\"" + serial + "\",\"MY PEN\",\"英语, 一.dab\","),
        readFile(csv));
    QVERIFY2(QString::fromUtf8(readFile(csv)).contains(",\"智能\",\"=\"\"005\"\"\",\"\","), readFile(csv));

    // Again at the same number: it is there already, nothing is written, and that is done.
    const Run again = penshelf({ "install", source, "--number", "5" });
    QCOMPARE(again.status, 0);
    QVERIFY(QString::fromUtf8(again.out).contains(SetText::AlreadyThere));
    QCOMPARE(QDir(packages).entryList(QDir::Files | QDir::Hidden), (QStringList { "001.dar", "005.das" }));

    // Asked at another number while it is there at 005: the sticker printed for 100 would play
    // nothing, so that is not done.
    const Run elsewhere = penshelf({ "install", source, "--number", "100" });
    QCOMPARE(elsewhere.status, 1);
    QVERIFY2(QString::fromUtf8(elsewhere.out).contains("005"), elsewhere.out);
    QVERIFY(!QFileInfo::exists(packages + "100.das"));

    // Another package asked at a taken number: left out unless told what to do; planned only with
    // --dry-run; moved to the first free number with --if-taken next.
    QVERIFY(writeFile(computer.filePath("b.dab"), PackageBuilder(2048).rawTitle("deb数学").bytes()));
    const Run skipped = penshelf({ "install", computer.filePath("b.dab"), "--number", "5" });
    QCOMPARE(skipped.status, 1);
    QVERIFY(!QFileInfo::exists(packages + "001.das"));
    const Run planned = penshelf({ "install", computer.filePath("b.dab"), "--number", "5", "--if-taken", "next",
        "--dry-run", "--json" });
    QCOMPARE(planned.status, 0);
    const QJsonObject plan = QJsonDocument::fromJson(planned.lastLine()).object();
    QCOMPARE(plan["dry_run"].toBool(), true);
    const QJsonObject book = plan["pens"].toArray()[0].toObject()["books"].toArray()[0].toObject();
    QCOMPARE(book["action"].toString(), QStringLiteral("other_number"));
    QCOMPARE(book["book_number"].toString(), QStringLiteral("001"));
    QVERIFY(!QFileInfo::exists(packages + "001.das"));
    const Run moved = penshelf({ "install", computer.filePath("b.dab"), "--number", "5", "--if-taken", "next" });
    QCOMPARE(moved.status, 0);
    QVERIFY(QFileInfo::exists(packages + "001.das"));

    // A backup into a new folder holds the pen's bytes; a backup again copies nothing.
    const QStringList onPen = QDir(packages).entryList(QDir::Files);
    const QString folder = computer.filePath("backup");
    QVERIFY(QDir().mkpath(folder));
    const Run backup = penshelf({ "backup", folder });
    QCOMPARE(backup.status, 0);
    QVERIFY2(QString::fromUtf8(backup.out).contains(QStringLiteral("已备份 3 个，未改动 0 个，失败 0 个。")), backup.out);
    for (const QString& name : onPen)
        QCOMPARE(readFile(folder + "/" + name), readFile(packages + name));
    const Run unchanged = penshelf({ "backup", folder, "--pen", serial });
    QCOMPARE(unchanged.status, 0);
    QVERIFY2(QString::fromUtf8(unchanged.out).contains(QStringLiteral("已备份 0 个，未改动 3 个，失败 0 个。")),
        unchanged.out);

    // Restored onto the pen it came from: every book is there already, nothing is written.
    QMap<QString, QByteArray> before;
    for (const QString& name : onPen)
        before[name] = readFile(packages + name);
    const Run same = penshelf({ "restore", folder, "--json" });
    QCOMPARE(same.status, 0);
    for (const QJsonValue book :
        QJsonDocument::fromJson(same.lastLine()).object()["pens"].toArray()[0].toObject()["books"].toArray())
        QCOMPARE(book["action"].toString(), QStringLiteral("already_there"));
    QVERIFY2(QString::fromUtf8(same.err).contains(QStringLiteral("已复制 0 个，跳过 0 个，失败 0 个。")), same.err);

    // Onto the pen emptied by hand but for one book: the others back as they were, the one
    // still there not copied again. A different book under a taken name is left out unless
    // the user chose to replace it.
    QVERIFY(QFile::remove(packages + "001.dar") && QFile::remove(packages + "005.das"));
    const Run restore = penshelf({ "restore", folder });
    QCOMPARE(restore.status, 0);
    QVERIFY2(QString::fromUtf8(restore.err).contains(QStringLiteral("已复制 2 个，跳过 0 个，失败 0 个。")), restore.err);
    for (const QString& name : onPen)
        QCOMPARE(readFile(packages + name), before[name]);
    QCOMPARE(QDir(packages).entryList(QDir::Files | QDir::Hidden), onPen);
    const QByteArray stranger = PackageBuilder(3000).title(QStringLiteral("别的书")).bytes();
    QVERIFY(QFile::remove(packages + "001.dar") && writeFile(packages + "001.dar", stranger));
    const Run taken = penshelf({ "restore", folder });
    QCOMPARE(taken.status, 1);
    QCOMPARE(readFile(packages + "001.dar"), stranger);
    const Run replaced = penshelf({ "restore", folder, "--if-taken", "replace" });
    QCOMPARE(replaced.status, 0);
    QCOMPARE(readFile(packages + "001.dar"), before["001.dar"]);

    // A folder that is no backup of a pen.
    const Run notBackup = penshelf({ "restore", computer.filePath("nowhere") });
    QVERIFY(notBackup.status != 0);

    // The check: a copy an interrupted install left and a package too short for its header are
    // found, beside what the packages above carry (the pen's own package has no book code an
    // install writes; both deb titles run from UTF-8 into the filler bytes, no GB 18030); without udisks2 the file system is not checked, which is said, and the pen is not
    // called clean. Asked to, the leftover goes and nothing else does.
    const QString leftover = QStringLiteral(".penshelf-abcd1234.tmp");
    QVERIFY(writeFile(packages + leftover, QByteArray(100, 'x')));
    QVERIFY(writeFile(packages + "007.dar", PackageBuilder(200).title(QStringLiteral("半本书")).bytes()));
    const auto findings = [](const Run& run) {
        QStringList seen;
        const QJsonObject pen = QJsonDocument::fromJson(run.lastLine()).object();
        for (const QJsonValue finding : pen["findings"].toArray())
            seen.append(finding["kind"].toString() + ' ' + finding["file"].toString()
                + (finding["removed"].toBool() ? QStringLiteral(" removed") : QString()));
        return seen;
    };
    const Run check = penshelf({ "check", "--json" });
    QCOMPARE(check.status, 1);
    QCOMPARE(findings(check),
        (QStringList { "leftover " + leftover, "book-code-damaged 001.dar", "title-unreadable 001.das",
            "title-unreadable 005.das", "too-short 007.dar" }));
    QCOMPARE(QJsonDocument::fromJson(check.lastLine()).object()["filesystem"].toObject()["result"].toString(),
        QStringLiteral("no-service"));
    QVERIFY(QFileInfo::exists(packages + leftover));
    const Run tidy = penshelf({ "check", "--json", "--remove-leftovers" });
    QCOMPARE(tidy.status, 1);
    QCOMPARE(findings(tidy),
        (QStringList { "leftover " + leftover + " removed", "book-code-damaged 001.dar", "title-unreadable 001.das",
            "title-unreadable 005.das", "too-short 007.dar" }));
    QCOMPARE(QDir(packages).entryList(QDir::Files | QDir::Hidden), QStringList(onPen) << "007.dar");
    QCOMPARE(penshelf({ "list", "--repair" }).status, 2);
}

// Ctrl-C or a termination while a package is copied: the copy is taken back through the
// session's cancel, the command says so and ends with its own status.
void CliTest::interruptedInstall_data()
{
    QTest::addColumn<int>("signal");
    QTest::addRow("Ctrl-C") << int(SIGINT);
    QTest::addRow("terminated") << int(SIGTERM);
}

void CliTest::interruptedInstall()
{
    QFETCH(int, signal);
    MountedPen pen;
    if (!pen.ready)
        QSKIP(qPrintable(pen.loop.reason()));
    QTemporaryDir computer;
    const QString source = computer.filePath("a.dab");
    QVERIFY(writeFile(source, PackageBuilder(256 * 1024).rawTitle("deb英语").bytes()));
    const QString marker = computer.filePath("held");

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    environment.insert(QStringLiteral("LD_PRELOAD"),
        environment.value(QStringLiteral("LD_PRELOAD")) + QStringLiteral(" " HOLD_FLUSH_LIBRARY));
    environment.insert(QStringLiteral("PENSHELF_HOLD_FLUSH"), marker);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PENSHELF_BINARY), { "install", source, "--number", "5" });
    const auto release = qScopeGuard([&] {
        QFile::remove(marker);
        process.waitForFinished(60000);
    });
    // The copy is on the pen, flushed, under its temporary name.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker), 60000);
    const QStringList during = QDir(pen.packages()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(during.size(), 2);
    QVERIFY2(!during.contains("005.das"), qPrintable(during.join(' ')));

    QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains(CliText::Interrupted.toUtf8()), 20000);
    QFile::remove(marker);
    QVERIFY(process.waitForFinished(60000));
    err += process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 130);
    QVERIFY2(QString::fromUtf8(err).contains(CliText::InterruptedDone), err.constData());
    QCOMPARE(QDir(pen.packages()).entryList(QDir::Files | QDir::Hidden), QStringList { "001.dar" });
}

int main(int argc, char* argv[])
{
    if (!dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD)) {
        const QByteArray preload = qgetenv("LD_PRELOAD");
        qputenv(
            "LD_PRELOAD", "libumockdev-preload.so.0" + (preload.isEmpty() ? QByteArray() : ' ' + preload));
        execv("/proc/self/exe", argv);
        perror("re-executing under umockdev");
        return 1;
    }
    QCoreApplication app(argc, argv);
    CliTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "cli_test.moc"
