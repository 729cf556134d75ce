/*
 * Installs one set of packages on several pens in phases. start() posts a read job per pen, and
 * factsRead() collects each result; the last result calls makePlan(), which plans over the pens
 * that were read and fills every item's report. carryOut() follows at once unless askFirst holds;
 * it hands each pen to writePen(), which posts one write job per package. itemDone() records each
 * result, and penDone() ends a pen; when the last pen ends, finished() is emitted. The queued jobs
 * and this object share each PenRun through shared_ptr, and the jobs reach this object only
 * through a QPointer guard and the shared m_cancelled flag.
 */
#include "SetInstall.h"

#include "Catalogue.h"
#include "PackageKind.h"
#include "PenSession.h"
#include "VolumePath.h"

#include <QFileInfo>
#include <QPointer>

namespace {

// Zero-pads to the width: digits(12, 3) gives "012" and digits(7, 4) gives "0007". A number wider
// than the width is not cut.
QString digits(int number, int width) { return QStringLiteral("%1").arg(number, width, 10, QLatin1Char('0')); }

// Maps a book's source problem to an Install failure and writes the matching InstallResult through
// install. When the problem is None, *install is left untouched. install must point somewhere for
// any other problem.
SetFailure failureOf(PlanBook::Problem problem, InstallResult* install)
{
    switch (problem) {
    case PlanBook::Problem::None:
        return SetFailure::None;
    case PlanBook::Problem::Unreadable:
        *install = InstallResult::SourceUnreadable;
        return SetFailure::Install;
    case PlanBook::Problem::Damaged:
        *install = InstallResult::SourceDamaged;
        return SetFailure::Install;
    case PlanBook::Problem::TooShort:
        *install = InstallResult::TooShort;
        return SetFailure::Install;
    }
    return SetFailure::None;
}

}

bool SetItemReport::done() const
{
    // A book given twice in the set carries PlanReason::Duplicate and counts as done whatever its
    // outcome, so the duplicate does not make complete() false.
    return outcome == SetOutcome::Installed || outcome == SetOutcome::AlreadyThere || outcome == SetOutcome::Moved
        || outcome == SetOutcome::Replaced || reason == PlanReason::Duplicate;
}

bool SetPenReport::complete() const
{
    // Any pen-level problem fails the pen. With no problem and no items, the result is true.
    if (problem != SetFailure::None)
        return false;
    return std::all_of(items.begin(), items.end(), [](const SetItemReport& item) { return item.done(); });
}

// One pen's part of the set.
struct SetInstall::PenRun {
    // Holds the state of one pen, shared by this object and every job posted for the pen.
    QString bsdName;
    PenIdentity identity;
    QString volume;
    QString pathKavo;
    SetPenReport report;
    std::optional<PenFacts> facts; // none: not read (refused, not mounted, folder unusable)
    // cancel() needs the job numbers to cancel each job; itemDone() drops the entry by item index
    // once that item reports back.
    std::map<quint64, int> jobs; // jobs posted and not done, by job number: item index
    // Counts every write posted, including one the session refused at once with job number 0,
    // because that refusal still arrives later through itemDone().
    int pending = 0; // packages posted and not done
    // 0 means no read is outstanding, so cancel() skips the pen.
    quint64 readJob = 0;
    // Guards penDone() so that it emits penFinished and decrements m_running only once per pen.
    bool finished = false;
    // Set on the pen's thread by the package that ended the pen's part: the packages after it
    // are not tried.
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    // Bytes of all the packages the pen gets, and bytes of the packages already finished;
    // penProgress is built from both.
    qint64 total = 0;
    qint64 done = 0;
};

SetInstall::SetInstall(PenSession* session, QObject* parent)
    : QObject(parent)
    , m_session(session)
{
}

// Jobs still queued report to nobody: their results go through a guard on this object.
SetInstall::~SetInstall()
{
    // m_cancelled is null before the first start(). Setting it makes jobs that are still queued
    // skip their work.
    if (m_cancelled)
        *m_cancelled = true;
}

