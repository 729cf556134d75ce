/*
 * Tests installing book packages onto a pen, from the free-space arithmetic and installPackage up
 * through the InstWindow dialog and the main window's drop, open-with and file-chooser paths.
 * Helpers in the anonymous namespace build source packages of each kind, predict the header bytes
 * an install writes, hold the worker thread in mid-copy and damage a copy beneath the page cache.
 * Most tests use a temporary directory as the pen. A few need a ScratchMount or LoopPen and skip
 * when it cannot be mounted. Tests set the static hooks InstWindow::windowShown,
 * PenJobs::jobStarting and AppDelegate::fileDialogShown to answer or hold dialogs and jobs, and
 * cleanup clears all three after every test function.
 */
#include "AppDelegate.h"
#include "Catalogue.h"
#include "CopyVerify.h"
#include "Deadline.h"
#include "FailingSync.h"
#include "FolderDoor.h"
#include "InstWindow.h"
#include "InstallActions.h"
#include "InstallTexts.h"
#include "LoopPen.h"
#include "MainThreadGuard.h"
#include "MainWindowDriver.h"
#include "NoFileEntry.h"
#include "PackageBuilder.h"
#include "PackageCopy.h"
#include "PenJobs.h"
#include "ScratchMount.h"
#include "Texts.h"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// With this random source the code key byte is 1 + 99.
constexpr quint32 FixedRandom = 99;
// The key bookCode masks with. It must match the key byte the install derives from FixedRandom, or
// every expected header differs from the copy in its key and masked bytes.
constexpr quint8 Key = 100;

// One expected change to a file: bytes placed at an offset. applied() writes a list of these in
// order.
struct Patch {
    qint64 offset;
    // Replaces exactly bytes.size() bytes at offset, so a four-byte field is written as four
    // bytes, zeros included.
    QByteArray bytes;
};
using Patches = QList<Patch>;

// Narrows each int to char, so header bytes above 0x7F, such as 0xEA, can be written as plain
// literals.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int v : values)
        result.append(char(v));
    return result;
}

// The book code fields as the pen reads them: the code at 336, the key at 343 and the copy at
// 373 masked with the key and 0x3B.
Patches bookCode(const QByteArray& code)
{
    // Each code byte is XORed with the key and 0x3B. A code byte 0x00, for example, is stored at
    // 373 as 100 ^ 0x3B = 0x5F.
    QByteArray masked = code;
    for (char& c : masked)
        c = char(quint8(c) ^ Key ^ 0x3B);
    // A four-byte code fills 336..339 in the clear and 373..376 masked, with the one key byte at
    // 343 between them.
    return { { 336, code }, { 343, QByteArray(1, char(Key)) }, { 373, masked } };
}

// Takes data by value and returns the patched copy. When two patches overlap, the later one wins.
QByteArray applied(QByteArray data, const Patches& patches)
{
    for (const Patch& patch : patches) {
        // A patch past the end first grows the data with zero bytes, so its bytes land at their
        // offset.
        if (data.size() < patch.offset + patch.bytes.size())
            data.resize(patch.offset + patch.bytes.size(), '\0');
        data.replace(patch.offset, patch.bytes.size(), patch.bytes);
    }
    return data;
}

