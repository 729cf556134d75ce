// Times the catalogue scan of a full pen against a plain C loop that does the reads the scan
// cannot avoid, on the same tree in the same run, cold and warm.
// Then a rescan with the pen's cache after one renumber and after one removal, behind a slow
// file system (every open, read and directory batch delayed, see SlowFiles.h), against one
// read of the package directory.
// Usage: penshelf_bench_scan DIRECTORY [--runs N] [--cold-command CMD] [--warm-only] [--package-kib K]
//                            [--slow-ms MS] [--rescan-only]

#include "BenchSupport.h"
#include "BookRemoval.h"
#include "Catalogue.h"
#include "SlowFiles.h"
#include "StickerChange.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool listedExtension(const char* last3)
{
    char lower[4] = {};
    for (int i = 0; i < 3; ++i)
        lower[i] = char(last3[i] >= 'A' && last3[i] <= 'Z' ? last3[i] + 32 : last3[i]);
    return !std::strcmp(lower, "dar") || !std::strcmp(lower, "das") || !std::strcmp(lower, "dsr")
        || !std::strcmp(lower, "dcs");
}

// The baseline: every directory of the tree read once, and each entry whose path relative to
// the package directory has 7 characters and a package extension opened and its first 100
// bytes read. Returns the entries read.
int rawScan(int directoryFd, size_t prefix)
{
    DIR* directory = ::fdopendir(directoryFd);
    if (!directory) {
        ::close(directoryFd);
        return 0;
    }
    int read = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const char* name = entry->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, ".."))
            continue;
        const size_t length = std::strlen(name);
        if (prefix + length == 7 && length >= 3 && listedExtension(name + length - 3)) {
            const int fd = ::openat(::dirfd(directory), name, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char title[100];
                if (::read(fd, title, sizeof title) >= 0)
                    ++read;
                ::close(fd);
            }
        }
        if (entry->d_type == DT_DIR) {
            const int sub = ::openat(::dirfd(directory), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub >= 0)
                read += rawScan(sub, prefix + length + 1);
        }
    }
    ::closedir(directory);
    return read;
}

int rawScan(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? 0 : rawScan(fd, 0);
}

