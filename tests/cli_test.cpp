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
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Run {
    int status = -1;
    QByteArray out;
    QByteArray err;
    // The last line of standard output: where JSON is printed.
    QByteArray lastLine() const { return out.trimmed().split('\n').last(); }
    // Standard output as the one JSON object it must be with --json; empty when it is not.
    QJsonObject document() const
    {
        QJsonParseError error;
        const QJsonDocument read = QJsonDocument::fromJson(out, &error);
        return error.error == QJsonParseError::NoError && read.isObject() ? read.object() : QJsonObject();
    }
};

// No display, and no udisks2: a mount asked for fails at once.
QProcessEnvironment commandEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(
        QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    return environment;
}

// With the preloaded library that holds the program's first flush, or its first open of a file
// named `name`, until the test removes `marker`.
QProcessEnvironment holdingEnvironment(const QString& marker, const QString& name = {})
{
    QProcessEnvironment environment = commandEnvironment();
    // Ahead of umockdev's library, which opens files through the C library itself.
    environment.insert(QStringLiteral("LD_PRELOAD"),
        QStringLiteral(HOLD_FLUSH_LIBRARY " ") + environment.value(QStringLiteral("LD_PRELOAD")));
    if (name.isEmpty()) {
        environment.insert(QStringLiteral("PENSHELF_HOLD_FLUSH"), marker);
    } else {
        environment.insert(QStringLiteral("PENSHELF_HOLD_OPEN"), marker);
        environment.insert(QStringLiteral("PENSHELF_HOLD_OPEN_NAME"), name);
    }
    return environment;
}