QList<SetPenReport> SetInstall::reports() const
{
    // The reports come out in the order of the BSD names given to start().
    QList<SetPenReport> reports;
    for (const auto& run : m_pens)
        reports.append(run->report);
    return reports;
}

void SetInstall::setChoices(const PlanChoices& choices)
{
    m_choices = choices;
    // The plan is redone only while waiting for carryOut(); otherwise the choices are kept for the
    // next plan.
    if (m_waiting)
        makePlan();
}

bool SetInstall::start(const QList<SetSource>& sources, const QStringList& bsdNames)
{
    if (isRunning())
        return false;
    // Each run gets a fresh cancel flag, so a flag set by an earlier cancel() does not stop this
    // run.
    m_sources = std::make_shared<PlanSources>(sources);
    m_cancelled = std::make_shared<std::atomic<bool>>(false);
    m_pens.clear();
    m_books.clear();
    m_plan = {};
    m_waiting = false;
    // Both counters start at the pen count: factsRead() decrements m_reading once per pen, and
    // penDone() decrements m_running once per pen.
    m_running = int(bsdNames.size());
    m_reading = m_running;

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
        // The serial of the identity bound now is preferred; when it is empty and the pen is
        // known, the pen record's serialText is used.
        report.serial = !run->identity.serial.isEmpty() || pen == m_session->pens().end()
            ? run->identity.serial
            : pen->second.serialText();
        for (const SetSource& source : sources) {
            SetItemReport item;
            item.source = source.path;
            // A source with installedName keeps that name; otherwise its file name is used.
            item.package = source.installedName.isEmpty() ? QFileInfo(source.path).fileName() : source.installedName;
            // asked is set only when a number was given: 5 becomes "005".
            if (source.number)
                item.asked = digits(*source.number, 3);
            report.items.append(item);
        }
        if (pen == m_session->pens().end() || run->volume.isEmpty()) {
            // An unknown pen counts as refused, and a known pen without a volume counts as not
            // mounted; both carry PenGone, and factsRead keeps this problem.
            report.problem = pen == m_session->pens().end() ? SetFailure::Refused : SetFailure::NotMounted;
            report.refusal = JobRefusal::PenGone;
            // Told once start() has returned, as every other pen's end is.
            QMetaObject::invokeMethod(
                this, [this, run] { factsRead(run, {}, JobRefusal::PenGone); }, Qt::QueuedConnection);
            continue;
        }
        // The guard drops a result that arrives after this object is destroyed.
        const QPointer<SetInstall> self(this);
        run->readJob = m_session->post(
            bsdName, JobAccess::Read, PenJobKind::WriteJob,
            [self, sources = m_sources, volume = run->volume, pathKavo = run->pathKavo, space = m_options.volumeSpace,
                cancelled = m_cancelled, run](const PenJobContext& context) -> PenDoor::Deliver {
                // The read stops on either the set-wide cancel flag or the session's stop token
                // for this job.
                const auto stop = [cancelled, token = context.stop] { return *cancelled || token.stop_requested(); };
                PenFacts facts = readPenFacts(pathKavo, *sources, space, stop);
                facts.pen.label = volumeLabel(volume);
                // The facts are handed back in a delivery closure, which calls factsRead only if
                // this object still exists.
                return [self, run, facts] {
                    if (self)
                        self->factsRead(run, facts, std::nullopt);
                };
            },
            [self, run](JobRefusal why) {
                if (self)
                    self->factsRead(run, {}, why);
            },
            run->identity);
    }
    return true;
}

