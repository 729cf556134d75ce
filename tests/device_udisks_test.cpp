// Eject and mount through the real udisks2 client, against a mocked udisks2 (python3-dbusmock)
// on a private bus that stands in for the system bus.
#include "AppDelegate.h"
#include "DiskService.h"
#include "PenJobsWait.h"
#include "StreamCapture.h"

#include <QComboBox>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString Python = QStringLiteral("/usr/bin/python3");
const QString Udisks = QStringLiteral("org.freedesktop.UDisks2");
const QString BlockPath = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
const QString DrivePath = QStringLiteral("/org/freedesktop/UDisks2/drives/");
// The message shown after a failed eject; eject() writes it into the label beforehand and also
// expects it as the outcome of every failing row, so a failure must leave the label with this
// exact text.
const QString EjectFailed = QStringLiteral("点读笔弹出失败，请关闭正在使用点读笔的程序后重试！");

// One run of the mocked udisks2 with the drives of `parameters` (see fixtures/udisks2_pens.py).
class MockUdisks {
public:
    // Starts the dbusmock template with the drive description encoded as compact JSON; start()
    // does not wait, so callers must use waitUntilReady() before talking to the service. Only
    // stderr is forwarded, so the mock's errors show in the test output.
    explicit MockUdisks(const QVariantMap& parameters)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(Python,
            { QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                QStringLiteral(DEVICE_FIXTURES "/udisks2_pens.py"), QStringLiteral("--parameters"),
                QString::fromUtf8(QJsonDocument::fromVariant(parameters).toJson(QJsonDocument::Compact)) });
    }
    // Terminate first, kill only if the mock is still alive after five seconds, then wait again so
    // the process is reaped before the bus name is checked.
    ~MockUdisks()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
        // The next mock must not find this one's name still taken.
        QTRY_VERIFY(!QDBusConnection::systemBus().interface()->isServiceRegistered(Udisks));
    }
    // The service answers once its template is loaded: its name is taken before that, but calls
    // wait in the queue until the main loop runs.
    bool waitUntilReady()
    {
        QDeadlineTimer deadline(10000);
        // Polls every 20 ms for up to ten seconds, and gives up early if the mock process has
        // already exited, for example because the template failed to load.
        while (!QDBusConnection::systemBus().interface()->isServiceRegistered(Udisks)) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            QTest::qWait(20);
        }
        // A full round trip through the ObjectManager proves the mock's main loop is serving
        // calls, not just holding the name.
        const QDBusMessage reply = QDBusConnection::systemBus().call(
            QDBusMessage::createMethodCall(Udisks, QStringLiteral("/org/freedesktop/UDisks2"),
                QStringLiteral("org.freedesktop.DBus.ObjectManager"), QStringLiteral("GetManagedObjects")));
        return reply.type() == QDBusMessage::ReplyMessage;
    }

    // The arguments of every call of `method` on the object at `path`.
    static QList<QVariantList> calls(const QString& path, const QString& method)
    {
        // dbusmock records every call on an object; GetMethodCalls returns them as an array of
        // (timestamp, arguments) structures for the named method.
        QDBusMessage message = QDBusMessage::createMethodCall(
            Udisks, path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"));
        message << method;
        const QDBusMessage reply = QDBusConnection::systemBus().call(message);
        QList<QVariantList> result;
        // A failed query yields an empty list, so callers comparing counts read it as zero calls.
        if (reply.type() != QDBusMessage::ReplyMessage)
            return result;
        const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            qulonglong time = 0;
            QVariantList arguments;
            list.beginStructure();
            // The timestamp is read only to advance past it; just the argument list is kept.
            list >> time >> arguments;
            list.endStructure();
            result.append(arguments);
        }
        list.endArray();
        return result;
    }
    // Decodes an a{sv} argument, the options dictionary udisks2 methods take, into a map; callers
    // pass the first argument of a recorded call.
    static QVariantMap options(const QVariant& argument)
    {
        QVariantMap map;
        argument.value<QDBusArgument>() >> map;
        return map;
    }

private:
    QProcess m_process;
};

