#include "AppDelegate.h"
#include "BackupManifest.h"
#include "ConflictWindow.h"
#include "FailingSync.h"
#include "MainThreadGuard.h"
#include "MainWindowDriver.h"
#include "ManyPensWindow.h"
#include "PackageBuilder.h"
#include "PenCopyActions.h"
#include "PenJobs.h"
#include "PenRecord.h"
#include "InstWindow.h"
#include "Texts.h"
#include "TransferWindow.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

namespace {

// The main window with two pens of the same model, whose volumes are plain folders.
struct TwoPens {
    QTemporaryDir root;
    MainWindowDriver driver;
    QString summary; // of the last transfer window
    int bar = -1; // its progress bar once finished, and the bar's maximum
    int barMaximum = -1;

    TwoPens()
    {
        TransferWindow::finishedHook = [this](TransferWindow& window) {
            summary = window.summary()->toPlainText();
            bar = window.progressBar()->value();
            barMaximum = window.progressBar()->maximum();
            window.closeButton()->click();
        };
        for (const QString& pen : { QStringLiteral("sdb1"), QStringLiteral("sdc1") }) {
            const QString volume = root.filePath(pen == "sdb1" ? "PEN ONE" : "PEN TWO") + "/";
            QDir().mkpath(volume + "USER/CUSTOM");
            driver.volumes.insert(pen, volume);
        }
    }
    ~TwoPens()
    {
        TransferWindow::finishedHook = nullptr;
        ConflictWindow::shownHook = nullptr;
        PenCopyActions::folderChooser = nullptr;
        PenCopyActions::penChooser = nullptr;
    }
    // product.ini of 25 bytes or more: the serial is bytes 14 to 24.
    void plug(const QString& bsdName)
    {
        const QByteArray ini
            = bsdName == "sdb1" ? "[SYS]\r\nSerial=PENSERIAL01\r\n" : "[SYS]\r\nSerial=PENSERIAL02\r\n";
        // On the pen too, where the session reads who the pen is before each write.
        writeFile(driver.volumes.value(bsdName) + "SYS/INI/product.ini", ini);
        driver.addPen(bsdName, driver.volumes.value(bsdName), ini);
    }
    void plugBoth()
    {
        plug("sdb1");
        plug("sdc1");
    }
    QString packages(const QString& bsdName) const { return driver.volumes.value(bsdName) + "USER/CUSTOM/"; }
};

QStringList names(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

}

class BackupUiTest : public QObject {
    Q_OBJECT
private slots:
    void pensToldApart();
    void severalRowsSelected();
    void backupAndRestoreThroughTheWindow();
    void copySelectedRowsToTheOtherPen();
    void backupCancelledLeavesNoPackage();
    void markupFromOutsideIsShownAsText();
    void backupOfNoPackageNamesItsEntries();
    void penSwappedWhileAskedIsNotWritten_data();
    void penSwappedWhileAskedIsNotWritten();
    void barOfAFinishedRun_data();
    void barOfAFinishedRun();
    void restoreOntoAPulledPen();
};

void BackupUiTest::pensToldApart()
{
    TwoPens w;
    w.plugBoth();
    const QComboBox* selector = w.driver.widget<QComboBox>("listKavo");
    QCOMPARE(selector->count(), 2);
    // The item texts stay as they are, the same for both pens; the tooltips differ.
    QCOMPARE(selector->itemText(0), selector->itemText(1));
    const QString first = selector->itemData(0, Qt::ToolTipRole).toString();
    const QString second = selector->itemData(1, Qt::ToolTipRole).toString();
    QVERIFY2(first.contains("PENSERIAL01") && first.contains("PEN ONE"), qPrintable(first));
    QVERIFY2(second.contains("PENSERIAL02") && second.contains("PEN TWO"), qPrintable(second));
    QVERIFY(first.contains(QStringLiteral("可用")));
    QCOMPARE(w.driver.widget<QLabel>("dtPenInfo")->text(), QStringLiteral("卷标：PEN ONE"));
    QCOMPARE(w.driver.widget<QLineEdit>("snKavo")->toolTip(), first);
    w.driver.selectPen(1);
    QCOMPARE(w.driver.widget<QLabel>("dtPenInfo")->text(), QStringLiteral("卷标：PEN TWO"));
}

void BackupUiTest::severalRowsSelected()
{
    TwoPens w;
    PackageBuilder(512)
        .title(QStringLiteral("数学"))
        .bytesAt(379, le32(7))
        .writeTo(w.packages("sdb1") + "012.dar");
    PackageBuilder(512).title(QStringLiteral("语文")).writeTo(w.packages("sdb1") + "013.das");
    w.plug("sdb1");
    // One pen: nothing to copy to.
    w.driver.select(QStringLiteral("自制-012"));
    QVERIFY(!w.driver.button("btnCopy")->isEnabled());
    w.plug("sdc1");
    QVERIFY(!w.driver.button("btnCopy")->isEnabled()); // the rescan cleared the selection

    // One row: the edit area as always.
    w.driver.select(QStringLiteral("自制-012"));
    QVERIFY(w.driver.button("btnCopy")->isEnabled());
    QVERIFY(w.driver.button("btnApply")->isEnabled());
    QCOMPARE(w.driver.widget<QLineEdit>("dtBookOid")->text(), QStringLiteral("012"));
    QCOMPARE(w.driver.widget<QLineEdit>("dtOffsetOid")->text(), QStringLiteral("0007"));
    // Two rows: no single package to edit or remove; the fields keep their text.
    w.driver.select(QStringLiteral("智能-013"), Qt::ControlModifier);
    QCOMPARE(w.driver.app.selectedBooks().size(), 2);
    QVERIFY(w.driver.button("btnCopy")->isEnabled());
    for (const char* name : { "btnApply", "btnRemove" })
        QVERIFY(!w.driver.button(name)->isEnabled());
    for (const char* name : { "dtBookName", "dtBookOid", "dtOffsetOid" })
        QVERIFY(!w.driver.widget<QLineEdit>(name)->isEnabled());
    QCOMPARE(w.driver.widget<QLineEdit>("dtBookOid")->text(), QStringLiteral("012"));
    // Back to one row.
    w.driver.select(QStringLiteral("智能-013"));
    QVERIFY(w.driver.button("btnApply")->isEnabled());
    QCOMPARE(w.driver.widget<QLineEdit>("dtBookOid")->text(), QStringLiteral("013"));
}

void BackupUiTest::backupAndRestoreThroughTheWindow()
{
    TwoPens w;
    const QByteArray maths = PackageBuilder(3000).title(QStringLiteral("数学")).bytes();
    const QByteArray story = PackageBuilder(900).title(QStringLiteral("故事")).bytes();
    writeFile(w.packages("sdb1") + "012.dar", maths);
    writeFile(w.packages("sdb1") + "014.dsr", story);
    const QByteArray other = PackageBuilder(100).title(QStringLiteral("别的")).bytes();
    writeFile(w.packages("sdc1") + "012.dar", other);
    w.plugBoth();

    const QString folder = w.root.filePath("backup");
    QDir().mkpath(folder);
    PenCopyActions::folderChooser = [&](const QString&) { return folder; };
    w.driver.click(w.driver.button("btnBackup"));
    QVERIFY2(w.summary.contains(QStringLiteral("已备份 2 个")), qPrintable(w.summary));
    QCOMPARE(names(folder), QStringList({ "012.dar", "014.dsr", ManifestFileName }));
    QCOMPARE(
        readUnguarded([&] { return BackupManifest::read(folder); })->serial, QStringLiteral("PENSERIAL01"));

    // Restored onto the second pen, where 012.dar is taken: the user moves it to 001.
    w.driver.selectPen(1);
    QStringList offered;
    ConflictWindow::shownHook = [&](ConflictWindow& ask) {
        for (QComboBox* choice : ask.choices()) {
            offered << choice->itemText(1);
            choice->setCurrentIndex(1);
        }
        ask.findChild<QPushButton*>("btnContinue")->click();
    };
    w.driver.click(w.driver.button("btnRestore"));
    QCOMPARE(offered, QStringList { QStringLiteral("改为 001.dar") });
    QVERIFY2(w.summary.contains(QStringLiteral("已复制 2 个，跳过 0 个，失败 0 个")), qPrintable(w.summary));
    QCOMPARE(names(w.packages("sdc1")), QStringList({ "001.dar", "012.dar", "014.dsr" }));
    QCOMPARE(readFile(w.packages("sdc1") + "001.dar"), maths);
    QCOMPARE(readFile(w.packages("sdc1") + "012.dar"), other);
    QCOMPARE(readFile(w.packages("sdc1") + "014.dsr"), story);
    // Rescanned: the table lists what the pen now holds.
    QVERIFY(
        w.driver.rowOf(QStringLiteral("自制-001")) >= 0 && w.driver.rowOf(QStringLiteral("故事-014")) >= 0);

    // Backing up again into the same folder copies nothing and says why.
    w.driver.selectPen(0);
    w.driver.click(w.driver.button("btnBackup"));
    QVERIFY2(w.summary.contains(QStringLiteral("只复制了新的和有改动的文件")), qPrintable(w.summary));
    QVERIFY2(w.summary.contains(QStringLiteral("已备份 0 个，未改动 2 个")), qPrintable(w.summary));
}

void BackupUiTest::copySelectedRowsToTheOtherPen()
{
    TwoPens w;
    QMap<QString, QByteArray> books;
    for (const QString& name : QStringList { "012.dar", "013.das", "014.dsr" }) {
        books[name] = PackageBuilder(700 + name.left(3).toInt()).title(name).bytes();
        writeFile(w.packages("sdc1") + name, books[name]);
    }
    w.plugBoth();
    w.driver.selectPen(1);
    w.driver.select(QStringLiteral("自制-012"));
    w.driver.select(QStringLiteral("故事-014"), Qt::ControlModifier);
    QStringList offered;
    PenCopyActions::penChooser = [&](const QStringList& pens) {
        offered = pens;
        return pens.value(0);
    };
    w.driver.click(w.driver.button("btnCopy"));
    QCOMPARE(offered.size(), 1);
    QVERIFY2(offered.first().contains("PENSERIAL01"), qPrintable(offered.first()));
    QVERIFY2(w.summary.contains(QStringLiteral("已复制 2 个")), qPrintable(w.summary));
    QCOMPARE(names(w.packages("sdb1")), QStringList({ "012.dar", "014.dsr" }));
    QCOMPARE(readFile(w.packages("sdb1") + "012.dar"), books["012.dar"]);
    QCOMPARE(readFile(w.packages("sdb1") + "014.dsr"), books["014.dsr"]);
}

// A backup runs in a window of its own while the main window goes on; 取消 stops it, and the
// folder holds no package it did not finish. Nothing is written to the pen meanwhile.
void BackupUiTest::backupCancelledLeavesNoPackage()
{
    TwoPens w;
    writeFile(w.packages("sdb1") + "012.dar", PackageBuilder(3000).title(QStringLiteral("数学")).bytes());
    w.plug("sdb1");
    const QString folder = w.root.filePath("backup");
    QDir().mkpath(folder);
    PenCopyActions::folderChooser = [&](const QString&) { return folder; };
    std::atomic<bool> started = false;
    QSemaphore release;
    PenJobs::jobStarting = [&](const QString& kind, std::stop_token stop) {
        if (!kind.isEmpty())
            return;
        started = true;
        while (!release.tryAcquire(1, 10) && !stop.stop_requested()) { }
    };
    const auto reset = qScopeGuard([] { PenJobs::jobStarting = nullptr; });
    QTest::mouseClick(w.driver.button("btnBackup"), Qt::LeftButton);
    QTRY_VERIFY(started);
    TransferWindow* window = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        window = window ? window : qobject_cast<TransferWindow*>(top);
    QVERIFY(window && window->isVisible() && !window->isModal());
    for (const char* name : { "btnInstall", "btnBackup", "btnRestore" })
        QVERIFY2(!w.driver.button(name)->isEnabled(), name);
    window->cancelButton()->click();
    QVERIFY(w.driver.waitForPen());
    QVERIFY2(w.summary.contains(AppText::Cancelled), qPrintable(w.summary));
    QVERIFY(!names(folder).contains("012.dar"));
    QVERIFY(w.driver.button("btnInstall")->isEnabled());
}

// Titles, names and labels come from pens and backup folders: a label that took them for rich
// text would load what an <img> names (a device, a FIFO) on the window's thread.
void BackupUiTest::markupFromOutsideIsShownAsText()
{
    TwoPens w;
    const QString markup = QStringLiteral("<img src=\"/dev/zero\"><b>粗</b>");
    writeFile(w.packages("sdb1") + "012.dar", PackageBuilder(300).title(markup).bytes());
    w.plug("sdb1");

    Qt::TextFormat format = Qt::AutoText;
    QString text;
    AppDelegate::alertHook = [&](QMessageBox& box) -> QAbstractButton* {
        format = box.textFormat();
        text = box.text();
        return nullptr;
    };
    const auto reset = qScopeGuard([] { AppDelegate::alertHook = nullptr; });
    w.driver.select(QStringLiteral("自制-012"));
    w.driver.click(w.driver.button("btnRemove"));
    QCOMPARE(format, Qt::PlainText);
    QVERIFY2(text.startsWith(markup), qPrintable(text));

    // Every label of every window, including those a later change adds.
    TransferPlan plan;
    plan.plan = { PlannedItem { { "x", markup, markup, 1, {} }, true, {}, PlannedItem::Choice::Skip, {}, {} } };
    TransferWindow transfer(markup);
    ConflictWindow conflicts(plan);
    InstWindow install;
    // The many-pens window with its rows, which it makes once a run starts.
    ManyPensWindow::filesChooser = [&] {
        const QString source = w.root.filePath(markup.left(4) + ".dab").remove('"');
        writeFile(source, PackageBuilder(300).title(markup).bytes());
        return QStringList { source };
    };
    bool ran = false;
    ManyPensWindow::finishedHook = [&](ManyPensWindow&) { ran = true; };
    const auto resetMany = qScopeGuard([] {
        ManyPensWindow::filesChooser = nullptr;
        ManyPensWindow::finishedHook = nullptr;
    });
    ManyPensWindow many(w.driver.app.session());
    many.findChild<QPushButton*>("btnChooseFiles")->click();
    many.startButton()->click();
    // A plan that is not plain (a pen left out) is shown first, then carried out.
    QTRY_VERIFY(ran || many.isWaiting());
    if (many.isWaiting())
        many.startButton()->click();
    QTRY_VERIFY(ran);
    QVERIFY(w.driver.waitForPen());
    QVERIFY(many.penStatus("sdb1"));
    for (QWidget* window : std::initializer_list<QWidget*> { w.driver.app.window(), &transfer, &conflicts, &install, &many })
        for (QLabel* label : window->findChildren<QLabel*>())
            QVERIFY2(label->textFormat() == Qt::PlainText,
                qPrintable(window->metaObject()->className() + QStringLiteral(" ") + label->objectName()));
}

// Pens of one model are mounted at the same place: a pen swapped for another while the user
// answers a question is not the pen the work was asked for. Nothing of the first pen's work
// reaches the second, and the backup folder keeps what it held.
void BackupUiTest::penSwappedWhileAskedIsNotWritten_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("swappedDuring");
    QTest::addColumn<QString>("said");
    // The backup is of the pen that is there once the folder is chosen: this folder holds
    // another pen's backup, and the two are never mixed.
    QTest::newRow("backup, while the folder is chosen") << "btnBackup" << "folder" << AppText::BackupOtherPen;
    // The names were planned on the first pen, and a plan is for the pen it was made on.
    QTest::newRow("restore, while the taken names are asked") << "btnRestore" << "conflicts" << AppText::Unplugged;
    // Pulled and not replaced: the window says so instead of doing nothing.
    QTest::newRow("backup, pulled while the folder is chosen") << "btnBackup" << "pulled" << AppText::Unplugged;
}