void SetInstall::factsRead(const std::shared_ptr<PenRun>& run, const PenFacts& facts, std::optional<JobRefusal> refused)
{
    // The read is over, so cancel() must not try to cancel it.
    run->readJob = 0;
    SetPenReport& report = run->report;
    report.volumeLabel = facts.pen.label;
    if (refused) {
        // A problem already set in start() (refused or not mounted) is kept rather than
        // overwritten.
        if (report.problem == SetFailure::None) {
            report.problem = *refused == JobRefusal::Cancelled ? SetFailure::Cancelled : SetFailure::Refused;
            report.refusal = *refused;
        }
    } else if (facts.cancelled) {
        report.problem = SetFailure::Cancelled;
    } else if (facts.folder != PackageFolder::Problem::None) {
        report.problem = SetFailure::PackageFolder;
        report.folder = facts.folder;
    } else {
        // Only a pen read without a problem keeps facts, and only pens with facts are planned. The
        // key and serial are set here so the plan names the pen the same way as its report.
        run->facts = facts;
        run->facts->pen.key = run->bsdName;
        run->facts->pen.serial = report.serial;
    }
    if (report.problem != SetFailure::None) {
        // Every item takes the pen's reason, so each row of the report says why nothing happened.
        for (SetItemReport& item : report.items) {
            item.failure = report.problem;
            item.refusal = report.refusal;
        }
    }
    // Only the last pen to report goes on.
    if (--m_reading > 0)
        return;
    // If the set was cancelled while pens were being read, no plan is made: every pen ends as
    // cancelled, and penDone emits the last signals.
    if (*m_cancelled) {
        for (const auto& pen : m_pens) {
            if (pen->report.problem == SetFailure::None)
                pen->report.problem = SetFailure::Cancelled;
            for (SetItemReport& item : pen->report.items)
                if (item.failure == SetFailure::None)
                    item.failure = SetFailure::Cancelled;
        }
        for (const auto& pen : m_pens)
            penDone(pen);
        return;
    }
    m_books.clear();
    // One book per source index, in source order, so book b, plan step b and item b always
    // describe the same package.
    for (qsizetype i = 0; i < m_sources->size(); ++i)
        m_books.append(m_sources->book(i));
    makePlan();
    // With askFirst, the run stops at planReady with m_waiting set until carryOut() or cancel().
    if (!m_askFirst)
        carryOut();
}

// The plan of the pens that were read; the others keep why they were not.
void SetInstall::makePlan()
{
    QList<PlanPen> pens;
    QList<std::shared_ptr<PenRun>> planned;
    // planned runs parallel to pens, so m_plan.pens[p] belongs to planned[p].
    for (const auto& run : m_pens) {
        if (!run->facts)
            continue;
        pens.append(run->facts->pen);
        planned.append(run);
    }
    m_plan = planBooks(m_books, pens, m_choices);
    for (qsizetype p = 0; p < planned.size(); ++p) {
        const PenPlan& pen = m_plan.pens[p];
        SetPenReport& report = planned[p]->report;
        // A pen refused whole for its room gets nothing; a new choice may change that.
        if (report.problem == SetFailure::Plan)
            report.problem = SetFailure::None;
        // Clears an earlier Plan problem so that planning again after setChoices can let the pen
        // through; other problems stay.
        report.reason = PlanReason::None;
        if (pen.noRoom) {
            report.problem = SetFailure::Plan;
            // SpaceUnknown is reported only when the pen shows 0 bytes and some step gives that
            // reason; every other pen without room reports NoSpace.
            report.reason = pen.bytes == 0 && std::any_of(pen.steps.begin(), pen.steps.end(), [](const PlanStep& step) {
                return step.reason == PlanReason::SpaceUnknown;
            }) ? PlanReason::SpaceUnknown : PlanReason::NoSpace;
        }
        for (qsizetype b = 0; b < m_books.size(); ++b) {
            const PlanBook& book = m_books[b];
            const PlanStep& step = pen.steps[b];
            SetItemReport& item = report.items[b];
            item.title = book.title;
            item.extension = book.extension;
            item.action = step.action;
            item.reason = step.reason;
            // Failure and install are reset because makePlan runs again on each new choice while
            // waiting.
            item.failure = SetFailure::None;
            item.install = InstallResult::Installed;
            // A negative step number means no number, which leaves the strings empty; for example,
            // 12 gives "012" and name gets the kind's file name for it.
            item.number = step.number >= 0 ? digits(step.number, 3) : QString();
            item.common = step.common >= 0 ? digits(step.common, 3) : QString();
            item.name = step.number >= 0 ? packageFileName(item.number, book.extension) : QString();
            // A start of 12 gives "0012", but only for kinds that keep a start sticker.
            item.start = step.start && keepsStartSticker(book.extension) ? digits(*step.start, 4) : QString();
            // What the pen holds keeps its own start sticker, which the plan read.
            if (step.action == PlanAction::AlreadyThere || step.reason == PlanReason::StartDiffers)
                item.start = step.start ? digits(*step.start, 4) : QString();
            switch (step.action) {
            case PlanAction::Install:
                item.outcome = SetOutcome::Installed;
                break;
            case PlanAction::AlreadyThere:
                item.outcome = SetOutcome::AlreadyThere;
                break;
            case PlanAction::Replace:
                item.outcome = SetOutcome::Replaced;
                break;
            case PlanAction::OtherNumber:
                item.outcome = SetOutcome::Moved;
                break;
            case PlanAction::Skip:
                // A number taken on the pen counts as skipped by choice, and any other skip counts
                // as failed. A duplicate gets no failure, and done() counts it through its reason.
                item.outcome = step.reason == PlanReason::NumberTaken ? SetOutcome::Skipped : SetOutcome::Failed;
                item.failure = step.reason == PlanReason::Duplicate ? SetFailure::None : SetFailure::Plan;
                break;
            case PlanAction::Fail:
                item.outcome = SetOutcome::Failed;
                // A source problem becomes an Install failure with its InstallResult; any other
                // failure comes from the plan.
                item.failure = failureOf(book.problem, &item.install);
                if (item.failure == SetFailure::None)
                    item.failure = SetFailure::Plan;
                break;
            }
        }
    }
    // planReady is emitted in both modes; without askFirst, factsRead calls carryOut right after
    // it.
    m_waiting = m_askFirst;
    emit planReady(reports());
}