// Runs the program to its end; standard output goes to `output` when one is given.
Run penshelf(const QStringList& arguments, const QString& output = {})
{
    QProcess process;
    process.setProcessEnvironment(commandEnvironment());
    if (!output.isEmpty())
        process.setStandardOutputFile(output);
    process.start(QStringLiteral(PENSHELF_BINARY), arguments);
    Run run;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Bytes put at offsets of a package's header.
using HeaderBytes = QList<std::pair<qint64, QByteArray>>;

// The words the program answers the completion with, sorted.
QStringList completionOf(const QStringList& words)
{
    QStringList answer = QString::fromUtf8(penshelf(QStringList { "--completion-words" } + words).out)
                             .split('\n', Qt::SkipEmptyParts);
    answer.sort();
    return answer;
}

QStringList commandNames()
{
    QStringList names = completionOf({ "" });
    names.removeAll("--help");
    names.removeAll("--version");
    return names;
}

// What in a JSON value lacks the shape a rule gives. "pens[]+.packages[].size:number": "pens" is
// an array of at least one item, each with an array "packages", each item of which has a number
// "size". Types: string, number, bool, array, object.
QStringList shapeErrors(
    const QJsonValue& value, const QStringList& path, const QString& type, const QString& at)
{
    static const QMap<QJsonValue::Type, QString> types { { QJsonValue::Null, "null" },
        { QJsonValue::Bool, "bool" }, { QJsonValue::Double, "number" }, { QJsonValue::String, "string" },
        { QJsonValue::Array, "array" }, { QJsonValue::Object, "object" },
        { QJsonValue::Undefined, "missing" } };
    if (path.isEmpty())
        return types.value(value.type()) == type
            ? QStringList()
            : QStringList { at + ": " + types.value(value.type()) + ", not " + type };
    const QString segment = path.first();
    const QString key = segment.section('[', 0, 0);
    const QString here = at.isEmpty() ? key : at + '.' + key;
    if (!value.isObject() || !value.toObject().contains(key))
        return { here + ": missing" };
    const QJsonValue inner = value.toObject().value(key);
    if (!segment.contains('['))
        return shapeErrors(inner, path.mid(1), type, here);
    if (!inner.isArray())
        return { here + ": not an array" };
    if (segment.endsWith('+') && inner.toArray().isEmpty())
        return { here + ": empty" };
    QStringList errors;
    for (qsizetype i = 0; i < inner.toArray().size(); ++i)
        errors += shapeErrors(inner.toArray().at(i), path.mid(1), type, here + QStringLiteral("[%1]").arg(i));
    return errors;
}

QStringList shapeErrors(const QJsonObject& document, const QStringList& rules)
{
    if (document.isEmpty())
        return { "no JSON object" };
    QStringList errors;
    for (const QString& rule : rules)
        errors += shapeErrors(document, rule.section(':', 0, 0).split('.'), rule.section(':', 1), QString());
    if (document.value("version").toInt() != 1)
        errors.append("version is not 1");
    return errors;
}

// The shapes of the commands' documents: every pen named alike.
const QStringList PenShape { "version:number", "pens[]+.serial:string", "pens[]+.label:string",
    "pens[]+.device:string", "pens[]+.mount_point:string" };
const QStringList BooksShape = PenShape
    + QStringList { "dry_run:bool", "complete:bool", "pens[]+.problem:string", "pens[]+.books[]+.file:string",
          "pens[]+.books[]+.title:string", "pens[]+.books[]+.kind:string",
          "pens[]+.books[]+.book_number:string", "pens[]+.books[]+.start_sticker:string",
          "pens[]+.books[]+.asked:string", "pens[]+.books[]+.action:string",
          "pens[]+.books[]+.result:string" };

const QString Partition = QStringLiteral(
    "/sys/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0/block/sdb/sdb1");

// The recorded pen, its partition's volume a real mount of a loop device.
struct MountedPen {
    LoopPen loop { "[Product]\r\nSN=AB12345678901\r\n", QStringLiteral("小学英语") };
    PenTestbed testbed;
    bool ready = false;

    MountedPen()
    {
        if (!loop.reason().isEmpty()
            || !testbed.load(QStringLiteral(DEVICE_FIXTURES "/pen-partitioned.umockdev")))
            return;
        const QList<QByteArray> numbers = loop.deviceNumber().split(':');
        testbed.setAttribute(Partition, "dev", loop.deviceNumber() + '\n');
        testbed.setProperty(Partition, "MAJOR", numbers.value(0));
        testbed.setProperty(Partition, "MINOR", numbers.value(1));
        ready = true;
    }
    QString packages() const { return loop.mountPoint() + "/USER/CUSTOM/"; }
    // Pulls the pen out: its USB device and every device below it go, the stale mount stays.
    void pull() { testbed.unplug(QStringLiteral("/sys/devices/platform/dummy_hcd.0/usb1/1-1")); }
};

// Two pens plugged in, the same serial on both, their volumes real mounts.
struct TwoPens {
    LoopPen first { "[Product]\r\nSN=SAMESERIAL1\r\n", QStringLiteral("一号笔的书") };
    LoopPen second { "[Product]\r\nSN=SAMESERIAL1\r\n", QStringLiteral("二号笔的书") };
    PenTestbed testbed;
    bool ready = false;

    TwoPens()
    {
        if (!first.reason().isEmpty() || !second.reason().isEmpty())
            return;
        testbed.addBus();
        attach({ QStringLiteral("1-1"), 2, QStringLiteral("sdb"), 16 }, first);
        attach({ QStringLiteral("1-2"), 3, QStringLiteral("sdc"), 32 }, second);
        ready = true;
    }
    void attach(const PenTestbed::Pen& pen, const LoopPen& loop)
    {
        const QString partition = PenTestbed::volumeDevice(testbed.addPen(pen), pen);
        const QList<QByteArray> numbers = loop.deviceNumber().split(':');
        testbed.setAttribute(partition, "dev", loop.deviceNumber() + '\n');
        testbed.setProperty(partition, "MAJOR", numbers.value(0));
        testbed.setProperty(partition, "MINOR", numbers.value(1));
    }
    QString reason() const { return first.reason().isEmpty() ? second.reason() : first.reason(); }
};

// The entries under a folder, recursively, for a test that nothing was made there.
QStringList entriesUnder(const QString& folder)
{
    QStringList entries;
    QDirIterator each(
        folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (each.hasNext())
        entries.append(each.next());
    entries.sort();
    return entries;
}

}

class CliTest : public QObject {
    Q_OBJECT
private slots:
    void usageErrors_data();
    void usageErrors();
    void help_data();
    void help();
    void completion_data();
    void completion();
    void manualPageFollowsTheTable();
    void refusedWithoutOnePen_data();
    void refusedWithoutOnePen();
    void onAMountedPen();
    void jsonDocuments_data();
    void jsonDocuments();
    void listedFacts_data();
    void listedFacts();
    void controlCharactersEscaped_data();
    void controlCharactersEscaped();
    void unwritableOutput_data();
    void unwritableOutput();
    void pulledWhileRead_data();
    void pulledWhileRead();
    void backupOntoThePen_data();
    void backupOntoThePen();
    void twoPensOneSerial();
    void interruptedInstall_data();
    void interruptedInstall();
};

// A command line that makes no sense names what is wrong and shows the command's usage on
// standard error, with status 2, before any pen is looked at.
void CliTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("command"); // whose usage is shown; empty: the list of commands
    QTest::addRow("an option the command does not take")
        << QStringList { "check", "--csv", "r.csv" } << "--csv"
        << "check";
    QTest::addRow("pens takes no --pen") << QStringList { "pens", "--pen", "NOSUCH" } << "--pen"
                                         << "pens";
    QTest::addRow("an unknown option alone") << QStringList { "--bogus" } << "--bogus"
                                             << "";
    QTest::addRow("an unknown option after the command") << QStringList { "list", "--bogus" } << "--bogus"
                                                         << "list";
    QTest::addRow("a value missing") << QStringList { "list", "--pen" } << "--pen"
                                     << "list";
    QTest::addRow("a flag given a value") << QStringList { "list", "--json=yes" } << "--json"
                                          << "list";
    QTest::addRow("one pen and every pen, before the command")
        << QStringList { "--all", "list", "--pen", "X" } << "--pen"
        << "list";
    QTest::addRow("--pen twice") << QStringList { "list", "--pen", "A", "--pen", "B" } << "--pen"
                                 << "list";
    QTest::addRow("an argument too many") << QStringList { "list", "extra" } << "extra"
                                          << "list";
    QTest::addRow("no package files") << QStringList { "install", "--all" } << CliText::NoFiles << "install";
    QTest::addRow("no folder") << QStringList { "backup", "--json" } << CliText::OneFolder << "backup";
    QTest::addRow("options without a command") << QStringList { "--json" } << CliText::NoCommand << "";
    QTest::addRow("the help of an unknown command") << QStringList { "help", "frob" } << "frob"
                                                    << "help";
    QTest::addRow("a start sticker of three digits")
        << QStringList { "install", "a.dab", "--start", "123" } << "--start"
        << "install";
    QTest::addRow("numbers neither once nor once per file")
        << QStringList { "install", "a.dab", "b.dab", "c.dab", "--number", "1", "--number", "2" }
        << "--number"
        << "install";
    QTest::addRow("a report onto a device node")
        << QStringList { "install", "a.dab", "--csv", "/dev/null" } << "/dev/null"
        << "install";
    QTest::addRow("a report onto a FIFO") << QStringList { "install", "a.dab", "--csv", "FIFO" } << "FIFO"
                                          << "install";
    QTest::addRow("a report onto a folder") << QStringList { "install", "a.dab", "--csv=FOLDER" } << "FOLDER"
                                            << "install";
}

