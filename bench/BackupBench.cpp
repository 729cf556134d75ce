// Times the backup, its incremental runs and the restore against the plain tools doing the same
// work on the same files, in the same run: a full backup against `cp -r` + `sync` + `sha256sum`
// of the copies, an incremental backup (nothing changed, one file changed) against
// `rsync -a --dry-run`, a restore against `cp -r` + `sync`, and the hash of one large file
// against `openssl dgst -sha256`. Prints the peak memory of a full backup.
// Usage: penshelf_bench_backup DIRECTORY [--runs N] [--cold-command CMD] [--warm-only]
//        [--packages N] [--total-mib M] [--hash-mib M]

#include "BenchSupport.h"
#include "FileHash.h"
#include "PenBackup.h"
#include "PenFile.h"
#include "PenTransfer.h"
#include "PlanFacts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A package of `size` bytes: an ASCII title in its title field, then incompressible bytes.
bool writePackage(const QString& path, qint64 size, int number, QRandomGenerator& random, QByteArray& block)
{
    if (QFileInfo(path).size() == size)
        return true;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (qint64 written = 0; written < size; written += block.size()) {
        random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        if (written == 0) {
            const QByteArray title = QByteArray("Book ") + QByteArray::number(number);
            std::fill(block.begin(), block.begin() + 100, '\0');
            std::copy(title.begin(), title.end(), block.begin());
        }
        const qint64 length = std::min<qint64>(block.size(), size - written);
        if (file.write(block.constData(), length) != length)
            return false;
    }
    return true;
}

// Runs a shell command, timed; the caches are dropped first unless `warm`.
double timedShell(const QString& shell, const QString& coldCommand, bool warm)
{
    if (!warm)
        dropCaches(coldCommand);
    int status = 0;
    const double seconds = timed(
        [&] { status = QProcess::execute(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), shell }); });
    if (status != 0)
        std::fprintf(stderr, "baseline failed (%d): %s\n", status, qPrintable(shell));
    return seconds;
}

QString quoted(const QString& path) { return QLatin1Char('\'') + path + QLatin1Char('\''); }

