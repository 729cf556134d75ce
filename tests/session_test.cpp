#include "DiskService.h"
#include "FailingReads.h"
#include "PackageBuilder.h"
#include "PenJobs.h"
#include "PenRecord.h"
#include "PenSession.h"
#include "Texts.h"

#include <QDir>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

namespace {

const QByteArray IniOne = "[SYS]\r\nSerial=PENSERIAL01\r\n";
const QByteArray IniTwo = "[SYS]\r\nSerial=PENSERIAL02\r\n";

// A disk service that records what it was asked, and when, against the files it sees. Its
// unmount, check and mount answer as the test scripts them, and log their calls in order.
class RecordingDisks : public DiskService {
public:
    explicit RecordingDisks(std::function<void()> onEject)
        : m_onEject(std::move(onEject))
    {
    }
    bool ejectDrive(const QString&, QString*) override
    {
        m_onEject();
        return true;
    }
    QString mountFilesystem(const QString& bsdName, QString* error) override
    {
        record("mount " + bsdName);
        *error = QStringLiteral("not here");
        return mountPoint;
    }
    bool unmountFilesystem(const QString& bsdName, FilesystemVerdict* why, QString* error) override
    {
        record("unmount " + bsdName);
        if (unmountHold)
            unmountHold->acquire();
        if (!unmountRefusal)
            return true;
        *why = *unmountRefusal;
        *error = QStringLiteral("refused to unmount");
        return false;
    }
    FilesystemVerdict checkFilesystem(const QString& bsdName, FilesystemCheck mode, QString* error) override
    {
        const bool afterRepair = calls().contains("repair " + bsdName);
        record((mode == FilesystemCheck::Repair ? "repair " : "check ") + bsdName);
        if (afterRepair && checkAfterRepair)
            return *checkAfterRepair;
        *error = checkError;
        return verdict;
    }
    void record(const QString& call)
    {
        QMutexLocker locker(&m_lock);
        m_calls.append(call);
    }
    QStringList calls()
    {
        QMutexLocker locker(&m_lock);
        return m_calls;
    }

    // Set before the calls, which come from the pen's thread.
    std::optional<FilesystemVerdict> unmountRefusal;
    QSemaphore* unmountHold = nullptr;
    FilesystemVerdict verdict = FilesystemVerdict::Clean;
    std::optional<FilesystemVerdict> checkAfterRepair; // what a check right after a repair answers
    QString checkError;
    QString mountPoint;

private:
    std::function<void()> m_onEject;
    QMutex m_lock;
    QStringList m_calls;
};

// Holds the first job of a kind on the pen's thread until released.
struct HeldKind {
    explicit HeldKind(QString kind)
    {
        PenJobs::jobStarting = [this, kind](const QString& started, std::stop_token) {
            if (started == kind && !held.exchange(true))
                release.acquire();
        };
    }
    ~HeldKind()
    {
        release.release(10);
        PenJobs::jobStarting = nullptr;
    }
    std::atomic<bool> held = false;
    QSemaphore release;
};

// One pen whose volume is a folder.
struct OnePen {
    QTemporaryDir volume;
    PenSession session;
    bool ejectSawPackage = false;
    RecordingDisks* disks = nullptr;

    OnePen()
    {
        QDir().mkpath(volume.filePath("SYS/INI"));
        QDir().mkpath(packages());
        writeFile(volume.filePath("SYS/INI/product.ini"), IniOne);
        session.setUsbMonitoringEnabled(false);
        session.setVolumePathResolver([this](const QString&) { return volume.path() + "/"; });
        auto recording = std::make_unique<RecordingDisks>(
            [this] { ejectSawPackage = QFileInfo::exists(packages() + "001.dar"); });
        disks = recording.get();
        disks->mountPoint = volume.path() + "/";
        session.setDiskService(std::move(recording));
        session.storePen(BuildPenRecord("vorna", "Pen", "0100", "sdb1", {}));
        QTRY_VERIFY(session.identityOf("sdb1").isKnown());
    }
    QString packages() const { return volume.filePath("USER/CUSTOM/"); }
    bool idle()
    {
        return QTest::qWaitFor([this] { return !session.penJobsRunning(); }, 30000);
    }
};

}