void CliTest::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    QFETCH(QString, command);
    QTemporaryDir computer;
    const QString fifo = computer.filePath("report.csv");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const auto placed
        = [&](QString text) { return text.replace("FIFO", fifo).replace("FOLDER", computer.path()); };
    for (QString& argument : arguments)
        argument = placed(argument);
    named = placed(named);
    const Run run = penshelf(arguments);
    QCOMPARE(run.status, 2);
    QCOMPARE(run.out, QByteArray());
    const QString err = QString::fromUtf8(run.err);
    QVERIFY2(err.contains(named), qPrintable(err));
    if (command.isEmpty()) {
        const QString listed = err.section(CliText::CommandList.arg(QString()), 1);
        for (const QString& name : commandNames())
            QVERIFY2(listed.contains(name), qPrintable(err));
    } else {
        QVERIFY2(err.contains(CliText::UsageLine.arg("penshelf " + command)), qPrintable(err));
    }
    // Refused, not replaced by a report.
    struct stat info { };
    QVERIFY(::stat(QFile::encodeName(fifo).constData(), &info) == 0 && S_ISFIFO(info.st_mode));
}

// The help, from anywhere on the command line, of all or of one command: what the table holds.
void CliTest::help_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("command"); // empty: the help of all
    QTest::addRow("--help") << QStringList { "--help" } << "";
    QTest::addRow("-h") << QStringList { "-h" } << "";
    QTest::addRow("help") << QStringList { "help" } << "";
    QTest::addRow("help install") << QStringList { "help", "install" } << "install";
    QTest::addRow("install --help") << QStringList { "install", "--help" } << "install";
    QTest::addRow("--help before the command") << QStringList { "--help", "check" } << "check";
    QTest::addRow("-h beside a wrong option") << QStringList { "list", "-h", "--bogus" } << "list";
}

void CliTest::help()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, command);
    const Run run = penshelf(arguments);
    QCOMPARE(run.status, 0);
    const QString out = QString::fromUtf8(run.out);
    if (command.isEmpty()) {
        // Every command at the start of its line, the options, the statuses and what --json prints.
        for (const QString& name : commandNames())
            QVERIFY2(
                out.contains(QRegularExpression("^  " + name + "( |$)", QRegularExpression::MultilineOption)),
                qPrintable(name + '\n' + out));
        for (const char* option : { "--help", "--version", "--pen", "--all", "--json", "--csv", "--repair" })
            QVERIFY2(out.contains(option), qPrintable(option));
        for (const char* status : { "  0 ", "  1 ", "  2 ", "  3 ", "  130 " })
            QVERIFY2(out.contains(status), qPrintable(status));
        QVERIFY(out.contains("JSON"));
        return;
    }
    QVERIFY2(out.startsWith(CliText::UsageLine.arg("penshelf " + command + ' ')), qPrintable(out));
    for (const QString& option : completionOf({ command, "-" }))
        QVERIFY2(
            out.contains(QRegularExpression("^  " + option + "( |$)", QRegularExpression::MultilineOption)),
            qPrintable(option + '\n' + out));
}

