#include "SetInstall.h"

#include "BookHeader.h"
#include "FileHash.h"
#include "Catalogue.h"
#include "NumberProposal.h"
#include "PackageHash.h"
#include "PackageKind.h"
#include "PackageSpace.h"
#include "PenFile.h"
#include "PenSession.h"
#include "VolumePath.h"

#include <QFileInfo>
#include <QHash>
#include <QPointer>

#include <bitset>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

QString threeDigits(int number) { return QStringLiteral("%1").arg(number, 3, 10, QLatin1Char('0')); }

// A package on the pen that may be one of the set: a regular file named as a package.
struct PenEntry {
    QString name;
    qint64 size = 0;
};

}

bool SetPenReport::complete() const
{
    if (problem != SetFailure::None)
        return false;
    return std::all_of(items.begin(), items.end(), [](const SetItemReport& item) {
        return item.outcome == SetOutcome::Installed || item.outcome == SetOutcome::AlreadyThere;
    });
}

// What each pen needs of a source file, found out by the first pen that asks: its size and
// kind when planning, its hash only where a pen holds a package of its size.
struct SetInstall::Sources {
    struct File {
        SetSource source;
        std::once_flag infoOnce;
        bool readable = false;
        bool damaged = false; // a backup's file that is no longer what was backed up
        qint64 size = 0;
        BookType type;
        int start = 0; // the start sticker an install writes
        std::mutex hashLock;
        bool hashed = false;
        QString hash; // empty: unreadable
    };
    std::vector<std::unique_ptr<File>> files;

    File& info(size_t index)
    {
        File& file = *files[index];
        std::call_once(file.infoOnce, [&file] {
            const SetSource& source = file.source;
            const bool backedUp = !source.installedName.isEmpty();
            // A file chosen on the computer may be a link, as the install dialog allows; nothing
            // in a backup folder is followed out of it.
            const PenFile opened
                = PenFile::open(source.path, PenAccess::Read, backedUp ? PenLinks::Refuse : PenLinks::Follow);
            if (!opened.isOpen())
                return;
            file.readable = true;
            file.size = opened.size();
            if (!backedUp) {
                file.type = GetBookType(opened.fd(), source.path);
                return;
            }
            // An installed package keeps its type tag; only a story is told by its name, which
            // GetBookType reads from the source's extension.
            const QString extension = QLatin1Char('.') + QFileInfo(source.installedName).suffix().toLower();
            file.type = GetBookType(opened.fd(),
                extension == ExtStory ? QStringLiteral("backup.dsb") : QStringLiteral("backup.dab"));
            // A kind the install cannot make, or a file changed since its backup, is not installed.
            if (file.type.extension != extension || file.size != source.size
                || sha256OfFile(opened.fd()) != source.sha256) {
                file.readable = false;
                file.damaged = true;
                return;
            }
            if (keepsStartSticker(extension))
                file.start = file.type.nTypeBook == 2 ? ReadOffsetOidUnb(opened.fd()) : ReadOffsetOid(opened.fd());
        });
        return file;
    }
    // Hashed once for all pens; a pen that asks meanwhile waits for it.
    QString hash(size_t index, const std::function<bool()>& cancelled)
    {
        File& file = info(index);
        const std::lock_guard lock(file.hashLock);
        if (!file.hashed && file.readable) {
            const PenFile opened = PenFile::open(file.source.path, PenAccess::Read, PenLinks::Follow);
            file.hash = opened.isOpen()
                ? installedContentHash(opened.fd(), file.type.extension, file.type.nTypeBook, cancelled)
                : QString();
            // A hash cut short by a cancel is asked again by the next pen.
            file.hashed = !(cancelled && cancelled());
        }
        return file.hash;
    }
};

// One pen's part of the set.
struct SetInstall::PenRun {
    QString bsdName;
    PenIdentity identity;
    QString volume;
    QString pathKavo;
    SetPenReport report;
    std::map<quint64, int> jobs; // write jobs posted and not done, by job number: item index
    int pending = 0; // packages posted and not done
    quint64 planJob = 0;
    bool planning = true;
    // Set on the pen's thread by the package that ended the pen's part: the packages after it
    // are not tried.
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    qint64 total = 0;
    qint64 done = 0;
};

