// The check window driven from the main window, on a pen whose volume is a plain folder and a
// disk service that answers as each case scripts it: the report, each fix asked for and looked at
// again, the pen's other controls waiting meanwhile, and a pen pulled with the window open.
#include "AppDelegate.h"
#include "CheckWindow.h"
#include "DiskService.h"
#include "MainWindowDriver.h"
#include "PackageBuilder.h"
#include "PenCopyActions.h"
#include "Texts.h"

#include <QCheckBox>
#include <QDir>
#include <QMessageBox>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QTableView>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <optional>

namespace {

// Answers the check with `verdict` and the check right after a repair with `afterRepair`; holds
// the unmount while `hold` has no permit to give.
class ScriptedDisks : public DiskService {
public:
    bool ejectDrive(const QString&, QString*) override { return true; }
    QString mountFilesystem(const QString& bsdName, QString*) override
    {
        record("mount " + bsdName);
        return mountPoint;
    }
    bool unmountFilesystem(const QString& bsdName, FilesystemVerdict*, QString*) override
    {
        record("unmount " + bsdName);
        if (hold)
            hold->acquire();
        return true;
    }
    FilesystemVerdict checkFilesystem(const QString& bsdName, FilesystemCheck mode, QString*) override
    {
        const bool afterRepair = calls().contains("repair " + bsdName);
        record((mode == FilesystemCheck::Repair ? "repair " : "check ") + bsdName);
        if (mode == FilesystemCheck::Repair)
            return repairSays;
        return afterRepair ? afterRepairCheck : verdict;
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

    FilesystemVerdict verdict = FilesystemVerdict::Clean;
    FilesystemVerdict repairSays = FilesystemVerdict::Repaired;
    FilesystemVerdict afterRepairCheck = FilesystemVerdict::Clean;
    QSemaphore* hold = nullptr;
    QString mountPoint; // where the pen is mounted again

private:
    QMutex m_lock;
    QStringList m_calls;
};

// One pen (sdb1, PENSERIAL01) with a clean book, a package cut short and a leftover copy.
struct CheckedPen {
    QTemporaryDir volume;
    ScriptedDisks* disks;
    MainWindowDriver driver;
    bool finished = false;
    QStringList asked; // the questions, in order
    QString reply; // the button to click: by its text