void BackupUiTest::penSwappedWhileAskedIsNotWritten()
{
    QFETCH(QString, action);
    QFETCH(QString, swappedDuring);
    QFETCH(QString, said);
    TwoPens w;
    const QByteArray first = PackageBuilder(2000).title(QStringLiteral("第一支笔")).bytes();
    writeFile(w.packages("sdb1") + "012.dar", first);
    w.plug("sdb1");
    // The folder holds a backup of the first pen, made earlier.
    const QString folder = w.root.filePath("backup");
    QDir().mkpath(folder);
    PenCopyActions::folderChooser = [&](const QString&) { return folder; };
    w.driver.click(w.driver.button("btnBackup"));
    QVERIFY2(w.summary.contains(QStringLiteral("已备份 1 个")), qPrintable(w.summary));
    w.summary.clear();
    // The pen holds another book at 012 by the time of the restore, so that the restore asks.
    if (swappedDuring == "conflicts")
        writeFile(w.packages("sdb1") + "012.dar", PackageBuilder(1800).title(QStringLiteral("又一本")).bytes());

    // Another pen of the model takes the first one's place: another serial, another book.
    const QByteArray second = PackageBuilder(1500).title(QStringLiteral("第二支笔")).bytes();
    const auto swap = [&] {
        // Unplugged, and the other pen plugged in, as the desktop's events say.
        w.driver.app.session()->penUnplugged("sdb1");
        const QByteArray ini = "[SYS]\r\nSerial=PENSERIAL09\r\n";
        writeFile(w.driver.volumes.value("sdb1") + "SYS/INI/product.ini", ini);
        writeFile(w.packages("sdb1") + "012.dar", second);
        w.driver.app.session()->storePen(BuildPenRecord("vorna", "Pen", "0100", "sdb1", ini));
    };
    PenCopyActions::folderChooser = [&](const QString&) {
        if (swappedDuring == "pulled")
            w.driver.app.session()->penUnplugged("sdb1");
        if (swappedDuring == "folder") {
            swap();
            [&] { QVERIFY(w.driver.waitForPen()); }();
        }
        return folder;
    };
    ConflictWindow::shownHook = [&](ConflictWindow& ask) {
        if (swappedDuring == "conflicts")
            swap();
        for (QComboBox* choice : ask.choices())
            choice->setCurrentIndex(1);
        ask.findChild<QPushButton*>("btnContinue")->click();
    };
    w.driver.click(w.driver.button(qPrintable(action)));
    QVERIFY(w.driver.waitForPen());

    const QString shown = w.summary.isEmpty() ? w.driver.info() : w.summary;
    QVERIFY2(shown.startsWith(said), qPrintable(shown));
    QCOMPARE(names(w.packages("sdb1")), QStringList { "012.dar" });
    QCOMPARE(readFile(w.packages("sdb1") + "012.dar"), swappedDuring == "pulled" ? first : second);
    QCOMPARE(readFile(folder + "/012.dar"), first);
    QCOMPARE(readUnguarded([&] { return BackupManifest::read(folder); })->serial, QStringLiteral("PENSERIAL01"));
}