// What the completion is offered, from the table: commands anywhere before one, then the command's
// options (less those given), an option's values, or what kind of argument comes.
void CliTest::completion_data()
{
    const QStringList everyCommand = QStringList { "--help", "--version", "backup", "check", "eject", "help",
        "install", "list", "pens", "restore" };
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("offered");
    QTest::addRow("nothing yet") << QStringList { "" } << everyCommand;
    QTest::addRow("after an option") << QStringList { "--json", "" } << everyCommand;
    QTest::addRow("after an option's value") << QStringList { "--pen", "X", "l" } << everyCommand;
    QTest::addRow("list's options") << QStringList { "list", "-" }
                                    << QStringList { "--all", "--json", "--pen" };
    QTest::addRow("not --pen beside --all")
        << QStringList { "list", "--all", "-" } << QStringList { "--json" };
    QTest::addRow("not --all beside --pen") << QStringList { "--pen", "X", "check", "--" }
                                            << QStringList { "--json", "--remove-leftovers", "--repair" };
    QTest::addRow("--number again") << QStringList { "install", "a.dab", "--number", "1", "--j" }
                                    << QStringList { "--all", "--csv", "--dry-run", "--if-taken", "--json",
                                           "--number", "--pen", "--start" };
    QTest::addRow("pens") << QStringList { "pens", "-" } << QStringList { "--json" };
    QTest::addRow("--if-taken's values")
        << QStringList { "install", "--if-taken", "" } << QStringList { "next", "replace", "skip" };
    QTest::addRow("--pen's value") << QStringList { "list", "--pen", "" } << QStringList { ":pens" };
    QTest::addRow("--csv's value") << QStringList { "install", "--csv", "" } << QStringList { ":csv" };
    QTest::addRow("package files") << QStringList { "install", "" } << QStringList { ":packages" };
    QTest::addRow("a folder") << QStringList { "restore", "--json", "" } << QStringList { ":dirs" };
    QTest::addRow("a command to help with") << QStringList { "help", "" } << everyCommand.mid(2);
    QTest::addRow("no argument") << QStringList { "eject", "" } << QStringList();
}

void CliTest::completion()
{
    QFETCH(QStringList, words);
    QFETCH(QStringList, offered);
    QCOMPARE(completionOf(words), offered);
}

