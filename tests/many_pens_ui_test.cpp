// The many-pens window driven from the main window with two pens of one model, whose volumes
// are plain folders: a set onto both, a pen refused or holding a package already, a pen pulled
// mid-run, a cancel, a backup folder as the set, and the report saved.
#include "AppDelegate.h"
#include "BookHeader.h"
#include "FailingSync.h"
#include "MainWindowDriver.h"
#include "ManyPensWindow.h"

#include <QComboBox>
#include <QTableWidget>
#include "PackageBuilder.h"
#include "PenCopyActions.h"
#include "PenJobs.h"
#include "PenRecord.h"
#include "Texts.h"
#include "TransferWindow.h"

#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

namespace {

struct TwoPens {
    QTemporaryDir root;
    QTemporaryDir computer;
    MainWindowDriver driver;
    bool finished = false;

    TwoPens()
    {
        ManyPensWindow::finishedHook = [this](ManyPensWindow&) { finished = true; };
        for (const QString& pen : { QStringLiteral("sdb1"), QStringLiteral("sdc1") }) {
            const QString volume = root.filePath(pen == "sdb1" ? "PEN ONE" : "PEN TWO") + "/";
            QDir().mkpath(volume + "USER/CUSTOM");
            driver.volumes.insert(pen, volume);
            const QByteArray ini
                = pen == "sdb1" ? "[SYS]\r\nSerial=PENSERIAL01\r\n" : "[SYS]\r\nSerial=PENSERIAL02\r\n";
            writeFile(volume + "SYS/INI/product.ini", ini);
            driver.addPen(pen, volume, ini);
        }
    }
    ~TwoPens()
    {
        ManyPensWindow::finishedHook = nullptr;
        ManyPensWindow::filesChooser = nullptr;
        ManyPensWindow::folderChooser = nullptr;
        ManyPensWindow::reportChooser = nullptr;
        TransferWindow::finishedHook = nullptr;
        PenCopyActions::folderChooser = nullptr;
    }
    QString packages(const QString& bsdName) const { return driver.volumes.value(bsdName) + "USER/CUSTOM/"; }
    QStringList entries(const QString& bsdName) const
    {
        return QDir(packages(bsdName)).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    // Packages on the computer, each a self-made package of its own title.
    QStringList sources(const QStringList& names, qint64 size = 4096)
    {
        QStringList paths;
        for (const QString& name : names) {
            paths.append(computer.filePath(name));
            writeFile(paths.last(), PackageBuilder(size).title(name).bytes());
        }
        return paths;
    }
    // Opens the window from the main window's button and chooses the files.
    ManyPensWindow* open(const QStringList& files)
    {
        driver.click(driver.button("btnManyPens"));
        ManyPensWindow* window = driver.app.manyPensWindow();
        if (!window)
            return nullptr;
        ManyPensWindow::filesChooser = [files] { return files; };
        window->findChild<QPushButton*>("btnChooseFiles")->click();
        return window;
    }
    bool run(ManyPensWindow* window)
    {
        finished = false;
        window->startButton()->click();
        // A plan that is not plain is shown first; 按计划安装 carries it out.
        if (!QTest::qWaitFor([&] { return finished || window->isWaiting(); }, 30000))
            return false;
        if (window->isWaiting())
            window->startButton()->click();
        return QTest::qWaitFor([this] { return finished; }, 30000) && driver.waitForPen();
    }
};

}

class ManyPensUiTest : public QObject {
    Q_OBJECT
private slots:
    void setOnBothPens_data();
    void setOnBothPens();
    void cancelStopsEveryPen();
    void backupFolderAsTheSet();
    void reportSaved();
    void untickedPenIsLeftAlone();
};

// Each pen gets its own row and summary; one pen's trouble does not stop the other.
void ManyPensUiTest::setOnBothPens_data()
{
    QTest::addColumn<QString>("second"); // what is special about PEN TWO
    QTest::addColumn<QStringList>("secondEntries");
    QTest::addColumn<QString>("secondStatus");
    QTest::addColumn<QString>("secondSummary");

    QTest::addRow("both get the set") << "" << QStringList { "001.dar", "002.dar" } << ManyPensText::Done
                                      << "PENSERIAL02（PEN TWO）：已安装 2 个，已有 0 个，改贴号 0 个，失败 0 个";
    // Nothing is written to a pen that has no room for the whole set.
    QTest::addRow("no room on one") << "full" << QStringList {} << InstallText::NoSpace
                                    << "PENSERIAL02（PEN TWO）：已安装 0 个，已有 0 个，改贴号 0 个，失败 2 个";
    // Found by its content under another number, and left as it is.
    QTest::addRow("one holds a package") << "holds" << QStringList { "001.dar", "007.dar" } << ManyPensText::Done
                                         << "PENSERIAL02（PEN TWO）：已安装 1 个，已有 1 个，改贴号 0 个，失败 0 个";
    // Pulled as its first package is flushed: its row says so, nothing half-written is left.
    QTest::addRow("one pulled") << "pulled" << QStringList {} << AppText::Unplugged
                                << "PENSERIAL02（PEN TWO）：已安装 0 个";
}

void ManyPensUiTest::setOnBothPens()
{
    QFETCH(QString, second);
    QFETCH(QStringList, secondEntries);
    QFETCH(QString, secondStatus);
    QFETCH(QString, secondSummary);
    TwoPens w;
    const QStringList files = w.sources({ "a.dab", "b.dab" });
    if (second == "holds") {
        QDir().mkpath(w.packages("sdc1"));
        QVERIFY(QFile::copy(files[1], w.packages("sdc1") + "007.dar"));
    }
    ManyPensWindow* window = w.open(files);
    QVERIFY(window && window->isVisible() && !window->isModal());
    QCOMPARE(window->sources().size(), 2);
    // Both pens offered and ticked, told apart by serial and label.
    QListWidget* pens = window->penList();
    QCOMPARE(pens->count(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(pens->item(i)->checkState(), Qt::Checked);
        QVERIFY2(pens->item(i)->text().contains(i == 0 ? "PENSERIAL01" : "PENSERIAL02"), qPrintable(pens->item(i)->text()));
        QVERIFY2(pens->item(i)->text().contains(i == 0 ? "PEN ONE" : "PEN TWO"), qPrintable(pens->item(i)->text()));
    }
    InstallOptions options;
    if (second == "full")
        options.volumeSpace = [](const QString& path) -> std::optional<VolumeSpace> {
            return VolumeSpace { path.contains("PEN TWO") ? 4096 * 3 : qint64(1) << 30, 4096 };
        };
    window->setInstallOptions(options);
    std::optional<PullPenAtFlush> pull;
    if (second == "pulled")
        pull.emplace(1, w.root.filePath("PEN TWO"));
    QVERIFY(w.run(window));
    pull.reset();

    // One number per book on every pen: the one a pen has it under where the others have it free.
    QCOMPARE(w.entries("sdb1"),
        second == "holds" ? (QStringList { "001.dar", "007.dar" }) : (QStringList { "001.dar", "002.dar" }));
    QCOMPARE(window->penStatus("sdb1")->text(), ManyPensText::Done);
    QCOMPARE(window->penBar("sdb1")->value(), window->penBar("sdb1")->maximum());
    const QDir pulled(w.root.filePath("PEN TWO.pulled/USER/CUSTOM"));
    QCOMPARE(second == "pulled" ? pulled.entryList(QDir::Files | QDir::Hidden | QDir::System) : w.entries("sdc1"),
        secondEntries);
    QCOMPARE(window->penStatus("sdc1")->text(), secondStatus);
    const QString summary = window->summary()->toPlainText();
    QVERIFY2(summary.contains("PENSERIAL01（PEN ONE）：已安装 2 个，已有 0 个，改贴号 0 个，失败 0 个"), qPrintable(summary));
    QVERIFY2(summary.contains(secondSummary), qPrintable(summary));
    if (second != "" && second != "holds")
        QVERIFY(window->penBar("sdc1")->value() < window->penBar("sdc1")->maximum());
    // Done: the main window may write again, and lists what the set put on the selected pen.
    QVERIFY(w.driver.button("btnInstall")->isEnabled());
    QVERIFY(w.driver.rowOf(second == "holds" ? QStringLiteral("自制-007") : QStringLiteral("自制-002")) >= 0);
}

// 取消 stops both pens while their first copies wait: neither keeps a package or a temporary
// copy, and the main window's writes wait for the run meanwhile.
void ManyPensUiTest::cancelStopsEveryPen()
{
    TwoPens w;
    ManyPensWindow* window = w.open(w.sources({ "a.dab", "b.dab" }, 256 * 1024));
    QVERIFY(window);
    std::atomic<int> waiting = 0;
    std::atomic<bool> released = false;
    InstallOptions options;
    options.beforeReadBack = [&](const QString&) {
        ++waiting;
        QDeadlineTimer deadline(10000);
        while (!released && !deadline.hasExpired())
            QThread::msleep(1);
    };
    window->setInstallOptions(options);
    w.finished = false;
    window->startButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(int(waiting), 2, 20000);
    QVERIFY(!w.driver.button("btnInstall")->isEnabled());
    QVERIFY(!window->closeButton()->isEnabled());
    // The close box while it runs is a cancel: the window stays until every copy has stopped.
    window->close();
    QVERIFY(window->isVisible());
    QVERIFY(!window->cancelButton()->isEnabled());
    released = true;
    QTRY_VERIFY_WITH_TIMEOUT(w.finished, 20000);
    QVERIFY(w.driver.waitForPen());
    for (const QString pen : { "sdb1", "sdc1" }) {
        QCOMPARE(w.entries(pen), QStringList());
        QCOMPARE(window->penStatus(pen)->text(), InstallText::Cancelled);
    }
    QVERIFY(w.driver.button("btnInstall")->isEnabled());
    QPointer<ManyPensWindow> closed = window;
    window->closeButton()->click();
    QTRY_VERIFY(!closed);
}

// A folder made by 备份… is a set: each package goes to its own number where that is free, keeps
// its kind and its start sticker, and the pen it came from already has all of them.
void ManyPensUiTest::backupFolderAsTheSet()
{
    TwoPens w;
    const QByteArray maths = PackageBuilder(3000).title(QStringLiteral("数学")).bytesAt(379, le32(7)).bytes();
    writeFile(w.packages("sdb1") + "012.dar", maths);
    writeFile(w.packages("sdb1") + "014.dsr", PackageBuilder(900).title(QStringLiteral("故事")).bytes());
    writeFile(w.packages("sdc1") + "012.dar", PackageBuilder(100).title(QStringLiteral("别的")).bytes());
    w.driver.click(w.driver.button("btnRefresh"));
    const QString folder = w.computer.filePath("backup");
    QDir().mkpath(folder);
    PenCopyActions::folderChooser = [&](const QString&) { return folder; };
    TransferWindow::finishedHook = [](TransferWindow& done) { done.closeButton()->click(); };
    w.driver.click(w.driver.button("btnBackup"));

    w.driver.click(w.driver.button("btnManyPens"));
    ManyPensWindow* window = w.driver.app.manyPensWindow();
    QVERIFY(window);
    ManyPensWindow::folderChooser = [&] { return folder; };
    window->findChild<QPushButton*>("btnChooseFolder")->click();
    QTRY_VERIFY(!window->isReadingFolder());
    QCOMPARE(window->sources().size(), 2);
    QVERIFY2(window->info().contains("PENSERIAL01"), qPrintable(window->info()));
    // The backup's numbers are asked for: where one is taken by another book, it moves as chosen.
    window->whenTakenBox()->setCurrentIndex(1);
    QVERIFY(w.run(window));

    QCOMPARE(w.entries("sdb1"), (QStringList { "012.dar", "014.dsr" }));
    QCOMPARE(w.entries("sdc1"), (QStringList { "001.dar", "012.dar", "014.dsr" }));
    const QByteArray moved = readFile(w.packages("sdc1") + "001.dar");
    QCOMPARE(moved.mid(379, 4), le32(7));
    const QString summary = window->summary()->toPlainText();
    QVERIFY2(summary.contains("PENSERIAL01（PEN ONE）：已安装 0 个，已有 2 个"), qPrintable(summary));
    QVERIFY2(summary.contains("PENSERIAL02（PEN TWO）：已安装 1 个，已有 0 个，改贴号 1 个"), qPrintable(summary));
}

// The report goes where the chooser says, whole, and the folder keeps no temporary file.
void ManyPensUiTest::reportSaved()
{
    TwoPens w;
    ManyPensWindow* window = w.open(w.sources({ "a.dab" }));
    QVERIFY(window);
    QVERIFY(!window->saveReportButton()->isEnabled());
    QVERIFY(w.run(window));
    const QString folder = w.computer.filePath("reports");
    QDir().mkpath(folder);
    const QString path = folder + "/安装报告.csv";
    ManyPensWindow::reportChooser = [&] { return path; };
    QVERIFY(window->saveReportButton()->isEnabled());
    window->saveReportButton()->click();
    QCOMPARE(readFile(path), setReportCsv(window->reports()));
    QVERIFY(readFile(path).contains("\"PENSERIAL02\",\"PEN TWO\",\"a.dab\","));
    QVERIFY(readFile(path).contains(",\"=\"\"001\"\"\",\"=\"\"0000\"\"\","));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { "安装报告.csv" });
    QCOMPARE(window->info(), reportSavedText(path));
    // A folder that cannot take it: said, and nothing is written there.
    ManyPensWindow::reportChooser = [&] { return w.computer.filePath("missing/report.csv"); };
    window->saveReportButton()->click();
    QCOMPARE(window->info(), ManyPensText::ReportNotSaved);
}

// A plain folder gives its package files, nothing else; a pen unticked gets nothing.
void ManyPensUiTest::untickedPenIsLeftAlone()
{
    TwoPens w;
    w.sources({ "a.dab" });
    QVERIFY(writeFile(w.computer.filePath("notes.txt"), "x"));
    w.driver.click(w.driver.button("btnManyPens"));
    ManyPensWindow* window = w.driver.app.manyPensWindow();
    QVERIFY(window);
    ManyPensWindow::folderChooser = [&] { return w.computer.path(); };
    window->findChild<QPushButton*>("btnChooseFolder")->click();
    QTRY_VERIFY(!window->isReadingFolder());
    QCOMPARE(window->packageList()->rowCount(), 1);
    QCOMPARE(window->packageList()->item(0, 0)->text(), QStringLiteral("a.dab"));
    window->penList()->item(0)->setCheckState(Qt::Unchecked);
    QVERIFY(window->startButton()->isEnabled());
    QVERIFY(w.run(window));
    QCOMPARE(w.entries("sdb1"), QStringList());
    QCOMPARE(w.entries("sdc1"), QStringList { "001.dar" });
    QVERIFY(!window->penBar("sdb1"));
    window->penList()->item(1)->setCheckState(Qt::Unchecked);
    QVERIFY(!window->startButton()->isEnabled());
}

QTEST_MAIN(ManyPensUiTest)
#include "many_pens_ui_test.moc"