// Hidden and system entries are included, so leftover temporaries, FIFOs and dangling links count
// in every comparison. The list is sorted by name, so expected lists are written in that order.
QStringList entries(const QString& directory)
{
    return QDir(directory).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// Source packages by the kind they install as. The start sticker key of "unb" packages is set
// explicitly so that the masked values below can be written as literals.
QString makeSource(const QString& directory, const QString& kind, qint64 size = 1024)
{
    // The builder makes a package of `size` bytes. Its title and extra bytes are written at fixed
    // offsets, and it grows the file if a byte lies beyond `size`.
    PackageBuilder builder(size);
    QString name = QStringLiteral("book.dab");
    // Only the title differs between kinds. The header rows expect dar and unb-dar to install as
    // .dar, das and unb-das as .das, and both dsr kinds as .dsr. In the unb kinds, the two bytes
    // at 95 are the marker that the windowDidLoad rows call zero or set, and 161..162 hold the key
    // that header() expects XORed into the start sticker at 141.
    if (kind == "dar")
        builder.title(QStringLiteral("自制书"));
    else if (kind == "das")
        builder.title(QStringLiteral("deb 智能书"));
    else if (kind == "dsr") {
        builder.title(QStringLiteral("故事书"));
        // Story packages get the .dsb name. Every other kind keeps book.dab.
        name = QStringLiteral("book.dsb");
    } else if (kind == "dsr-deb") {
        // Same story source with the tag in capitals. windowDidLoad expects "DEB-" gone from the
        // name it shows.
        builder.title(QStringLiteral("DEB-故事书"));
        name = QStringLiteral("book.dsb");
    } else if (kind == "unb-dar")
        builder.title(QStringLiteral("unb自制书"))
            .bytesAt(95, bytes({ 0, 0 }))
            .bytesAt(161, bytes({ 0x5A, 0xA5 }));
    else if (kind == "unb-das")
        builder.title(QStringLiteral("unb智能书"))
            .bytesAt(95, bytes({ 0, 7 }))
            .bytesAt(161, bytes({ 0x5A, 0xA5 }));
    else if (kind == "untitled")
        builder.rawTitle(QByteArray(1, '\0'));
    // Returns the path it wrote, which callers pass on as the dialog's source.
    return builder.writeTo(QDir(directory).filePath(name));
}

// Every test that compares header bytes uses these options. The pinned random source keeps the
// key, and with it each masked byte, the same on every run.
InstallOptions fixedOptions()
{
    InstallOptions options;
    // The argument is ignored, so every draw returns 99.
    options.random = [](quint32) { return FixedRandom; };
    return options;
}

// Holds the copy on its worker thread at its free-space query, so that a test can look at
// the dialog, or change the pen, while a copy is under way.
struct HeldCopy {
    // Starts at zero. The worker blocks in volumeSpace until the test calls release.release(), and
    // each release lets one query through.
    QSemaphore release;
    // Set on the worker thread and read by the test thread, hence atomic. Tests poll it to know a
    // copy is under way, or check that it stayed false.
    std::atomic<bool> started = false;
    InstallOptions options()
    {
        InstallOptions held = fixedOptions();
        // Captures this, so the HeldCopy must outlive every install run with these options.
        held.volumeSpace = [this](const QString& directory) {
            started = true;
            release.acquire();
            // Once released, the copy gets the real free-space answer and goes on normally.
            return queryVolumeSpace(directory);
        };
        return held;
    }
};

// An install dialog on one package, loaded and shown (not modally), driven through its
// named widgets.
struct Dialog {
    // The dialog under test. Its widgets are reached by object name, never through members.
    InstWindow window;

    // Sets the dialog up as the main window would (refresh count, pen path and door, source path,
    // the name read from the source, options), then loads and shows it.
    Dialog(const QString& source, const QString& pathKavo, const InstallOptions& options = fixedOptions())
    {
        // nRefresh is the dialog's answer to its owner. Across these tests it stays 0 after a
        // refusal or failure, becomes 1 after a cancel and 2 after an install.
        window.setNRefresh(0);
        window.setPathKavo(pathKavo);
        window.setPenDoor(folderDoor(pathKavo));
        window.setPathBook(source);
        // The name is read from the source before loading. windowDidLoad's rows check what the
        // dialog then shows.
        window.setNameBook(ReadBookName(source));
        window.setInstallOptions(options);
        window.windowDidLoad();
        window.show();
        // The proposal is read from the pen in the background.
        QVERIFY(QTest::qWaitFor([this] { return !window.isProposing(); }, 30000));
    }
    // A wrong name stops at the assert instead of passing null into the call that follows.
    template <typename T> T* widget(const char* name) const
    {
        T* found = window.findChild<T*>(QLatin1String(name));
        Q_ASSERT_X(found, "widget", name);
        return found;
    }
    QLineEdit* field(const char* name) const { return widget<QLineEdit>(name); }
    QPushButton* button(const char* name) const { return widget<QPushButton>(name); }
    QProgressBar* progress() const { return widget<QProgressBar>("prInstall"); }
    // The status label. Every refusal, failure and progress message in these tests appears here.
    QString info() const { return widget<QLabel>("dtInfo")->text(); }

    // Fills both sticker fields as typed text without pressing install, so the checks run only on
    // the press.
    void type(const QString& bookOid, const QString& offsetOid)
    {
        field("dtBookOid")->setText(bookOid);
        field("dtOffsetOid")->setText(offsetOid);
    }
    // Presses the install button and waits until the copy, if one started, has ended.
    bool install()
    {
        QTest::mouseClick(button("btnInstall"), Qt::LeftButton);
        // Returns false only if a copy is still running after 30 s. A press that is refused
        // returns at once, because no copy started.
        return QTest::qWaitFor([this] { return !window.isCopying(); }, 30000);
    }
    // The idle state the dialog returns to after a refusal or failure: both buttons and both
    // fields enabled and no progress bar showing, so the user can try again.
    bool editable() const
    {
        return button("btnInstall")->isEnabled() && button("btnCancel")->isEnabled()
            && field("dtBookOid")->isEnabled() && field("dtOffsetOid")->isEnabled()
            && !progress()->isVisible();
    }
};

// A pen volume as the main window sees it: a directory with the package directory inside.
struct PenVolume {
    QTemporaryDir dir;
    // The volume path ends in a slash, as the main window's pen paths do, so custom() can append
    // directly.
    QString volume() const { return dir.path() + QLatin1Char('/'); }
    QString custom() const { return volume() + PackageDirectory; }
    // Creates the package directory at once. packageFolder is the test where it is missing.
    PenVolume() { QDir().mkpath(custom()); }
};

// Overwrites `length` bytes of a file's data at `offset` on the block device below its file
// system, around the page cache: a pen that did not keep what it was given. Root only.
bool corruptOnDevice(const QString& file, const QString& device, qint64 offset, qint64 length)
{
    // Read-only is enough to ask the file system where the file's bytes lie.
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    // Room for the fiemap header and exactly one extent, zeroed and aligned for the struct.
    alignas(struct fiemap) char buffer[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    map->fm_start = quint64(offset);
    map->fm_length = quint64(length);
    // Syncs the file first, so its data has a place on the device and the extent reports a real
    // physical address.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    // Fails unless exactly one extent maps the range. A range split over two extents returns
    // false, and the caller's QVERIFY fails.
    const bool mapped = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
    ::close(fd);
    if (!mapped)
        return false;
    const struct fiemap_extent& extent = map->fm_extents[0];
    // The device byte is the extent's physical start plus the distance into the extent. For
    // example, an extent at logical 196608 and physical 10485760 puts offset 200000 at 10489152.
    const qint64 physical = qint64(extent.fe_physical) + (offset - qint64(extent.fe_logical));

    // O_DIRECT: whole aligned sectors, read, changed and written back.
    constexpr qint64 Sector = 4096;
    // Rounds down to a sector. With physical 10489152, first becomes 10485760.
    const qint64 first = physical / Sector * Sector;
    // Covers the range rounded up to whole sectors. With 16 bytes, 10489152 + 16 - 10485760 =
    // 3408, which rounds up to a span of 4096: one sector.
    const qint64 span = (physical + length - first + Sector - 1) / Sector * Sector;
    // O_DIRECT goes around the page cache, so the file's cached pages keep the written bytes and
    // only a read from the device sees the damage.
    const int dev = ::open(QFile::encodeName(device).constData(), O_RDWR | O_DIRECT);
    if (dev < 0)
        return false;
    void* block = nullptr;
    // O_DIRECT needs a sector-aligned buffer, hence posix_memalign. A short read counts as
    // failure, and then nothing is written.
    bool done = ::posix_memalign(&block, Sector, size_t(span)) == 0
        && ::pread(dev, block, size_t(span), first) == span;
    if (done) {
        // Inverts every byte in the range, so each one surely differs from what the install wrote.
        for (qint64 i = 0; i < length; ++i)
            static_cast<char*>(block)[physical - first + i] ^= char(0xFF);
        // Written back and synced, so the damage is on the device before the install starts its
        // read-back.
        done = ::pwrite(dev, block, size_t(span), first) == span && ::fsync(dev) == 0;
    }
    ::free(block);
    ::close(dev);
    return done;
}

// The main window with one pen whose volume is a plain directory, and three packages on the
// computer. Install dialogs are answered by `answers` in order ("install" or "cancel"); the
// proposal each one made is kept.
struct Batch {
    // The computer's folder, holding the files the tests drop, open or choose.
    QTemporaryDir computer;
    PenVolume pen;
    MainWindowDriver driver;
    // One answer per dialog, in the order the dialogs appear. Any dialog past the end of the list
    // is cancelled.
    QStringList answers;
    // The book number each dialog held when it was shown, in order.
    QStringList proposals;
    // Window titles in the same order. dropOnMainWindow checks that the last one counts the batch.
    QStringList titles;

    Batch()
    {
        // Two .dab packages and one .dsb, each 3000 bytes, so every one fits and installs quickly.
        PackageBuilder(3000).title(QStringLiteral("甲")).writeTo(computer.filePath("a.dab"));
        PackageBuilder(3000).title(QStringLiteral("乙")).writeTo(computer.filePath("b.dab"));
        PackageBuilder(3000).title(QStringLiteral("丙")).writeTo(computer.filePath("c.dsb"));
        // Two files that are not packages, for the refusal rows.
        writeFile(computer.filePath("notes.txt"), "x");
        writeFile(computer.filePath("photo.png"), "x");
        // One package already on the pen at 001.dar. Proposals for .dar therefore start at 002,
        // while .dsr proposals start at 001.
        PackageBuilder().title(QStringLiteral("旧书")).writeTo(pen.custom() + "001.dar");

        // Registers the pen under the device name sdb1. openedWithFiles adds sdc1 for two-pen
        // rows.
        driver.addPen("sdb1", pen.volume());
        // Answers each install dialog as it appears. The hook is static, so cleanup clears it
        // before the next test.
        InstWindow::windowShown = [this](InstWindow* dialog) {
            // A dialog still open after 20 s is rejected, so a failing test cannot hang in its
            // modal loop.
            QTimer::singleShot(20000, dialog, [dialog] { dialog->done(QDialog::Rejected); });
            proposals << dialog->findChild<QLineEdit*>("dtBookOid")->text();
            titles << dialog->windowTitle();
            // proposals.size() - 1 is this dialog's index, because its proposal was appended just
            // above.
            const QString answer = answers.value(proposals.size() - 1, QStringLiteral("cancel"));
            QTest::mouseClick(
                dialog->findChild<QPushButton*>(answer == "install" ? "btnInstall" : "btnCancel"),
                Qt::LeftButton);
        };
    }
    // Builds local file URLs for the given names whether or not each file exists. "missing.dab" in
    // the drop rows is never written.
    QList<QUrl> urls(const QStringList& names) const
    {
        QList<QUrl> list;
        for (const QString& name : names)
            list << QUrl::fromLocalFile(computer.filePath(name));
        return list;
    }
};

// Changes one byte of a file where it is: a reader that holds it open sees the change.
bool flipByte(const QString& path, qint64 offset)
{
    // Opened for reading and writing in place rather than rewritten, so the inode stays the same
    // and a reader holding it open sees the change.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset))
        return false;
    const QByteArray byte = file.read(1);
    // XOR with 0x40 always changes the byte. Any failed read, seek or write returns false.
    return byte.size() == 1 && file.seek(offset) && file.write(QByteArray(1, char(byte[0] ^ 0x40))) == 1;
}

QString sha256Of(const QByteArray& bytes)
{
    // Lower-case hex, the form tests put into expectedSha256.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

// Registers Patches and InstallResult with the meta-type system, so QTest tables can use them as
// data columns.
Q_DECLARE_METATYPE(Patches)
Q_DECLARE_METATYPE(InstallResult)

class InstallTest : public QObject {
    Q_OBJECT
private slots:
    // QTest runs this after every test function.
    void cleanup();

    // Dialog and installPackage behaviour with a plain directory as the pen.
    void windowDidLoad_data();
    void windowDidLoad();
    void proposal_data();
    void proposal();
    void checks_data();
    void checks();
    void fitsOnVolume_data();
    void fitsOnVolume();

    void copy_data();
    void copy();
    void tooShort_data();
    void tooShort();
    void sourceThatIsNoFile_data();
    void sourceThatIsNoFile();
    void nameTakenByAnyEntry_data();
    void nameTakenByAnyEntry();
    void packageFolder_data();
    void packageFolder();
    void leftoverCopies();
    void header_data();
    void header();
    void failures_data();
    void failures();
    void flushAndRemovalFaults_data();
    void flushAndRemovalFaults();
    void packageFlushedUnderItsName();
    void failedCopyRemovedWhileHeld_data();
    void failedCopyRemovedWhileHeld();
    void retryAfterFailure();
    void copyingLocksTheDialog();
    void dialogWaitsForThePen();
    void alreadyOnThePen_data();
    void alreadyOnThePen();
    void cancelStopsTheCopy_data();
    void cancelStopsTheCopy();
    void nameTakenDuringCopy();

    // Read-back of the copy: against its source, against an expected hash, and from the device
    // itself.
    void readBack_data();
    void readBack();
    void readBackAgainstExpectedHash_data();
    void readBackAgainstExpectedHash();
    void readBackComesFromTheDevice_data();
    void readBackComesFromTheDevice();
    void progressCoversCopyAndReadBack();

    // The main window's ways in: drop, open-with and the file chooser.
    void dropOnMainWindow_data();
    void dropOnMainWindow();
    void dropWithoutPen();
    void openedWithFiles_data();
    void openedWithFiles();
    void severalChosenInFileDialog_data();
    void severalChosenInFileDialog();

    // How the dialog is shown and closed from the main window.
    void modalLoop_data();
    void modalLoop();
    void fromMainWindow_data();
    void fromMainWindow();
    void secondInstallReplacesDialog();
    void fileChooserKeptForTheNextInstall();
};

// Clears every static hook a test may set, so a lambda that captured a finished test's locals is
// never called by the next test.
void InstallTest::cleanup()
{
    InstWindow::windowShown = nullptr;
    PenJobs::jobStarting = nullptr;
    AppDelegate::fileDialogShown = nullptr;
}

void InstallTest::windowDidLoad_data()
{
    // The source kind, as in makeSource.
    QTest::addColumn<QString>("kind");
    // The caption shown before the book sticker field.
    QTest::addColumn<QString>("caption");
    // Whether the start sticker label and field are shown.
    QTest::addColumn<bool>("startRow");
    // The book name shown in dtBookName.
    QTest::addColumn<QString>("name");

    // The start sticker row is visible only for sources that install as .dar: the dar, unb-dar and
    // untitled rows.
    QTest::addRow("untagged dab: .dar with start sticker") << "dar"
                                                           << "书名贴号：" << true << "自制书";
    QTest::addRow("deb-tagged dab: .das, tag and one character cut") << "das"
                                                                     << "书名贴号：" << false << "智能书";
    QTest::addRow("unb-tagged, zero marker: .dar, tag cut") << "unb-dar"
                                                            << "书名贴号：" << true << "自制书";
    QTest::addRow("unb-tagged, marker set: .das") << "unb-das"
                                                  << "书名贴号：" << false << "智能书";
    // Story packages get their own caption and never a start sticker row.
    QTest::addRow("dsb: story caption") << "dsr"
                                        << "故事贴号：" << false << "故事书";
    QTest::addRow("dsb tagged DEB in capitals") << "dsr-deb"
                                                << "故事贴号：" << false << "故事书";
    // A title of a single zero byte counts as no title. The file's base name, book, is shown
    // without its extension.
    QTest::addRow("no title: the file name is shown") << "untitled"
                                                      << "书名贴号：" << true << "book";
}

void InstallTest::windowDidLoad()
{
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(bool, startRow);
    QFETCH(QString, name);

    QTemporaryDir dir;
    // The pen folder is never created: loading and proposing also work when the package directory
    // is missing.
    Dialog d(makeSource(dir.path(), kind), dir.filePath("pen/"));
    QCOMPARE(d.widget<QLabel>("ttBookOid")->text(), caption);
    QCOMPARE(d.widget<QLabel>("ttOffsetOid")->isVisible(), startRow);
    QCOMPARE(d.field("dtOffsetOid")->isVisible(), startRow);
    QCOMPARE(d.field("dtBookName")->text(), name);
    QVERIFY(!d.progress()->isVisible());
    // A freshly loaded dialog is idle and shows no message.
    QVERIFY(d.editable());
    QCOMPARE(d.info(), QString());
}

void InstallTest::proposal_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("directories");
    // Names made as symbolic links to a file that does not exist.
    QTest::addColumn<QStringList>("danglingLinks");
    // The book number the dialog proposes.
    QTest::addColumn<QString>("expected");

    const QStringList none;
    const QStringList fiveDar { "001.dar", "002.dar", "003.dar", "004.dar", "005.dar" };
    // The lowest free number, three digits wide.
    QTest::addRow("empty directory") << "dar" << none << none << none << "001";
    QTest::addRow("001..005.dar taken, .dar") << "dar" << fiveDar << none << none << "006";
    // The extension is part of the name: .dar packages do not take .das numbers.
    QTest::addRow("001..005.dar taken, .das") << "das" << fiveDar << none << none << "001";
    QTest::addRow("a gap is filled") << "dar" << QStringList { "001.dar", "003.dar" } << none << none
                                     << "002";
    // A directory named like a package takes its number just as a file does.
    QTest::addRow("a directory takes the name")
        << "dar" << fiveDar << QStringList { "006.dar" } << none << "007";
    // FAT finds "004.dar" under the name "004.DAR": the proposal must not offer it.
    QTest::addRow("004.DAR takes 004")
        << "dar" << QStringList { "001.dar", "002.dar", "003.dar", "004.DAR" } << none << none << "005";
    // Extensions match in any case: 001.DsR and 002.dSr both take their numbers.
    QTest::addRow("mixed case, .dsr")
        << "dsr" << QStringList { "001.DsR", "002.dSr" } << none << none << "003";
    QTest::addRow("a directory in capitals") << "das" << none << QStringList { "001.DAS" } << none << "002";
    QTest::addRow("a dangling link takes the name")
        << "dar" << QStringList { "001.dar" } << none << QStringList { "002.dar" } << "003";
    // None of these match the three-digit name with this kind's extension: wrong extension, extra
    // suffix, no dot, four digits, a letter, a hidden temporary, no extension, and a name in a
    // subfolder.
    QTest::addRow("other names take nothing")
        << "dar"
        << QStringList { "001.das", "002.dar.tmp", "003_dar", "0004.dar", "x05.dar", ".penshelf-a.tmp", "001",
               "sub/001.dar" }
        << none << none << "001";
    // Builds 001.dsr to 998.dsr. The padding turns 7 into "007".
    QStringList all;
    for (int i = 1; i <= 998; ++i)
        all << QStringLiteral("%1.dsr").arg(i, 3, 10, QLatin1Char('0'));
    // With all 998 taken, the proposal stays at 998 rather than moving to 999.
    QTest::addRow("every name taken: 998, never 999") << "dsr" << all << none << none << "998";
    // The first 997 names in capitals, 001.DSR to 997.DSR. They still count, which leaves 998 as
    // the first free number.
    QStringList allButLast = all.mid(0, 997);
    allButLast.replaceInStrings(".dsr", ".DSR");
    QTest::addRow("997 taken in capitals: 998") << "dsr" << allButLast << none << none << "998";
}

void InstallTest::proposal()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, files);
    QFETCH(QStringList, directories);
    QFETCH(QStringList, danglingLinks);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    for (const QString& file : files)
        QVERIFY(writeFile(pen + file, "x"));
    for (const QString& directory : directories)
        QVERIFY(QDir().mkpath(pen + directory));
    for (const QString& link : danglingLinks) {
        // The link points at gone.dar, which never exists. A file system without links skips the
        // row rather than failing it.
        if (::symlink("gone.dar", QFile::encodeName(pen + link).constData()) != 0)
            QSKIP("this file system has no symbolic links");
    }

    // The Dialog constructor waits for the background proposal, so the field already holds it
    // here.
    Dialog d(makeSource(dir.path(), kind), pen);
    QCOMPARE(d.field("dtBookOid")->text(), expected);
}

