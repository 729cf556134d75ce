// The pen volume lookup on device trees held in memory and on sysfs trees (umockdev testbeds
// read as plain directories, without the preload library).
#include "Deadline.h"
#include "LoopPen.h"
#include "MemoryRegistry.h"
#include "PackageBuilder.h"
#include "PenHost.h"
#include "PenLookup.h"
#include "PenRecord.h"
#include "PenTestbed.h"
#include "StreamCapture.h"
#include "SysfsRegistry.h"
#include "UsbIds.h"
#include "VolumePath.h"
#include "VolumeSpace.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/sysmacros.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps every record the lookup hands over, in order, and ignores unplug notices, so a test sees
// exactly what a walk stored; lookUp installs it as the pen host for the length of one lookup.
struct RecordingHost : PenHost {
    QList<PenRecord> stored;
    void storePen(const PenRecord& record) override { stored.append(record); }
    void penUnplugged(const QString&) override { }
};

// What a lookup wrote and stored.
struct Outcome {
    // Standard output and standard error as captured while the lookup ran, byte for byte, so rows
    // can compare the whole log and its order.
    QByteArray out;
    QByteArray err;
    QStringList stored; // BSD names in the order stored
    // The full records, in the same order as the names in stored, for the checks of vendor,
    // product, revision and serial.
    QList<PenRecord> records;
};

// Runs one PenLookup over the registry and searches for each wanted ID in the given order,
// capturing both streams only around the searches. A default-constructed resolver is passed when a
// test gives none.
Outcome lookUp(const DeviceRegistry& registry, const QList<quint32>& wanted,
    PenLookup::VolumePathResolver volumePath = {})
{
    RecordingHost host;
    setPenHost(&host);
    Outcome outcome;
    {
        StreamCapture capture;
        // The lookup is built and destroyed inside the capture's block, so anything it writes
        // while being torn down is still caught.
        PenLookup lookup(registry, std::move(volumePath));
        for (const quint32 id : wanted)
            lookup.findLocationID(id);
        capture.stop();
        outcome.out = capture.out();
        outcome.err = capture.err();
    }
    // The host is a local of this function; clearing the global pointer before returning keeps a
    // later lookup from storing into a host that no longer exists.
    setPenHost(nullptr);
    for (const PenRecord& record : host.stored)
        outcome.stored.append(record.bsdName);
    // Copied before the host goes out of scope; the names above are taken from the same list, so
    // both stay in step.
    outcome.records = host.stored;
    return outcome;
}

// A pen's subtree as the other platform's registry shows it: interface nub, driver, logical
// unit, disk driver, whole-disk medium and, when partitioned, the partition's medium.
struct MemoryPen {
    // By the encoding that locationIDs checks, 0x01100000 is bus 1, port 1, the same ID that the
    // sysfs pen fixtures report.
    quint32 location = 0x01100000;
    QString vendor = QStringLiteral("vorna");
    QString disk = QStringLiteral("disk2");
    bool partitioned = true;
};

// Builds the chain parent → nub → driver → unit → block driver → whole-disk medium, plus a
// partition medium when partitioned, and returns the nub so tests can reach or vanish the entries
// below it.
QString addPen(MemoryRegistry& registry, const QString& parent, const MemoryPen& pen)
{
    const QString nub = registry.add(parent, QStringLiteral("IOUSBMassStorageInterfaceNub"),
        RegistryClass::MassStorageInterface, { { RegistryKey::LocationID, qint32(pen.location) } });
    const QString driver = registry.add(
        nub, QStringLiteral("IOUSBMassStorageDriverNub"), QStringLiteral("IOUSBMassStorageDriverNub"));
    const QString unit
        = registry.add(driver, QStringLiteral("IOSCSILogicalUnitNub@0"), RegistryClass::LogicalUnit,
            { { RegistryKey::Vendor, pen.vendor }, { RegistryKey::Product, QStringLiteral("Pen") },
                { RegistryKey::Revision, QStringLiteral("0100") } });
    const QString blockDriver = registry.add(
        unit, QStringLiteral("IOBlockStorageServices"), QStringLiteral("IOBlockStorageServices"));
    const QString whole = registry.add(blockDriver, QStringLiteral("vorna Pen Media"), RegistryClass::Media,
        { { RegistryKey::BSDName, pen.disk },
            { RegistryKey::Content,
                pen.partitioned ? QStringLiteral("FDisk_partition_scheme") : QString() } });
    if (pen.partitioned) {
        // The partition's BSD name is the disk's plus "s1", e.g. disk2 → disk2s1, the name a
        // partitioned pen is stored under.
        registry.add(whole, QStringLiteral("Untitled 1"), RegistryClass::Media,
            { { RegistryKey::BSDName, pen.disk + QStringLiteral("s1") },
                { RegistryKey::Content, QStringLiteral("DOS_FAT_16") } });
    }
    return nub;
}

// A hub is of a class that is no mass-storage interface: the walk logs nothing for it and only
// descends into its children.
QString addHub(MemoryRegistry& registry, const QString& parent, const QString& name)
{
    return registry.add(parent, name, QStringLiteral("IOUSBHostDevice"));
}

// The line the lookup prints on standard output after a match, naming the logical unit; unitErr
// gives the lines it prints on standard error for that unit and the chosen BSD name, whether or
// not it is stored.
const QByteArray PenUnitOut = "Device's name = IOSCSILogicalUnitNub@0\n";
QByteArray unitErr(const QByteArray& vendor, const QByteArray& bsdName)
{
    return "Vendor: " + vendor + "\nProduct: Pen\nVersion: 0100\nBSD Name: " + bsdName + "\n";
}

} // namespace