// The manual page names every command of the table, each with every option it takes, and shows
// each command's JSON.
void CliTest::manualPageFollowsTheTable()
{
    QFile page(QFINDTESTDATA("../dist/penshelf.1"));
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(page.readAll());
    const QString synopsis = text.section(".SH SYNOPSIS", 1).section(".SH ", 0, 0);
    const QString commands = text.section(".SH COMMANDS", 1).section(".SH ", 0, 0);
    const QString json = text.section(".SH JSON OUTPUT", 1).section(".SH ", 0, 0);
    const QStringList names = commandNames();
    QVERIFY(names.size() > 5);
    for (const QString& name : names) {
        const QString usage = synopsis.section(".B penshelf " + name + '\n', 1).section(".br", 0, 0);
        QVERIFY2(!usage.isEmpty(), qPrintable(name));
        const QStringList options = completionOf({ name, "-" });
        for (const QString& option : options)
            QVERIFY2(usage.contains(QString(option).replace('-', "\\-")), qPrintable(name + ' ' + option));
        QVERIFY2(commands.contains(".B " + name + '\n'), qPrintable(name));
        if (options.contains("--json"))
            QVERIFY2(json.contains(QRegularExpression(
                         "^\\.BR? (.*\\b)?" + name + "\\b", QRegularExpression::MultilineOption)),
                qPrintable(name));
    }
}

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
    QTest::addRow("list, a device no pen has") << 2 << QStringList { "list", "--pen", "sdd1" } << 3
                                               << QStringList { "sdd1", "/dev/sdb1", "/dev/sdc1" };
    // The device chosen: it is named as not mounted.
    QTest::addRow("list, a device by its name") << 2 << QStringList { "list", "--pen", "sdc1" } << 1
                                                << QStringList { CliText::NotMounted.arg("/dev/sdc1") };
    QTest::addRow("list, a device by its path") << 2 << QStringList { "--pen", "/dev/sdb1", "list" } << 1
                                                << QStringList { CliText::NotMounted.arg("/dev/sdb1") };
    QTest::addRow("check, every pen, none mounted")
        << 2 << QStringList { "check", "--all" } << 1
        << QStringList { CliText::NotMounted.arg("/dev/sdb1"), CliText::NotMounted.arg("/dev/sdc1") };
    QTest::addRow("list, every pen, no pen")
        << 0 << QStringList { "list", "--all" } << 3 << QStringList { AppText::NoPen };
    QTest::addRow("restore, two pens")
        << 2 << QStringList { "restore", "/nonexistent" } << 3
        << QStringList { CliText::SeveralPensOneOnly.arg(2).arg("/dev/sdb1、/dev/sdc1") };
    QTest::addRow("an unknown command") << 0 << QStringList { "frob" } << 2 << QStringList { "frob" };
    QTest::addRow("a number out of range")
        << 0 << QStringList { "install", "a.dab", "--number", "1000" } << 2 << QStringList { "--number" };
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
    const QJsonArray listedPens = list.document()["pens"].toArray();
    QCOMPARE(listedPens.size(), 1);
    const QJsonObject pen = listedPens[0].toObject();
    QCOMPARE(pen["serial"].toString(), serial);
    QCOMPARE(pen["mount_point"].toString(), loop.mountPoint());
    const QJsonArray listed = pen["packages"].toArray();
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed[0]["title"].toString(), QStringLiteral("小学英语"));
    QCOMPARE(listed[0]["book_number"].toString(), QStringLiteral("001"));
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
    const Run planned = penshelf({ "install", computer.filePath("b.dab"), "--number", "5", "--if-taken",
        "next", "--dry-run", "--json" });
    QCOMPARE(planned.status, 0);
    const QJsonObject plan = QJsonDocument::fromJson(planned.lastLine()).object();
    QCOMPARE(plan["dry_run"].toBool(), true);
    const QJsonObject book = plan["pens"].toArray()[0].toObject()["books"].toArray()[0].toObject();
    QCOMPARE(book["action"].toString(), QStringLiteral("other_number"));
    QCOMPARE(book["book_number"].toString(), QStringLiteral("001"));
    QVERIFY(!QFileInfo::exists(packages + "001.das"));
    const Run moved
        = penshelf({ "install", computer.filePath("b.dab"), "--number", "5", "--if-taken", "next" });
    QCOMPARE(moved.status, 0);
    QVERIFY(QFileInfo::exists(packages + "001.das"));

    // A backup into a new folder holds the pen's bytes; a backup again copies nothing.
    const QStringList onPen = QDir(packages).entryList(QDir::Files);
    const QString folder = computer.filePath("backup");
    QVERIFY(QDir().mkpath(folder));
    const Run backup = penshelf({ "backup", folder });
    QCOMPARE(backup.status, 0);
    QVERIFY2(QString::fromUtf8(backup.out).contains(QStringLiteral("已备份 3 个，未改动 0 个，失败 0 个。")),
        backup.out);
    for (const QString& name : onPen)
        QCOMPARE(readFile(folder + "/" + name), readFile(packages + name));
    const Run unchanged = penshelf({ "backup", folder, "--pen", serial });
    QCOMPARE(unchanged.status, 0);
    QVERIFY2(
        QString::fromUtf8(unchanged.out).contains(QStringLiteral("已备份 0 个，未改动 3 个，失败 0 个。")),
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
    QVERIFY2(QString::fromUtf8(same.err).contains(QStringLiteral("已复制 0 个，跳过 0 个，失败 0 个。")),
        same.err);

    // Onto the pen emptied by hand but for one book: the others back as they were, the one
    // still there not copied again. A different book under a taken name is left out unless
    // the user chose to replace it.
    QVERIFY(QFile::remove(packages + "001.dar") && QFile::remove(packages + "005.das"));
    const Run restore = penshelf({ "restore", folder });
    QCOMPARE(restore.status, 0);
    QVERIFY2(QString::fromUtf8(restore.err).contains(QStringLiteral("已复制 2 个，跳过 0 个，失败 0 个。")),
        restore.err);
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
    // install writes; both deb titles run from UTF-8 into the filler bytes, no GB 18030); without udisks2 the
    // file system is not checked, which is said, and the pen is not called clean. Asked to, the leftover goes
    // and nothing else does.
    const QString leftover = QStringLiteral(".penshelf-abcd1234.tmp");
    QVERIFY(writeFile(packages + leftover, QByteArray(100, 'x')));
    QVERIFY(writeFile(packages + "007.dar", PackageBuilder(200).title(QStringLiteral("半本书")).bytes()));
    const auto findings = [](const Run& run) {
        QStringList seen;
        const QJsonObject pen = run.document()["pens"].toArray()[0].toObject();
        for (const QJsonValue finding : pen["findings"].toArray())
            seen.append(finding["finding"].toString() + ' ' + finding["file"].toString()
                + (finding["removed"].toBool() ? QStringLiteral(" removed") : QString()));
        return seen;
    };
    const Run check = penshelf({ "check", "--json" });
    QCOMPARE(check.status, 1);
    QCOMPARE(findings(check),
        (QStringList { "leftover " + leftover, "book-code-damaged 001.dar", "title-unreadable 001.das",
            "title-unreadable 005.das", "too-short 007.dar" }));
    const QJsonObject checked = check.document()["pens"].toArray()[0].toObject();
    QCOMPARE(checked["filesystem"].toObject()["verdict"].toString(), QStringLiteral("no-service"));
    QCOMPARE(checked["clean"].toBool(true), false);
    QVERIFY(QFileInfo::exists(packages + leftover));
    const Run tidy = penshelf({ "check", "--json", "--remove-leftovers" });
    QCOMPARE(tidy.status, 1);
    QCOMPARE(findings(tidy),
        (QStringList { "leftover " + leftover + " removed", "book-code-damaged 001.dar",
            "title-unreadable 001.das", "title-unreadable 005.das", "too-short 007.dar" }));
    QCOMPARE(QDir(packages).entryList(QDir::Files | QDir::Hidden), QStringList(onPen) << "007.dar");
    QCOMPARE(penshelf({ "list", "--repair" }).status, 2);
}