void InstallTest::checks_data()
{
    QTest::addColumn<QString>("kind");
    // Typed into the book sticker field.
    QTest::addColumn<QString>("bookOid");
    // Typed into the start sticker field.
    QTest::addColumn<QString>("offsetOid");
    // The one message the press must show.
    QTest::addColumn<QString>("message");

    const QString bookDigits = "书名贴号必须为数字！";
    const QString startDigits = "起始贴号必须为数字！";
    const QString bookThree = "书名贴号必须为3位数字！";
    const QString startFour = "起始贴号必须为4位数字！";
    const QString exists = "此贴号点读包已存在！";
    // An empty field has no non-digit in it, so it passes the digit rule and fails the length
    // rule.
    QTest::addRow("empty book sticker passes the digit rule") << "dar"
                                                              << ""
                                                              << "0000" << bookThree;
    QTest::addRow("letter in the book sticker") << "dar"
                                                << "12a"
                                                << "0000" << bookDigits;
    QTest::addRow("four-digit book sticker") << "dar"
                                             << "0123"
                                             << "0000" << bookThree;
    // Both fields are bad; the book sticker is checked first and its message is the only one
    // shown.
    QTest::addRow("both bad: only the first is reported") << "dar"
                                                          << "12a"
                                                          << "x" << bookDigits;
    // The book sticker "1" is too short, yet the start sticker's digit message is shown: both
    // digit rules run before either length rule.
    QTest::addRow("digit rule before length") << "dar"
                                              << "1"
                                              << "x" << startDigits;
    // Only ASCII 0 to 9 count as digits; full-width digits fail the digit rule.
    QTest::addRow("full-width digits") << "dar"
                                       << "１２３"
                                       << "0000" << bookDigits;
    QTest::addRow("full-width start sticker") << "dar"
                                              << "123"
                                              << "１２３４" << startDigits;
    // A leading space or a plus sign fails the digit rule; the book sticker's failure is reported.
    QTest::addRow("space and sign fail") << "dar"
                                         << " 12"
                                         << "+123" << bookDigits;
    QTest::addRow("three-digit start sticker") << "dar"
                                               << "123"
                                               << "123" << startFour;
    QTest::addRow("empty start sticker") << "dar"
                                         << "123"
                                         << "" << startFour;
    // A .das dialog hides the start sticker row but still checks its field.
    QTest::addRow("hidden start sticker is still checked") << "das"
                                                           << "123"
                                                           << "12" << startFour;
    // The pen holds 005.dar as a file, 007.dar as a directory and 004.DAR in capitals, all set up
    // in checks().
    QTest::addRow("existing file") << "dar"
                                   << "005"
                                   << "0000" << exists;
    QTest::addRow("existing directory") << "dar"
                                        << "007"
                                        << "0000" << exists;
    // FAT finds "004.DAR" under "004.dar": so must the check where the file system minds case.
    QTest::addRow("004.DAR takes typed 004") << "dar"
                                             << "004"
                                             << "0000" << exists;
    // "05" fails the length rule, so existence is never checked, although 005.dar is on the pen.
    QTest::addRow("lengths before existence") << "dar"
                                              << "05"
                                              << "0000" << bookThree;
}

void InstallTest::checks()
{
    QFETCH(QString, kind);
    QFETCH(QString, bookOid);
    QFETCH(QString, offsetOid);
    QFETCH(QString, message);

    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    // A file whose content must survive every refused press.
    QVERIFY(writeFile(pen + "005.dar", "x"));
    // Only the case differs from the name typed; the existence check must find it anyway.
    QVERIFY(writeFile(pen + "004.DAR", "x"));
    QVERIFY(QDir().mkpath(pen + "007.dar"));
    // Snapshot of the pen, compared after the press to show that nothing was written or removed.
    const QStringList before = entries(pen);

    Dialog d(makeSource(dir.path(), kind), pen);
    d.type(bookOid, offsetOid);
    // Returns at once: a refused press starts no copy.
    QVERIFY(d.install());
    QCOMPARE(d.info(), message);
    QVERIFY(d.editable());
    // A refusal reports nothing to the owner and leaves the dialog open.
    QCOMPARE(d.window.nRefresh(), 0);
    QVERIFY(d.window.isVisible());
    QCOMPARE(entries(pen), before);
    QCOMPARE(readFile(pen + "005.dar"), QByteArray("x"));
}

void InstallTest::fitsOnVolume_data()
{
    // Package bytes.
    QTest::addColumn<qint64>("size");
    // The volume's cluster size.
    QTest::addColumn<qint64>("cluster");
    // Free bytes the volume reports.
    QTest::addColumn<qint64>("available");
    QTest::addColumn<bool>("fits");

    // Every row is a boundary: one byte less available does not fit.
    QTest::addRow("empty package: a cluster and the entry") << 0LL << 4096LL << 8192LL << true;
    QTest::addRow("empty package, one byte short") << 0LL << 4096LL << 8191LL << false;
    // 4097 bytes round up to two clusters of 4096, plus one: 3 × 4096 = 12288.
    QTest::addRow("one byte over a cluster takes two") << 4097LL << 4096LL << 12288LL << true;
    QTest::addRow("one byte over a cluster, short") << 4097LL << 4096LL << 12287LL << false;
    // 1 MiB is exactly 32 clusters of 32 KiB, plus one: 33 × 32768 = 1081344.
    QTest::addRow("FAT, 32 KiB clusters") << 1048576LL << 32768LL << 1081344LL << true;
    QTest::addRow("FAT, 32 KiB clusters, short") << 1048576LL << 32768LL << 1081343LL << false;
}

void InstallTest::fitsOnVolume()
{
    QFETCH(qint64, size);
    QFETCH(qint64, cluster);
    QFETCH(qint64, available);
    QFETCH(bool, fits);
    // The leading :: calls the free function instead of this slot of the same name. VolumeSpace
    // takes available bytes first and cluster size second.
    QCOMPARE(::fitsOnVolume(size, VolumeSpace { available, cluster }), fits);
}

void InstallTest::copy_data()
{
    QTest::addColumn<qint64>("size");
    // 383 is the shortest .dar the install accepts (tooShort refuses 382). The rest sit around
    // multiples of 1024, and 3 MiB + 5 is long enough for the bar to move during the copy.
    for (qint64 size : { 383LL, 1023LL, 1024LL, 2048LL, 2049LL, 3LL * 1024 * 1024 + 5 })
        QTest::addRow("%lld bytes", size) << size;
}

void InstallTest::copy()
{
    QFETCH(qint64, size);

    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    // A raw pattern of `size` bytes with no title, so the whole file apart from the header is
    // known byte for byte.
    const QByteArray source = PackageBuilder::pattern(size);
    QVERIFY(writeFile(dir.filePath("book.dab"), source));

    Dialog d(dir.filePath("book.dab"), pen);
    // Attached before the press, so every value the bar takes during the copy is recorded.
    QSignalSpy values(d.progress(), &QProgressBar::valueChanged);
    d.type("042", "0150");
    QVERIFY(d.install());
    // The installing message is still shown after success, because the dialog closes rather than
    // writing a new one.
    QCOMPARE(d.info(), QStringLiteral("正在安装点读包……"));
    // 2 tells the owner a package was installed.
    QCOMPARE(d.window.nRefresh(), 2);
    // Waits for the dialog to close itself after success.
    QTRY_VERIFY(!d.window.isVisible());

    // Progress on the 1024-byte scale: maximum n + 1, rising to n.
    const qint64 n = size / 1024;
    // For 3 MiB + 5 bytes, n = 3072: maximum 3073, final value 3072.
    QCOMPARE(d.progress()->maximum(), int(n + 1));
    QCOMPARE(d.progress()->value(), int(n));
    // valueChanged fires only on a change, so each recorded value must be strictly higher than the
    // one before.
    int previous = 0;
    for (const QList<QVariant>& value : values) {
        QVERIFY(value.first().toInt() > previous);
        previous = value.first().toInt();
    }
    // Only the 3 MiB row has n above 2048.
    if (n > 2048)
        QVERIFY2(values.size() > 2, "the bar moves during a long copy, not only at its end");

    // Only the package, byte for byte apart from its header fields.
    QCOMPARE(entries(pen), QStringList { "042.dar" });
    // Book 042's code, plus start sticker 0150 at 379 as 0x96 0 0 0: 150 = 0x96, low byte first.
    const Patches header
        = bookCode(bytes({ 0xEA, 0xDA, 0x00, 0x00 })) + Patches { { 379, bytes({ 0x96, 0, 0, 0 }) } };
    const QByteArray copy = readFile(pen + "042.dar");
    // The copy keeps the source's length; the header fields overwrite bytes and never add any.
    QCOMPARE(copy.size(), size);
    QVERIFY(copy == applied(source, header));
}

void InstallTest::tooShort_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("installs");

    // A header write never lengthens the copy: a source without room for the fields the
    // install writes is refused, at each kind's boundary.
    QTest::addRow(".dar: start sticker at 379..382, 382 bytes") << "dar" << 382LL << false;
    // An empty file is refused like any file too short for the header.
    QTest::addRow(".dar, empty") << "dar" << 0LL << false;
    // A .das source gets no start sticker, so its last written field is the masked book code,
    // ending at 376; 377 bytes are enough.
    QTest::addRow(".das: masked book code at 373..376, 376 bytes") << "das" << 376LL << false;
    QTest::addRow(".das, 377 bytes") << "das" << 377LL << true;
    // A unb .dar is written at the start sticker 141..142 and needs the key at 161..162 to mask
    // it, so 163 bytes are the least.
    QTest::addRow("unb .dar: key at 161..162, 162 bytes") << "unb-dar" << 162LL << false;
    QTest::addRow("unb .dar, 163 bytes") << "unb-dar" << 163LL << true;
    // A unb .das gets no header write at all, so even 100 bytes install.
    QTest::addRow("unb .das: nothing written, 100 bytes") << "unb-das" << 100LL << true;
}

void InstallTest::tooShort()
{
    QFETCH(QString, kind);
    QFETCH(qint64, size);
    QFETCH(bool, installs);
    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    // The builder leaves the file at least `size` bytes long; the resize below cuts it to exactly
    // `size`.
    const QString source = makeSource(dir.path(), kind, size);
    QVERIFY(QFile::resize(source, size)); // the builder grows a file to the bytes it sets

    Dialog d(source, pen);
    d.type("001", "0150");
    QVERIFY(d.install());
    // A refused source leaves the pen empty, not even a temporary copy.
    if (!installs) {
        QCOMPARE(d.info(), QStringLiteral("此文件太短，不是完整的点读包，无法安装！"));
        QCOMPARE(entries(pen), QStringList());
        return;
    }
    QCOMPARE(d.window.nRefresh(), 2);
    const QStringList installed = entries(pen);
    QCOMPARE(installed.size(), 1);
    // The installed copy keeps the source's length.
    QCOMPARE(readFile(pen + installed.first()).size(), size);
}

void InstallTest::sourceThatIsNoFile_data()
{
    QTest::addColumn<QString>("kind");
    // A FIFO at the source path: opening it to read would wait for a writer.
    QTest::addRow("FIFO") << "fifo";
    QTest::addRow("link to a FIFO") << "link to fifo";
    QTest::addRow("directory") << "directory";
}

void InstallTest::sourceThatIsNoFile()
{
    // The source is checked before it is read: nothing waits for a writer that never comes.
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    const QString source = dir.filePath("book.dab");
    QVERIFY(makeNoFileEntry(kind, source, dir.path()));

    // Held in shared pointers and captured by value, so a lambda that is still stuck after
    // finishesWithin gives up writes to live objects, not to this function's freed locals.
    auto result = std::make_shared<std::atomic<int>>(-1);
    auto type = std::make_shared<BookType>();
    QVERIFY2(finishesWithin(10s,
                 [=] {
                     // PenLinks::Follow makes the name read follow the link, which the
                     // link-to-FIFO row needs in order to reach the FIFO.
                     ReadBookName(source, PenLinks::Follow);
                     *type = GetBookType(source);
                     *result = int(installPackage(
                         { source, pen, "001", 0, type->extension, type->nTypeBook }, {}, fixedOptions()));
                 }),
        "reading the source hangs");
    // A source that cannot be read is still typed as self-made, with its extension.
    QCOMPARE(type->extension, ExtSelfMade);
    // The source's fault, not the pen's.
    QCOMPARE(InstallResult(result->load()), InstallResult::SourceUnreadable);
    // Nothing lands on the pen when the source is refused.
    QCOMPARE(entries(pen), QStringList());
}

void InstallTest::nameTakenByAnyEntry_data()
{
    QTest::addColumn<QString>("kind");
    // A link to a file that does not exist.
    QTest::addRow("dangling link") << "dangling";
    QTest::addRow("link to a file elsewhere") << "link";
    QTest::addRow("link to a folder elsewhere") << "folder link";
    // A FIFO at the package name on the pen.
    QTest::addRow("FIFO") << "fifo";
}

void InstallTest::nameTakenByAnyEntry()
{
    // Any entry takes its name, and the dialog says so before it copies anything.
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    const QString elsewhere = dir.filePath("elsewhere");
    QVERIFY(writeFile(linkedOutsideFile(elsewhere), "x"));
    // Whatever the kind, the entry sits at pen/001.dar, the name the test then types.
    QVERIFY(makeNoFileEntry(kind, pen + "001.dar", elsewhere));

    HeldCopy held;
    Dialog d(makeSource(dir.path(), "dar"), pen, held.options());
    // The proposal already skips the taken name.
    QCOMPARE(d.field("dtBookOid")->text(), QStringLiteral("002"));
    d.type("001", "0000");
    held.release.release(); // should a copy start after all, let it end
    QVERIFY(d.install());
    QCOMPARE(d.info(), QStringLiteral("此贴号点读包已存在！"));
    // The name check runs before the copy's free-space query, so that query never starts.
    QVERIFY2(!held.started, "the copy ran before the name was refused");
    // The entry that took the name is left as it was.
    QCOMPARE(entries(pen), QStringList { "001.dar" });
}