class DeviceRegistryTest : public QObject {
    Q_OBJECT

private slots:
    void locationIDs_data();
    void locationIDs();
    void locationIDsBeyondOneDigit();
    void walk_data();
    void walk();
    void missingRoot_data();
    void missingRoot();

    void sysfsRecordings_data();
    void sysfsRecordings();
    void sysfsPartitionTable_data();
    void sysfsPartitionTable();
    void sysfsEntryVanishingDuringWalk();
    void wholeMachineSnapshot_data();
    void wholeMachineSnapshot();
    void serialFromVolume();
    void serialFileThatIsNoFile_data();
    void serialFileThatIsNoFile();

    void blockDeviceGoneWithItsPen();
    void penRecordSerial_data();
    void penRecordSerial();
    void mountInfoLookup_data();
    void mountInfoLookup();
    void mountInfoOnRealLoopMount();
    void humanSize_data();
    void humanSize();
};

void DeviceRegistryTest::locationIDs_data()
{
    QTest::addColumn<int>("bus");
    QTest::addColumn<QString>("devpath");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint32>("expected");

    QTest::addRow("port 1 of bus 1") << 1 << "1" << true << quint32(0x01100000);
    QTest::addRow("behind a hub") << 1 << "1.2" << true << quint32(0x01120000);
    QTest::addRow("three hubs deep") << 3 << "4.1.15.2" << true << quint32(0x0341F200);
    QTest::addRow("root hub") << 2 << "0" << true << quint32(0x02000000);
    // 256 does not fit the bus byte, so no ID is produced; the same holds for a non-numeric port
    // or an empty devpath.
    QTest::addRow("bus too large") << 256 << "1" << false << quint32(0);
    QTest::addRow("not a number") << 1 << "1.x" << false << quint32(0);
    QTest::addRow("empty devpath") << 1 << "" << false << quint32(0);
}

void DeviceRegistryTest::locationIDs()
{
    QFETCH(int, bus);
    QFETCH(QString, devpath);
    QFETCH(bool, valid);
    QFETCH(quint32, expected);

    // The valid column decides whether a value exists at all; the value itself is only compared
    // when it does.
    const auto location = usbLocationID(bus, devpath);
    QCOMPARE(location.has_value(), valid);
    if (valid)
        QCOMPARE(*location, expected);
}

// Ports above 15 overflow a nibble, and seven levels overflow the six nibbles below the bus byte,
// so these paths cannot use the plain encoding; the test only asks that the bus byte is kept and
// that all of them differ.
void DeviceRegistryTest::locationIDsBeyondOneDigit()
{
    // Root hubs of xHCI controllers may have more than 15 ports, and hubs nest more than six
    // deep in theory: such pens still get an ID on their bus, one of their own.
    const QStringList paths { QStringLiteral("16"), QStringLiteral("17"), QStringLiteral("1.16"),
        QStringLiteral("1.1.1.1.1.1.1"), QStringLiteral("1.1.1.1.1.1.2") };
    QSet<quint32> seen;
    for (const QString& path : paths) {
        const auto location = usbLocationID(3, path);
        QVERIFY2(location.has_value(), qPrintable(path));
        QCOMPARE(*location >> 24, 3u);
        seen.insert(*location);
    }
    QCOMPARE(seen.size(), paths.size());
    // None of the encodings may collide with the plain ID of "1.1", so a deep or wide path is
    // never mistaken for a shallow one.
    QVERIFY(!seen.contains(*usbLocationID(3, QStringLiteral("1.1"))));
}