// Every command's --json: one document, the whole of standard output, of the command's shape,
// whether its options come before or after it.
void CliTest::jsonDocuments_data()
{
    QTest::addColumn<QStringList>("before"); // run first, when given
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("shape");
    QTest::addRow("pens, the option first") << QStringList() << QStringList { "--json", "pens" } << 0
                                            << PenShape + QStringList { "pens[]+.model:string" };
    QTest::addRow("list, by device, the options first")
        << QStringList() << QStringList { "--pen", "sdb1", "--json", "list" } << 0
        << PenShape
            + QStringList { "pens[]+.problem:string", "pens[]+.available:number", "pens[]+.total:number",
                  "pens[]+.packages[]+.file:string", "pens[]+.packages[]+.title:string",
                  "pens[]+.packages[]+.kind:string", "pens[]+.packages[]+.book_number:string",
                  "pens[]+.packages[]+.start_sticker:string", "pens[]+.packages[]+.size:number",
                  "pens[]+.packages[]+.flag:string", "pens[]+.packages[]+.type:string" };
    QTest::addRow("install, planned")
        << QStringList() << QStringList { "install", "FILE", "--dry-run", "--json" } << 0 << BooksShape;
    QTest::addRow("restore, planned")
        << QStringList { "backup", "DIR" } << QStringList { "restore", "DIR", "--dry-run", "--json" } << 0
        << BooksShape;
    QTest::addRow("backup") << QStringList() << QStringList { "backup", "DIR", "--json" } << 0
                            << PenShape
            + QStringList { "pens[]+.folder:string", "pens[]+.copied:array", "pens[]+.unchanged:array",
                  "pens[]+.failed:array", "pens[]+.unreadable:array", "pens[]+.not_copied:array",
                  "pens[]+.incremental:bool", "pens[]+.complete:bool", "pens[]+.problem:string",
                  "pens[]+.result:string", "pens[]+.copied[]+:string" };
    // Without udisks2 the eject fails, and says so in its document.
    QTest::addRow("eject") << QStringList() << QStringList { "eject", "--json" } << 1
                           << PenShape + QStringList { "pens[]+.ejected:bool", "pens[]+.result:string" };
    QTest::addRow("check") << QStringList() << QStringList { "check", "--json" } << 1
                           << PenShape
            + QStringList { "clean:bool", "pens[]+.clean:bool", "pens[]+.problem:string",
                  "pens[]+.findings[]+.finding:string", "pens[]+.findings[]+.file:string",
                  "pens[]+.findings[]+.book_number:string", "pens[]+.findings[]+.title:string",
                  "pens[]+.findings[]+.detail:string", "pens[]+.findings[]+.fault:bool",
                  "pens[]+.findings[]+.result:string", "pens[]+.filesystem.verdict:string",
                  "pens[]+.filesystem.remounted:bool", "pens[]+.filesystem.mount_point:string",
                  "pens[]+.filesystem.result:string" };
}

void CliTest::jsonDocuments()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QStringList, shape);
    MountedPen pen;
    if (!pen.ready)
        QSKIP(qPrintable(pen.loop.reason()));
    QTemporaryDir computer;
    const QString file = computer.filePath("a.dab");
    QVERIFY(writeFile(file, PackageBuilder(4096).rawTitle("deb数学").bytes()));
    for (QStringList* each : { &before, &arguments })
        for (QString& argument : *each)
            argument.replace("FILE", file).replace("DIR", computer.filePath("backup"));
    QVERIFY(QDir().mkpath(computer.filePath("backup")));
    if (!before.isEmpty())
        QCOMPARE(penshelf(before).status, 0);
    const Run run = penshelf(arguments);
    QCOMPARE(run.status, status);
    QCOMPARE(run.out.count('\n'), 1);
    const QStringList errors = shapeErrors(run.document(), shape);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n') + '\n' + run.out));
    QCOMPARE(run.document()["pens"].toArray().at(0)["device"].toString(), QStringLiteral("/dev/sdb1"));
}

// What list --json gives of each package beside its row: its size, and the start sticker of a
// kind that keeps one, read from its header (masked for a title tagged UNB).
void CliTest::listedFacts_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("title");
    QTest::addColumn<HeaderBytes>("header");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("start");
    QTest::addRow("a self-made book")
        << "007.dar"
        << "自制书" << HeaderBytes { { BookHeader::StartStickerOffset, le32(42) } } << "自制"
        << "0042";
    QTest::addRow("a self-made book tagged UNB")
        << "008.dar"
        << "UNB自制书"
        << HeaderBytes { { BookHeader::MaskedStartOffset, QByteArray("\x2a\x01", 2) },
               { BookHeader::StartKeyOffset, QByteArray("\x00\x00", 2) },
               { BookHeader::StartStickerOffset, le32(9) } }
        << "自制"
        << "0298";
    QTest::addRow("a smart book") << "005.das"
                                  << "智能书" << HeaderBytes { { BookHeader::StartStickerOffset, le32(42) } }
                                  << "智能"
                                  << "";
}