void InstallTest::packageFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("installs");

    // The pen has no USER folder; the install makes the whole path.
    QTest::addRow("missing: made by the install") << "missing" << true;
    QTest::addRow("USER there, CUSTOM missing") << "custom missing" << true;
    // USER/CUSTOM is a link leading outside the pen; the install must not write through it.
    QTest::addRow("a link to a folder outside the pen") << "link" << false;
    // A file sits where the package directory should be.
    QTest::addRow("a file") << "file" << false;
}

void InstallTest::packageFolder()
{
    QFETCH(QString, kind);
    QFETCH(bool, installs);
    QTemporaryDir dir;
    const QString volume = dir.filePath("pen/");
    // PackageDirectory is USER/CUSTOM under the volume, as the rows that build volume +
    // "USER/CUSTOM" show.
    const QString custom = volume + PackageDirectory;
    const QString outside = dir.filePath("outside/");
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(QDir().mkpath(volume));
    if (kind == "custom missing")
        QVERIFY(QDir().mkpath(volume + "USER"));
    if (kind == "link") {
        QVERIFY(QDir().mkpath(volume + "USER"));
        QVERIFY(QFile::link(outside, volume + "USER/CUSTOM"));
    }
    if (kind == "file")
        QVERIFY(writeFile(volume + "USER/CUSTOM", "x"));

    const QString source = makeSource(dir.path(), "dar");
    const InstallResult result
        = installPackage({ source, custom, "001", 0, ExtSelfMade, 0 }, {}, fixedOptions());
    QCOMPARE(result == InstallResult::Installed, installs);
    // Nothing is written outside, not even through the link.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    if (installs) {
        // The directory the install makes is a real directory, not a link.
        QVERIFY(QFileInfo(custom).isDir() && !QFileInfo(volume + "USER/CUSTOM").isSymLink());
        QCOMPARE(entries(custom), QStringList { "001.dar" });
    }
}

void InstallTest::leftoverCopies()
{
    // An install that was killed left its temporary copy: 25 MiB of a 32 MiB pen. The next
    // install removes it, but never a copy another install still holds.
    ScratchMount mount(32 * 1024 * 1024);
    if (!mount.isMounted())
        QSKIP(qPrintable(mount.reason()));
    const QString pen = mount.path();
    // The killed install's leftover: 25 MiB. With it, a 10 MiB package cannot fit on the 32 MiB
    // pen.
    QVERIFY(writeFile(pen + ".penshelf-k1lled00.tmp", QByteArray(25 * 1024 * 1024, 'x')));
    QVERIFY(writeFile(pen + ".penshelf-running.tmp", QByteArray(1024, 'x')));
    // Held open by this test as if by a running install; its lock marks it as in use.
    const int held
        = ::open(QFile::encodeName(pen + ".penshelf-running.tmp").constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    // Closed when the test ends, which also drops the lock.
    const auto closeHeld = qScopeGuard([held] { ::close(held); });
    // LOCK_EX on the held copy. The install is expected to remove only temporaries it can lock
    // itself.
    QCOMPARE(::flock(held, LOCK_EX), 0);

    QTemporaryDir dir;
    // 10 MiB fits only once the 25 MiB leftover is gone.
    const QString source = makeSource(dir.path(), "dar", 10 * 1024 * 1024);
    Dialog d(source, pen);
    d.type("001", "0000");
    QVERIFY(d.install());
    QCOMPARE(d.window.nRefresh(), 2);
    // The killed install's copy is gone; the held one and the package remain.
    QCOMPARE(entries(pen), (QStringList { ".penshelf-running.tmp", "001.dar" }));
}

void InstallTest::header_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("bookOid");
    QTest::addColumn<QString>("offsetOid");
    // The name the package must get on the pen.
    QTest::addColumn<QString>("installed");
    // Expected changes to the source bytes, beyond which the copy equals the source.
    QTest::addColumn<Patches>("patches");

    // Start 0150 lands at 379 as 0x96: 150 = 0x96, low byte first.
    QTest::addRow("untagged .dar, book 000, start 0150")
        << "dar"
        << "000"
        << "0150"
        << "000.dar" << bookCode(bytes({ 0xC0, 0xDA, 0, 0 })) + Patches { { 379, bytes({ 0x96, 0, 0, 0 }) } };
    // 9999 = 0x270F, written low byte first as 0x0F 0x27.
    QTest::addRow("untagged .dar, start 9999")
        << "dar"
        << "123"
        << "9999"
        << "123.dar"
        << bookCode(bytes({ 0x3B, 0xDB, 0, 0 })) + Patches { { 379, bytes({ 0x0F, 0x27, 0, 0 }) } };
    // A .das gets the book code and no start sticker, although 1234 was typed.
    QTest::addRow("deb .das, book 302: below the step, no start sticker")
        << "das"
        << "302"
        << "1234"
        << "302.das" << bookCode(bytes({ 0xFC, 0xFF, 0, 0 }));
    QTest::addRow("deb .das, book 303: above the step") << "das"
                                                        << "303"
                                                        << "1234"
                                                        << "303.das" << bookCode(bytes({ 0x15, 0xFC, 0, 0 }));
    // 1234 = 0x04D2, written at 141 low byte first and XORed with the key bytes 0x5A 0xA5 from
    // 161. No book code is written.
    QTest::addRow("unb .dar, start 1234 masked with the key, no book code")
        << "unb-dar"
        << "010"
        << "1234"
        << "010.dar" << Patches { { 141, bytes({ 0xD2 ^ 0x5A, 0x04 ^ 0xA5 }) } };
    // Start 0 XORed with the key leaves the key bytes themselves at 141.
    QTest::addRow("unb .dar, start 0000 leaves the key bytes")
        << "unb-dar"
        << "010"
        << "0000"
        << "010.dar" << Patches { { 141, bytes({ 0x5A, 0xA5 }) } };
    // An empty list: the installed copy equals the source byte for byte.
    QTest::addRow("unb .das: nothing written") << "unb-das"
                                               << "010"
                                               << "1234"
                                               << "010.das" << Patches {};
    // Story packages get the book code only; no start sticker is written.
    QTest::addRow("dsb untagged .dsr") << "dsr"
                                       << "005"
                                       << "1234"
                                       << "005.dsr" << bookCode(bytes({ 0xC5, 0xDA, 0, 0 }));
    QTest::addRow("dsb deb .dsr") << "dsr-deb"
                                  << "005"
                                  << "1234"
                                  << "005.dsr" << bookCode(bytes({ 0xD3, 0xFE, 0, 0 }));
}

void InstallTest::header()
{
    QFETCH(QString, kind);
    QFETCH(QString, bookOid);
    QFETCH(QString, offsetOid);
    QFETCH(QString, installed);
    QFETCH(Patches, patches);

    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    // 600 bytes, enough for every field any kind writes.
    const QString source = makeSource(dir.path(), kind, 600);

    Dialog d(source, pen);
    d.type(bookOid, offsetOid);
    QVERIFY(d.install());
    QCOMPARE(d.window.nRefresh(), 2);
    QCOMPARE(entries(pen), QStringList { installed });
    // The copy must equal the source with exactly these patches applied, and nothing else changed.
    QVERIFY(readFile(pen + installed) == applied(readFile(source), patches));
}

void InstallTest::failures_data()
{
    // Which fault failures() sets up.
    QTest::addColumn<QString>("fault");
    // The message the press must show.
    QTest::addColumn<QString>("message");

    const QString failed = "点读包安装失败，请检查点读笔后重试！";
    // A 1 MiB package on a real 256 KiB file system: the space check refuses it before copying.
    QTest::addRow("does not fit") << "no space"
                                  << "点读笔空间不足，无法安装！";
    // The free-space answer itself is too small, 512 KiB for a 1 MiB package.
    QTest::addRow("does not fit, as the pen reports") << "reported full"
                                                      << "点读笔空间不足，无法安装！";
    // The free-space answer is too large, so the copy starts and runs out of room on the 256 KiB
    // mount.
    QTest::addRow("pen full during the copy") << "full" << failed;
    QTest::addRow("source gone") << "source" << failed;
    QTest::addRow("read-only pen") << "read-only" << failed;
    QTest::addRow("pen unplugged") << "pen gone" << failed;
    // The dialog is given an empty pen path and door.
    QTest::addRow("no package directory") << "no directory" << failed;
}

void InstallTest::failures()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);

    QTemporaryDir dir;
    // 1 MiB: more than the 256 KiB mount holds, and more than the 512 KiB the reported-full row
    // allows.
    const QString source = makeSource(dir.path(), "dar", 1024 * 1024);
    QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);

    // A real small file system where the fault needs one.
    std::unique_ptr<ScratchMount> mount;
    if (fault == "no space" || fault == "full" || fault == "read-only") {
        // The read-only row needs 4 MiB, enough to hold the package once it is writable; the space
        // rows need 256 KiB.
        mount = std::make_unique<ScratchMount>(fault == "read-only" ? 4 * 1024 * 1024 : 256 * 1024);
        // Without a mount, only the read-only row goes on, using permission bits, and only for a
        // non-root user, since root ignores them. Every other row skips.
        if (mount->isMounted())
            pen = mount->path();
        else if (fault == "read-only" && ::geteuid() != 0)
            mount.reset(); // permission bits bind a user who is not root
        else
            QSKIP(qPrintable(mount->reason()));
    }
    InstallOptions options = fixedOptions();
    if (fault == "full") // the free-space answer is stale: the pen fills up while copying
        options.volumeSpace = [](const QString&) { return VolumeSpace { qint64(1) << 40, 4096 }; };
    // 512 KiB free in 4096-byte clusters: too little for 1 MiB.
    if (fault == "reported full")
        options.volumeSpace = [](const QString&) { return VolumeSpace { 512 * 1024, 4096 }; };

    // The dialog loads and proposes on a working pen. Each fault is set up afterwards, so only the
    // press meets it.
    Dialog d(source, pen, options);
    d.type("001", "0000");
    // Either the mount becomes read-only, or the folder loses its write bit for the owner.
    if (fault == "read-only")
        QVERIFY(mount ? mount->remountReadOnly()
                      : QFile::setPermissions(pen, QFile::ReadOwner | QFile::ExeOwner));
    if (fault == "source")
        QVERIFY(QFile::remove(source));
    if (fault == "pen gone")
        QVERIFY(QDir(pen).removeRecursively());
    // Nothing may land in the working directory when the pen has no package directory.
    const QString previous = QDir::currentPath();
    // Restores the working directory even if a QVERIFY returns early.
    const auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });
    if (fault == "no directory") {
        // With the working directory on the pen, a relative write would show up in entries(pen).
        QDir::setCurrent(pen);
        d.window.setPathKavo(QString());
        d.window.setPenDoor(folderDoor(QString()));
    }

    QVERIFY(d.install());
    QCOMPARE(d.info(), message);
    // A failure reports nothing to the owner and leaves the dialog open and idle.
    QCOMPARE(d.window.nRefresh(), 0);
    QVERIFY(d.editable());
    QVERIFY(d.window.isVisible());
    // No package and no temporary copy are left after any of these faults.
    QCOMPARE(entries(pen), QStringList());

    // The way out stays open.
    QTest::mouseClick(d.button("btnCancel"), Qt::LeftButton);
    // Cancel after a failure reports 1 and closes.
    QCOMPARE(d.window.nRefresh(), 1);
    QTRY_VERIFY(!d.window.isVisible());
}

void InstallTest::flushAndRemovalFaults_data()
{
    // Which file flush fails: 1 the temporary copy's, 2 the renamed package's, 0 none.
    QTest::addColumn<int>("fileFlush");
    // Which folder flush fails; 0 for none.
    QTest::addColumn<int>("folderFlush");
    // Which removal fails; 0 for none.
    QTest::addColumn<int>("unlink");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("left"); // "temporary": the install's temporary copy

    // The plain failure message, for faults after which nothing of the package is left on the pen.
    const QString failed = InstallText::Failed;
    // The temporary copy is removed after its flush fails.
    QTest::addRow("copy not flushed") << 1 << 0 << 0 << failed << QStringList();
    // Said on the diagnostic stream; the next install takes it away.
    QTest::addRow("copy not flushed, nor removed") << 1 << 0 << 1 << failed << QStringList { "temporary" };
    // The renamed package is removed again, and the install reports plain failure.
    QTest::addRow("renamed package not flushed") << 2 << 0 << 0 << failed << QStringList();
    // The renamed package cannot be removed: the message says a package was left behind, and it
    // stays under its name.
    QTest::addRow("renamed package not flushed, nor removed")
        << 2 << 0 << 1 << InstallText::LeftBehind << QStringList { "001.dar" };
    // Removed, but the removal may not be on the device either.
    QTest::addRow("folder not flushed") << 0 << 1 << 0 << InstallText::LeftBehind << QStringList();
}