void DeviceRegistryTest::walk_data()
{
    // Each registry is held by a shared pointer so that the row data can carry it into walk, which
    // builds nothing itself.
    QTest::addColumn<std::shared_ptr<MemoryRegistry>>("registry");
    QTest::addColumn<QList<quint32>>("wanted");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<QStringList>("stored");

    {
        auto registry = std::make_shared<MemoryRegistry>();
        const QString hub = addHub(*registry, registry->rootEntry(), QStringLiteral("USB2.0 Hub"));
        addHub(*registry, hub, QStringLiteral("USB Optical Mouse"));
        QTest::addRow("no mass-storage interface")
            << registry << QList<quint32> { 0x01100000 } << QByteArray() << QByteArray() << QStringList();
    }
    {
        // The nub that does not match is logged and its subtree still searched.
        auto registry = std::make_shared<MemoryRegistry>();
        // A nub at 0x01200000 with a pen under it at 0x01210000: the first line of output shows
        // the mismatched nub logged with the wanted ID beside it.
        const QString other
            = registry->add(registry->rootEntry(), QStringLiteral("IOUSBMassStorageInterfaceNub"),
                RegistryClass::MassStorageInterface, { { RegistryKey::LocationID, 0x01200000 } });
        addPen(*registry, other,
            MemoryPen { 0x01210000, QStringLiteral("vorna"), QStringLiteral("disk3"), true });
        QTest::addRow("other location, then descent")
            << registry << QList<quint32> { 0x01210000 }
            << QByteArray("Location ID:0x1200000, 0x1210000\nLocation ID:0x1210000, 0x1210000\n"
                          "Find Location USB Device\n")
                + PenUnitOut
            << unitErr("vorna", "disk3s1") << QStringList { "disk3s1" };
    }
    {
        auto registry = std::make_shared<MemoryRegistry>();
        addPen(*registry, registry->rootEntry(),
            MemoryPen { 0x01100000, QStringLiteral("vorna"), QStringLiteral("disk2"), false });
        QTest::addRow("disk without partition table")
            << registry << QList<quint32> { 0x01100000 }
            << QByteArray("Location ID:0x1100000, 0x1100000\nFind Location USB Device\n") + PenUnitOut
            << unitErr("vorna", "disk2") << QStringList { "disk2" };
    }
    // The vendor must match exactly: a different case or a trailing blank still gets the unit
    // described on standard error, but nothing is stored.
    for (const QString& vendor :
        { QStringLiteral("Vorna"), QStringLiteral("VORNA"), QStringLiteral("vorna ") }) {
        auto registry = std::make_shared<MemoryRegistry>();
        addPen(*registry, registry->rootEntry(),
            MemoryPen { 0x01100000, vendor, QStringLiteral("disk2"), true });
        QTest::addRow("vendor \"%s\" is not a pen", qPrintable(vendor))
            << registry << QList<quint32> { 0x01100000 }
            << QByteArray("Location ID:0x1100000, 0x1100000\nFind Location USB Device\n") + PenUnitOut
            << unitErr(vendor.toLatin1(), "disk2s1") << QStringList();
    }
    {
        // A match ends the walk of its own subtree and of its later siblings only.
        auto registry = std::make_shared<MemoryRegistry>();
        // HubA holds the matching pen and then a second pen at 0x01200000, which is never logged;
        // hubB's pen is logged as a mismatch, so the walk went on past hubA.
        const QString hubA = addHub(*registry, registry->rootEntry(), QStringLiteral("hub A"));
        addPen(*registry, hubA, MemoryPen {});
        addPen(*registry, hubA,
            MemoryPen { 0x01200000, QStringLiteral("vorna"), QStringLiteral("disk4"), true });
        const QString hubB = addHub(*registry, registry->rootEntry(), QStringLiteral("hub B"));
        addPen(*registry, hubB,
            MemoryPen { 0x02100000, QStringLiteral("vorna"), QStringLiteral("disk5"), true });
        QTest::addRow("match skips later siblings, walk goes on elsewhere")
            << registry << QList<quint32> { 0x01100000 }
            << QByteArray("Location ID:0x1100000, 0x1100000\nFind Location USB Device\n") + PenUnitOut
                + "Location ID:0x2100000, 0x1100000\n"
            << unitErr("vorna", "disk2s1") << QStringList { "disk2s1" };
    }
    {
        auto registry = std::make_shared<MemoryRegistry>();
        addPen(*registry, registry->rootEntry(),
            MemoryPen { 0x01100000, QStringLiteral("vorna"), QStringLiteral("disk2"), true });
        addPen(*registry, registry->rootEntry(),
            MemoryPen { 0x01200000, QStringLiteral("vorna"), QStringLiteral("disk3"), false });
        // The wanted IDs are searched in list order, one walk each: the first walk logs disk2's
        // nub as a mismatch before matching disk3, and the stored names follow the wanted order,
        // not the tree's order.
        QTest::addRow("two pens")
            << registry << QList<quint32> { 0x01200000, 0x01100000 }
            << QByteArray("Location ID:0x1100000, 0x1200000\nLocation ID:0x1200000, 0x1200000\n"
                          "Find Location USB Device\n")
                + PenUnitOut + "Location ID:0x1100000, 0x1100000\nFind Location USB Device\n" + PenUnitOut
            << unitErr("vorna", "disk3") + unitErr("vorna", "disk2s1") << QStringList { "disk3", "disk2s1" };
    }
    {
        // Entries that vanish while the tree is read: a whole device before the pen, and the
        // logical unit of a second pen-model device. Neither stops the walk.
        auto registry = std::make_shared<MemoryRegistry>();
        const QString gone = addHub(*registry, registry->rootEntry(), QStringLiteral("unplugged"));
        addPen(*registry, gone,
            MemoryPen { 0x01100000, QStringLiteral("vorna"), QStringLiteral("disk9"), true });
        // The hub and its pen vanish before the walk starts, so neither ever appears in the
        // output.
        registry->vanish(gone);
        const QString broken = addPen(*registry, registry->rootEntry(), MemoryPen { 0x01200000 });
        // The broken pen's first child is its driver and the driver's first child is the unit;
        // with the unit gone, the search for 0x01200000 matches the nub and prints the match line,
        // but prints no unit line and stores nothing.
        registry->vanish(registry->children(registry->children(broken).first()).first());
        addPen(*registry, registry->rootEntry(),
            MemoryPen { 0x01100000, QStringLiteral("vorna"), QStringLiteral("disk2"), true });
        QTest::addRow("vanished entries")
            << registry << QList<quint32> { 0x01200000, 0x01100000 }
            << QByteArray("Location ID:0x1200000, 0x1200000\nFind Location USB Device\n"
                          "Location ID:0x1200000, 0x1100000\nLocation ID:0x1100000, 0x1100000\n"
                          "Find Location USB Device\n")
                + PenUnitOut
            << unitErr("vorna", "disk2s1") << QStringList { "disk2s1" };
    }
    {
        // A nub without a location reads as location 0.
        auto registry = std::make_shared<MemoryRegistry>();
        // A nub with no location key at all; the wanted ID 0x80000001 shows the log prints IDs as
        // unsigned hex, with the missing location read as 0.
        registry->add(registry->rootEntry(), QStringLiteral("nub"), RegistryClass::MassStorageInterface);
        QTest::addRow("nub without location")
            << registry << QList<quint32> { 0x80000001 } << QByteArray("Location ID:0x0, 0x80000001\n")
            << QByteArray() << QStringList();
    }
    {
        // Location IDs with the top bit set compare bit for bit with the signed registry value.
        auto registry = std::make_shared<MemoryRegistry>();
        // 0x81100000 is stored negative by addPen, yet must still match the unsigned wanted ID and
        // be printed unsigned.
        addPen(*registry, registry->rootEntry(),
            MemoryPen { 0x81100000, QStringLiteral("vorna"), QStringLiteral("disk2"), false });
        QTest::addRow("bus 0x81") << registry << QList<quint32> { 0x81100000 }
                                  << QByteArray(
                                         "Location ID:0x81100000, 0x81100000\nFind Location USB Device\n")
                + PenUnitOut << unitErr("vorna", "disk2")
                                  << QStringList { "disk2" };
    }
}