class SessionTest : public QObject {
    Q_OBJECT
private slots:
    void identityOfThePen();
    void writeRefusedForAnotherPen_data();
    void writeRefusedForAnotherPen();
    void ejectWaitsForTheWriteBefore();
    void cancelledBeforeItStarts();
    void refusalTexts();
    void listingKeepsWhatItRead_data();
    void listingKeepsWhatItRead();
    void filesystemCheck_data();
    void filesystemCheck();
    void filesystemCheckRefused_data();
    void filesystemCheckRefused();
    void filesystemCheckIsExclusive();
};

// Who a pen is comes from its volume: the serial of product.ini and the volume's device.
void SessionTest::identityOfThePen()
{
    OnePen pen;
    const PenIdentity identity = pen.session.identityOf("sdb1");
    QCOMPARE(identity.serial, QStringLiteral("PENSERIAL01"));
    QVERIFY(identity.device != 0);
    QCOMPARE(pen.session.pens().at("sdb1").serialText(), QStringLiteral("PENSERIAL01"));
}

// A removal confirmed for one pen runs only on that pen: another pen of the same model mounted
// where it was, or the pen gone, ends it before it touches anything.
void SessionTest::writeRefusedForAnotherPen_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("refusal");
    QTest::addColumn<bool>("kept");
    QTest::addRow("the same pen") << "none" << -1 << false;
    QTest::addRow("another pen at the same place") << "swap" << int(JobRefusal::OtherPen) << true;
    QTest::addRow("a stale mount that reads nothing") << "stale" << int(JobRefusal::PenGone) << true;
    QTest::addRow("the volume gone") << "gone" << int(JobRefusal::PenGone) << true;
    // Posted for the pen the user saw, which is swapped while the removal waits behind a listing.
    QTest::addRow("swapped while it waits") << "swap while waiting" << int(JobRefusal::OtherPen) << true;
    // The pen mounted elsewhere since, another pen of the model where it was: the path the
    // removal carries is on the other pen, which is asked, not the one at the new place.
    QTest::addRow("moved, another pen in its old place") << "moved" << int(JobRefusal::OtherPen) << true;
}

void SessionTest::writeRefusedForAnotherPen()
{
    QFETCH(QString, change);
    QFETCH(int, refusal);
    QFETCH(bool, kept);
    OnePen pen;
    const QString book = pen.packages() + "001.dar";
    PackageBuilder().title("数学").writeTo(book);
    // Who the user saw when asked.
    const PenIdentity seen = pen.session.identityOf("sdb1");
    if (change == "swap")
        writeFile(pen.volume.filePath("SYS/INI/product.ini"), IniTwo);
    else if (change == "stale")
        QFile::remove(pen.volume.filePath("SYS/INI/product.ini"));
    else if (change == "gone")
        pen.session.setVolumePathResolver([](const QString&) { return QStringLiteral("/nonexistent/pen/"); });
    QTemporaryDir moved;
    if (change == "moved") {
        QDir().mkpath(moved.filePath("SYS/INI"));
        QVERIFY(QFile::copy(pen.volume.filePath("SYS/INI/product.ini"), moved.filePath("SYS/INI/product.ini")));
        QDir().mkpath(moved.filePath("USER/CUSTOM"));
        writeFile(pen.volume.filePath("SYS/INI/product.ini"), IniTwo);
        pen.session.setVolumePathResolver([&moved](const QString&) { return moved.path() + "/"; });
    }

    std::optional<HeldKind> listing;
    if (change == "swap while waiting") {
        listing.emplace(PenJobKind::ListingJob);
        pen.session.listPen("sdb1", pen.volume.path() + "/", pen.packages(), [](const PenListing&) {});
        QTRY_VERIFY(listing->held);
    }

    std::optional<RemovalResult> removed;
    std::optional<JobRefusal> refused;
    pen.session.removePackage(
        "sdb1", seen, book, pen.packages(), [&](RemovalResult result) { removed = result; },
        [&](JobRefusal why) { refused = why; });
    if (listing) {
        writeFile(pen.volume.filePath("SYS/INI/product.ini"), IniTwo);
        listing->release.release();
    }
    QVERIFY(pen.idle());
    if (refusal < 0) {
        QCOMPARE(removed, std::optional(RemovalResult::Removed));
        QVERIFY(!refused);
    } else {
        QVERIFY(!removed);
        QCOMPARE(refused, std::optional(JobRefusal(refusal)));
    }
    QCOMPARE(QFileInfo::exists(book), kept);
}