void InstallTest::flushAndRemovalFaults()
{
    QFETCH(int, fileFlush);
    QFETCH(int, folderFlush);
    QFETCH(int, unlink);
    QFETCH(QString, message);
    QFETCH(QStringList, left);

    QTemporaryDir dir;
    const QString source = makeSource(dir.path(), "dar", 100 * 1024);
    const QString pen = dir.filePath("pen/");
    QVERIFY(QDir().mkpath(pen));
    InstallResult result;
    {
        // The faults apply only inside this block; the second install below runs on a pen that
        // works.
        const FailingSync failing({ fileFlush, folderFlush, unlink });
        result = installPackage({ source, pen, "001", 0, ExtSelfMade, 0 }, {}, fixedOptions());
    }
    QCOMPARE(textOf(result), message);
    QStringList found = entries(pen);
    // Temporary names are random, so each is mapped to "temporary" before comparing.
    for (QString& name : found) {
        if (name.startsWith(".penshelf-"))
            name = "temporary";
    }
    QCOMPARE(found, left);

    // A pen that works again: what is left is taken away or stays the user's to remove.
    const bool nameFree = !left.contains("001.dar");
    // The second install succeeds only if 001.dar is free. With the package left behind, the name
    // is taken and the install is refused.
    QCOMPARE(installPackage({ source, pen, "001", 0, ExtSelfMade, 0 }, {}, fixedOptions())
            == InstallResult::Installed,
        nameFree);
    // Either way 001.dar ends up as the only entry: a leftover temporary is removed by the next
    // install.
    QCOMPARE(entries(pen), QStringList { "001.dar" });
}

void InstallTest::packageFlushedUnderItsName()
{
    // On FAT a rename writes the new entry with size 0 and no first cluster; only the renamed
    // file's own write-back fixes that. "Installed" comes after a flush of the package under its
    // final name and then of the folder.
    QTemporaryDir dir;
    const QString source = makeSource(dir.path(), "dar", 100 * 1024);
    // Canonical, so the paths FlushLog records match the paths built here even if the temporary
    // folder lies under a link.
    const QString pen = QFileInfo(dir.path()).canonicalFilePath() + "/pen/";
    QVERIFY(QDir().mkpath(pen));
    InstallResult result;
    QStringList flushed;
    {
        // Records each flush the install makes while it exists, in order.
        const FlushLog log;
        result = installPackage({ source, pen, "001", 0, ExtSelfMade, 0 }, {}, fixedOptions());
        flushed = log.flushed();
    }
    QCOMPARE(result, InstallResult::Installed);
    // Folders are logged with a trailing slash, so this keeps only file flushes.
    const QStringList files = flushed.filter(QRegularExpression("[^/]$"));
    QVERIFY2(!files.isEmpty(), qPrintable(flushed.join(", ")));
    // The last file flushed is the package under its final name, not the temporary copy.
    QCOMPARE(files.last(), pen + "001.dar");
    // The package folder is flushed after that last file flush.
    QVERIFY2(flushed.indexOf(pen, flushed.lastIndexOf(pen + "001.dar")) > 0, qPrintable(flushed.join(", ")));
}

void InstallTest::failedCopyRemovedWhileHeld_data()
{
    QTest::addColumn<int>("fileFlush");
    QTest::addColumn<QString>("removed");

    // The copy's flush fails, and the temporary copy is removed.
    QTest::addRow("copy not flushed") << 1 << "temporary";
    // The flush of the renamed package fails, and 001.dar is removed.
    QTest::addRow("renamed package not flushed") << 2 << "001.dar";
}

void InstallTest::failedCopyRemovedWhileHeld()
{
    // FAT frees a removed file's clusters when nothing holds it, and they may reach the medium
    // before the folder entry: a pen pulled then keeps a name over free clusters, which the next
    // copy may take. A copy removed after a failure is held until its folder is flushed.
    QFETCH(int, fileFlush);
    QFETCH(QString, removed);

    QTemporaryDir dir;
    const QString source = makeSource(dir.path(), "dar", 100 * 1024);
    const QString pen = QFileInfo(dir.path()).canonicalFilePath() + "/pen/";
    QVERIFY(QDir().mkpath(pen));
    InstallResult result;
    QList<QStringList> held;
    {
        // Only the file flush fails; folder flushes and removals work.
        const FailingSync failing({ fileFlush, 0, 0 });
        const FlushLog log;
        result = installPackage({ source, pen, "001", 0, ExtSelfMade, 0 }, {}, fixedOptions());
        // One entry per folder flush: the paths the install still held open when that flush ran.
        held = log.heldAtFolderFlush();
    }
    QCOMPARE(result, InstallResult::Failed);
    QCOMPARE(entries(pen), QStringList());
    QStringList heldNames;
    for (const QStringList& paths : held) {
        for (const QString& path : paths) {
            const QString name = QFileInfo(path).fileName();
            heldNames.append(name.startsWith(".penshelf-") ? "temporary" : name);
        }
    }
    // Exactly one removed file was held over a folder flush, and it is the one this row removes.
    QCOMPARE(heldNames, QStringList { removed });
    // The last folder flush finds nothing held: the copy is closed before the install returns.
    QVERIFY2(held.last().isEmpty(), "the removed copy is still open after the install");
}

void InstallTest::retryAfterFailure()
{
    ScratchMount mount(4 * 1024 * 1024);
    if (!mount.isMounted())
        QSKIP(qPrintable(mount.reason()));
    QTemporaryDir dir;
    const QString source = makeSource(dir.path(), "dar", 100 * 1024);

    // The dialog loads while the mount is writable, so the proposal succeeds.
    Dialog d(source, mount.path());
    d.type("001", "0150");
    // Made read-only only after loading, so the first press fails at the copy.
    QVERIFY(mount.remountReadOnly());
    QVERIFY(d.install());
    QCOMPARE(d.info(), QStringLiteral("点读包安装失败，请检查点读笔后重试！"));

    QVERIFY(mount.remountReadWrite());
    // The same dialog, pressed again, installs without being reopened.
    QVERIFY(d.install());
    QCOMPARE(d.window.nRefresh(), 2);
    QCOMPARE(entries(mount.path()), QStringList { "001.dar" });
    // The installed start sticker reads back as 150, from the "0150" typed.
    QCOMPARE(readUnguarded([&] { return ReadOffsetOid(mount.path() + "001.dar"); }), 150);
}

void InstallTest::copyingLocksTheDialog()
{
    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    // 5000 bytes: long enough to show a progress bar.
    const QString source = makeSource(dir.path(), "dar", 5000);

    HeldCopy held;
    Dialog d(source, pen, held.options());
    d.type("003", "0001");
    // Pressed without waiting: the copy is held at its free-space query until released.
    QTest::mouseClick(d.button("btnInstall"), Qt::LeftButton);
    QTRY_VERIFY(held.started);
    QVERIFY(d.window.isCopying());
    QCOMPARE(d.info(), QStringLiteral("正在安装点读包……"));
    QVERIFY(!d.button("btnInstall")->isEnabled());
    for (const char* name : { "dtBookOid", "dtOffsetOid" })
        QVERIFY(!d.field(name)->isEnabled());
    QVERIFY(d.progress()->isVisible());
    // 5000 / 1024 = 4, so the maximum is 4 + 1 = 5.
    QCOMPARE(d.progress()->maximum(), 5);

    // Only 取消 is left: it lets the copy finish.
    held.release.release();
    // Once released, the copy finishes and reports 2.
    QTRY_COMPARE(d.window.nRefresh(), 2);
    QTRY_VERIFY(!d.window.isVisible());
    QCOMPARE(entries(pen), QStringList { "003.dar" });
}

// A long copy can be stopped: 取消, Escape and the close box each ask it to stop, the dialog
// stays until it has, and nothing is left on the pen, neither the package nor its temporary copy.
void InstallTest::cancelStopsTheCopy_data()
{
    QTest::addColumn<QString>("how");
    // The dialog's cancel button.
    QTest::newRow("cancel button") << "cancel";
    // Escape in the dialog.
    QTest::newRow("Escape") << "escape";
    // Closing the window.
    QTest::newRow("close box") << "close";
}

void InstallTest::cancelStopsTheCopy()
{
    QFETCH(QString, how);
    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    HeldCopy held;
    Dialog d(makeSource(dir.path(), "dar", 5000), pen, held.options());
    d.type("003", "0001");
    QTest::mouseClick(d.button("btnInstall"), Qt::LeftButton);
    QTRY_VERIFY(held.started);
    QVERIFY(d.button("btnCancel")->isEnabled());
    if (how == "cancel")
        QTest::mouseClick(d.button("btnCancel"), Qt::LeftButton);
    else if (how == "escape")
        QTest::keyClick(&d.window, Qt::Key_Escape);
    else
        d.window.close();
    // Lets the dialog handle the request while the copy is still held.
    QTest::qWait(20);
    // Still there while the copy stops; a second request changes nothing.
    QVERIFY(d.window.isVisible());
    // The cancelling message replaces the installing one while the worker is still held.
    QCOMPARE(d.info(), InstallText::Cancelling);
    // Cancel is disabled once asked, so a second click cannot be sent.
    QVERIFY(!d.button("btnCancel")->isEnabled());
    // A second request straight through CancelBook must change nothing.
    d.window.CancelBook();

    // The held worker now sees the request and stops.
    held.release.release();
    QTRY_VERIFY(!d.window.isVisible());
    // A cancelled copy reports 1, as a cancel before copying does.
    QCOMPARE(d.window.nRefresh(), 1);
    QCOMPARE(d.window.result(), InstallResult::Cancelled);
    // Neither the package nor its temporary copy is left.
    QCOMPARE(entries(pen), QStringList {});
}

void InstallTest::nameTakenDuringCopy()
{
    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    HeldCopy held;
    // A .das source, so the competing name below is 004.das.
    Dialog d(makeSource(dir.path(), "das", 5000), pen, held.options());
    d.type("004", "0000");
    QTest::mouseClick(d.button("btnInstall"), Qt::LeftButton);
    QTRY_VERIFY(held.started);

    // Another program puts a package under the same name after the checks have passed.
    QVERIFY(writeFile(pen + "004.das", "theirs"));
    // The copy goes on after the name was taken behind its back.
    held.release.release();
    QTRY_VERIFY(!d.window.isCopying());
    // The install notices the taken name itself, after the checks had passed.
    QCOMPARE(d.info(), QStringLiteral("此贴号点读包已存在！"));
    QCOMPARE(d.window.nRefresh(), 0);
    QVERIFY(d.editable());
    // The other program's file is neither replaced nor removed.
    QCOMPARE(entries(pen), QStringList { "004.das" });
    QCOMPARE(readFile(pen + "004.das"), QByteArray("theirs"));
}