void DeviceRegistryTest::walk()
{
    QFETCH(std::shared_ptr<MemoryRegistry>, registry);
    QFETCH(QList<quint32>, wanted);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(QStringList, stored);

    const Outcome outcome = lookUp(*registry, wanted);
    QCOMPARE(outcome.out, out);
    QCOMPARE(outcome.err, err);
    QCOMPARE(outcome.stored, stored);
    // Every row stores pens built by addPen with vendor "vorna", so each stored record must carry
    // the unit's three strings unchanged.
    for (const PenRecord& record : outcome.records) {
        QCOMPARE(record.vendor, QStringLiteral("vorna"));
        QCOMPARE(record.product, QStringLiteral("Pen"));
        QCOMPARE(record.revision, QStringLiteral("0100"));
    }
}

void DeviceRegistryTest::missingRoot_data()
{
    // The column is typed as the base registry so the memory and sysfs kinds share one test body.
    QTest::addColumn<std::shared_ptr<DeviceRegistry>>("registry");
    QTest::addColumn<QByteArray>("err");

    // A memory registry built with false as its argument has no root to walk; the message must
    // name where the lookup looked for one.
    QTest::addRow("memory") << std::shared_ptr<DeviceRegistry>(std::make_shared<MemoryRegistry>(
        false)) << QByteArray("findLocationID: no device registry at memory, no pen can be recognised.\n");
    // For sysfs the root is the given directory plus "/devices", as the expected message shows.
    QTest::addRow("sysfs") << std::shared_ptr<DeviceRegistry>(
        std::make_shared<SysfsRegistry>(QStringLiteral("/nonexistent")))
                           << QByteArray(
                                  "findLocationID: no device registry at /nonexistent/devices, no pen can be "
                                  "recognised.\n");
}

void DeviceRegistryTest::missingRoot()
{
    QFETCH(std::shared_ptr<DeviceRegistry>, registry);
    QFETCH(QByteArray, err);

    const Outcome outcome = lookUp(*registry, { 0x01100000 });
    QCOMPARE(outcome.out, QByteArray());
    QCOMPARE(outcome.err, err);
    QVERIFY(outcome.stored.isEmpty());
}

// Each row names a recorded fixture and, optionally, one file of the logical unit to replace;
// bsdName is what the lookup must store.
void DeviceRegistryTest::sysfsRecordings_data()
{
    QTest::addColumn<QString>("recording");
    QTest::addColumn<QString>("replaced"); // a file of the logical unit: "name kind"; empty: none
    QTest::addColumn<QByteArray>("bsdName"); // empty: no pen found

    QTest::addRow("whole-disk file system")
        << QStringLiteral("pen.umockdev") << QString() << QByteArray("sdb");
    QTest::addRow("partitioned") << QStringLiteral("pen-partitioned.umockdev") << QString()
                                 << QByteArray("sdb1");
    // A copied or corrupted tree: what stands in for an attribute is neither followed nor waited on.
    QTest::addRow("vendor a link to a file elsewhere")
        << QStringLiteral("pen.umockdev") << QStringLiteral("vendor link") << QByteArray();
    QTest::addRow("vendor a FIFO") << QStringLiteral("pen.umockdev") << QStringLiteral("vendor fifo")
                                   << QByteArray();
    QTest::addRow("uevent a link to a file elsewhere")
        << QStringLiteral("pen.umockdev") << QStringLiteral("uevent link") << QByteArray();
}

void DeviceRegistryTest::sysfsRecordings()
{
    QFETCH(QString, recording);
    QFETCH(QString, replaced);
    QFETCH(QByteArray, bsdName);

    // Recordings of a real pen: the kernel's padded SCSI strings, links back up the tree
    // (`device`, `subsystem`, `driver`) and directories that are not devices.
    PenTestbed testbed;
    QVERIFY(testbed.load(QStringLiteral(DEVICE_FIXTURES "/") + recording));
    QTemporaryDir outside;
    // With no replacement, section 0 is empty and path ends in the unit directory, which is then
    // left alone.
    const QString path = testbed.realPath(QStringLiteral(
                             "/sys/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0/"))
        + replaced.section(QLatin1Char(' '), 0, 0);
    const QString kind = replaced.section(QLatin1Char(' '), 1);
    // The original file is copied out first, so the link points to a file with the real content:
    // finding no pen then proves the link was not followed.
    if (!replaced.isEmpty()) {
        // The file elsewhere holds what the unit's own file held, so reading it would find the pen.
        const QString name = QFileInfo(path).fileName();
        QVERIFY(QFile::copy(path, outside.filePath(name)));
        QVERIFY(QFile::remove(path));
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(outside.filePath(name), path));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    }
    // The second argument is the udev database directory; "/nonexistent" leaves the lookup with
    // sysfs alone.
    const auto registry = std::make_shared<SysfsRegistry>(testbed.sysRoot(), QStringLiteral("/nonexistent"));

    // The result is shared with the lambda by value, so a lookup still running after the time
    // limit writes into memory it partly owns rather than into this function's stack.
    auto outcome = std::make_shared<Outcome>();
    if (!finishesWithin(std::chrono::seconds(10), [=] { *outcome = lookUp(*registry, { 0x01100000 }); })) {
        // Lets the stuck open go on, so that the capture of the output ends and the run can report.
        if (kind == QLatin1String("fifo"))
            ::close(::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK));
        QTest::qWait(500);
        QFAIL("the pen lookup hangs");
    }
    // Rows with a replaced file expect no pen at all; their logs are not compared.
    if (bsdName.isEmpty()) {
        QCOMPARE(outcome->stored, QStringList());
        return;
    }
    QCOMPARE(outcome->out,
        QByteArray("Location ID:0x1100000, 0x1100000\nFind Location USB Device\nDevice's name = 2:0:0:0\n"));
    QCOMPARE(outcome->err, "Vendor: vorna\nProduct: Pen\nVersion: 0100\nBSD Name: " + bsdName + "\n");
    QCOMPARE(outcome->stored, QStringList { QString::fromLatin1(bsdName) });
}