void CliTest::listedFacts()
{
    QFETCH(QString, file);
    QFETCH(QString, title);
    QFETCH(HeaderBytes, header);
    QFETCH(QString, kind);
    QFETCH(QString, start);
    MountedPen pen;
    if (!pen.ready)
        QSKIP(qPrintable(pen.loop.reason()));
    PackageBuilder package(1234);
    package.title(title);
    for (const auto& [offset, bytes] : header)
        package.bytesAt(offset, bytes);
    package.writeTo(pen.packages() + file);
    const Run run = penshelf({ "list", "--json" });
    QCOMPARE(run.status, 0);
    QJsonObject listed;
    for (const QJsonValue each : run.document()["pens"].toArray().at(0)["packages"].toArray())
        if (each["file"].toString() == file)
            listed = each.toObject();
    QVERIFY2(!listed.isEmpty(), run.out);
    QCOMPARE(listed["book_number"].toString(), file.left(3));
    QCOMPARE(listed["kind"].toString(), kind);
    QCOMPARE(listed["start_sticker"].toString(), start);
    QCOMPARE(listed["size"].toDouble(), 1234.0);
}

// A title on the pen may hold any byte: a line of text output stays one line, its fields
// separated by the tabs alone, and no escape sequence reaches the terminal.
void CliTest::controlCharactersEscaped_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("fields");
    QTest::addRow("list") << QStringList { "list" } << 3;
    QTest::addRow("check") << QStringList { "check" } << 4;
}

void CliTest::controlCharactersEscaped()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, fields);
    MountedPen pen;
    if (!pen.ready)
        QSKIP(qPrintable(pen.loop.reason()));
    PackageBuilder(2048).rawTitle("a\nb\tc\x1b[31md\\e").writeTo(pen.packages() + "009.dar");
    const Run run = penshelf(arguments);
    QVERIFY2(run.status == 0 || run.status == 1, run.err);
    QVERIFY2(!run.out.contains('\x1b'), run.out);
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    for (const QByteArray& line : lines)
        QVERIFY2(line.count('\t') == fields - 1, line);
    QVERIFY2(run.out.contains("a\\nb\\tc\\x1b[31md\\\\e"), run.out);
}

// An answer that does not reach standard output (here a full disk) is no success.
void CliTest::unwritableOutput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addRow("list --json") << QStringList { "list", "--json" };
    QTest::addRow("list") << QStringList { "list" };
    QTest::addRow("pens --json") << QStringList { "pens", "--json" };
    QTest::addRow("--help") << QStringList { "--help" };
}

void CliTest::unwritableOutput()
{
    QFETCH(QStringList, arguments);
    MountedPen pen;
    if (!pen.ready)
        QSKIP(qPrintable(pen.loop.reason()));
    QCOMPARE(penshelf(arguments).status, 0);
    const Run run = penshelf(arguments, QStringLiteral("/dev/full"));
    QCOMPARE(run.status, 1);
    QVERIFY2(QString::fromUtf8(run.err).contains(CliText::OutputFailed), run.err);
}

// The pen pulled out while a command reads it (held at its first package): the command says so
// and ends, with no result of the pen it no longer has.
void CliTest::pulledWhileRead_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");
    QTest::addRow("list") << QStringList { "list" } << CliText::ListPenGone;
    QTest::addRow("list --json") << QStringList { "list", "--json" } << CliText::ListPenGone;
    QTest::addRow("check --json") << QStringList { "check", "--json" } << CheckText::PenGone;
}

void CliTest::pulledWhileRead()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    MountedPen pen;
    if (!pen.ready)
        QSKIP(qPrintable(pen.loop.reason()));
    QTemporaryDir computer;
    const QString marker = computer.filePath("held");
    QProcess process;
    process.setProcessEnvironment(holdingEnvironment(marker, "001.dar"));
    process.start(QStringLiteral(PENSHELF_BINARY), arguments);
    const auto release = qScopeGuard([&] {
        QFile::remove(marker);
        if (!process.waitForFinished(20000))
            process.kill();
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker), 60000);
    pen.pull();
    QByteArray err;
    QTRY_VERIFY2_WITH_TIMEOUT(
        (err += process.readAllStandardError()).contains(said.toUtf8()), err.constData(), 30000);
    QFile::remove(marker);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QByteArray out = process.readAllStandardOutput();
    if (arguments.contains("--json")) {
        const QJsonObject gone = QJsonDocument::fromJson(out).object()["pens"].toArray()[0].toObject();
        QCOMPARE(gone["problem"].toString(), said);
        QCOMPARE(gone["serial"].toString(), QStringLiteral("AB123456789"));
    } else {
        QCOMPARE(out, QByteArray());
    }
}