// Describes a block device with a file system: its name, where it is mounted (an empty list means
// not mounted) and the error its Unmount answers with.
QVariantMap filesystem(const QString& name, const QStringList& mountPoints, const QString& unmountError = {})
{
    return { { QStringLiteral("name"), name }, { QStringLiteral("mount_points"), mountPoints },
        { QStringLiteral("unmount_error"), unmountError } };
}
// A block without a file system, such as the whole-disk node beside its partitions; nothing should
// ever be unmounted on it.
QVariantMap bareBlock(const QString& name)
{
    return { { QStringLiteral("name"), name }, { QStringLiteral("filesystem"), false } };
}
// A drive and its block devices; by default it can be powered off, and powerOffError is what
// PowerOff answers with.
QVariantMap drive(
    const QString& id, const QVariantList& blocks, bool canPowerOff = true, const QString& powerOffError = {})
{
    return { { QStringLiteral("id"), id }, { QStringLiteral("blocks"), blocks },
        { QStringLiteral("can_power_off"), canPowerOff },
        { QStringLiteral("power_off_error"), powerOffError } };
}

} // namespace

class DeviceUdisksTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void eject_data();
    void eject();
    void mountUnmountedPen_data();
    void mountUnmountedPen();
    void checkFilesystem_data();
    void checkFilesystem();

private:
    // The private dbus-daemon, alive for the whole test case and stopped in cleanupTestCase().
    QProcess m_bus;
};

void DeviceUdisksTest::initTestCase()
{
    QProcess probe;
    probe.start(Python, { QStringLiteral("-c"), QStringLiteral("import dbusmock") });
    // Skipping here skips every test function, since none can run without dbusmock.
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        QSKIP("python3-dbusmock cannot be imported by /usr/bin/python3: install python3-dbusmock");

    // A bus of our own stands in for the system bus: set before the first use of systemBus().
    m_bus.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
    if (!m_bus.waitForStarted(10000))
        QSKIP("dbus-daemon cannot be started: install dbus");
    // With --print-address=1 the daemon writes its address as one line on stdout, which QProcess
    // captures.
    QTRY_VERIFY(m_bus.canReadLine());
    const QByteArray address = m_bus.readLine().trimmed();
    QVERIFY(!address.isEmpty());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
    QVERIFY(QDBusConnection::systemBus().isConnected());
}

void DeviceUdisksTest::cleanupTestCase()
{
    // After a skip in initTestCase() the bus may never have started, so it is stopped only when
    // running.
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.terminate();
        m_bus.waitForFinished(5000);
    }
}