void DeviceRegistryTest::sysfsPartitionTable_data()
{
    // Each row builds a pen whose partition table type is either in the uevent, in a udev database
    // file, or in neither, and gives the lines the lookup must print.
    QTest::addColumn<bool>("partitioned");
    QTest::addColumn<bool>("tableInUevent");
    QTest::addColumn<QByteArray>("udevRecord"); // content of the disk's udev database file; empty: none
    QTest::addColumn<QByteArray>("err");

    const QByteArray unit = "Vendor: vorna\nProduct: Pen\nVersion: 0100\n";
    QTest::addRow("table type in the uevent") << true << true << QByteArray() << unit + "BSD Name: sdb1\n";
    // On a real machine udev keeps the probe result in its database, not in the uevent.
    QTest::addRow("table type in udev's database")
        << true << false << QByteArray("E:ID_FS_TYPE=\nE:ID_PART_TABLE_TYPE=dos\n")
        << unit + "BSD Name: sdb1\n";
    QTest::addRow("no udev record, disk with a partition")
        << true << false << QByteArray() << unit + "BSD Name: sdb1\n";
    // Without a table and with a udev record that names a file system, the whole disk sdb is
    // chosen.
    QTest::addRow("udev record without a table")
        << false << false << QByteArray("E:ID_FS_TYPE=vfat\n") << unit + "BSD Name: sdb\n";
}

void DeviceRegistryTest::sysfsPartitionTable()
{
    QFETCH(bool, partitioned);
    QFETCH(bool, tableInUevent);
    QFETCH(QByteArray, udevRecord);
    QFETCH(QByteArray, err);

    PenTestbed testbed;
    testbed.addBus();
    PenTestbed::Pen pen;
    pen.partitioned = partitioned;
    pen.tableInUevent = tableInUevent;
    testbed.addPen(pen);

    QTemporaryDir udevData;
    if (!udevRecord.isEmpty()) {
        // The record file is named in udev's b<major>:<minor> form for the pen's disk, block
        // device 8:16.
        QFile record(udevData.filePath(QStringLiteral("b8:16")));
        QVERIFY(record.open(QIODevice::WriteOnly));
        record.write(udevRecord);
    }
    // Constructed with the temporary directory as the udev database, which stays empty for rows
    // without a record.
    const SysfsRegistry registry(testbed.sysRoot(), udevData.path());
    QCOMPARE(lookUp(registry, { 0x01100000 }).err, err);
}

void DeviceRegistryTest::sysfsEntryVanishingDuringWalk()
{
    // A device unplugged between the listing of its parent's children and its own visit.
    struct VanishingRegistry : SysfsRegistry {
        using SysfsRegistry::SysfsRegistry;
        QString vanishing;
        QStringList children(const QString& entry) const override
        {
            const QStringList list = SysfsRegistry::children(entry);
            if (list.contains(vanishing))
                QDir(vanishing).removeRecursively();
            return list;
        }
    };

    PenTestbed testbed;
    testbed.addBus();
    // The first pen sits on port 1-1 and is removed mid-walk; the wanted 0x01200000 is the second
    // pen on 1-2, which must still be found.
    const QString first
        = testbed.addPen(PenTestbed::Pen { QStringLiteral("1-1"), 2, QStringLiteral("sdb"), 16 });
    testbed.addPen(PenTestbed::Pen { QStringLiteral("1-2"), 3, QStringLiteral("sdc"), 32 });
    VanishingRegistry registry(testbed.sysRoot(), QStringLiteral("/nonexistent"));
    // The testbed returns a path inside its mocked /sys; realPath turns it into the directory on
    // disk that the registry actually reads.
    registry.vanishing = testbed.realPath(first);

    const Outcome outcome = lookUp(registry, { 0x01200000 });
    // Confirms the removal really happened during the walk; the walk then went on to log and store
    // the second pen as sdc1.
    QVERIFY(!QFileInfo::exists(registry.vanishing));
    QCOMPARE(outcome.out,
        QByteArray("Location ID:0x1200000, 0x1200000\nFind Location USB Device\nDevice's name = 3:0:0:0\n"));
    QCOMPARE(outcome.stored, QStringList { QStringLiteral("sdc1") });
}