// An eject asked for while a write runs waits for it, and nothing is written after it is asked
// for: a write posted then is refused.
void SessionTest::ejectWaitsForTheWriteBefore()
{
    OnePen pen;
    PackageBuilder().title("数学").writeTo(pen.packages() + "002.dar");
    HeldKind held(PenJobKind::WriteJob);
    const PenIdentity seen = pen.session.identityOf("sdb1");
    std::optional<StickerChangeResult> changed;
    StickerChangeRequest request { pen.packages() + "002.dar", "D", "dab", "002", "001", "0000",
        pen.packages() };
    pen.session.changeStickers(
        "sdb1", seen, request, [&](const StickerChangeResult& result) { changed = result; }, {});
    QTRY_VERIFY(held.held);
    QVERIFY(!pen.session.mayWrite("sdb1"));

    QSignalSpy started(&pen.session, &PenSession::ejectStarted);
    QSignalSpy finished(&pen.session, &PenSession::ejectFinished);
    QCOMPARE(pen.session.eject("sdb1"), PenSession::EjectStart::WaitsForWrites);
    QCOMPARE(pen.session.eject("sdb1"), PenSession::EjectStart::Refused);
    std::optional<JobRefusal> refused;
    pen.session.removePackage(
        "sdb1", seen, pen.packages() + "002.dar", pen.packages(), [](RemovalResult) { QFAIL("removed"); },
        [&](JobRefusal why) { refused = why; });
    QTRY_COMPARE(refused, std::optional(JobRefusal::EjectPending));
    QCOMPARE(started.count(), 0);

    held.release.release();
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(changed && changed->outcome == StickerChangeOutcome::Done);
    // The disk was ejected after the renumber had put the package under its new name.
    QVERIFY(pen.ejectSawPackage);
    QCOMPARE(started.count(), 1);
    QVERIFY(pen.session.pens().empty());
    QVERIFY(!pen.session.isEjecting());
}

// A job cancelled while it waits never runs; its refusal says so, and nothing else is told.
void SessionTest::cancelledBeforeItStarts()
{
    OnePen pen;
    HeldKind held(PenJobKind::ListingJob);
    pen.session.listPen("sdb1", pen.volume.path() + "/", pen.packages(), [](const PenListing&) {});
    QTRY_VERIFY(held.held);
    std::atomic<bool> ran = false;
    std::optional<JobRefusal> refused;
    const quint64 job = pen.session.post(
        "sdb1", JobAccess::Write, PenJobKind::WriteJob,
        [&](const PenJobContext&) -> PenDoor::Deliver {
            ran = true;
            return {};
        },
        [&](JobRefusal why) { refused = why; });
    QVERIFY(job != 0);
    pen.session.cancel("sdb1", job);
    QCOMPARE(refused, std::optional(JobRefusal::Cancelled));
    held.release.release();
    QVERIFY(pen.idle());
    QVERIFY(!ran);
}