void DeviceUdisksTest::eject_data()
{
    QTest::addColumn<QVariantList>("drives");
    QTest::addColumn<QString>("bsdName");
    QTest::addColumn<QStringList>("unmounted"); // block devices asked to unmount their file system
    QTest::addColumn<QString>("driveCall"); // "PowerOff", "Eject" or empty
    QTest::addColumn<bool>("ejected");

    const QString busy = QStringLiteral("org.freedesktop.UDisks2.Error.DeviceBusy");
    // A second drive that must never be touched: the call checks in eject() expect zero Unmount,
    // PowerOff and Eject calls on it.
    const QVariantMap otherDisk = drive(QStringLiteral("Other_Disk"),
        { filesystem(QStringLiteral("sdc1"), { QStringLiteral("/media/other") }) });

    // The pen is sdb1, but the drive also holds the bare sdb: only sdb1 is unmounted and then the
    // whole drive is powered off.
    QTest::addRow("partitioned pen powered off")
        << QVariantList { drive(QStringLiteral("vorna_Pen_1"),
                              { bareBlock(QStringLiteral("sdb")),
                                  filesystem(QStringLiteral("sdb1"), { QStringLiteral("/media/MY PEN") }) }),
               otherDisk }
        << "sdb1" << QStringList { "sdb1" } << "PowerOff" << true;
    // Every partition of the pen's drive that has a mount point is unmounted, each exactly once
    // even with two mount points (sdb2); sdb3 has none and gets no call.
    QTest::addRow("every mounted partition of the drive")
        << QVariantList { drive(QStringLiteral("vorna_Pen_1"),
                              { bareBlock(QStringLiteral("sdb")),
                                  filesystem(QStringLiteral("sdb1"), { QStringLiteral("/media/MY PEN") }),
                                  filesystem(QStringLiteral("sdb2"),
                                      { QStringLiteral("/media/SECOND"), QStringLiteral("/mnt/again") }),
                                  filesystem(QStringLiteral("sdb3"), {}) }),
               otherDisk }
        << "sdb1" << QStringList { "sdb1", "sdb2" } << "PowerOff" << true;
    // A drive that cannot be powered off is ejected instead.
    QTest::addRow("ejected where it cannot be powered off")
        << QVariantList { drive(QStringLiteral("vorna_Pen_1"),
               { filesystem(QStringLiteral("sdb"), { QStringLiteral("/media/MY PEN") }) }, false) }
        << "sdb" << QStringList { "sdb" } << "Eject" << true;
    // The unmount fails, so neither PowerOff nor Eject is asked for and the pen stays.
    QTest::addRow("file system busy") << QVariantList { drive(QStringLiteral("vorna_Pen_1"),
        { bareBlock(QStringLiteral("sdb")),
            filesystem(QStringLiteral("sdb1"), { QStringLiteral("/media/MY PEN") }, busy) }) }
                                      << "sdb1" << QStringList { "sdb1" } << "" << false;
    // The unmount succeeds but PowerOff is refused, which still counts as a failed eject.
    QTest::addRow("power off refused") << QVariantList { drive(QStringLiteral("vorna_Pen_1"),
        { filesystem(QStringLiteral("sdb1"), { QStringLiteral("/media/MY PEN") }) }, true, busy) }
                                       << "sdb1" << QStringList { "sdb1" } << "PowerOff" << false;
    // No block named sdb1 exists, so no udisks2 method may be called at all.
    QTest::addRow("unknown to udisks2")
        << QVariantList { otherDisk } << "sdb1" << QStringList() << "" << false;
}

void DeviceUdisksTest::eject()
{
    QFETCH(QVariantList, drives);
    QFETCH(QString, bsdName);
    QFETCH(QStringList, unmounted);
    QFETCH(QString, driveCall);
    QFETCH(bool, ejected);

    MockUdisks udisks({ { QStringLiteral("drives"), drives } });
    QVERIFY(udisks.waitUntilReady());

    // USB monitoring is off, so the pen exists only because storePen() adds it below; the disk
    // service is the real one, talking to the mocked bus.
    AppDelegate app;
    app.setUsbMonitoringEnabled(false);
    app.setVolumePathResolver([](const QString&) { return QString(); });
    app.setDiskService(createSystemDiskService());
    app.applicationDidFinishLaunching();
    app.session()->storePen(
        BuildPenRecord(QStringLiteral("vorna"), QStringLiteral("Pen"), QStringLiteral("0100"), bsdName, {}));
    QVERIFY(waitForPenJobs(app));
    auto* selector = app.window()->findChild<QComboBox*>(QStringLiteral("listKavo"));
    auto* info = app.window()->findChild<QLabel*>(QStringLiteral("dtInfo"));
    // One entry in the selector, the stored pen, before the eject.
    QCOMPARE(selector->count(), 1);

    // A message of an earlier failed eject; the outcome of this one replaces it.
    info->setText(EjectFailed);
    auto* eject = app.window()->findChild<QPushButton*>(QStringLiteral("btnEject"));
    // The click returns before udisks2 has answered: the session reports an eject in progress, the
    // button is disabled and the label shows the in-progress text until QTRY sees the eject
    // finish.
    QTest::mouseClick(eject, Qt::LeftButton);
    // udisks2 answers on its own time; the window goes on meanwhile.
    QVERIFY(app.session()->isEjecting());
    QVERIFY(!eject->isEnabled());
    QCOMPARE(info->text(), QStringLiteral("正在弹出点读笔……"));
    QTRY_VERIFY(!app.session()->isEjecting());

    if (ejected) {
        QVERIFY(app.pens().empty());
        QCOMPARE(selector->itemText(0), QStringLiteral("请连接点读系列产品！"));
        QCOMPARE(info->text(), QStringLiteral("点读笔已弹出，可以安全拔下。"));
    } else {
        QVERIFY(eject->isEnabled());
        // The pen may still hold unwritten data: it stays, and the user is told.
        QCOMPARE(app.pens().size(), size_t(1));
        QCOMPARE(selector->itemText(0), QStringLiteral("Zanvi点读笔 Pen 0100"));
        QCOMPARE(info->text(), EjectFailed);
    }

    // For every block of every drive, Unmount is expected exactly once for the names in
    // `unmounted` and never otherwise, and always with an empty options map.
    for (const QVariant& d : drives) {
        const QVariantMap driveMap = d.toMap();
        for (const QVariant& b : driveMap.value(QStringLiteral("blocks")).toList()) {
            const QString name = b.toMap().value(QStringLiteral("name")).toString();
            const QList<QVariantList> calls = MockUdisks::calls(BlockPath + name, QStringLiteral("Unmount"));
            QVERIFY2(calls.size() == (unmounted.contains(name) ? 1 : 0), qPrintable(name));
            for (const QVariantList& arguments : calls)
                QVERIFY2(MockUdisks::options(arguments.value(0)).isEmpty(), "unmount must not be forced");
        }
        // Only the pen's drive may get a drive call, and only the one named in driveCall; an empty
        // driveCall makes both expected counts zero.
        const QString path = DrivePath + driveMap.value(QStringLiteral("id")).toString();
        const bool isPensDrive = driveMap.value(QStringLiteral("id")) == QLatin1String("vorna_Pen_1");
        for (const QString& method : { QStringLiteral("PowerOff"), QStringLiteral("Eject") })
            QCOMPARE(MockUdisks::calls(path, method).size(), isPensDrive && method == driveCall ? 1 : 0);
    }
}