void DeviceRegistryTest::wholeMachineSnapshot_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("bsdName");

    QTest::addRow("partitioned") << QStringLiteral("sysfs-pen-partitioned.tar.xz") << QStringLiteral("sdb1");
    QTest::addRow("whole-disk file system")
        << QStringLiteral("sysfs-pen-plain.tar.xz") << QStringLiteral("sdb");
}

void DeviceRegistryTest::wholeMachineSnapshot()
{
    QFETCH(QString, archive);
    QFETCH(QString, bsdName);

    // All of a real machine's sysfs, udev database and mount table: endpoint devices beside the
    // SCSI host, class devices beside the bus devices, containers without a bus, and a system
    // disk on ATA that the walk must pass by.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QProcess tar;
    // The snapshot is unpacked with the system tar; -J needs xz support there.
    tar.start(QStringLiteral("tar"),
        { QStringLiteral("-xJf"), QStringLiteral(DEVICE_FIXTURES "/") + archive, QStringLiteral("-C"),
            root.path() });
    QVERIFY(tar.waitForFinished(60000));
    QVERIFY2(tar.exitStatus() == QProcess::NormalExit && tar.exitCode() == 0, tar.readAllStandardError());
    const QString sys = root.filePath(QStringLiteral("sys"));

    // Remembers every entry the walk looked at, to show that the system disk was passed by.
    struct SeeingRegistry : SysfsRegistry {
        using SysfsRegistry::SysfsRegistry;
        // Mutable because className is a const override, and every entry the walk classifies
        // passes through it.
        mutable QStringList seen;
        QString className(const QString& entry) const override
        {
            seen.append(entry);
            return SysfsRegistry::className(entry);
        }
    };
    const SeeingRegistry registry(sys, root.filePath(QStringLiteral("run/udev/data")));
    QStringList resolved;
    // The resolver maps each stored name through the snapshot's own sysfs and mount table, and
    // records name=volume so the test can check it ran exactly once.
    const Outcome outcome = lookUp(registry, { 0x01200000, 0x01100000 }, [&](const QString& name) {
        const QString volume
            = VolumePathForBSDName(name, sys, root.filePath(QStringLiteral("proc/self/mountinfo")));
        resolved.append(name + QLatin1Char('=') + volume);
        return volume;
    });

    // Two walks: the search for 0x01200000 meets only the pen's nub and logs a mismatch, and the
    // search for 0x01100000 matches it.
    QCOMPARE(outcome.out,
        QByteArray("Location ID:0x1100000, 0x1200000\n"
                   "Location ID:0x1100000, 0x1100000\nFind Location USB Device\nDevice's name = 2:0:0:0\n"));
    QCOMPARE(
        outcome.err, "Vendor: vorna\nProduct: Pen\nVersion: 0100\nBSD Name: " + bsdName.toLatin1() + "\n");
    QCOMPARE(outcome.stored, QStringList { bsdName });
    const PenRecord& pen = outcome.records.constFirst();
    QCOMPARE(pen.vendor, QStringLiteral("vorna"));
    QCOMPARE(pen.product, QStringLiteral("Pen"));
    QCOMPARE(pen.revision, QStringLiteral("0100"));
    QCOMPARE(resolved, QStringList { bsdName + QStringLiteral("=/media/MY PEN/") });
    // Both walks went past the ATA disk and its SCSI unit before reaching the pen.
    const QString ataUnit
        = sys + QStringLiteral("/devices/pci0000:00/0000:00:01.1/ata1/host0/target0:0:0/0:0:0:0");
    // Two, one per walk: both the ATA unit and its disk are classified and passed by in each
    // search.
    QCOMPARE(registry.seen.count(ataUnit), 2);
    QCOMPARE(registry.seen.count(ataUnit + QStringLiteral("/block/sda")), 2);

    // The shape the lookup relies on: endpoints gone, the hardware before the kernel's views of
    // it, and bus-less containers replaced by their devices.
    const QString devices = sys + QStringLiteral("/devices");
    const QString interface = devices + QStringLiteral("/platform/dummy_hcd.0/usb1/1-1/1-1:1.0");
    // The interface's only child is the SCSI host, so its endpoint directories are left out of the
    // listing.
    QCOMPARE(registry.children(interface), QStringList { interface + QStringLiteral("/host2") });
    // The target, which is hardware, is listed before the scsi_host class view of the same host.
    QCOMPARE(registry.children(interface + QStringLiteral("/host2")),
        (QStringList { interface + QStringLiteral("/host2/target2:0:0"),
            interface + QStringLiteral("/host2/scsi_host/host2") }));
    const QStringList top = registry.children(devices);
    QVERIFY(top.contains(devices + QStringLiteral("/platform/dummy_hcd.0")));
    QVERIFY(top.contains(devices + QStringLiteral("/pci0000:00/0000:00:01.1")));
    // The platform directory has no bus and is replaced in the top-level listing by the devices
    // inside it.
    QVERIFY(!top.contains(devices + QStringLiteral("/platform")));
}