void SetInstall::carryOut()
{
    m_waiting = false;
    for (const auto& run : m_pens) {
        // A pen that was not read, or that carries any problem, including a plan without room,
        // ends at once without being written.
        if (run->facts && run->report.problem == SetFailure::None) {
            emit penPlanned(run->bsdName, run->report);
            writePen(run);
        } else {
            penDone(run);
        }
    }
}

void SetInstall::writePen(const std::shared_ptr<PenRun>& run)
{
    const SetPenReport& plan = run->report;
    // Only packages that will be copied count toward the total: those with no failure that are
    // installed, replaced or installed at another number. Packages already there and failed ones
    // add nothing.
    for (qsizetype i = 0; i < plan.items.size(); ++i) {
        const PlanAction action = plan.items[i].action;
        if (plan.items[i].failure == SetFailure::None
            && (action == PlanAction::Install || action == PlanAction::Replace || action == PlanAction::OtherNumber))
            run->total += m_books[i].size;
    }
    const QPointer<SetInstall> self(this);
    // Each package that will be copied becomes its own write job on the pen's queue, in item
    // order.
    for (qsizetype i = 0; i < plan.items.size(); ++i) {
        const SetItemReport& item = plan.items[i];
        if (item.failure != SetFailure::None
            || (item.action != PlanAction::Install && item.action != PlanAction::Replace
                && item.action != PlanAction::OtherNumber))
            continue;
        const SetSource& source = m_sources->source(i);
        const BookType type = m_sources->type(i);
        InstallRequest request { item.source, run->pathKavo, item.number, m_sources->start(i), type.extension,
            type.nTypeBook };
        // A source with an installed name is copied from a backup.
        request.inBackup = !source.installedName.isEmpty();
        request.keepHeader = source.keepHeader;
        request.replace = item.action == PlanAction::Replace;
        const int index = int(i);
        // presenceCheck is taken now, with the pen's identity, so the job can later ask whether
        // this same pen is still there.
        const quint64 job = m_session->post(
            run->bsdName, JobAccess::Write, PenJobKind::WriteJob,
            [self, run, request, item, index, options = m_options, cancelled = m_cancelled,
                present = m_session->presenceCheck(run->bsdName, run->identity),
                stopped = run->stopped](const PenJobContext& context) -> PenDoor::Deliver {
                SetItemReport result = item;
                // This is checked before copying: when an earlier package ended the pen's part the
                // result is NotReached; when the set was cancelled it is Cancelled.
                if (*stopped || *cancelled || context.stop.stop_requested()) {
                    result.outcome = SetOutcome::Failed;
                    result.failure = *stopped ? SetFailure::NotReached : SetFailure::Cancelled;
                } else {
                    InstallOptions copy = options;
                    // The copy watches the same flags, so cancel() can stop a copy already
                    // running.
                    copy.cancelled = [cancelled, stop = context.stop] { return *cancelled || stop.stop_requested(); };
                    // Progress is the bytes of finished packages plus chunk × ProgressChunk for
                    // this one, capped at the pen's total, and is emitted through the session's
                    // report path.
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
                        // When the pen is no longer there, the failure is reported as the pen
                        // being gone rather than as a failed copy.
                        if (!present()) {
                            result.failure = SetFailure::Refused;
                            result.refusal = JobRefusal::PenGone;
                        }
                        *stopped = true;
                        break;
                    }
                }
                // The result goes back through the guard to itemDone.
                return [self, run, index, result] {
                    if (self)
                        self->itemDone(run, index, result);
                };
            },
            [self, run, item, index](JobRefusal why) {
                if (!self)
                    return;
                // A refused job still reports its item, so pending reaches zero and the pen ends.
                SetItemReport result = item;
                result.outcome = SetOutcome::Failed;
                result.failure = why == JobRefusal::Cancelled ? SetFailure::Cancelled : SetFailure::Refused;
                result.refusal = why;
                // Refused after the pen's part ended: that package said why.
                if (run->stopped->exchange(true) && why != JobRefusal::Cancelled)
                    result.failure = SetFailure::NotReached;
                self->itemDone(run, index, result);
            },
            run->identity, run->pathKavo);
        // A job refused at once is told through its refusal, later.
        ++run->pending;
        // A job refused at once has number 0 and is not stored, so cancel() never asks to cancel
        // it.
        if (job != 0)
            run->jobs[job] = index;
    }
    // With nothing to copy, the pen ends here.
    if (run->pending == 0)
        penDone(run);
}