void SessionTest::refusalTexts()
{
    QCOMPARE(textOf(JobRefusal::OtherPen), AppText::Unplugged);
    QCOMPARE(textOf(JobRefusal::PenGone), AppText::Unplugged);
    QCOMPARE(textOf(JobRefusal::EjectPending), AppText::EjectPending);
    QCOMPARE(textOf(JobRefusal::Cancelled), QString());
}

// A listing opens only the packages that changed since the pen's last one; the user's refresh
// opens them all, and so does a listing of another pen at the same volume, or of the pen
// plugged in again (its titles went with it).
void SessionTest::listingKeepsWhatItRead_data()
{
    QTest::addColumn<QString>("between");
    QTest::addColumn<bool>("full");
    QTest::addColumn<int>("read");
    QTest::addRow("the same pen") << "" << false << 0;
    QTest::addRow("refreshed") << "" << true << 3;
    QTest::addRow("another pen at the same place") << "swap" << false << 3;
    QTest::addRow("unplugged and plugged in again") << "replug" << false << 3;
}

void SessionTest::listingKeepsWhatItRead()
{
    QFETCH(QString, between);
    QFETCH(bool, full);
    QFETCH(int, read);
    OnePen pen;
    for (const QString name : { "001.dar", "002.dar", "003.dsr" }) {
        PackageBuilder().title(name.left(3)).writeTo(pen.packages() + name);
        QVERIFY(setModifiedTime(pen.packages() + name, -3600));
    }
    const QString volume = pen.volume.path() + "/";
    std::optional<PenListing> listed;
    const auto list = [&](PenSession::ListingRead how) {
        listed.reset();
        pen.session.listPen(
            "sdb1", volume, pen.packages(), [&](const PenListing& listing) { listed = listing; }, how);
        return QTest::qWaitFor([&] { return listed.has_value(); }, 30000);
    };
    QVERIFY(list(PenSession::ListingRead::Changed));
    if (between == "swap") {
        writeFile(pen.volume.filePath("SYS/INI/product.ini"), IniTwo);
    } else if (between == "replug") {
        pen.session.penUnplugged("sdb1");
        pen.session.storePen(BuildPenRecord("vorna", "Pen", "0100", "sdb1", {}));
        QTRY_VERIFY(pen.session.identityOf("sdb1").isKnown());
    }
    const CountingTitleReads counting;
    QVERIFY(list(full ? PenSession::ListingRead::Full : PenSession::ListingRead::Changed));
    QCOMPARE(counting.names().size(), read);
    QStringList titles;
    for (const ListData& row : listed->rows)
        titles << row.name;
    titles.sort();
    QCOMPARE(titles, (QStringList { "001", "002", "003" }));
}