// The proposal and the check that the name is free ask the pen in the background. 安装 is
// offered once the proposal is in, a number typed meanwhile is kept, and from the press until the
// check answers the dialog is locked as during a copy, with nothing copied yet.
void InstallTest::dialogWaitsForThePen()
{
    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    // writeFile also makes the pen folder.
    QVERIFY(writeFile(pen + "001.dar", "x"));
    // Both start at zero, so the matching pen jobs block until the test releases them.
    QSemaphore proposal, check;
    // Runs at the start of every pen job. Only proposal and name-check jobs wait; other kinds
    // pass.
    PenJobs::jobStarting = [&](const QString& kind, std::stop_token) {
        if (kind == PenJobKind::ProposalJob || kind == PenJobKind::NameCheckJob)
            (kind == PenJobKind::ProposalJob ? proposal : check).acquire();
    };
    InstWindow window;
    // Declared after the window, so it runs before the window is destroyed and lets any blocked
    // job end first.
    const auto release = qScopeGuard([&] {
        proposal.release(10);
        check.release(10);
    });
    window.setNRefresh(0);
    window.setPathKavo(pen);
    window.setPenDoor(folderDoor(pen));
    window.setPathBook(makeSource(dir.path(), "dar"));
    window.setInstallOptions(fixedOptions());
    window.windowDidLoad();
    window.show();
    auto* install = window.findChild<QPushButton*>("btnInstall");
    auto* number = window.findChild<QLineEdit*>("dtBookOid");
    auto* info = window.findChild<QLabel*>("dtInfo");

    // The proposal is held, so loading has not finished proposing.
    QVERIFY(window.isProposing());
    // Install stays off until the proposal is in.
    QVERIFY(!install->isEnabled());
    // Typed while the proposal is still held.
    number->setText("007");
    proposal.release();
    QTRY_VERIFY(!window.isProposing());
    // The late proposal does not overwrite what the user typed.
    QCOMPARE(number->text(), QStringLiteral("007"));
    QVERIFY(install->isEnabled());

    window.findChild<QLineEdit*>("dtOffsetOid")->setText("0000");
    QTest::mouseClick(install, Qt::LeftButton);
    // isCopying is already true while the name check is still held, with nothing copied yet.
    QVERIFY(window.isCopying());
    for (const char* name : { "btnInstall", "btnCancel" })
        QVERIFY(!window.findChild<QPushButton*>(name)->isEnabled());
    QVERIFY(!number->isEnabled());
    // Close, Escape and CancelBook in turn; all three are ignored while the check is pending.
    window.close();
    QTest::keyClick(&window, Qt::Key_Escape);
    window.CancelBook();
    QTest::qWait(20);
    QVERIFY(window.isVisible());
    // Nothing was reported to the owner, and the dialog stayed open.
    QCOMPARE(window.nRefresh(), 0);
    // The installing message does not show while only the check is pending.
    QVERIFY(info->text() != InstallText::Installing);
    QCOMPARE(entries(pen), QStringList { "001.dar" });

    // The name is taken before the check looks: its answer refuses, and the dialog is open again.
    QVERIFY(writeFile(pen + "007.dar", "y"));
    // Releases the held check, which now finds 007.dar taken.
    check.release();
    QTRY_VERIFY(!window.isCopying());
    // The check's answer refuses, and the dialog reopens for editing.
    QCOMPARE(info->text(), InstallText::Exists);
    QVERIFY(install->isEnabled() && number->isEnabled());
    // The file that took the name is left as it was.
    QCOMPARE(readFile(pen + "007.dar"), QByteArray("y"));

    number->setText("008");
    // Released before the press, so the second check runs through at once.
    check.release();
    QTest::mouseClick(install, Qt::LeftButton);
    QTRY_COMPARE(window.nRefresh(), 2);
    // 008 installs next to the earlier two.
    QCOMPARE(entries(pen), QStringList({ "001.dar", "007.dar", "008.dar" }));
}

void InstallTest::readBack_data()
{
    QTest::addColumn<QString>("kind");
    // -1 flips no byte.
    QTest::addColumn<qint64>("offset"); // byte of the copy flipped before it is read back
    QTest::addColumn<qint64>("resize"); // new length of the copy; -1 keeps it

    // A byte deep in the body, well past the header.
    QTest::addRow("a byte of the body") << "dar" << 70000LL << -1LL;
    // The last byte of the 100000-byte source.
    QTest::addRow("the last byte") << "dar" << 99999LL << -1LL;
    // Offset 0, inside the title.
    QTest::addRow("the title") << "dar" << 0LL << -1LL;
    // 336, the first byte of the book code.
    QTest::addRow("the book code") << "dar" << 336LL << -1LL;
    // 374, inside the masked book code at 373..376 of a .das.
    QTest::addRow("the masked book code") << "das" << 374LL << -1LL;
    // 381, inside the start sticker at 379..382.
    QTest::addRow("the start sticker") << "dar" << 381LL << -1LL;
    // 142, the second byte of the unb start sticker at 141..142.
    QTest::addRow("the masked start sticker of a unb package") << "unb-dar" << 142LL << -1LL;
    // 340 lies right after the book code at 336..339 and is not written by the header; it must
    // still be compared.
    QTest::addRow("a byte the header does not write") << "dsr" << 340LL << -1LL;
    // Shortened to 65536 bytes.
    QTest::addRow("the copy cut short") << "dar" << -1LL << 65536LL;
    // Grown by one byte, to 100001.
    QTest::addRow("the copy grown") << "dar" << -1LL << 100001LL;
}

void InstallTest::readBack()
{
    QFETCH(QString, kind);
    QFETCH(qint64, offset);
    QFETCH(qint64, resize);

    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    InstallOptions options = fixedOptions();
    QString readBackOf;
    // Runs between the copy and its read-back, on the copy's path, so the read-back sees this
    // change.
    options.beforeReadBack = [&](const QString& copy) {
        readBackOf = copy;
        QFile file(copy);
        QVERIFY(file.open(QIODevice::ReadWrite));
        if (offset >= 0) {
            QVERIFY(file.seek(offset));
            const char byte = file.read(1).at(0);
            QVERIFY(file.seek(offset));
            // XOR with 0x01 always changes the byte.
            file.write(QByteArray(1, char(byte ^ 0x01)));
        }
        if (resize >= 0)
            QVERIFY(file.resize(resize));
    };

    Dialog d(makeSource(dir.path(), kind, 100000), pen, options);
    d.type("001", "1234");
    QVERIFY(d.install());
    // The hook ran, so a read-back took place.
    QVERIFY(!readBackOf.isEmpty());
    QCOMPARE(d.info(), QStringLiteral("点读包安装失败，请检查点读笔后重试！"));
    QCOMPARE(d.window.nRefresh(), 0);
    QVERIFY(d.editable());
    // The bad copy is gone; nothing is left under the package name.
    QCOMPARE(entries(pen), QStringList());

    // The next attempt, with nothing in the way, installs.
    options.beforeReadBack = nullptr;
    // The options were given to the window earlier, so the changed ones must be set again.
    d.window.setInstallOptions(options);
    QVERIFY(d.install());
    QCOMPARE(d.window.nRefresh(), 2);
}

void InstallTest::readBackAgainstExpectedHash_data()
{
    // Adds the SHA-256 and size of the untouched package to the request.
    QTest::addColumn<bool>("withHash"); // the request carries the package's SHA-256 and size
    // Which change the test makes, and when.
    QTest::addColumn<QString>("fault");
    // The result installPackage must return.
    QTest::addColumn<InstallResult>("result");
    QTest::addColumn<QString>("holds"); // the pen's 001.dar afterwards: "package", "changed" or none

    // Adds the two rows of a case, one with the hash and one without, each with its own result and
    // pen content.
    const auto both = [](const char* name, const QString& fault, InstallResult withHash, QString holdsWith,
                          InstallResult without, QString holdsWithout) {
        QTest::addRow("%s, checked by hash", name) << true << fault << withHash << holdsWith;
        QTest::addRow("%s, compared with the source", name) << false << fault << without << holdsWithout;
    };
    using R = InstallResult;
    // Nothing changed: both ways install the package.
    both("whole", "none", R::Installed, "package", R::Installed, "package");
    // An install copies the file it is given; a restore wants the package that was backed up.
    both("source changed before it is read", "source before", R::SourceDamaged, "", R::Installed, "changed");
    // The pen holds the package: the hash, not the source, decides.
    both("source changed after it was read", "source after", R::Installed, "package", R::Failed, "");
    // A copy made from a source that changed under it agrees with that source; only the hash
    // tells that neither is the package.
    both("source and copy changed alike", "both", R::SourceDamaged, "", R::Installed, "changed");
    // The copy is changed before read-back; both ways blame the pen.
    both("copy written wrong by the pen", "copy", R::Failed, "", R::Failed, "");
    // The source shrinks to 5000 bytes during the read: the source's fault both ways.
    both("source cut short while it is read", "cut", R::SourceUnreadable, "", R::SourceUnreadable, "");
    // The source is removed before the install starts.
    both("source missing", "missing", R::SourceUnreadable, "", R::SourceUnreadable, "");
    // The expected size is one byte more than the package: the source is blamed.
    QTest::addRow("source of another size than the package") << true << "size" << R::SourceDamaged << "";
    // The hash is checked on what the pen gives back, so it is read back anyway.
    QTest::addRow("source changed before it is read, read-back off")
        << true << "source before, no read-back" << R::SourceDamaged << "";
}

// A copy with an expected hash is held to it, not to its source; a failure says whose it is.
void InstallTest::readBackAgainstExpectedHash()
{
    QFETCH(bool, withHash);
    QFETCH(QString, fault);
    QFETCH(InstallResult, result);
    QFETCH(QString, holds);

    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    const QString source = makeSource(dir.path(), "dar", 100000);
    const QByteArray package = readFile(source);
    QByteArray changed = package;
    // The same change flipByte makes at 70000, for comparing what the pen holds.
    changed[70000] = char(changed[70000] ^ 0x40);

    InstallRequest request { source, pen, "001", 0, ExtSelfMade, 0, true };
    if (withHash) {
        request.expectedSha256 = sha256Of(package);
        // The size row adds 1, so the request's size can never match the source.
        request.expectedSize = fault == "size" ? package.size() + 1 : package.size();
    }
    InstallOptions options = fixedOptions();
    // 4096-byte blocks, so a 100000-byte source is read in many blocks and the cut row lands
    // mid-read.
    options.blockSize = 4096;
    options.readBack = !fault.endsWith("no read-back");
    bool changes = true; // every change the fault makes succeeded
    // Asked once the source is open, before it is read.
    options.volumeSpace = [&](const QString& path) {
        if (fault.startsWith("source before"))
            changes = changes && flipByte(source, 70000);
        return queryVolumeSpace(path);
    };
    int blocks = 0;
    // Counts the cancel polls; on the third, the source is cut to 5000 bytes. It never asks to
    // cancel.
    options.cancelled = [&] {
        if (fault == "cut" && ++blocks == 3)
            changes = changes && QFile::resize(source, 5000);
        return false;
    };
    // Source changes here come after the copy and before read-back; copy changes change what
    // read-back sees.
    options.beforeReadBack = [&](const QString& copy) {
        if (fault == "source after" || fault == "both")
            changes = changes && flipByte(source, 70000);
        if (fault == "copy" || fault == "both")
            changes = changes && flipByte(copy, 70000);
    };
    if (fault == "missing")
        QVERIFY(QFile::remove(source));

    QCOMPARE(installPackage(request, {}, options), result);
    // Every change the fault called for was actually made, so the result reflects that fault.
    QVERIFY(changes);
    // Nothing but the package, not even a temporary copy.
    QCOMPARE(entries(pen), holds.isEmpty() ? QStringList() : QStringList { "001.dar" });
    // For the changed case, the pen holds the source as flipped before it was read.
    if (!holds.isEmpty())
        QCOMPARE(readFile(pen + "001.dar"), holds == "package" ? package : changed);
}

void InstallTest::readBackComesFromTheDevice_data()
{
    QTest::addColumn<bool>("byHash");
    // No hash: read-back compares the copy with the source.
    QTest::addRow("compared with the source") << false;
    // A restore's copy: hashed as it is read back, and the pen's fault, since the source is whole.
    QTest::addRow("checked by hash") << true;
}

void InstallTest::readBackComesFromTheDevice()
{
    QFETCH(bool, byHash);
    LoopPen device("[SYS]\r\nSerial=PEN20261210X\r\n", QStringLiteral("数学"));
    if (!device.isMounted())
        QSKIP(qPrintable(device.reason()));
    QTemporaryDir dir;
    const QString source = makeSource(dir.path(), "dar", 256 * 1024);
    // The package directory inside the mounted image.
    const QString pen = device.mountPoint() + "/USER/CUSTOM/";

    // The device loses a few bytes of the body while the page cache still holds them: only a
    // read from the device tells.
    InstallOptions options = fixedOptions();
    // Shows the hook ran, so the failure comes from the damage and nothing else.
    bool corrupted = false;
    options.beforeReadBack = [&](const QString& copy) {
        // Damages 16 bytes at 200000 on the device, leaving the cache untouched.
        QVERIFY(corruptOnDevice(copy, "/dev/" + device.loopName(), 200000, 16));
        // A read through the cache still gives the source's bytes, so only a read from the device
        // can find the damage.
        QCOMPARE(readFile(copy).mid(200000, 16), readFile(source).mid(200000, 16));
        corrupted = true;
    };
    if (byHash) {
        const QByteArray package = readFile(source);
        const InstallRequest request { source, pen, "002", 0, ExtSelfMade, 0, true, sha256Of(package),
            package.size() };
        // With a hash, the read-back fails the install and blames the pen.
        QCOMPARE(installPackage(request, {}, options), InstallResult::Failed);
        QVERIFY(corrupted);
        // The 001.dar already on the device stays; 002.dar is not left behind.
        QCOMPARE(entries(pen), QStringList { "001.dar" });
        return;
    }
    // Without a hash, the same damage goes through the dialog.
    Dialog d(source, pen, options);
    d.type("002", "0001");
    QVERIFY(d.install());
    QVERIFY(corrupted);
    QCOMPARE(d.info(), QStringLiteral("点读包安装失败，请检查点读笔后重试！"));
    // Failure message, and no 002.dar or temporary copy on the device.
    QCOMPARE(entries(pen), QStringList { "001.dar" });
}