// A successful mount lets the pen's files be read; a refused mount leaves the pen listed but
// unread.
void DeviceUdisksTest::mountUnmountedPen_data()
{
    QTest::addColumn<QString>("mountError");
    QTest::addColumn<bool>("serialRead");

    QTest::addRow("mounted without asking the user") << QString() << true;
    QTest::addRow("mount refused") << QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorized") << false;
}

void DeviceUdisksTest::mountUnmountedPen()
{
    QFETCH(QString, mountError);
    QFETCH(bool, serialRead);

    // Where udisks2 mounts the pen: the test's directory holds the pen's files.
    QTemporaryDir mountPoint;
    // The serial sits after "SN=": "[Product]\r\n" takes 11 bytes and "SN=" three more, so it
    // starts at offset 14.
    const QByteArray ini = "[Product]\r\nSN=AB12345678901\r\n";
    QVERIFY(QDir(mountPoint.path()).mkpath(QStringLiteral("SYS/INI")));
    QFile file(mountPoint.filePath(QStringLiteral("SYS/INI/product.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini);
    file.close();

    // The block starts with no mount points; mount_point is where the mocked Mount reports
    // mounting it, and mount_error what it answers with instead.
    QVariantMap block = filesystem(QStringLiteral("sdb1"), {});
    block.insert(QStringLiteral("mount_point"), mountPoint.path());
    block.insert(QStringLiteral("mount_error"), mountError);
    MockUdisks udisks({ { QStringLiteral("drives"),
        QVariantList {
            drive(QStringLiteral("vorna_Pen_1"), { bareBlock(QStringLiteral("sdb")), block }) } } });
    QVERIFY(udisks.waitUntilReady());

    // The mount table as the program reads it: the volume is there once udisks2 mounted it.
    const auto mounted = [] {
        return !MockUdisks::calls(BlockPath + QStringLiteral("sdb1"), QStringLiteral("Mount")).isEmpty();
    };
    AppDelegate app;
    app.setUsbMonitoringEnabled(false);
    app.setAutoMountEnabled(true);
    // Resolves the volume only after a successful mount, returning the mount point with a trailing
    // slash.
    app.setVolumePathResolver([&](const QString&) {
        return mounted() && mountError.isEmpty() ? mountPoint.path() + "/" : QString();
    });
    app.setDiskService(createSystemDiskService());
    app.applicationDidFinishLaunching();

    // Output is captured from here until stop(), so the mount failure message can be checked
    // afterwards.
    StreamCapture capture;
    // Recognised while nobody had mounted it: listed at once, without serial or packages.
    app.session()->storePen(BuildPenRecord(
        QStringLiteral("vorna"), QStringLiteral("Pen"), QStringLiteral("0100"), QStringLiteral("sdb1"), {}));
    // The pen is listed synchronously by storePen(), before any mount has happened.
    QCOMPARE(app.pens().size(), size_t(1));
    QCOMPARE(app.serial(), QString());
    QTRY_VERIFY(!app.session()->diskJobsRunning());
    capture.stop();

    const QList<QVariantList> mounts
        = MockUdisks::calls(BlockPath + QStringLiteral("sdb1"), QStringLiteral("Mount"));
    // Exactly one Mount, whose options hold only auth.no_user_interaction set to true.
    QCOMPARE(mounts.size(), 1);
    QCOMPARE(MockUdisks::options(mounts.first().value(0)),
        (QVariantMap { { QStringLiteral("auth.no_user_interaction"), true } }));

    // Listed either way; the serial and the packages once the pen could be read (read by the
    // pen's own job, after the mount's).
    QCOMPARE(app.pens().size(), size_t(1));
    // The first 11 characters from offset 14 of the ini give "AB123456789", the serial expected
    // once the pen was read.
    QTRY_COMPARE(app.serial(), serialRead ? QString::fromLatin1(ini.mid(14, 11)) : QString());
    QTRY_COMPARE(app.packageDirectory(), serialRead ? mountPoint.path() + "/USER/CUSTOM/" : QString());
    // The failure line appears only when the mount was refused, and then it carries the udisks2
    // error name.
    QCOMPARE(capture.err().contains("Mounting /dev/sdb1 failed: "), !serialRead);
    if (!serialRead)
        QVERIFY(capture.err().contains(mountError.toUtf8()));
}

// The pen's file system alone is unmounted (not forced), then checked or repaired, without ever
// asking the user; what udisks2 answers, and what it raises, become verdicts.
void DeviceUdisksTest::checkFilesystem_data()
{
    // Each entry is merged into the block description the template reads.
    QTest::addColumn<QVariantMap>("answers"); // of the pen's block device; empty: no udisks2 on the bus
    QTest::addColumn<bool>("repair");
    // Holds a FilesystemVerdict as an int when the unmount is refused; -1 means the unmount
    // succeeds, and then the verdict column is what the check returns.
    QTest::addColumn<int>("unmountRefusal"); // -1: unmounted
    QTest::addColumn<FilesystemVerdict>("verdict");

    const QString notAuthorised = QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain");
    using V = FilesystemVerdict;
    QTest::addRow("clean") << QVariantMap { { "consistent", true } } << false << -1 << V::Clean;
    QTest::addRow("damaged") << QVariantMap { { "consistent", false } } << false << -1 << V::Damaged;
    QTest::addRow("repaired") << QVariantMap { { "consistent", false }, { "repaired", true } } << true << -1
                              << V::Repaired;
    QTest::addRow("not repaired") << QVariantMap { { "repaired", false } } << true << -1 << V::NotRepaired;
    QTest::addRow("udisks2 without Check")
        << QVariantMap { { "checkable", false } } << false << -1 << V::ServiceMissing;
    QTest::addRow("check not authorised")
        << QVariantMap { { "check_error", notAuthorised } } << false << -1 << V::NotAuthorised;
    QTest::addRow("repair failed") << QVariantMap {
        { "repair_error", "org.freedesktop.UDisks2.Error.Failed" }
    } << true << -1 << V::Failed;
    // In the refused-unmount rows the verdict column is never compared; Clean only fills it.
    QTest::addRow("unmount busy") << QVariantMap {
        { "unmount_error", "org.freedesktop.UDisks2.Error.DeviceBusy" }
    } << false << int(V::Busy) << V::Clean;
    QTest::addRow("unmount not authorised")
        << QVariantMap { { "unmount_error", "org.freedesktop.UDisks2.Error.NotAuthorized" } } << false
        << int(V::NotAuthorised) << V::Clean;
    // A file system that is already unmounted counts as unmounted, so the check goes ahead.
    QTest::addRow("already unmounted") << QVariantMap {
        { "unmount_error", "org.freedesktop.UDisks2.Error.NotMounted" }, { "mount_points", QStringList() }
    } << false << -1 << V::Clean;
    QTest::addRow("no udisks2") << QVariantMap() << false << int(V::ServiceMissing) << V::Clean;
}

void DeviceUdisksTest::checkFilesystem()
{
    QFETCH(QVariantMap, answers);
    QFETCH(bool, repair);
    QFETCH(int, unmountRefusal);
    QFETCH(FilesystemVerdict, verdict);

    // Left empty for the row without udisks2, so nothing owns the bus name during the calls.
    std::optional<MockUdisks> udisks;
    if (!answers.isEmpty()) {
        QVariantMap block = filesystem(QStringLiteral("sdb1"), { QStringLiteral("/media/MY PEN") },
            answers.value(QStringLiteral("unmount_error")).toString());
        // insert() overwrites keys set by filesystem(), so the already-unmounted row's empty
        // mount_points replaces the default one.
        block.insert(answers);
        udisks.emplace(QVariantMap { { QStringLiteral("drives"),
            QVariantList {
                drive(QStringLiteral("vorna_Pen_1"), { bareBlock(QStringLiteral("sdb")), block }) } } });
        QVERIFY(udisks->waitUntilReady());
    }
    // Created only once the mock is ready, so its first calls reach a serving udisks2.
    const std::unique_ptr<DiskService> service = createSystemDiskService();

    FilesystemVerdict why = FilesystemVerdict::Clean;
    QString error;
    const bool unmounted = service->unmountFilesystem(QStringLiteral("sdb1"), &why, &error);
    // Success must match the row's expectation; when refused, `why` carries the refusal and an
    // error text must be set.
    QCOMPARE(unmounted, unmountRefusal < 0);
    if (!unmounted) {
        QCOMPARE(why, FilesystemVerdict(unmountRefusal));
        QVERIFY(!error.isEmpty());
    } else {
        // udisks2 refuses to check a mounted file system: the unmount came first.
        QCOMPARE(service->checkFilesystem(QStringLiteral("sdb1"),
                     repair ? FilesystemCheck::Repair : FilesystemCheck::CheckOnly, &error),
            verdict);
        // An error text is expected exactly for Failed, NotAuthorised and ServiceMissing, and must
        // stay empty for every other verdict.
        QCOMPARE(error.isEmpty(),
            verdict != FilesystemVerdict::Failed && verdict != FilesystemVerdict::NotAuthorised
                && verdict != FilesystemVerdict::ServiceMissing);
    }
    // Without a mock there is no call log to inspect.
    if (!udisks)
        return;

    const QString path = BlockPath + QStringLiteral("sdb1");
    const QVariantMap noUserInteraction { { QStringLiteral("auth.no_user_interaction"), true } };
    const QList<QVariantList> unmounts = MockUdisks::calls(path, QStringLiteral("Unmount"));
    // One Unmount, refused or not, and always without user interaction.
    QCOMPARE(unmounts.size(), 1);
    QCOMPARE(MockUdisks::options(unmounts.first().value(0)), noUserInteraction);
    for (const QString& method : { QStringLiteral("Check"), QStringLiteral("Repair") }) {
        const QList<QVariantList> calls = MockUdisks::calls(path, method);
        // Check or Repair is expected once only after a successful unmount on a file system the
        // template marks checkable, and only the one matching the repair flag; "not repaired"
        // therefore still calls Repair.
        const bool asked = unmounted && answers.value("checkable", true).toBool()
            && (method == QLatin1String("Repair")) == repair;
        QCOMPARE(calls.size(), asked ? 1 : 0);
        for (const QVariantList& arguments : calls)
            QCOMPARE(MockUdisks::options(arguments.value(0)), noUserInteraction);
    }
}

QTEST_MAIN(DeviceUdisksTest)
#include "device_udisks_test.moc"