    explicit CheckedPen(std::unique_ptr<ScriptedDisks> scripted = std::make_unique<ScriptedDisks>())
        : disks(scripted.get())
        , driver(std::move(scripted))
    {
        disks->mountPoint = volume.path() + "/";
        CheckWindow::finishedHook = [this](CheckWindow&) { finished = true; };
        CheckWindow::answer = [this](QMessageBox& box) -> QAbstractButton* {
            asked.append(box.text());
            const QList<QAbstractButton*> buttons = box.buttons();
            for (QAbstractButton* button : buttons)
                if (button->text() == reply)
                    return button;
            return nullptr;
        };
        // 001 as an install leaves it: its book code and the code's masked copy agree.
        const quint32 code = 56001;
        QByteArray masked = le32(code);
        for (char& c : masked)
            c = char(quint8(c) ^ 0x5A ^ 0x3B);
        PackageBuilder(512)
            .title(QStringLiteral("语文"))
            .bytesAt(336, le32(code))
            .byteAt(343, 0x5A)
            .bytesAt(373, masked)
            .writeTo(packages() + "001.dar");
        writeFile(packages() + "002.dar", {});
        driver.addPen("sdb1", volume.path() + "/", "[SYS]\r\nSerial=PENSERIAL01\r\n");
        driver.waitForPen();
    }
    ~CheckedPen()
    {
        CheckWindow::finishedHook = nullptr;
        CheckWindow::answer = nullptr;
    }
    QString packages() const { return volume.filePath("USER/CUSTOM") + "/"; }
    QStringList entries() const
    {
        return QDir(packages()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    CheckWindow* open()
    {
        driver.click(driver.button("btnCheck"));
        return driver.app.checkWindow("sdb1");
    }
    // Clicks and waits for the window to show what it came to.
    bool run(QPushButton* button)
    {
        finished = false;
        button->click();
        return QTest::qWaitFor([this] { return finished; }, 30000) && driver.waitForPen();
    }
    static QStringList described(const CheckWindow& window)
    {
        QStringList rows;
        for (const PenFinding& finding : window.findings())
            rows.append(finding.name + " " + textOf(finding.kind) + " " + textOf(finding.action));
        return rows;
    }
};

}

class CheckUiTest : public QObject {
    Q_OBJECT
private slots:
    void reportAndFixes();
    void repairOfferedAndLookedAtAgain_data();
    void repairOfferedAndLookedAtAgain();
    void penPulledWithWindowOpen();
};

// The check runs as the pen's only job (the main window's writes wait), reports each finding
// with what can be done, and each fix is asked first, done only on a yes, and checked again.
void CheckUiTest::reportAndFixes()
{
    auto scripted = std::make_unique<ScriptedDisks>();
    QSemaphore hold;
    scripted->hold = &hold;
    CheckedPen pen(std::move(scripted));
    // A failed step still lets the pen's thread go.
    const auto release = qScopeGuard([&] { hold.release(10); });
    CheckWindow* window = pen.open();
    QVERIFY(window && window->isVisible() && !window->isModal());
    QVERIFY(window->filesystemBox()->isChecked());

    pen.finished = false;
    window->startButton()->click();
    QTRY_VERIFY(pen.disks->calls().contains("unmount sdb1"));
    // Meanwhile nothing else runs on the pen (an eject would wait for it), and the window cannot
    // be started twice.
    for (const char* name : { "btnInstall", "btnRemove", "btnBackup", "btnRestore", "btnCopy" })
        QVERIFY2(!pen.driver.button(name)->isEnabled(), name);
    QVERIFY(!window->startButton()->isEnabled());
    QVERIFY(window->cancelButton()->isVisible());
    QTRY_COMPARE(window->status(), CheckText::CheckingFilesystem);
    hold.release(10);
    QVERIFY(QTest::qWaitFor([&] { return pen.finished; }, 30000) && pen.driver.waitForPen());
    QCOMPARE(pen.disks->calls(), (QStringList { "unmount sdb1", "check sdb1", "mount sdb1" }));

    const QString reinstall = textOf(PenFindingAction::Reinstall);
    const QStringList damaged { "002.dar " + textOf(PenFindingKind::LengthMismatch) + " " + reinstall,
        "002.dar " + textOf(PenFindingKind::TitleUnreadable) + " " + reinstall };
    QCOMPARE(CheckedPen::described(*window), damaged);
    QCOMPARE(window->findingList()->topLevelItemCount(), 2);
    QCOMPARE(window->findingList()->topLevelItem(0)->text(0), QStringLiteral("002"));
    QCOMPARE(window->filesystemLine(), textOf(FilesystemVerdict::Clean));
    QVERIFY2(window->status().contains(CheckText::PackagesFound.arg(2).arg(2)), qPrintable(window->status()));
    QVERIFY(!window->repairButton()->isVisible());
    QVERIFY(!window->removeLeftoversButton()->isVisible());
    QVERIFY(pen.driver.button("btnInstall")->isEnabled());

    // A copy an interrupted install left, found by a check of the packages alone, which leaves
    // the pen mounted and the file system's last verdict shown.
    writeFile(pen.packages() + ".penshelf-abcd1234.tmp", PackageBuilder(40).bytes());
    window->filesystemBox()->setChecked(false);
    QCOMPARE(window->startButton()->text(), CheckText::Again);
    QVERIFY(pen.run(window->startButton()));
    QCOMPARE(CheckedPen::described(*window),
        QStringList { ".penshelf-abcd1234.tmp " + textOf(PenFindingKind::Leftover) + " "
            + textOf(PenFindingAction::RemoveLeftover) }
            + damaged);
    QCOMPARE(pen.disks->calls().size(), 3);
    QCOMPARE(window->filesystemLine(), textOf(FilesystemVerdict::Clean));
    QVERIFY(window->removeLeftoversButton()->isEnabled());
    // A package is removed only once chosen in the list.
    QVERIFY(window->removePackagesButton()->isVisible() && !window->removePackagesButton()->isEnabled());

    // Cancelled: the leftover stays, nothing runs.
    pen.reply = AppText::Cancel;
    window->removeLeftoversButton()->click();
    QCOMPARE(pen.asked.size(), 1);
    QVERIFY2(pen.asked[0].contains(".penshelf-abcd1234.tmp"), qPrintable(pen.asked[0]));
    QVERIFY(!window->isRunning());
    QVERIFY(pen.entries().contains(".penshelf-abcd1234.tmp"));

    // Yes: it goes, and the check after it no longer finds it (nor unmounts the pen again).
    pen.reply = AppText::Remove;
    QVERIFY(pen.run(window->removeLeftoversButton()));
    QCOMPARE(pen.entries(), (QStringList { "001.dar", "002.dar" }));
    QVERIFY2(window->status().startsWith(CheckText::LeftoversRemoved.arg(1)), qPrintable(window->status()));
    QCOMPARE(CheckedPen::described(*window), damaged);
    QVERIFY(!window->removeLeftoversButton()->isVisible());
    QCOMPARE(pen.disks->calls().count("unmount sdb1"), 1);

    // Both rows of the package chosen: it is asked about and removed once, by number and title.
    window->findingList()->selectAll();
    QVERIFY(window->removePackagesButton()->isEnabled());
    QVERIFY(pen.run(window->removePackagesButton()));
    QCOMPARE(pen.asked.size(), 3);
    QVERIFY2(pen.asked[2].contains("002") && pen.asked[2].count("002.dar") == 1, qPrintable(pen.asked[2]));
    QCOMPARE(pen.entries(), QStringList { "001.dar" });
    QVERIFY(window->findings().isEmpty());
    QVERIFY2(window->status().startsWith(CheckText::PackagesRemoved.arg(1)), qPrintable(window->status()));
    QVERIFY2(window->status().contains(CheckText::PackagesClean), qPrintable(window->status()));
    // The main window lists what is left.
    QCOMPARE(pen.driver.listBook()->model()->rowCount(), 1);

    // Closed: the main window's button opens a new one.
    window->closeButton()->click();
    QTRY_VERIFY(!pen.driver.app.checkWindow("sdb1"));
}

void CheckUiTest::repairOfferedAndLookedAtAgain_data()
{
    QTest::addColumn<QString>("reply"); // to the repair question
    QTest::addColumn<FilesystemVerdict>("afterRepair"); // what the check after the repair finds
    QTest::addColumn<QStringList>("calls"); // after the first check's
    QTest::addColumn<FilesystemVerdict>("shown");
    QTest::addColumn<bool>("backupAsked");

    const QStringList repaired { "unmount sdb1", "repair sdb1", "check sdb1", "mount sdb1" };
    QTest::addRow("repaired") << CheckText::Repair << FilesystemVerdict::Clean << repaired
                              << FilesystemVerdict::Repaired << false;
    // The repair's own word is not taken: a file system still damaged is offered again.
    QTest::addRow("still damaged") << CheckText::Repair << FilesystemVerdict::Damaged << repaired
                                   << FilesystemVerdict::NotRepaired << false;
    QTest::addRow("cancelled") << AppText::Cancel << FilesystemVerdict::Clean << QStringList {}
                               << FilesystemVerdict::Damaged << false;
    // The backup first: nothing is repaired, the main window's backup is asked for.
    QTest::addRow("backup first") << CheckText::BackupFirst << FilesystemVerdict::Clean << QStringList {}
                                  << FilesystemVerdict::Damaged << true;
}

void CheckUiTest::repairOfferedAndLookedAtAgain()
{
    QFETCH(QString, reply);
    QFETCH(FilesystemVerdict, afterRepair);
    QFETCH(QStringList, calls);
    QFETCH(FilesystemVerdict, shown);
    QFETCH(bool, backupAsked);
    auto scripted = std::make_unique<ScriptedDisks>();
    scripted->verdict = FilesystemVerdict::Damaged;
    scripted->repairSays = FilesystemVerdict::Repaired;
    scripted->afterRepairCheck = afterRepair;
    CheckedPen pen(std::move(scripted));
    bool backupChosen = false;
    PenCopyActions::folderChooser = [&](const QString&) {
        backupChosen = true;
        return QString();
    };
    const auto reset = qScopeGuard([] { PenCopyActions::folderChooser = nullptr; });
    CheckWindow* window = pen.open();
    QVERIFY(window);
    QVERIFY(pen.run(window->startButton()));
    QCOMPARE(window->filesystemVerdict(), FilesystemVerdict::Damaged);
    QVERIFY(window->repairButton()->isVisible() && window->repairButton()->isEnabled());

    pen.reply = reply;
    const int before = int(pen.disks->calls().size());
    if (calls.isEmpty())
        window->repairButton()->click();
    else
        QVERIFY(pen.run(window->repairButton()));
    QCOMPARE(pen.asked.size(), 1);
    QCOMPARE(pen.asked[0], CheckText::RepairQuestion);
    QCOMPARE(pen.disks->calls().mid(before), calls);
    QCOMPARE(window->filesystemVerdict(), shown);
    QCOMPARE(window->repairButton()->isVisible(), shown != FilesystemVerdict::Repaired);
    QTRY_COMPARE(backupChosen, backupAsked);
    // Every package is read again after a repair, and the book is still listed.
    if (!calls.isEmpty())
        QVERIFY2(window->status().startsWith(textOf(shown)), qPrintable(window->status()));
    QCOMPARE(pen.entries(), (QStringList { "001.dar", "002.dar" }));
}

// Pulled with the window open: it says so and offers nothing more.
void CheckUiTest::penPulledWithWindowOpen()
{
    CheckedPen pen;
    CheckWindow* window = pen.open();
    QVERIFY(window);
    QVERIFY(pen.run(window->startButton()));
    pen.driver.volumes.remove("sdb1");
    pen.driver.app.session()->penUnplugged("sdb1");
    QVERIFY(pen.driver.waitForPen());
    QCOMPARE(window->status(), CheckText::PenGone);
    for (QPushButton* button : { window->startButton(), window->removeLeftoversButton(), window->removePackagesButton() })
        QVERIFY(!button->isEnabled());
    // The window stays until closed; the main window's button is off with no pen.
    QVERIFY(!pen.driver.button("btnCheck")->isEnabled() || pen.driver.app.checkWindow("sdb1"));
    window->closeButton()->click();
    QTRY_VERIFY(!pen.driver.app.checkWindow("sdb1"));
    QVERIFY(!pen.driver.button("btnCheck")->isEnabled());
}

QTEST_MAIN(CheckUiTest)
#include "check_ui_test.moc"