void InstallTest::progressCoversCopyAndReadBack()
{
    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    const qint64 size = 3LL * 1024 * 1024 + 5;
    // n = 3145733 / 1024 = 3072, the value progress ends at.
    const qint64 n = size / 1024;
    const QString source = PackageBuilder(size).writeTo(dir.filePath("book.dab"));
    const InstallRequest request { source, pen, "001", 0, ExtSelfMade, 0 };

    // Runs the same install without and then with read-back.
    for (bool readBack : { false, true }) {
        QList<qint64> values;
        qsizetype copyEnds = -1;
        InstallOptions options = fixedOptions();
        options.readBack = readBack;
        // 64 KiB blocks: 48 blocks of copying and as many of reading back, so the bar can move
        // often.
        options.blockSize = 64 * 1024;
        // The number of progress values reported when read-back begins.
        options.beforeReadBack = [&](const QString&) { copyEnds = values.size(); };
        // Clears the previous pass's package, so the name is free.
        QFile::remove(pen + "001.dar");
        QCOMPARE(installPackage(
                     request, [&](qint64 chunk) { values << chunk; }, options),
            InstallResult::Installed);

        // One scale, 0..n, never going back; the read-back takes the second half.
        QCOMPARE(values.last(), n);
        QVERIFY(std::is_sorted(values.cbegin(), values.cend()));
        if (readBack) {
            QVERIFY(copyEnds > 0);
            // With read-back, copying ends at n / 2 = 1536 and read-back carries the bar on to
            // 3072.
            QCOMPARE(values.at(copyEnds - 1), n / 2);
            // At least three values are reported during read-back.
            QVERIFY2(values.size() - copyEnds >= 3, "the bar moves during the read-back");
        } else {
            // Without read-back, the hook never runs.
            QCOMPARE(copyEnds, -1);
        }
    }
}

void InstallTest::dropOnMainWindow_data()
{
    QTest::addColumn<QStringList>("dropped");
    // Install or cancel, one answer per dialog, in order.
    QTest::addColumn<QStringList>("answers");
    // The numbers the dialogs propose, in order.
    QTest::addColumn<QStringList>("proposals");
    // The pen's package directory afterwards, 001.dar from Batch included.
    QTest::addColumn<QStringList>("installed");
    // Book list reloads, counted as model resets.
    QTest::addColumn<int>("rescans");
    // The main window's message, empty when all are packages.
    QTest::addColumn<QString>("message");

    // Each install takes its number before the next dialog proposes: 002, then 003.
    QTest::addRow("two packages: each proposes the next free number")
        << QStringList { "a.dab", "b.dab" } << QStringList { "install", "install" }
        << QStringList { "002", "003" } << QStringList { "001.dar", "002.dar", "003.dar" } << 1 << "";
    // The cancelled 002 stays free, so b.dab is proposed 002 as well.
    QTest::addRow("the first cancelled: the next is proposed its number")
        << QStringList { "a.dab", "b.dab" } << QStringList { "cancel", "install" }
        << QStringList { "002", "002" } << QStringList { "001.dar", "002.dar" } << 1 << "";
    // .dsr numbers are separate: c.dsb is proposed 001.
    QTest::addRow("all cancelled: no rescan")
        << QStringList { "a.dab", "b.dab", "c.dsb" } << QStringList { "cancel", "cancel", "cancel" }
        << QStringList { "002", "002", "001" } << QStringList { "001.dar" } << 0 << "";
    // The text file is refused by name in one message, and both packages still install.
    QTest::addRow("another file among them is refused, the packages install")
        << QStringList { "a.dab", "notes.txt", "c.dsb" } << QStringList { "install", "install" }
        << QStringList { "002", "001" } << QStringList { "001.dar", "001.dsr", "002.dar" } << 1
        << "“notes.txt”不是点读包或故事包（.dab、.dsb），无法安装！";
    // missing.dab is never written, so it is refused too; the message names the first file and
    // counts all three.
    QTest::addRow("only other files: nothing to install")
        << QStringList { "notes.txt", "photo.png", "missing.dab" } << QStringList {} << QStringList {}
        << QStringList { "001.dar" } << 0
        << "“notes.txt”等3个文件不是点读包或故事包（.dab、.dsb），无法安装！";
    // A file dropped twice gets one dialog.
    QTest::addRow("the same package twice installs once")
        << QStringList { "a.dab", "a.dab" } << QStringList { "install", "install" } << QStringList { "002" }
        << QStringList { "001.dar", "002.dar" } << 1 << "";
}

void InstallTest::dropOnMainWindow()
{
    QFETCH(QStringList, dropped);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, proposals);
    QFETCH(QStringList, installed);
    QFETCH(int, rescans);
    QFETCH(QString, message);

    Batch b;
    b.answers = answers;
    // Each reload of the book list resets its model, so this counts the rescans after the batch.
    QSignalSpy resets(b.driver.listBook()->model(), &QAbstractItemModel::modelReset);

    QMimeData mime;
    mime.setUrls(b.urls(dropped));
    // Over the book table: its viewport takes no drops of its own, the window does.
    QWidget* target = b.driver.listBook()->viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QVERIFY(enter.isAccepted());
    // The window offers copy even when move is allowed; nothing is moved off the computer.
    QCOMPARE(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    QVERIFY(drop.isAccepted());
    // The installs start once the drop event has returned.
    QVERIFY(b.proposals.isEmpty());

    // The message is set after the drop has been handled, hence the wait.
    QTRY_COMPARE(b.driver.info(), message);
    QTRY_COMPARE(b.proposals, proposals);
    // Waits for the pen jobs to finish before reading the pen.
    QVERIFY(b.driver.waitForPen());
    QCOMPARE(entries(b.pen.custom()), installed);
    QCOMPARE(int(resets.size()), rescans);
    // The book list shows every package on the pen after the rescan.
    QCOMPARE(b.driver.app.books().size(), installed.size());
    // With more than one package, the last dialog's title shows its place in the batch as n/n, for
    // example (2/2).
    if (proposals.size() > 1)
        QCOMPARE(b.titles.last(), QStringLiteral("安装点读包（%1/%1）").arg(proposals.size()));
}

// Package files the program is started with (a file manager's "Open with"): each gets its
// install dialog on the pen, or, with two pens plugged in, on the one the user chooses.
void InstallTest::openedWithFiles_data()
{
    QTest::addColumn<bool>("secondPen");
    // -2 is for rows where no choice is asked.
    QTest::addColumn<int>("chosen"); // the pen chosen among two; -1: the choice cancelled
    QTest::addColumn<QStringList>("onFirst");
    QTest::addColumn<QStringList>("onSecond");
    // One pen: both packages go onto it, and no chooser is asked.
    QTest::addRow("one pen: onto it, no question") << false << -2 << QStringList { "001.dar", "001.dsr", "002.dar" }
                                                   << QStringList {};
    QTest::addRow("two pens: onto the one chosen")
        << true << 1 << QStringList { "001.dar" } << QStringList { "001.dar", "001.dsr" };
    QTest::addRow("two pens, the choice cancelled: nothing") << true << -1 << QStringList { "001.dar" }
                                                             << QStringList {};
}

void InstallTest::openedWithFiles()
{
    QFETCH(bool, secondPen);
    QFETCH(int, chosen);
    QFETCH(QStringList, onFirst);
    QFETCH(QStringList, onSecond);
    Batch b;
    b.answers = { "install", "install" };
    PenVolume second;
    if (secondPen) {
        b.driver.addPen("sdc1", second.volume());
        QVERIFY(b.driver.waitForPen());
    }
    QStringList offered;
    // Returns the label at `chosen`, or an empty string for a cancelled choice.
    InstallActions::penChooser = [&](const QStringList& labels) {
        offered = labels;
        return chosen >= 0 ? labels.value(chosen) : QString();
    };
    // The chooser is static, so it is reset even if the test returns early.
    const auto reset = qScopeGuard([] { InstallActions::penChooser = nullptr; });
    // The dialog names its pen from the start of the line: the serial is never scrolled away.
    QStringList named;
    // Keeps Batch's answerer, so each dialog is still answered after being recorded.
    const auto answer = InstWindow::windowShown;
    InstWindow::windowShown = [&](InstWindow* dialog) {
        const auto* pen = dialog->findChild<QLineEdit*>("dtPen");
        // The pen field's first four characters, an @ and where the cursor sits.
        named << pen->text().left(4) + "@" + QString::number(pen->cursorPosition());
        answer(dialog);
    };
    b.driver.app.openPackages({ b.computer.filePath("a.dab"), b.computer.filePath("c.dsb") });
    if (chosen == -1) {
        QCOMPARE(offered.size(), 2);
        // Gives dialogs time to appear, to show that none does.
        QTest::qWait(200);
        QVERIFY(b.proposals.isEmpty());
    } else {
        QTRY_COMPARE(b.proposals.size(), 2);
    }
    QVERIFY(b.driver.waitForPen());
    // Two pens of one model are told apart by their serials in the question.
    QCOMPARE(offered.size(), secondPen ? 2 : 0);
    QCOMPARE(entries(b.pen.custom()), onFirst);
    QCOMPARE(entries(second.custom()), onSecond);
    for (const QString& name : named)
        QCOMPARE(name, QStringLiteral("序列号：@0"));
}

void InstallTest::dropWithoutPen()
{
    Batch b;
    // Not mounted any more: nothing may be written anywhere.
    b.driver.volumes.clear();
    b.driver.click(b.driver.button("btnRefresh"));
    QMimeData mime;
    mime.setUrls(b.urls({ "a.dab" }));
    QDragEnterEvent enterFiles(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(b.driver.app.window(), &enterFiles);
    // File drags are still accepted without a pen; the refusal comes with the drop.
    QVERIFY(enterFiles.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(b.driver.app.window(), &drop);
    // Without a pen, the drop is refused in a message.
    QTRY_COMPARE(b.driver.info(), QStringLiteral("未找到点读笔存储，无法安装！"));
    QVERIFY(b.proposals.isEmpty());
    // Batch's 001.dar is still the only package.
    QCOMPARE(entries(b.pen.custom()), QStringList { "001.dar" });

    // Text dropped on the window is not a file and is left to whoever takes text.
    QMimeData text;
    text.setText("hello");
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    // Starts from ignored, so acceptance would have to come from the window.
    enter.ignore();
    QApplication::sendEvent(b.driver.app.window(), &enter);
    // The window leaves text alone.
    QVERIFY(!enter.isAccepted());
}

void InstallTest::severalChosenInFileDialog_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("proposals");
    QTest::addColumn<QStringList>("installed");

    // Names typed quoted and space-separated, as the chooser's name field takes several files.
    QTest::addRow("two typed as the user would") << "\"a.dab\" \"c.dsb\"" << QStringList { "002", "001" }
                                                 << QStringList { "001.dar", "001.dsr", "002.dar" };
    QTest::addRow("three") << "\"a.dab\" \"b.dab\" \"c.dsb\"" << QStringList { "002", "003", "001" }
                           << QStringList { "001.dar", "001.dsr", "002.dar", "003.dar" };
    // A non-package among the names keeps the chooser open and installs nothing.
    QTest::addRow("one of them not a package: the chooser stays open")
        << "\"a.dab\" \"notes.txt\"" << QStringList {} << QStringList { "001.dar" };
}

void InstallTest::severalChosenInFileDialog()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, proposals);
    QFETCH(QStringList, installed);

    Batch b;
    b.answers = { "install", "install", "install" };
    QSignalSpy resets(b.driver.listBook()->model(), &QAbstractItemModel::modelReset);
    bool stayedOpen = false;
    AppDelegate::fileDialogShown = [&](QFileDialog* dialog) {
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
        dialog->setDirectory(b.computer.path());
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name);
        // The chooser's own name field, as a user would type into it.
        name->setText(typed);
        // Guarded, so a chooser deleted on accept is not read afterwards.
        const QPointer<QFileDialog> panel = dialog;
        static_cast<QDialog*>(dialog)->accept(); // through PackageFileDialog::accept
        // Closed here if it stayed open, so the test does not hang.
        stayedOpen = panel && panel->isVisible();
        if (stayedOpen)
            panel->reject();
    };
    // Opens the chooser; the hook fills it in and accepts.
    b.driver.click(b.driver.button("btnInstall"));
    QCOMPARE(stayedOpen, proposals.isEmpty());
    QCOMPARE(b.proposals, proposals);
    QCOMPARE(entries(b.pen.custom()), installed);
    // One rescan after the installs, none when nothing was chosen.
    QCOMPARE(int(resets.size()), proposals.isEmpty() ? 0 : 1);
}