bool setOld(const QString& path)
{
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

QString countsText()
{
    const SlowFiles::Counts counts = SlowFiles::counts();
    return QStringLiteral("%1 opens, %2 reads, %3 directory batches")
        .arg(counts.opens)
        .arg(counts.reads)
        .arg(counts.directoryBatches);
}

// The rescans the window asks for after its own changes, with the pen's cache, behind a slow
// file system; the baseline is one read of the package directory (and of every folder the walk
// must read, the package directory's 25 subfolders included).
int rescanCase(const QString& custom, int runs, int delayMs)
{
    const QByteArray folderPath = QFile::encodeName(custom);
    QList<QByteArray> folders { folderPath };
    for (const QString& sub : QDir(custom).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        folders << QFile::encodeName(custom + sub);
    // Packages written in the last seconds are not kept: a tree just built settles first.
    qint64 newest = 0;
    for (int i = 1; i <= FullPenPackages; ++i)
        newest = std::max(
            newest, QFileInfo(custom + QString::asprintf("%03d.dar", i)).lastModified().toMSecsSinceEpoch());
    const qint64 settleMs
        = newest + ScanCache::SettleNs / 1'000'000 + 500 - QDateTime::currentMSecsSinceEpoch();
    if (settleMs > 0)
        QThread::msleep(settleMs);

    directoryReadCall() = SlowFiles::slowDirectoryRead;
    ScanCache cache;
    if (ScanCatalogue(custom, nullptr, {}, &cache).size() != FullPenPackages) {
        std::fprintf(stderr, "the scan missed packages\n");
        return 1;
    }
    std::printf("\nrescans behind a slow file system (%d ms per open, read and directory batch):\n", delayMs);

    const auto slowly = [&](const std::function<void()>& work) {
        SlowFiles::setDelayMs(delayMs);
        SlowFiles::resetCounts();
        const double seconds = timed(work);
        SlowFiles::setDelayMs(0);
        return seconds;
    };
    bool ok = true;
    const auto rescan = [&](const char* must) {
        PackageFolder::Problem problem = PackageFolder::Problem::Unreadable;
        const BookList rows = ScanCatalogue(custom, &problem, {}, &cache);
        const bool found = std::any_of(rows.cbegin(), rows.cend(),
            [&](const ListData& row) { return row.file.endsWith(QLatin1String(must)); });
        if (problem != PackageFolder::Problem::None || found != (must[0] != '!')) {
            std::fprintf(stderr, "the rescan did not list what it should (%s)\n", must);
            ok = false;
        }
    };

    std::vector<double> oneFolder, allFolders, renumbered, removed;
    QString renumberCounts, removalCounts, oneFolderCounts, allFoldersCounts;
    for (int run = 0; run < runs && ok; ++run) {
        oneFolder.push_back(slowly([&] { SlowFiles::readDirectory(folderPath.constData()); }));
        oneFolderCounts = countsText();
        allFolders.push_back(slowly([&] {
            for (const QByteArray& folder : folders)
                SlowFiles::readDirectory(folder.constData());
        }));
        allFoldersCounts = countsText();

        // 应用贴号: 004 becomes 999, as the window does it; then back, settled, for the next run.
        StickerChangeRequest request { custom + "004.dar", "D", "dab", "004", "999", "0100", custom };
        if (applyStickerChange(request).outcome != StickerChangeOutcome::Done) {
            std::fprintf(stderr, "the renumber failed\n");
            return 1;
        }
        renumbered.push_back(slowly([&] { rescan("/999.dar"); }));
        renumberCounts = countsText();
        request = { custom + "999.dar", "D", "dab", "999", "004", "0100", custom };
        if (applyStickerChange(request).outcome != StickerChangeOutcome::Done
            || !setOld(custom + "004.dar")) {
            std::fprintf(stderr, "the renumber back failed\n");
            return 1;
        }
        rescan("/004.dar");

        // 删除 of 005, then put back, settled.
        const QString file = custom + "005.dar";
        QFile original(file);
        const QByteArray bytes = original.open(QIODevice::ReadOnly) ? original.readAll() : QByteArray();
        original.close();
        if (bytes.isEmpty() || removePackage(file, custom) != RemovalResult::Removed) {
            std::fprintf(stderr, "the removal failed\n");
            return 1;
        }
        removed.push_back(slowly([&] { rescan("!/005.dar"); }));
        removalCounts = countsText();
        QFile back(file);
        if (!back.open(QIODevice::WriteOnly) || back.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "the removed package could not be put back\n");
            return 1;
        }
        back.close();
        setOld(file);
        rescan("/005.dar");
    }
    const double full = slowly([&] { ScanCatalogue(custom); });
    const QString fullCounts = countsText();

    std::printf("one read of the package directory: %s\n", qPrintable(oneFolderCounts));
    std::printf(
        "every folder the walk reads (%lld): %s\n", qlonglong(folders.size()), qPrintable(allFoldersCounts));
    std::printf("rescan after one renumber: %s\n", qPrintable(renumberCounts));
    std::printf("rescan after one removal: %s\n", qPrintable(removalCounts));
    std::printf("scan without the cache (once): %s, %.3f s\n", qPrintable(fullCounts), full);
    const char* baseline = "one read of the package dir";
    printPair("slow", "rescan after one renumber", renumbered, baseline, oneFolder);
    printPair("slow", "rescan after one removal", removed, baseline, oneFolder);
    printPair("slow", "rescan after one renumber", renumbered, "every folder the walk reads", allFolders);
    printPair("slow", "rescan after one removal", removed, "every folder the walk reads", allFolders);
    std::printf("goal rescan <= 2 x one read of the package directory: renumber %s, removal %s\n",
        median(renumbered) <= 2 * median(oneFolder) ? "met" : "NOT met",
        median(removed) <= 2 * median(oneFolder) ? "met" : "NOT met");
    directoryReadCall() = ::readdir;
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const BenchArguments arguments = parseBenchArguments(app.arguments().mid(1));
    qint64 packageKiB = 64;
    int slowMs = 5;
    for (int i = 0; i + 1 < arguments.rest.size(); ++i) {
        if (arguments.rest[i] == QLatin1String("--package-kib"))
            packageKiB = arguments.rest[i + 1].toLongLong();
        if (arguments.rest[i] == QLatin1String("--slow-ms"))
            slowMs = arguments.rest[i + 1].toInt();
    }
    const bool rescanOnly = arguments.rest.contains(QLatin1String("--rescan-only"));
    if (arguments.directory.isEmpty()) {
        std::fprintf(stderr,
            "usage: penshelf_bench_scan DIRECTORY [--runs N] [--cold-command CMD] [--warm-only] "
            "[--package-kib K] [--slow-ms MS] [--rescan-only]\n");
        return 2;
    }
    const QString custom = buildFullPen(arguments.directory, packageKiB * 1024);
    if (custom.isEmpty()) {
        std::fprintf(stderr, "cannot build the full pen in %s\n", qPrintable(arguments.directory));
        return 1;
    }
    const QStorageInfo storage(custom);
    std::printf("full pen in %s (%s): %d packages of %lld KiB, %d other files\n", qPrintable(custom),
        storage.fileSystemType().constData(), FullPenPackages, packageKiB, FullPenOtherFiles);

    const int rows = int(ScanCatalogue(custom).size());
    const int raw = rawScan(custom);
    if (rows != FullPenPackages || raw != FullPenPackages) {
        std::fprintf(
            stderr, "the scan found %d rows and the C loop %d entries, not %d\n", rows, raw, FullPenPackages);
        return 1;
    }

    if (rescanOnly)
        return rescanCase(custom, arguments.runs, slowMs);

    const std::function<void()> scan = [&] {
        if (ScanCatalogue(custom).size() != FullPenPackages)
            std::fprintf(stderr, "the scan missed packages\n");
    };
    const std::function<void()> baseline = [&] { rawScan(custom); };
    const char* scanName = "catalogue scan";
    const char* baselineName = "C loop (readdir, open, read 100 B)";

    bool coldOk = false;
    if (!arguments.warmOnly) {
        coldOk = dropCaches(arguments.coldCommand);
        if (!coldOk)
            std::printf("cold runs skipped: the page cache cannot be dropped (needs root)\n");
    }
    std::vector<double> scanCold, baselineCold;
    for (int run = 0; coldOk && run < arguments.runs; ++run) {
        // Interleaved, and each goes first every other run.
        for (int turn = 0; turn < 2; ++turn) {
            const bool scanTurn = (run + turn) % 2 == 0;
            dropCaches(arguments.coldCommand);
            (scanTurn ? scanCold : baselineCold).push_back(timed(scanTurn ? scan : baseline));
        }
    }
    scan();
    baseline();
    std::vector<double> scanWarm, baselineWarm;
    for (int run = 0; run < 3 * arguments.runs; ++run) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool scanTurn = (run + turn) % 2 == 0;
            (scanTurn ? scanWarm : baselineWarm).push_back(timed(scanTurn ? scan : baseline));
        }
    }

    if (coldOk)
        printPair("cold", scanName, scanCold, baselineName, baselineCold);
    printPair("warm", scanName, scanWarm, baselineName, baselineWarm);
    if (coldOk)
        std::printf(
            "goal cold <= 1.10: %s\n", median(scanCold) <= 1.1 * median(baselineCold) ? "met" : "NOT met");
    std::printf(
        "goal warm <= 1.50: %s\n", median(scanWarm) <= 1.5 * median(baselineWarm) ? "met" : "NOT met");
    return rescanCase(custom, arguments.runs, slowMs);
}