void DeviceRegistryTest::serialFromVolume()
{
    // The serial comes from the volume the resolver names; an unmounted pen reads no file at all,
    // not one of the same relative name in the current directory.
    MemoryRegistry registry;
    // Two pens, but the resolver below gives only disk2s1 a volume, so disk3s1 is stored without a
    // serial.
    addPen(registry, registry.rootEntry(),
        MemoryPen { 0x01100000, QStringLiteral("vorna"), QStringLiteral("disk2"), true });
    addPen(registry, registry.rootEntry(),
        MemoryPen { 0x01200000, QStringLiteral("vorna"), QStringLiteral("disk3"), true });

    QTemporaryDir volume;
    QTemporaryDir workingDir;
    const QByteArray ini = "[Product]\r\nSN=AB12345678901\r\n";
    // The working directory holds the same product.ini as the volume, so reading a relative path
    // would wrongly give disk3s1 the serial too.
    for (const QString& root : { volume.path(), workingDir.path() }) {
        QVERIFY(QDir(root).mkpath(QStringLiteral("SYS/INI")));
        QFile file(root + QStringLiteral("/SYS/INI/product.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini);
    }
    const QString previous = QDir::currentPath();
    // The current directory is restored right after the lookup so later tests see the old one.
    QDir::setCurrent(workingDir.path());
    const Outcome outcome = lookUp(registry, { 0x01100000, 0x01200000 }, [&](const QString& bsdName) {
        return bsdName == QLatin1String("disk2s1") ? volume.path() + QLatin1Char('/') : QString();
    });
    QDir::setCurrent(previous);

    QCOMPARE(outcome.stored, (QStringList { QStringLiteral("disk2s1"), QStringLiteral("disk3s1") }));
    // The serial is the 11 bytes from offset 14: after "[Product]\r\nSN=" it reads AB123456789.
    QCOMPARE(outcome.records.at(0).serialText(), QString::fromLatin1(ini.mid(14, 11)));
    QCOMPARE(outcome.records.at(1).serialText(), QString());
}

void DeviceRegistryTest::serialFileThatIsNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("FIFO") << "fifo";
    QTest::addRow("link to a file off the pen") << "link";
    QTest::addRow("SYS/INI a link to a folder off the pen") << "folder link";
}

void DeviceRegistryTest::serialFileThatIsNoFile()
{
    // product.ini is opened without following links and without waiting: a FIFO in its place
    // used to freeze the lookup, and with it the window, for good.
    QFETCH(QString, kind);
    QTemporaryDir volume;
    QTemporaryDir outside;
    const QByteArray ini = "[Product]\r\nSN=AB12345678901\r\n";
    QVERIFY(QDir(outside.path()).mkpath(QStringLiteral("INI")));
    QFile real(outside.filePath(QStringLiteral("INI/product.ini")));
    QVERIFY(real.open(QIODevice::WriteOnly));
    real.write(ini);
    real.close();
    const QString path = volume.filePath(QStringLiteral("SYS/INI/product.ini"));
    // For "folder link" SYS itself links to the outside directory, whose INI/product.ini holds the
    // real content, so only a lookup that follows links would find a serial.
    if (kind == "folder link")
        QVERIFY(QFile::link(outside.path(), volume.filePath(QStringLiteral("SYS"))));
    else
        QVERIFY(QDir(volume.path()).mkpath(QStringLiteral("SYS/INI")));
    if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    if (kind == "link")
        QVERIFY(QFile::link(real.fileName(), path));

    auto registry = std::make_shared<MemoryRegistry>();
    addPen(*registry, registry->rootEntry(),
        MemoryPen { 0x01100000, QStringLiteral("vorna"), QStringLiteral("disk2"), true });
    auto outcome = std::make_shared<Outcome>();
    const QString root = volume.path() + QLatin1Char('/');
    // finishesWithin bounds the time; the shared outcome outlives this frame if the lookup hangs
    // in an open of the FIFO.
    QVERIFY2(
        finishesWithin(std::chrono::seconds(10),
            [=] { *outcome = lookUp(*registry, { 0x01100000 }, [root](const QString&) { return root; }); }),
        "the pen lookup hangs");
    // The pen is still stored; only the serial is left empty, in each of the three kinds.
    QCOMPARE(outcome->stored, QStringList { QStringLiteral("disk2s1") });
    QCOMPARE(outcome->records.at(0).serialText(), QString());
}

void DeviceRegistryTest::blockDeviceGoneWithItsPen()
{
    QTemporaryDir sys;
    // BlockDeviceExists looks for dev/block/<major>:<minor> under the given sys root: 8:16 is
    // created, 8:32 never is.
    QVERIFY(QDir().mkpath(sys.filePath("dev/block/8:16")));
    QVERIFY(BlockDeviceExists(makedev(8, 16), sys.path()));
    QVERIFY(!BlockDeviceExists(makedev(8, 32), sys.path()));
    // Removing the entry, as the kernel does when the pen goes, turns the answer to false.
    QVERIFY(QDir(sys.filePath("dev/block/8:16")).removeRecursively());
    QVERIFY(!BlockDeviceExists(makedev(8, 16), sys.path()));
}

void DeviceRegistryTest::penRecordSerial_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("serial");

    // The serial is 11 bytes taken from offset 13 when the file is exactly 24 bytes and from
    // offset 14 when it is longer; files under 24 bytes give none.
    const QByteArray line = "[SYS]\nSerial=ABCDEFGHIJKLMN\n"; // 28 bytes
    QTest::addRow("missing") << QByteArray() << "";
    QTest::addRow("23 bytes") << line.left(23) << "";
    QTest::addRow("24 bytes: 13..23") << line.left(24) << QString::fromLatin1(line.mid(13, 11));
    QTest::addRow("25 bytes: 14..24") << line.left(25) << QString::fromLatin1(line.mid(14, 11));
    QTest::addRow("long file: 14..24")
        << line + QByteArray(500, 'z') << QString::fromLatin1(line.mid(14, 11));
    // 27 bytes: from offset 14 comes "ABC", then a zero byte that ends the text early.
    QTest::addRow("0x00 ends the text") << QByteArray("0123456789abcdABC\0EFGHIJKLM", 27) << "ABC";
    // 25 bytes, so the serial starts at offset 14 and its 11 bytes keep CR and LF as they are.
    QTest::addRow("line ends are kept") << QByteArray("01234567890123AB\r\nxyzwvQQ") << "AB\r\nxyzwvQQ";
}

