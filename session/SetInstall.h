#pragma once

#include "BookPlan.h"
#include "PackageCopy.h"
#include "PackageFolder.h"
#include "PenDoor.h"
#include "PlanFacts.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <map>
#include <memory>
#include <optional>

class PenSession;

// One set of packages put onto several pens with one plan: each pen is read on its own queue (its
// numbers, the books of the set it holds, its room), the planner gives every book one number on
// all pens and says per pen what happens, then every book a pen gets is installed as a write of
// that pen's queue, so that the pens are written in parallel. A pen that is refused or fails ends
// its own part; the others go on.

enum class SetOutcome {
    Installed, // at the book's number
    AlreadyThere, // the same package is on the pen already (at `number`)
    Moved, // its number is taken there by another book: installed at another number, as chosen
    Replaced, // its number is taken there by another book: that book replaced, as chosen
    Skipped, // its number is taken there by another book: left out, as chosen
    Failed,
};

// Why a package of the set is not on a pen, or why a pen's part ended.
enum class SetFailure {
    None,
    Install, // the copy failed: `install` says how
    Refused, // the session did not run the job: `refusal` says why
    NotMounted,
    PackageFolder, // the pen's package folder cannot be used: `folder` says why
    Plan, // the plan cannot put it there: `reason` says why
    NotReached, // the pen's part ended before this package
    Cancelled,
};

struct SetItemReport {
    QString source; // path on the computer
    QString package; // its file name
    QString title; // as the book list shows it
    QString extension; // as installed: ".dar", ".das", ".dsr"; empty when unknown
    QString asked; // the number asked for, three digits; empty when none was
    QString number; // the number it has or gets on the pen; empty when it has none
    QString common; // the number it gets on the other pens, where this pen's differs
    QString start; // the start sticker written, four digits; empty for a kind that keeps none
    QString name; // its name on the pen, e.g. "012.das"
    PlanAction action = PlanAction::Fail;
    SetOutcome outcome = SetOutcome::Failed;
    SetFailure failure = SetFailure::None;
    PlanReason reason = PlanReason::None;
    InstallResult install = InstallResult::Installed;
    JobRefusal refusal = JobRefusal::Cancelled;

    // On the pen as planned: installed, moved or replaced as chosen, or there already; a book
    // given twice counts once.
    bool done() const;
};

struct SetPenReport {
    QString bsdName;
    QString serial;
    QString volumeLabel;
    // What ended the pen's part early or refused it; None when every package was tried.
    SetFailure problem = SetFailure::None;
    InstallResult install = InstallResult::Installed;
    JobRefusal refusal = JobRefusal::Cancelled;
    PackageFolder::Problem folder = PackageFolder::Problem::None;
    PlanReason reason = PlanReason::None; // the pen refused whole by its plan (its room)
    QList<SetItemReport> items;

    // Every package of the set is on the pen as planned.
    bool complete() const;
};

class SetInstall : public QObject {
    Q_OBJECT
public:
    explicit SetInstall(PenSession* session, QObject* parent = nullptr);
    ~SetInstall() override;

    // Tests: the copy's options (its random source, its space query).
    void setInstallOptions(const InstallOptions& options) { m_options = options; }
    // What is done where a book's number is taken on a pen; may change until carryOut().
    void setChoices(const PlanChoices& choices);
    const PlanChoices& choices() const { return m_choices; }
    // Stop once planned (planReady) until carryOut() or cancel(): the window shows the plan
    // first, a dry run never goes on.
    void setAskFirst(bool askFirst) { m_askFirst = askFirst; }

    // Reads the pens named (BSD names), each bound to who it is now, and plans the set. Only
    // one set at a time; false when one runs.
    bool start(const QList<SetSource>& sources, const QStringList& bsdNames);
    // Carries out the plan last made (after planReady, with askFirst).
    void carryOut();
    // Stops every pen: queued packages are not written, the one being copied is taken back.
    void cancel();
    bool isRunning() const { return m_running > 0; }
    // Planned and waiting for carryOut().
    bool isWaiting() const { return m_waiting; }
    const BookPlan& plan() const { return m_plan; }
    // The reports in the order of the pens given: the plan's until carried out, complete once
    // finished() was emitted.
    QList<SetPenReport> reports() const;

signals:
    // Every pen is read and the set planned; nothing is written yet. `reports` are the plan's.
    void planReady(const QList<SetPenReport>& reports);
    // The pen's numbers are chosen and its space checked; nothing is written yet. Refused pens
    // are not planned: they finish at once.
    void penPlanned(const QString& bsdName, const SetPenReport& plan);
    // Bytes copied onto the pen of all it gets, and the package at work.
    void penProgress(const QString& bsdName, qint64 done, qint64 total, const QString& package);
    // One package of the pen is done (installed, or not).
    void itemFinished(const QString& bsdName, const SetItemReport& item);
    void penFinished(const QString& bsdName, const SetPenReport& report);
    void finished();

public:
    struct PenRun;

private:
    void factsRead(const std::shared_ptr<PenRun>& run, const PenFacts& facts, std::optional<JobRefusal> refused);
    void makePlan();
    void writePen(const std::shared_ptr<PenRun>& run);
    void itemDone(const std::shared_ptr<PenRun>& run, int index, const SetItemReport& item);
    void penDone(const std::shared_ptr<PenRun>& run);

    PenSession* m_session;
    InstallOptions m_options;
    PlanChoices m_choices;
    bool m_askFirst = false;
    bool m_waiting = false;
    std::shared_ptr<PlanSources> m_sources;
    std::shared_ptr<std::atomic<bool>> m_cancelled;
    QList<std::shared_ptr<PenRun>> m_pens;
    QList<PlanBook> m_books;
    BookPlan m_plan;
    int m_reading = 0; // pens still being read
    int m_running = 0;
};

// A package of a restore or copy in the shape of a set's report (one pen), so that the command
// line shows both alike: as planned, then with what the copy reported.
SetItemReport transferItemReport(const PlannedItem& entry, const PlanBook& book, std::optional<int> start);
void applyTransferReport(SetPenReport& pen, const TransferReport& report);