// A backup folder on the pen being backed up is refused before anything is made there; one beside
// it, whose name only starts alike, is not.
void CliTest::backupOntoThePen_data()
{
    QTest::addColumn<QString>("folder"); // PEN: the pen's mount point; COMPUTER: a folder on the computer
    QTest::addColumn<bool>("refused");
    QTest::addRow("the pen's volume") << "PEN" << true;
    QTest::addRow("a new folder on the pen") << "PEN/USER/new/deeper" << true;
    QTest::addRow("through a link on the computer") << "COMPUTER/link/new" << true;
    QTest::addRow("beside the pen, named alike") << "PEN-backup" << false;
}

void CliTest::backupOntoThePen()
{
    QFETCH(QString, folder);
    QFETCH(bool, refused);
    MountedPen pen;
    if (!pen.ready)
        QSKIP(qPrintable(pen.loop.reason()));
    QTemporaryDir computer;
    QVERIFY(QFile::link(pen.loop.mountPoint() + "/USER", computer.filePath("link")));
    folder.replace("PEN", pen.loop.mountPoint()).replace("COMPUTER", computer.path());
    const auto beside = qScopeGuard([&] { QDir(pen.loop.mountPoint() + "-backup").removeRecursively(); });
    QVERIFY(QDir().mkpath(pen.loop.mountPoint() + "-backup"));
    const QStringList onPen = entriesUnder(pen.loop.mountPoint());
    const Run run = penshelf({ "backup", folder });
    QCOMPARE(entriesUnder(pen.loop.mountPoint()), onPen);
    if (!refused) {
        QCOMPARE(run.status, 0);
        QCOMPARE(readFile(folder + "/001.dar"), readFile(pen.packages() + "001.dar"));
        return;
    }
    QCOMPARE(run.status, 1);
    QVERIFY2(QString::fromUtf8(run.err).contains(CliText::BackupOnPen.arg(folder, "AB123456789")), run.err);
}

// Two pens with one serial: the serial alone is refused, naming both; a device chooses one; --all
// lists, backs up (a folder each), checks and ejects both.
void CliTest::twoPensOneSerial()
{
    TwoPens pens;
    if (!pens.ready)
        QSKIP(qPrintable(pens.reason()));
    const QString serial = QStringLiteral("SAMESERIAL1");
    const Run ambiguous = penshelf({ "list", "--pen", serial });
    QCOMPARE(ambiguous.status, 3);
    QCOMPARE(QString::fromUtf8(ambiguous.err).section('\n', -2).trimmed(),
        CliText::SerialShared.arg(2).arg(serial, "/dev/sdb1、/dev/sdc1"));

    const Run second = penshelf({ "list", "--pen", "sdc1", "--json" });
    QCOMPARE(second.status, 0);
    const QJsonObject chosen = second.document()["pens"].toArray()[0].toObject();
    QCOMPARE(chosen["mount_point"].toString(), pens.second.mountPoint());
    QCOMPARE(chosen["packages"].toArray().at(0)["title"].toString(), QStringLiteral("二号笔的书"));

    const auto devices = [](const Run& run) {
        QStringList seen;
        for (const QJsonValue pen : run.document()["pens"].toArray())
            seen.append(pen["device"].toString());
        return seen;
    };
    const QStringList both { "/dev/sdb1", "/dev/sdc1" };
    const Run listed = penshelf({ "list", "--all", "--json" });
    QCOMPARE(listed.status, 0);
    QCOMPARE(devices(listed), both);

    QTemporaryDir computer;
    QVERIFY(QDir().mkpath(computer.filePath("class")));
    const Run backup = penshelf({ "--all", "backup", computer.filePath("class"), "--json" });
    QCOMPARE(backup.status, 0);
    QCOMPARE(devices(backup), both);
    QCOMPARE(readFile(computer.filePath("class/SAMESERIAL1-sdb1/001.dar")),
        readFile(pens.first.mountPoint() + "/USER/CUSTOM/001.dar"));
    QCOMPARE(readFile(computer.filePath("class/SAMESERIAL1-sdc1/001.dar")),
        readFile(pens.second.mountPoint() + "/USER/CUSTOM/001.dar"));

    // Without udisks2 neither file system is checked, and neither pen ejected: both are named.
    const Run check = penshelf({ "check", "--all", "--json" });
    QCOMPARE(check.status, 1);
    QCOMPARE(devices(check), both);
    const Run eject = penshelf({ "eject", "--all", "--json" });
    QCOMPARE(eject.status, 1);
    QCOMPARE(devices(eject), both);
    for (const QJsonValue pen : eject.document()["pens"].toArray())
        QCOMPARE(pen["ejected"].toBool(true), false);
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
    process.setProcessEnvironment(holdingEnvironment(marker));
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
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += process.readAllStandardError()).contains(CliText::Interrupted.toUtf8()), 20000);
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