void DeviceRegistryTest::penRecordSerial()
{
    QFETCH(QByteArray, ini);
    const PenRecord record = BuildPenRecord("vorna", "Pen", "0100", "sdb1", ini);
    QTEST(record.serialText(), "serial");
    // The serial buffer always ends in a zero byte after its 11 characters, even when the file is
    // long.
    QCOMPARE(record.serial[11], '\0');
    QCOMPARE(record.displayName, QStringLiteral("Zanvi点读笔"));
    // The selector text is the fixed display name, the product and the revision, joined by blanks;
    // the vendor does not appear.
    QCOMPARE(record.selectorText(), QStringLiteral("Zanvi点读笔 Pen 0100"));
    QCOMPARE(record.bsdName, QStringLiteral("sdb1"));
}

void DeviceRegistryTest::mountInfoLookup_data()
{
    QTest::addColumn<QString>("dev");
    QTest::addColumn<QString>("volume");

    // The mount table writes the blank as \040; the lookup must turn it back and end the path with
    // a slash.
    QTest::addRow("blank in the label") << "8:17"
                                        << "/media/MY PEN/";
    // \134 is a backslash and \011 a tab in the mount table's octal escapes; non-ASCII bytes pass
    // through unescaped.
    QTest::addRow("backslash, tab and non-ASCII") << "8:33"
                                                  << "/media/a\\b\tc 笔/";
    // 8:49 is mounted twice; only the entry whose root within the file system is "/" is the
    // volume, not the bind of /sub.
    QTest::addRow("bind mount of a subdirectory is not the volume") << "8:49"
                                                                    << "/mnt/whole/";
    // No line carries 8:65, so the answer is empty.
    QTest::addRow("not mounted") << "8:65"
                                 << "";
}

void DeviceRegistryTest::mountInfoLookup()
{
    QFETCH(QString, dev);
    QTemporaryDir root;
    const QString name = QStringLiteral("sdx");
    // The lookup reads the device number from sys/class/block/<name>/dev and matches it against
    // the third field of each mountinfo line.
    writeFile(root.filePath("sys/class/block/sdx/dev"), dev.toLatin1() + '\n');
    writeFile(root.filePath("mountinfo"),
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "90 22 8:17 / /media/MY\\040PEN rw,nosuid shared:2 - vfat /dev/sdb1 rw,flush\n"
        "91 22 8:33 / /media/a\\134b\\011c\\040\xe7\xac\x94 rw - vfat /dev/sdc1 rw\n"
        "92 22 8:49 /sub /mnt/bound rw - ext4 /dev/sdd1 rw\n"
        "93 22 8:49 / /mnt/whole rw - ext4 /dev/sdd1 rw\n");
    QTEST(VolumePathForBSDName(name, root.filePath("sys"), root.filePath("mountinfo")), "volume");
    // Names that could leave the block class directory are refused.
    QCOMPARE(VolumePathForBSDName("../sdx", root.filePath("sys"), root.filePath("mountinfo")), QString());
    QCOMPARE(VolumePathForBSDName(QString(), root.filePath("sys"), root.filePath("mountinfo")), QString());
}

void DeviceRegistryTest::mountInfoOnRealLoopMount()
{
    LoopPen pen("[SYS]\r\nSerial=PEN20261210X\r\n", QStringLiteral("数学"));
    if (!pen.isMounted())
        QSKIP(qPrintable(pen.reason()));
    // Called with the name alone on a real loop mount, it must return the mount point with a
    // trailing slash.
    QCOMPARE(VolumePathForBSDName(pen.loopName()), pen.mountPoint() + "/");
}

void DeviceRegistryTest::humanSize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");

    // Units step by 1000, not 1024, with one decimal from KB up: 1536 is 1.536 KB, shown as 1.5
    // KB.
    QTest::addRow("nothing") << 0LL << "0 B";
    QTest::addRow("bytes up to 999") << 999LL << "999 B";
    QTest::addRow("1000 bytes are 1 KB") << 1000LL << "1.0 KB";
    QTest::addRow("one decimal") << 1536LL << "1.5 KB";
    QTest::addRow("just below a rollover") << 999949LL << "999.9 KB";
    // 999950 bytes is 999.95 KB, which rounds to 1000.0 KB and is therefore shown as 1.0 MB.
    QTest::addRow("rounding up moves to the next unit") << 999950LL << "1.0 MB";
    // 4194304 bytes is 4.194304 MB in decimal units, shown as 4.2 MB.
    QTest::addRow("4 MiB tmpfs") << 4194304LL << "4.2 MB";
    QTest::addRow("a 4 GB pen") << 3900000000LL << "3.9 GB";
    QTest::addRow("gigabytes") << 1234567890LL << "1.2 GB";
    QTest::addRow("terabytes") << 2000000000000LL << "2.0 TB";
    // Negative counts are clamped to zero and shown as 0 B.
    QTest::addRow("negative counts as nothing") << -5LL << "0 B";
}

void DeviceRegistryTest::humanSize()
{
    QFETCH(qint64, bytes);
    QTEST(::humanSize(bytes), "text");
}

// Runs under a core application without a window; these tests read sysfs trees as plain
// directories, so no preload library is needed.
QTEST_GUILESS_MAIN(DeviceRegistryTest)
#include "device_registry_test.moc"