// A manifest that lists nothing a pen may hold: the restore says there is nothing to restore
// and which entries it left out, and writes nothing.
void BackupUiTest::backupOfNoPackageNamesItsEntries()
{
    TwoPens w;
    w.plug("sdb1");
    const QString folder = w.root.filePath("backup");
    QDir().mkpath(folder);
    writeFile(folder + "/" + ManifestFileName,
        R"({"format": 1, "serial": "PENSERIAL01", "date": "2026-12-10T19:30:00Z", "files": [
           {"name": "../escape.dar", "title": "x", "size": 3,
            "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}]})");
    PenCopyActions::folderChooser = [&](const QString&) { return folder; };
    w.driver.click(w.driver.button("btnRestore"));
    QCOMPARE(w.driver.info(), AppText::BackupNone + "\n" + refusedLine({ "../escape.dar" }));
    QVERIFY(w.summary.isEmpty());
    QCOMPARE(names(w.packages("sdb1")), QStringList());
}

void BackupUiTest::barOfAFinishedRun_data()
{
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<bool>("stoppedEarly");
    QTest::addColumn<bool>("full");

    QTest::addRow("tried everything") << false << false << true;
    // A pen gone, or a job refused: the bar does not claim the whole set.
    QTest::addRow("stopped early") << false << true << false;
    QTest::addRow("cancelled") << true << true << false;
    QTest::addRow("cancelled, the last file done") << true << false << false;
}

void BackupUiTest::barOfAFinishedRun()
{
    QFETCH(bool, cancelled);
    QFETCH(bool, stoppedEarly);
    QFETCH(bool, full);

    TransferWindow window(QStringLiteral("正在复制"));
    window.progress(370, 1000, QStringLiteral("012.dar"));
    const int reached = window.progressBar()->value();
    QVERIFY(reached > 0 && reached < window.progressBar()->maximum());
    if (cancelled)
        window.cancelButton()->click();
    window.finish(QStringLiteral("总结"), stoppedEarly);
    QCOMPARE(window.progressBar()->value(), full ? window.progressBar()->maximum() : reached);
}

// A restore onto a pen pulled part-way: the window says so, names what it did not reach, and
// its bar stays where the run stopped.
void BackupUiTest::restoreOntoAPulledPen()
{
    TwoPens w;
    for (const QString& name : QStringList { "012.dar", "013.das", "014.dsr" })
        writeFile(w.packages("sdb1") + name, PackageBuilder(3000).title(name).bytes());
    w.plugBoth();
    const QString folder = w.root.filePath("backup");
    QDir().mkpath(folder);
    PenCopyActions::folderChooser = [&](const QString&) { return folder; };
    w.driver.click(w.driver.button("btnBackup"));
    QVERIFY2(w.summary.contains(QStringLiteral("已备份 3 个")), qPrintable(w.summary));

    w.driver.selectPen(1);
    {
        // The second package's first flush (each install flushes twice).
        const PullAtFlush pull(3, w.root.filePath("PEN TWO"));
        w.driver.click(w.driver.button("btnRestore"));
    }
    QVERIFY2(w.summary.contains(AppText::TransferPenGone), qPrintable(w.summary));
    QVERIFY2(w.summary.contains(QStringLiteral("未复制 1 个")), qPrintable(w.summary));
    QVERIFY2(w.bar >= 0 && w.bar < w.barMaximum,
        qPrintable(QStringLiteral("%1 of %2").arg(w.bar).arg(w.barMaximum)));
}

QTEST_MAIN(BackupUiTest)
#include "backup_ui_test.moc"