void SetInstall::itemDone(const std::shared_ptr<PenRun>& run, int index, const SetItemReport& item)
{
    // The job number is not passed back, so the map entry is found by item index.
    std::erase_if(run->jobs, [index](const auto& job) { return job.second == index; });
    --run->pending;
    run->report.items[index] = item;
    // Only successful packages add to done, which is the base for the next package's progress.
    if (item.outcome != SetOutcome::Failed)
        run->done += m_books[index].size;
    // The first package that ended the pen's part says why it ended.
    const bool endsPart = item.failure == SetFailure::Refused || item.failure == SetFailure::Cancelled
        || (item.failure == SetFailure::Install && item.install != InstallResult::SourceUnreadable
            && item.install != InstallResult::SourceDamaged && item.install != InstallResult::TooShort);
    // Only the first package that ends the part sets the pen's problem.
    if (endsPart && run->report.problem == SetFailure::None) {
        run->report.problem = item.failure;
        run->report.install = item.install;
        run->report.refusal = item.refusal;
    }
    emit itemFinished(run->bsdName, item);
    // The last outstanding package ends the pen.
    if (run->pending == 0)
        penDone(run);
}

void SetInstall::penDone(const std::shared_ptr<PenRun>& run)
{
    // penDone is reached from factsRead, carryOut, writePen, itemDone and cancel; the flag keeps
    // the count in m_running right.
    if (run->finished)
        return;
    run->finished = true;
    // Packages never tried keep the pen's reason.
    for (SetItemReport& item : run->report.items) {
        // A skipped item keeps its outcome; every other item with a failure becomes Failed.
        if (item.failure != SetFailure::None && item.outcome != SetOutcome::Skipped)
            item.outcome = SetOutcome::Failed;
    }
    emit penFinished(run->bsdName, run->report);
    // finished() follows the last pen's penFinished.
    if (--m_running == 0)
        emit finished();
}

