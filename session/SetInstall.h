#pragma once

#include "PackageCopy.h"
#include "PackageFolder.h"
#include "PenDoor.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <map>
#include <memory>
#include <optional>

class PenSession;

// One set of packages installed onto several pens: each pen is planned on its own queue (its
// packages, the number each package of the set gets, the space for the whole set), then every
// planned package is installed as a write of that pen's queue, so that the pens are written in
// parallel. A pen that is refused or fails ends its own part; the others go on.

// A package file of the set, and the book sticker number asked for it (none: the proposal).
struct SetSource {
    QString path;
    std::optional<int> number;
    // A package from a backup folder, under the name it had on the pen ("014.dsr"): opened
    // without following a link, its kind taken from that name, its start sticker kept, and it
    // must still be the size and SHA-256 the backup's manifest gives. Empty: a package file
    // chosen on the computer.
    QString installedName = {};
    qint64 size = -1;
    QString sha256 = {};
};

enum class SetOutcome {
    Installed, // at the number asked for, or at the proposal where none was asked
    AlreadyThere, // the same package is on the pen already (at `number`)
    Moved, // the number asked for is taken: installed at the proposal instead
    Failed,
};

// Why a package of the set is not on a pen, or why a pen's part ended.
enum class SetFailure {
    None,
    Install, // the copy failed: `install` says how
    Refused, // the session did not run the job: `refusal` says why
    NotMounted,
    PackageFolder, // the pen's package folder cannot be used: `folder` says why
    NoSpace, // the set does not fit on the pen; nothing was written
    NoFreeNumber,
    NotReached, // the pen's part ended before this package
    Cancelled,
};

struct SetItemReport {
    QString source; // path on the computer
    QString package; // its file name
    QString asked; // the number asked for, three digits; empty when none was
    QString number; // the number it has or gets on the pen; empty when it has none
    QString name; // its name on the pen, e.g. "012.das"
    SetOutcome outcome = SetOutcome::Failed;
    SetFailure failure = SetFailure::None;
    InstallResult install = InstallResult::Installed;
    JobRefusal refusal = JobRefusal::Cancelled;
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
    QList<SetItemReport> items;

    // Every package of the set is on the pen at the number asked for (or proposed).
    bool complete() const;
};

class SetInstall : public QObject {
    Q_OBJECT
public:
    explicit SetInstall(PenSession* session, QObject* parent = nullptr);
    ~SetInstall() override;

    // Tests: the copy's options (its random source, its space query).
    void setInstallOptions(const InstallOptions& options) { m_options = options; }

    // Starts the set on the pens named (BSD names), each bound to who it is now. Only one set
    // at a time; false when one runs.
    bool start(const QList<SetSource>& sources, const QStringList& bsdNames);
    // Stops every pen: queued packages are not written, the one being copied is taken back.
    void cancel();
    bool isRunning() const { return m_running > 0; }
    // The reports in the order of the pens given; complete once finished() was emitted.
    QList<SetPenReport> reports() const;

signals:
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
    struct Sources; // the set's files, read and hashed once for every pen
    struct PenRun;

private:
    void planned(const std::shared_ptr<PenRun>& run, const SetPenReport& plan);
    void itemDone(const std::shared_ptr<PenRun>& run, int index, const SetItemReport& item);
    void penDone(const std::shared_ptr<PenRun>& run);

    PenSession* m_session;
    InstallOptions m_options;
    std::shared_ptr<Sources> m_sources;
    std::shared_ptr<std::atomic<bool>> m_cancelled;
    QList<std::shared_ptr<PenRun>> m_pens;
    int m_running = 0;
};