// The pen is unmounted, checked (or repaired) and mounted again, then listed again; nothing is
// checked when it cannot be unmounted, and a failed check still mounts it again.
void SessionTest::filesystemCheck_data()
{
    QTest::addColumn<bool>("repair");
    QTest::addColumn<int>("unmountRefusal"); // -1: the unmount succeeds
    QTest::addColumn<FilesystemVerdict>("verdict"); // what the check or repair answers
    QTest::addColumn<bool>("mounts");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<FilesystemVerdict>("result");
    QTest::addColumn<QString>("text");

    const QStringList checked { "unmount sdb1", "check sdb1", "mount sdb1" };
    const QStringList unmountOnly { "unmount sdb1" };
    using V = FilesystemVerdict;
    QTest::addRow("clean") << false << -1 << V::Clean << true << checked << V::Clean << "文件系统没有问题。";
    QTest::addRow("damaged") << false << -1 << V::Damaged << true << checked << V::Damaged
                             << "文件系统有错误，建议先备份再修复。";
    // A repair is checked right after it, and the check decides what it came to.
    const QStringList repaired { "unmount sdb1", "repair sdb1", "check sdb1", "mount sdb1" };
    QTest::addRow("repaired") << true << -1 << V::Repaired << true << repaired << V::Repaired << "文件系统已修复。";
    QTest::addRow("repair said failed, check clean") << true << -1 << V::Failed << true << repaired
                                                     << V::Repaired << "文件系统已修复。";
    QTest::addRow("repair said repaired, check damaged")
        << true << -1 << V::Repaired << true << repaired << V::NotRepaired
        << "文件系统未能修复，请先备份点读笔上的点读包，再检查点读笔！";
    QTest::addRow("repair failed, check failed") << true << -1 << V::Failed << true << repaired << V::Failed
                                                 << "检查文件系统失败，请检查点读笔后重试！";
    QTest::addRow("repair not authorised: no check")
        << true << -1 << V::NotAuthorised << true << QStringList { "unmount sdb1", "repair sdb1", "mount sdb1" }
        << V::NotAuthorised << "没有权限检查文件系统。";
    QTest::addRow("no disk service") << false << int(V::ServiceMissing) << V::Clean << true << unmountOnly
                                     << V::ServiceMissing
                                     << "无法检查文件系统：系统没有提供磁盘服务（udisks2）。";
    QTest::addRow("check not authorised")
        << false << -1 << V::NotAuthorised << true << checked << V::NotAuthorised << "没有权限检查文件系统。";
    QTest::addRow("unmount busy: not checked")
        << false << int(V::Busy) << V::Clean << true << unmountOnly << V::Busy
        << "点读笔正在被使用，无法检查文件系统，请关闭正在使用点读笔的程序后重试！";
    QTest::addRow("check failed: mounted again") << false << -1 << V::Failed << true << checked << V::Failed
                                                 << "检查文件系统失败，请检查点读笔后重试！";
    QTest::addRow("not mounted again") << false << -1 << V::Clean << false << checked << V::Clean
                                       << "文件系统没有问题。\n点读笔未能重新挂载，请拔下后重新连接。";
}

void SessionTest::filesystemCheck()
{
    QFETCH(bool, repair);
    QFETCH(int, unmountRefusal);
    QFETCH(FilesystemVerdict, verdict);
    QFETCH(bool, mounts);
    QFETCH(QStringList, calls);
    QFETCH(FilesystemVerdict, result);
    QFETCH(QString, text);
    OnePen pen;
    if (unmountRefusal >= 0)
        pen.disks->unmountRefusal = FilesystemVerdict(unmountRefusal);
    pen.disks->verdict = verdict;
    if (verdict == FilesystemVerdict::Failed)
        pen.disks->checkError = QStringLiteral("fsck.vfat died");
    // The check after a repair answers what the repair's verdict should have been.
    if (repair && result != FilesystemVerdict::NotAuthorised)
        pen.disks->checkAfterRepair = result == FilesystemVerdict::Repaired ? FilesystemVerdict::Clean
            : result == FilesystemVerdict::NotRepaired                     ? FilesystemVerdict::Damaged
                                                                           : FilesystemVerdict::Failed;
    if (!mounts)
        pen.disks->mountPoint.clear();
    QSignalSpy moved(&pen.session, &PenSession::volumesMoved);

    std::optional<FilesystemCheckReport> report;
    pen.session.checkFilesystem(
        "sdb1", pen.session.identityOf("sdb1"), repair,
        [&](const FilesystemCheckReport& done) { report = done; }, [](JobRefusal) { QFAIL("refused"); });
    QVERIFY(pen.session.isCheckingFilesystem("sdb1"));
    QVERIFY(!pen.session.mayWrite("sdb1"));
    QTRY_VERIFY(report);
    QVERIFY(pen.idle());

    QCOMPARE(pen.disks->calls(), calls);
    QCOMPARE(report->result, result);
    const bool unmounted = unmountRefusal < 0;
    QCOMPARE(report->unmounted, unmounted);
    QCOMPARE(report->remounted, unmounted && mounts);
    // Still where it was when it was never unmounted.
    QCOMPARE(report->mountPoint, !unmounted || mounts ? pen.volume.path() + "/" : QString());
    QCOMPARE(report->detail.contains("fsck.vfat died"), verdict == FilesystemVerdict::Failed && unmounted);
    QCOMPARE(report->detail.contains("refused to unmount"), !unmounted);
    QCOMPARE(textOf(*report), text);
    // A pen that was unmounted is listed again, the window's listing with it.
    QCOMPARE(moved.count(), unmounted ? 1 : 0);
    if (unmounted)
        QCOMPARE(moved.first().first().toStringList(), QStringList { "sdb1" });
    QVERIFY(!pen.session.isCheckingFilesystem("sdb1"));
    QCOMPARE(pen.session.mayWrite("sdb1"), true);
    QVERIFY(!pen.session.diskJobsRunning());
}