void SetInstall::cancel()
{
    // Nothing to do when no set runs, or before the first start().
    if (!isRunning() || !m_cancelled)
        return;
    *m_cancelled = true;
    // While waiting for carryOut no job is posted, so every pen is ended here directly.
    if (m_waiting) {
        // Planned, nothing written: every pen ends as cancelled.
        m_waiting = false;
        for (const auto& run : m_pens) {
            if (run->report.problem == SetFailure::None) {
                run->report.problem = SetFailure::Cancelled;
                for (SetItemReport& item : run->report.items)
                    if (item.failure == SetFailure::None && item.outcome != SetOutcome::AlreadyThere)
                        item.failure = SetFailure::Cancelled;
            }
        }
        for (const auto& run : m_pens)
            penDone(run);
        return;
    }
    for (const auto& run : m_pens) {
        // Otherwise the outstanding jobs are cancelled, and each pen ends through the refusal or
        // result that comes back.
        if (run->readJob != 0)
            m_session->cancel(run->bsdName, run->readJob);
        // Copied so that a refusal delivered at once does not change the map under the loop.
        const std::map<quint64, int> jobs = run->jobs;
        for (const auto& [job, index] : jobs)
            m_session->cancel(run->bsdName, job);
    }
}

SetItemReport transferItemReport(const PlannedItem& entry, const PlanBook& book, std::optional<int> start)
{
    SetItemReport item;
    item.source = entry.item.sourcePath;
    item.package = entry.item.name;
    // Falls back to the title read from the package when the book list has none.
    item.title = book.title.isEmpty() ? bookNameOf(entry.item.title) : book.title;
    item.extension = book.extension;
    item.asked = entry.item.name.left(3);
    // A package already there keeps the name it has on the pen; any other takes its planned target
    // name.
    const QString target = entry.choice == PlannedItem::Choice::AlreadyThere ? entry.there : entry.targetName();
    item.name = target;
    item.number = target.left(3);
    item.start = start && keepsStartSticker(book.extension) ? digits(*start, 4) : QString();
    switch (entry.choice) {
    case PlannedItem::Choice::OwnName:
        item.action = PlanAction::Install;
        item.outcome = SetOutcome::Installed;
        break;
    case PlannedItem::Choice::AlreadyThere:
        item.action = PlanAction::AlreadyThere;
        item.outcome = SetOutcome::AlreadyThere;
        break;
    case PlannedItem::Choice::Replace:
        item.action = PlanAction::Replace;
        item.outcome = SetOutcome::Replaced;
        break;
    case PlannedItem::Choice::NextFree:
        item.action = PlanAction::OtherNumber;
        item.outcome = SetOutcome::Moved;
        break;
    case PlannedItem::Choice::Skip:
        item.action = PlanAction::Skip;
        // A skip counts as skipped only when its own name is taken, and it keeps the number it
        // asked for. The reason says whether a shared book's target moved.
        item.outcome = entry.ownNameTaken ? SetOutcome::Skipped : SetOutcome::Failed;
        item.failure = SetFailure::Plan;
        item.number = entry.item.name.left(3);
        item.reason = !entry.sharedTarget.isEmpty() ? PlanReason::SharedTargetMoved : PlanReason::NumberTaken;
        break;
    }
    return item;
}

// Corrects a planned report with what the copy did. A package planned as done but not in the
// restored list, matched by package name, becomes failed. A damaged backup gives SourceDamaged, a
// package not attempted becomes NotReached, and a cancelled run overrides both as Cancelled.
void applyTransferReport(SetPenReport& pen, const TransferReport& report)
{
    for (SetItemReport& item : pen.items) {
        // Packages that were not planned as done, or that were already there, are left as planned.
        if (!item.done() || item.outcome == SetOutcome::AlreadyThere)
            continue;
        const auto restored = std::find_if(report.restored.begin(), report.restored.end(),
            [&item](const CopiedPackage& copied) { return copied.name == item.package; });
        if (restored != report.restored.end())
            continue;
        item.outcome = SetOutcome::Failed;
        item.failure = SetFailure::Install;
        item.install = report.damaged.contains(item.package) ? InstallResult::SourceDamaged : InstallResult::Failed;
        if (report.notAttempted.contains(item.package))
            item.failure = SetFailure::NotReached;
        if (report.cancelled)
            item.failure = SetFailure::Cancelled;
    }
}