void InstallTest::modalLoop_data()
{
    QTest::addColumn<QString>("action");
    // The refresh count each way of closing must report.
    QTest::addColumn<int>("nRefresh");

    QTest::addRow("cancel button") << "cancel" << 1;
    QTest::addRow("Escape") << "escape" << 1;
    QTest::addRow("close box") << "close" << 1;
    QTest::addRow("install") << "install" << 2;
}

void InstallTest::modalLoop()
{
    QFETCH(QString, action);
    QFETCH(int, nRefresh);

    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QDir().mkpath(pen);
    InstWindow window;
    window.setNRefresh(0);
    window.setPathKavo(pen);
    window.setPenDoor(folderDoor(pen));
    window.setPathBook(makeSource(dir.path(), "dar"));
    window.setInstallOptions(fixedOptions());

    bool wasModal = false;
    InstWindow::windowShown = [&](InstWindow* shown) {
        // Modal and the active modal widget, both checked while the dialog is shown.
        wasModal = shown->isModal() && QApplication::activeModalWidget() == shown;
        // Never leave a test hanging in the loop.
        QTimer::singleShot(20000, shown, [shown] { shown->done(QDialog::Rejected); });
        if (action == "cancel")
            QTest::mouseClick(shown->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
        else if (action == "escape")
            QTest::keyClick(shown, Qt::Key_Escape);
        else if (action == "close")
            shown->close();
        else
            QTest::mouseClick(shown->findChild<QPushButton*>("btnInstall"), Qt::LeftButton);
    };
    // Returns only after the modal loop has ended.
    window.showWindow();

    QVERIFY(wasModal);
    QCOMPARE(window.nRefresh(), nRefresh);
    QVERIFY(!window.isVisible());
    // Only the install row leaves 001.dar.
    QCOMPARE(entries(pen), nRefresh == 2 ? QStringList { "001.dar" } : QStringList());
}

void InstallTest::fromMainWindow_data()
{
    // The file the chooser picks.
    QTest::addColumn<QString>("chosen");
    // Install or cancel in the install dialog, or reject in the chooser.
    QTest::addColumn<QString>("action");
    // Whether an install dialog is made at all.
    QTest::addColumn<bool>("dialogCreated");
    // The book list's stat column afterwards.
    QTest::addColumn<QStringList>("listed");

    // The package on the pen before the test.
    const QStringList before { "自制-001" };
    QTest::addRow("installed and listed") << "book.dab"
                                          << "install" << true << QStringList { "自制-001", "自制-002" };
    QTest::addRow("cancelled: no rescan") << "book.dab"
                                          << "cancel" << true << before;
    QTest::addRow("file dialog cancelled") << "book.dab"
                                           << "reject" << false << before;
    QTest::addRow("not a package: dialog stays open") << "notes.txt"
                                                      << "install" << false << before;
}

void InstallTest::fromMainWindow()
{
    QFETCH(QString, chosen);
    QFETCH(QString, action);
    QFETCH(bool, dialogCreated);
    QFETCH(QStringList, listed);

    QTemporaryDir computer;
    const QString path = computer.filePath(chosen);
    // A 4096-byte package titled so its name can be read back from the pen.
    PackageBuilder(4096).title(QStringLiteral("新书")).writeTo(path);
    PenVolume pen;
    PackageBuilder().title(QStringLiteral("旧书")).writeTo(pen.custom() + "001.dar");

    MainWindowDriver w;
    w.addPen("sdb1", pen.volume());
    AppDelegate& app = w.app;
    // The main window finds the package directory on the registered pen.
    QCOMPARE(app.packageDirectory(), pen.custom());

    bool fileDialogStayedOpen = false;
    AppDelegate::fileDialogShown = [&](QFileDialog* dialog) {
        QVERIFY(dialog->isVisible());
        // The chooser is rejected; no install dialog follows.
        if (action == "reject") {
            dialog->reject();
            return;
        }
        dialog->selectFile(path);
        const QPointer<QFileDialog> panel = dialog;
        // A text file does not close the chooser; the dialog stays visible.
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides it
        fileDialogStayedOpen = panel && panel->isVisible();
        if (fileDialogStayedOpen)
            panel->reject();
    };
    InstWindow::windowShown = [&](InstWindow* dialog) {
        QTimer::singleShot(20000, dialog, [dialog] { dialog->done(QDialog::Rejected); });
        // A file that appears now is listed only if the pen is scanned again afterwards.
        writeFile(pen.custom() + "050.das", "x");
        // Overwrites the proposal, so the package installs as 002.dar.
        dialog->findChild<QLineEdit*>("dtBookOid")->setText("002");
        QTest::mouseClick(
            dialog->findChild<QPushButton*>(action == "cancel" ? "btnCancel" : "btnInstall"), Qt::LeftButton);
    };
    w.click(w.button("btnInstall"));

    // installDialog stays empty when the chooser was rejected or refused the file.
    QCOMPARE(bool(app.installDialog()), dialogCreated);
    QCOMPARE(fileDialogStayedOpen, chosen == "notes.txt");
    QStringList stats;
    for (const ListData& row : app.books())
        stats << row.stat;
    // The new file appears only in the rescan that follows an install.
    if (action == "install" && dialogCreated)
        listed << "智能-050";
    // Sorted both ways, so the list order does not matter.
    stats.sort();
    listed.sort();
    QCOMPARE(stats, listed);
    if (action == "install" && dialogCreated)
        QCOMPARE(
            readUnguarded([&] { return ReadBookName(pen.custom() + "002.dar"); }), QStringLiteral("新书"));
}

// The package chosen is on the pen already, under any number: the dialog says where, and 安装
// still installs it again at the number in the field. A package of the same size and kind that is
// another book is not taken for it.
void InstallTest::alreadyOnThePen_data()
{
    // The source installed at 012, or another book of the same size.
    QTest::addColumn<QString>("onPen"); // "copy": the source installed at 012; "other": another book
    // The message the dialog must show once it has looked.
    QTest::addColumn<QString>("said");
    QTest::addRow("installed at another number") << "copy" << alreadyInstalledText("012");
    QTest::addRow("another book of its size") << "other" << QString();
}

void InstallTest::alreadyOnThePen()
{
    QFETCH(QString, onPen);
    QFETCH(QString, said);
    QTemporaryDir dir;
    const QString pen = dir.filePath("pen/");
    QVERIFY(QDir().mkpath(pen));
    const QString source = makeSource(dir.path(), "dar", 4096);
    if (onPen == "copy") {
        InstallOptions options = fixedOptions();
        // Installed directly at 012 with start sticker 3456, so the pen copy differs from the
        // source in its header.
        QCOMPARE(installPackage({ source, pen, "012", 3456, ExtSelfMade, 0 }, {}, options), InstallResult::Installed);
    } else {
        // Another book of equal size and kind; it must not be taken for the source.
        QVERIFY(writeFile(pen + "012.dar", PackageBuilder(4096).title(QStringLiteral("别的书")).bytes()));
    }
    QStringList kinds;
    QMutex kindsLock;
    // Jobs start on worker threads, hence the mutex around the list.
    PenJobs::jobStarting = [&](const QString& kind, std::stop_token) {
        const QMutexLocker locked(&kindsLock);
        kinds.append(kind);
    };
    const auto reset = qScopeGuard([] { PenJobs::jobStarting = nullptr; });
    InstWindow window;
    window.setNRefresh(0);
    window.setPathKavo(pen);
    window.setPenDoor(folderDoor(pen));
    window.setPathBook(source);
    window.setInstallOptions(fixedOptions());
    window.windowDidLoad();
    window.show();
    // Waits for both background looks: the proposal and the search for a copy.
    QTRY_VERIFY(!window.isProposing() && !window.isLookingForCopy());
    // Looked for on the pen's queue, after the proposal.
    {
        const QMutexLocker locked(&kindsLock);
        // The proposal runs first, then the look for a copy, on the same queue.
        QCOMPARE(kinds.mid(0, 2), (QStringList { PenJobKind::ProposalJob, PenJobKind::AlreadyThereJob }));
    }
    auto* info = window.findChild<QLabel*>("dtInfo");
    QCOMPARE(info->text(), said);
    // The proposal is 001, the first free .dar, whatever was found.
    QCOMPARE(window.findChild<QLineEdit*>("dtBookOid")->text(), QStringLiteral("001"));
    auto* install = window.findChild<QPushButton*>("btnInstall");
    QVERIFY(install->isEnabled());
    // Install goes ahead even though the package is already there.
    QTest::mouseClick(install, Qt::LeftButton);
    QTRY_COMPARE(window.nRefresh(), 2);
    // Installed again at 001; the earlier copy at 012 is kept.
    QCOMPARE(entries(pen), (QStringList { "001.dar", "012.dar" }));
}

void InstallTest::secondInstallReplacesDialog()
{
    QTemporaryDir computer;
    const QString path = PackageBuilder(2048).title(QStringLiteral("书")).writeTo(computer.filePath("a.dab"));
    PenVolume pen;

    MainWindowDriver w;
    w.addPen("sdb1", pen.volume());
    AppDelegate& app = w.app;

    AppDelegate::fileDialogShown = [&](QFileDialog* dialog) {
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides it
    };
    InstWindow::windowShown = [](InstWindow* dialog) {
        QTimer::singleShot(20000, dialog, [dialog] { dialog->done(QDialog::Rejected); });
        QTest::mouseClick(dialog->findChild<QPushButton*>("btnInstall"), Qt::LeftButton);
    };
    QPushButton* install = w.button("btnInstall");
    w.click(install);
    // Guarded, so the pointer turns null if the first dialog is deleted.
    const QPointer<InstWindow> first = app.installDialog();
    QVERIFY(first);
    w.click(install);
    // The second install deleted the first dialog.
    QVERIFY(!first);
    QVERIFY(app.installDialog());

    // Each install proposed the next free number.
    QCOMPARE(entries(pen.custom()), (QStringList { "001.dar", "002.dar" }));
    // Both packages are listed.
    QCOMPARE(app.books().size(), 2);
}

// The file chooser is built once: the next install shows the same one, in the folder the last
// package came from, with its filter, its modality and its check of the choice, and nothing of
// the last choice.
void InstallTest::fileChooserKeptForTheNextInstall()
{
    QTemporaryDir computer;
    const QString first = PackageBuilder(2048).title(QStringLiteral("书")).writeTo(computer.filePath("a.dab"));
    const QString notes = computer.filePath("notes.txt");
    writeFile(notes, "x");
    PenVolume pen;
    MainWindowDriver w;
    w.addPen("sdb1", pen.volume());

    // Guarded pointers, so a deleted chooser would show as null.
    QList<QPointer<QFileDialog>> shown;
    QStringList typedAtOpen;
    QStringList selectedAtOpen;
    bool refusedNotes = false;
    AppDelegate::fileDialogShown = [&](QFileDialog* dialog) {
        shown.append(dialog);
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
        QCOMPARE(dialog->nameFilters(), QStringList { InstallText::PackageFilter });
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->windowTitle(), InstallText::ChoosePackage);
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name);
        typedAtOpen.append(name->text());
        // The number of files selected in the list view when the chooser opens.
        selectedAtOpen.append(
            QString::number(dialog->findChild<QAbstractItemView*>("listView")->selectionModel()->selectedIndexes().size()));
        // The first time, a package is chosen and accepted.
        if (shown.size() == 1) {
            dialog->selectFile(first);
            static_cast<QDialog*>(dialog)->accept();
            return;
        }
        // Still refuses a file that is no package.
        QCOMPARE(QDir(dialog->directory()).absolutePath(), QFileInfo(first).absolutePath());
        name->setText("notes.txt");
        // The text file does not close the chooser.
        static_cast<QDialog*>(dialog)->accept();
        refusedNotes = dialog->isVisible();
        // Closed, so no second install starts.
        dialog->reject();
    };
    InstWindow::windowShown = [](InstWindow* dialog) {
        QTimer::singleShot(20000, dialog, [dialog] { dialog->done(QDialog::Rejected); });
        QTest::mouseClick(dialog->findChild<QPushButton*>("btnInstall"), Qt::LeftButton);
    };
    QPushButton* install = w.button("btnInstall");
    w.click(install);
    w.click(install);
    QCOMPARE(shown.size(), 2);
    // The same chooser object both times, and still alive.
    QVERIFY(shown[0] && shown[0] == shown[1]);
    QVERIFY(refusedNotes);
    // Nothing of the first choice is typed or selected when the chooser reopens.
    QCOMPARE(typedAtOpen, (QStringList { QString(), QString() }));
    QCOMPARE(selectedAtOpen, (QStringList { "0", "0" }));
    // Only the first install happened.
    QCOMPARE(entries(pen.custom()), QStringList { "001.dar" });
}

// Creates the QApplication the widget tests need and runs every test slot.
QTEST_MAIN(InstallTest)
#include "install_test.moc"