// The check is bound to the pen the user saw, and never runs under an eject.
void SessionTest::filesystemCheckRefused_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<JobRefusal>("refusal");
    QTest::addRow("another pen at the same place") << "swap" << JobRefusal::OtherPen;
    QTest::addRow("being ejected") << "eject" << JobRefusal::EjectPending;
    QTest::addRow("unplugged") << "unplug" << JobRefusal::PenGone;
}

void SessionTest::filesystemCheckRefused()
{
    QFETCH(QString, change);
    QFETCH(JobRefusal, refusal);
    OnePen pen;
    const PenIdentity seen = pen.session.identityOf("sdb1");
    // The eject is held before it starts: it is pending while the check is asked for.
    HeldKind held(PenJobKind::WriteJob);
    if (change == "swap")
        writeFile(pen.volume.filePath("SYS/INI/product.ini"), IniTwo);
    else if (change == "eject")
        QCOMPARE(pen.session.eject("sdb1"), PenSession::EjectStart::Started);
    else if (change == "unplug")
        pen.session.penUnplugged("sdb1");

    std::optional<JobRefusal> refused;
    pen.session.checkFilesystem(
        "sdb1", seen, true, [](const FilesystemCheckReport&) { QFAIL("checked"); },
        [&](JobRefusal why) { refused = why; });
    if (change == "swap") {
        QTRY_VERIFY(held.held);
        held.release.release();
    }
    QTRY_COMPARE(refused, std::optional(refusal));
    held.release.release(10);
    QVERIFY(pen.idle());
    QCOMPARE(pen.disks->calls(), QStringList());
    QVERIFY(!pen.session.isCheckingFilesystem("sdb1"));
    QVERIFY(!pen.session.diskJobsRunning());
}

// Nothing else reaches the pen while it is unmounted for its check: a job posted meanwhile runs
// once it is mounted again.
void SessionTest::filesystemCheckIsExclusive()
{
    OnePen pen;
    QSemaphore unmounting;
    pen.disks->unmountHold = &unmounting;
    // A failing test must not leave the pen's thread waiting, which its session would wait for.
    const auto unblock = qScopeGuard([&] { unmounting.release(10); });
    std::optional<FilesystemCheckReport> report;
    pen.session.checkFilesystem("sdb1", pen.session.identityOf("sdb1"), false,
        [&](const FilesystemCheckReport& done) { report = done; }, {});
    QTRY_COMPARE(pen.disks->calls(), QStringList { "unmount sdb1" });
    pen.session.post(
        "sdb1", JobAccess::Read, PenJobKind::HeaderJob, [&](const PenJobContext&) -> PenDoor::Deliver {
            pen.disks->record("read");
            return {};
        });
    QTest::qWait(50);
    QCOMPARE(pen.disks->calls(), QStringList { "unmount sdb1" });
    unmounting.release();
    QTRY_VERIFY(report);
    QVERIFY(pen.idle());
    QCOMPARE(pen.disks->calls(), (QStringList { "unmount sdb1", "check sdb1", "mount sdb1", "read" }));
    QCOMPARE(report->result, FilesystemVerdict::Clean);
}

QTEST_GUILESS_MAIN(SessionTest)
#include "session_test.moc"