namespace {

// The plan of one pen, made on its thread: what is there, the numbers, the space.
SetPenReport planPen(SetInstall::Sources& sources, const QString& volume, const QString& pathKavo,
    SetPenReport report, const InstallOptions& options, const std::function<bool()>& cancelled)
{
    report.volumeLabel = volumeLabel(volume);
    const PackageFolder folder = PackageFolder::open(pathKavo);
    // A pen without the folder gets it with its first package.
    if (!folder.isOpen() && folder.problem() != PackageFolder::Problem::Missing) {
        report.problem = SetFailure::PackageFolder;
        report.folder = folder.problem();
        return report;
    }
    QList<PenEntry> entries;
    if (folder.isOpen()) {
        const bool listed = folder.forEachName([&](const char* name) {
            const QString text = QFile::decodeName(name);
            struct stat info;
            if (isPackageFileName(text) && ::fstatat(folder.fd(), name, &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISREG(info.st_mode))
                entries.append({ text, qint64(info.st_size) });
            return true;
        });
        // Numbers would be planned on half a listing.
        if (!listed) {
            report.problem = SetFailure::PackageFolder;
            report.folder = PackageFolder::Problem::Unreadable;
            return report;
        }
    }

    QHash<QString, QString> penHashes; // by name: each package of the pen hashed at most once
    QHash<QString, std::bitset<1000>> taken; // by extension: the pen's names and the set's
    QList<qint64> sizes;
    for (size_t i = 0; i < sources.files.size(); ++i) {
        SetInstall::Sources::File& file = sources.info(i);
        SetItemReport& item = report.items[qsizetype(i)];
        if (!file.readable) {
            item.failure = SetFailure::Install;
            item.install = file.damaged ? InstallResult::SourceDamaged : InstallResult::SourceUnreadable;
            continue;
        }
        const QString extension = file.type.extension;
        if (file.size < installedHeaderEnd(extension, file.type.nTypeBook)) {
            item.failure = SetFailure::Install;
            item.install = InstallResult::TooShort;
            continue;
        }
        // Already there: a package of the same kind and size whose bytes are the source's apart
        // from what an install writes. Only packages of a source's size are read.
        for (const PenEntry& entry : entries) {
            if (entry.size != file.size || entry.name.mid(3).compare(extension, Qt::CaseInsensitive) != 0
                || !std::all_of(entry.name.begin(), entry.name.begin() + 3, [](QChar c) { return c.isDigit(); }))
                continue;
            auto known = penHashes.find(entry.name);
            if (known == penHashes.end()) {
                const PenFile opened = PenFile::openEntry(folder.fd(), QFile::encodeName(entry.name).constData());
                known = penHashes.insert(entry.name,
                    opened.isOpen() ? installedContentHash(opened.fd(), extension, file.type.nTypeBook, cancelled)
                                    : QString());
            }
            const QString sourceHash = sources.hash(i, cancelled);
            if (!known->isEmpty() && *known == sourceHash) {
                item.outcome = SetOutcome::AlreadyThere;
                item.number = entry.name.left(3);
                item.name = entry.name;
                break;
            }
        }
        if (cancelled && cancelled()) {
            report.problem = SetFailure::Cancelled;
            return report;
        }
        if (item.outcome == SetOutcome::AlreadyThere)
            continue;

        // The number: the one asked for where it is free, else the install dialog's proposal,
        // never one the pen has or another package of the set gets.
        auto numbers = taken.find(extension);
        if (numbers == taken.end())
            numbers = taken.insert(extension, takenBookOids(pathKavo, extension));
        std::optional<int> number;
        if (file.source.number && !numbers->test(size_t(*file.source.number)))
            number = file.source.number;
        for (int oid = FirstProposedOid; !number && oid <= LastProposedOid; ++oid)
            if (!numbers->test(size_t(oid)))
                number = oid;
        if (!number) {
            item.failure = SetFailure::NoFreeNumber;
            continue;
        }
        numbers->set(size_t(*number));
        item.number = threeDigits(*number);
        item.name = packageFileName(item.number, extension);
        item.outcome = file.source.number && *file.source.number != *number ? SetOutcome::Moved
                                                                              : SetOutcome::Installed;
        sizes.append(file.size);
    }

    // Room for the whole set before anything is written: a pen that lacks it gets nothing.
    if (sizes.isEmpty())
        return report;
    // Asked as the copy asks it, of the folder where the pen has one.
    const std::optional<VolumeSpace> space = options.volumeSpace(folder.isOpen() ? pathKavo : volume);
    if (!space || !allFitOnVolume(sizes, *space)) {
        report.problem = space ? SetFailure::NoSpace : SetFailure::Refused;
        report.refusal = JobRefusal::PenGone;
        for (SetItemReport& item : report.items) {
            if (item.outcome == SetOutcome::AlreadyThere || item.failure != SetFailure::None)
                continue;
            item.outcome = SetOutcome::Failed;
            item.failure = report.problem;
            item.refusal = report.refusal;
        }
    }
    return report;
}

}

SetInstall::SetInstall(PenSession* session, QObject* parent)
    : QObject(parent)
    , m_session(session)
{
}

// Jobs still queued report to nobody: their results go through a guard on this object.
SetInstall::~SetInstall()
{
    if (m_cancelled)
        *m_cancelled = true;
}

QList<SetPenReport> SetInstall::reports() const
{
    QList<SetPenReport> reports;
    for (const auto& run : m_pens)
        reports.append(run->report);
    return reports;
}

bool SetInstall::start(const QList<SetSource>& sources, const QStringList& bsdNames)
{
    if (isRunning())
        return false;
    m_sources = std::make_shared<Sources>();
    for (const SetSource& source : sources) {
        auto file = std::make_unique<Sources::File>();
        file->source = source;
        m_sources->files.push_back(std::move(file));
    }
    m_cancelled = std::make_shared<std::atomic<bool>>(false);
    m_pens.clear();
    m_running = int(bsdNames.size());

    for (const QString& bsdName : bsdNames) {
        auto run = std::make_shared<PenRun>();
        m_pens.append(run);
        run->bsdName = bsdName;
        run->identity = m_session->identityOf(bsdName);
        run->volume = m_session->volumeOf(bsdName);
        run->pathKavo = packageDirectoryFor(run->volume);
        SetPenReport& report = run->report;
        report.bsdName = bsdName;
        const auto pen = m_session->pens().find(bsdName);
        report.serial = !run->identity.serial.isEmpty() || pen == m_session->pens().end()
            ? run->identity.serial
            : pen->second.serialText();
        for (const SetSource& source : sources) {
            SetItemReport item;
            item.source = source.path;
            item.package = QFileInfo(source.path).fileName();
            if (source.number)
                item.asked = threeDigits(*source.number);
            report.items.append(item);
        }
        if (pen == m_session->pens().end() || run->volume.isEmpty()) {
            report.problem = pen == m_session->pens().end() ? SetFailure::Refused : SetFailure::NotMounted;
            report.refusal = JobRefusal::PenGone;
            for (SetItemReport& item : report.items) {
                item.failure = report.problem;
                item.refusal = report.refusal;
            }
            // Told once start() has returned, as every other pen's end is.
            QMetaObject::invokeMethod(this, [this, run] { penDone(run); }, Qt::QueuedConnection);
            continue;
        }
        const QPointer<SetInstall> self(this);
        run->planJob = m_session->post(
            bsdName, JobAccess::Read, PenJobKind::WriteJob,
            [self, sources = m_sources, volume = run->volume, pathKavo = run->pathKavo, report,
                options = m_options, cancelled = m_cancelled, run](const PenJobContext& context) -> PenDoor::Deliver {
                const auto stop = [cancelled, token = context.stop] { return *cancelled || token.stop_requested(); };
                const SetPenReport plan = planPen(*sources, volume, pathKavo, report, options, stop);
                return [self, run, plan] {
                    if (self)
                        self->planned(run, plan);
                };
            },
            [self, run](JobRefusal why) {
                if (!self)
                    return;
                SetPenReport refused = run->report;
                refused.problem = why == JobRefusal::Cancelled ? SetFailure::Cancelled : SetFailure::Refused;
                refused.refusal = why;
                for (SetItemReport& item : refused.items) {
                    item.failure = refused.problem;
                    item.refusal = why;
                }
                self->planned(run, refused);
            },
            run->identity);
    }
    return true;
}

void SetInstall::planned(const std::shared_ptr<PenRun>& run, const SetPenReport& plan)
{
    run->planning = false;
    run->planJob = 0;
    run->report = plan;
    if (plan.problem != SetFailure::None) {
        penDone(run);
        return;
    }
    emit penPlanned(run->bsdName, plan);
    for (qsizetype i = 0; i < plan.items.size(); ++i) {
        const SetItemReport& item = plan.items[i];
        if ((item.outcome == SetOutcome::Installed || item.outcome == SetOutcome::Moved)
            && item.failure == SetFailure::None)
            run->total += m_sources->files[size_t(i)]->size;
    }
    const QPointer<SetInstall> self(this);
    for (qsizetype i = 0; i < plan.items.size(); ++i) {
        const SetItemReport& item = plan.items[i];
        if (item.outcome == SetOutcome::AlreadyThere || item.failure != SetFailure::None)
            continue;
        const Sources::File& file = *m_sources->files[size_t(i)];
        InstallRequest request { item.source, run->pathKavo, item.number, file.start, file.type.extension,
            file.type.nTypeBook };
        request.inBackup = !file.source.installedName.isEmpty();
        const int index = int(i);
        const quint64 job = m_session->post(
            run->bsdName, JobAccess::Write, PenJobKind::WriteJob,
            [self, run, request, item, index, options = m_options, cancelled = m_cancelled,
                present = m_session->presenceCheck(run->bsdName, run->identity),
                stopped = run->stopped](const PenJobContext& context) -> PenDoor::Deliver {
                SetItemReport result = item;
                if (*stopped) {
                    result.outcome = SetOutcome::Failed;
                    result.failure = SetFailure::NotReached;
                } else {
                    InstallOptions copy = options;
                    copy.cancelled = [cancelled, stop = context.stop] { return *cancelled || stop.stop_requested(); };
                    const auto progress = [self, run, report = context.report, package = item.package](qint64 chunk) {
                        report([self, run, chunk, package] {
                            if (self)
                                emit self->penProgress(run->bsdName,
                                    std::min(run->total, run->done + chunk * ProgressChunk), run->total, package);
                        });
                    };
                    result.install = installPackage(request, progress, copy);
                    switch (result.install) {
                    case InstallResult::Installed:
                        break;
                    case InstallResult::Cancelled:
                        result.outcome = SetOutcome::Failed;
                        result.failure = SetFailure::Cancelled;
                        break;
                    // The source's own fault: the pen goes on with the next package.
                    case InstallResult::SourceUnreadable:
                    case InstallResult::SourceDamaged:
                    case InstallResult::TooShort:
                        result.outcome = SetOutcome::Failed;
                        result.failure = SetFailure::Install;
                        break;
                    // The pen full, failing or gone: its part ends here.
                    case InstallResult::NoSpace:
                    case InstallResult::TargetExists:
                    case InstallResult::Failed:
                    case InstallResult::LeftBehind:
                        result.outcome = SetOutcome::Failed;
                        result.failure = SetFailure::Install;
                        if (!present()) {
                            result.failure = SetFailure::Refused;
                            result.refusal = JobRefusal::PenGone;
                        }
                        *stopped = true;
                        break;
                    }
                }
                return [self, run, index, result] {
                    if (self)
                        self->itemDone(run, index, result);
                };
            },
            [self, run, item, index](JobRefusal why) {
                if (!self)
                    return;
                SetItemReport result = item;
                result.outcome = SetOutcome::Failed;
                result.failure = why == JobRefusal::Cancelled ? SetFailure::Cancelled : SetFailure::Refused;
                result.refusal = why;
                // Refused after the pen's part ended: that package said why.
                if (run->stopped->exchange(true) && why != JobRefusal::Cancelled)
                    result.failure = SetFailure::NotReached;
                self->itemDone(run, index, result);
            },
            run->identity);
        // A job refused at once is told through its refusal, later.
        ++run->pending;
        if (job != 0)
            run->jobs[job] = index;
    }
    if (run->pending == 0)
        penDone(run);
}

void SetInstall::itemDone(const std::shared_ptr<PenRun>& run, int index, const SetItemReport& item)
{
    std::erase_if(run->jobs, [index](const auto& job) { return job.second == index; });
    --run->pending;
    run->report.items[index] = item;
    if (item.outcome != SetOutcome::Failed)
        run->done += m_sources->files[size_t(index)]->size;
    // The first package that ended the pen's part says why it ended.
    const bool endsPart = item.failure == SetFailure::Refused || item.failure == SetFailure::Cancelled
        || (item.failure == SetFailure::Install && item.install != InstallResult::SourceUnreadable
            && item.install != InstallResult::SourceDamaged && item.install != InstallResult::TooShort);
    if (endsPart && run->report.problem == SetFailure::None) {
        run->report.problem = item.failure;
        run->report.install = item.install;
        run->report.refusal = item.refusal;
    }
    emit itemFinished(run->bsdName, item);
    if (run->pending == 0)
        penDone(run);
}

void SetInstall::penDone(const std::shared_ptr<PenRun>& run)
{
    // Packages never tried keep the pen's reason.
    for (SetItemReport& item : run->report.items) {
        if (item.outcome != SetOutcome::AlreadyThere && item.failure != SetFailure::None)
            item.outcome = SetOutcome::Failed;
    }
    emit penFinished(run->bsdName, run->report);
    if (--m_running == 0)
        emit finished();
}

void SetInstall::cancel()
{
    if (!isRunning() || !m_cancelled)
        return;
    *m_cancelled = true;
    for (const auto& run : m_pens) {
        if (run->planJob != 0)
            m_session->cancel(run->bsdName, run->planJob);
        // Copied so that a refusal delivered at once does not change the map under the loop.
        const std::map<quint64, int> jobs = run->jobs;
        for (const auto& [job, index] : jobs)
            m_session->cancel(run->bsdName, job);
    }
}