void removeTree(const QString& path) { QDir(path).removeRecursively(); }

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    BenchArguments arguments = parseBenchArguments(app.arguments().mid(1));
    int packages = 998;
    qint64 totalMiB = 1024;
    qint64 hashMiB = 512;
    for (int i = 0; i < arguments.rest.size(); ++i) {
        const QString& argument = arguments.rest[i];
        if (argument == QLatin1String("--packages") && i + 1 < arguments.rest.size())
            packages = std::clamp(arguments.rest[++i].toInt(), 1, 999);
        else if (argument == QLatin1String("--total-mib") && i + 1 < arguments.rest.size())
            totalMiB = std::max<qint64>(1, arguments.rest[++i].toLongLong());
        else if (argument == QLatin1String("--hash-mib") && i + 1 < arguments.rest.size())
            hashMiB = std::max<qint64>(1, arguments.rest[++i].toLongLong());
    }
    if (arguments.directory.isEmpty()) {
        std::fprintf(stderr, "usage: penshelf_bench_backup DIRECTORY [--runs N] [--cold-command CMD] "
                             "[--warm-only] [--packages N] [--total-mib M] [--hash-mib M]\n");
        return 2;
    }
    const QDir base(arguments.directory);
    const QString pen = base.filePath(QStringLiteral("backup-bench-pen/USER/CUSTOM/"));
    const QString folder = base.filePath(QStringLiteral("backup-bench-folder"));
    const QString copies = base.filePath(QStringLiteral("backup-bench-cp"));
    const QString target = base.filePath(QStringLiteral("backup-bench-target/USER/CUSTOM/"));
    const QString large = base.filePath(QStringLiteral("backup-bench-large.bin"));
    QDir().mkpath(pen);

    // The pen: `packages` files sharing the total size; a tree already built is reused.
    const qint64 packageSize = totalMiB * 1024 * 1024 / packages;
    QRandomGenerator random(20261210);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (int n = 1; n <= packages; ++n) {
        const QString name = QStringLiteral("%1.dar").arg(n, 3, 10, QLatin1Char('0'));
        if (!writePackage(pen + name, packageSize, n, random, block)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(pen + name));
            return 1;
        }
    }
    if (!writePackage(large, hashMiB * 1024 * 1024, 0, random, block)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(large));
        return 1;
    }
    const bool warm = arguments.warmOnly || !dropCaches(arguments.coldCommand);
    std::printf("%d packages of %lld bytes (%lld MiB) in %s, %d runs, page cache %s\n", packages, packageSize,
        totalMiB, qPrintable(pen), arguments.runs,
        warm ? "NOT dropped (warm runs)" : "dropped before each run");

    const auto backup = [&] {
        const BackupReport report = backupPen(pen, QStringLiteral("BENCH0001"), folder);
        if (report.problem != BackupProblem::None)
            std::fprintf(stderr, "backup failed (%d)\n", int(report.problem));
        return report;
    };
    const auto timedBackup = [&] {
        if (!warm)
            dropCaches(arguments.coldCommand);
        return timed([&] { backup(); });
    };
    std::vector<double> full, fullBase, same, sameBase, one, oneBase, restore, restoreBase, hash, hashBase;
    const QString fullCommand = QStringLiteral("cp -r %1 %2 && sync && sha256sum %2/* > /dev/null")
                                    .arg(quoted(QDir(pen).path()), quoted(copies));
    // rsync compares the pen with a mirror it made itself, as a backup tool would.
    const QString mirror = base.filePath(QStringLiteral("backup-bench-mirror"));
    const QString rsyncCommand
        = QStringLiteral("rsync -a --dry-run %1/ %2/").arg(quoted(QDir(pen).path()), quoted(mirror));
    const QString mirrorCommand = QStringLiteral("rsync -a %1/ %2/").arg(quoted(QDir(pen).path()), quoted(mirror));
    const QString restoreCommand = QStringLiteral("cp -r %1/. %2 && sync").arg(quoted(folder), quoted(target));
    const QString first = pen + QStringLiteral("001.dar");
    for (int run = 0; run < arguments.runs; ++run) {
        // A full backup into an empty folder.
        removeTree(folder);
        QDir().mkpath(folder);
        full.push_back(timedBackup());
        removeTree(copies);
        fullBase.push_back(timedShell(fullCommand, arguments.coldCommand, warm));

        // Nothing changed since.
        same.push_back(timedBackup());
        if (QProcess::execute(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), mirrorCommand }) != 0)
            std::fprintf(stderr, "cannot mirror the pen with rsync\n");
        sameBase.push_back(timedShell(rsyncCommand, arguments.coldCommand, warm));

        // One package changed: a byte past its header, and its time.
        {
            QFile file(first);
            if (!file.open(QIODevice::ReadWrite) || !file.seek(packageSize / 2))
                return 1;
            const char byte = file.read(1).at(0);
            file.seek(packageSize / 2);
            file.write(QByteArray(1, char(byte ^ 1)));
        }
        one.push_back(timedBackup());
        oneBase.push_back(timedShell(rsyncCommand, arguments.coldCommand, warm));

        // The backup restored onto an empty pen.
        removeTree(QDir(target).path());
        QDir().mkpath(target);
        const QList<PlannedItem> plan = planTransfer(itemsFromBackup(folder), target).plan;
        if (!warm)
            dropCaches(arguments.coldCommand);
        restore.push_back(timed([&] {
            const TransferReport report = runTransfer(plan, target);
            if (report.problem != TransferProblem::None)
                std::fprintf(stderr, "restore failed (%d)\n", int(report.problem));
        }));
        removeTree(QDir(target).path());
        QDir().mkpath(target);
        restoreBase.push_back(timedShell(restoreCommand, arguments.coldCommand, warm));

        // One large file hashed.
        if (!warm)
            dropCaches(arguments.coldCommand);
        hash.push_back(timed([&] {
            const PenFile file = PenFile::open(large);
            if (sha256OfFile(file.fd()).isEmpty())
                std::fprintf(stderr, "hash failed\n");
        }));
        hashBase.push_back(timedShell(
            QStringLiteral("openssl dgst -sha256 %1 > /dev/null").arg(quoted(large)), arguments.coldCommand, warm));
    }
    removeTree(copies);
    removeTree(QDir(target).path());

    const char* what = warm ? "warm" : "cold";
    printPair(what, "full backup", full, "cp -r + sync + sha256sum", fullBase);
    printPair(what, "incremental, nothing changed", same, "rsync -a --dry-run", sameBase);
    printPair(what, "incremental, one file changed", one, "rsync -a --dry-run", oneBase);
    printPair(what, "restore", restore, "cp -r + sync", restoreBase);
    printPair(what, "hash one large file", hash, "openssl dgst -sha256", hashBase);

    // The peak memory of one full backup, in a process of its own.
    removeTree(folder);
    QDir().mkpath(folder);
    const pid_t child = ::fork();
    if (child == 0) {
        backup();
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage { };
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
        std::fprintf(stderr, "cannot run the backup in a process of its own\n");
        return 1;
    }
    const double peakMiB = usage.ru_maxrss / 1024.0;
    std::printf("peak memory of a full backup (ru_maxrss of its own process): %.1f MiB\n", peakMiB);

    const auto goal = [](const char* name, double value, double limit) {
        std::printf("goal: %s <= %.2f: %.2f, %s\n", name, limit, value, value <= limit ? "met" : "NOT met");
    };
    goal("full backup / (cp -r + sync + sha256sum)", median(full) / median(fullBase), 1.1);
    goal("incremental, nothing changed / rsync -a --dry-run", median(same) / median(sameBase), 2.0);
    goal("hash / openssl dgst -sha256", median(hash) / median(hashBase), 1.2);
    goal("peak memory of the backup, MB", peakMiB * 1.048576, 64);
    return 0;
}
