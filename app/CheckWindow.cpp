/*
 * Runs the check of one pen and the fixes it offers as jobs on the pen's session queue, and shows
 * what they come to. A check starts in runCheck, which posts a job with progress, result and
 * refusal callbacks; results go to checked and refusals to refused, and both end in finish, which
 * clears the job and the running state. Each fix is first confirmed through ask, runs as a session
 * job, and then starts a package-only check that carries what the fix came to in m_said.
 * updateButtons rebuilds every control from m_running, m_gone, m_findings and m_filesystem, and
 * runs on each running change, selection change and session busy change. Callbacks hold a
 * QPointer, so a window already deleted on close ignores late answers.
 */
#include "CheckWindow.h"

#include "Catalogue.h"
#include "Texts.h"
#include "ui_CheckWindow.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QPointer>
#include <QMessageBox>
#include <QProgressBar>
#include <QTreeWidget>

#include <algorithm>
#include <memory>

namespace {
// The order matches the QStringList that checked gives each QTreeWidgetItem. The greying loop runs
// from NumberColumn to ActionColumn, so a new column belongs inside that range.
enum Column { NumberColumn, TitleColumn, FileColumn, KindColumn, ActionColumn };

// Packages the window may remove: named, a regular file, and one the pen cannot play as it is.
bool removable(const PenFinding& finding)
{
    // updateButtons and selectedRemovable both use this test, so the button's visibility and what
    // is actually removed follow the same rule.
    return !finding.name.isEmpty()
        && (finding.action == PenFindingAction::RemovePackage || finding.action == PenFindingAction::Reinstall);
}
}

CheckWindow::CheckWindow(PenSession* session, const QString& bsdName, std::function<void()> backup, QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::CheckWindow>())
    , m_session(session)
    , m_bsdName(bsdName)
    , m_backup(std::move(backup))
    , m_identity(session->identityOf(bsdName))
{
    m_ui->setupUi(this);
    // The window can be destroyed while session jobs are still out, which is why every callback
    // checks a QPointer before touching it.
    setAttribute(Qt::WA_DeleteOnClose);
    // The serial and the label come from the pen: shown as they are.
    m_ui->dtPen->setText(session->penDetails(bsdName));
    // This expects the pen to be listed under bsdName when the window opens.
    setWindowTitle(CheckText::Title + QStringLiteral(" — ") + session->pens().at(bsdName).serialText());
    m_ui->listFindings->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_ui->listFindings->header()->setStretchLastSection(true);
    // The list, the bar and Cancel stay hidden until a job shows them, through setRunning or
    // checked.
    m_ui->listFindings->hide();
    m_ui->prCheck->hide();
    m_ui->btnCancel->hide();

    connect(m_ui->btnStart, &QPushButton::clicked, this, &CheckWindow::start);
    connect(m_ui->btnCancel, &QPushButton::clicked, this, &CheckWindow::cancel);
    connect(m_ui->btnClose, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->btnRemoveLeftovers, &QPushButton::clicked, this, &CheckWindow::removeLeftovers);
    connect(m_ui->btnRemovePackages, &QPushButton::clicked, this, &CheckWindow::removePackages);
    connect(m_ui->btnRepair, &QPushButton::clicked, this, &CheckWindow::repair);
    connect(m_ui->listFindings, &QTreeWidget::itemSelectionChanged, this, &CheckWindow::updateButtons);
    connect(session, &PenSession::penGone, this, [this](const QString& gone) { penGone(gone); });
    // Another pen may take this one's place; the window's jobs then are refused.
    connect(session, &PenSession::penJobsBusyChanged, this, &CheckWindow::updateButtons);
    // There are no findings or verdict yet, so all three fix buttons start hidden.
    updateButtons();
}

CheckWindow::~CheckWindow() = default;

QCheckBox* CheckWindow::filesystemBox() const { return m_ui->chkFilesystem; }
QPushButton* CheckWindow::startButton() const { return m_ui->btnStart; }
QPushButton* CheckWindow::cancelButton() const { return m_ui->btnCancel; }
QPushButton* CheckWindow::closeButton() const { return m_ui->btnClose; }
QPushButton* CheckWindow::removeLeftoversButton() const { return m_ui->btnRemoveLeftovers; }
QPushButton* CheckWindow::removePackagesButton() const { return m_ui->btnRemovePackages; }
QPushButton* CheckWindow::repairButton() const { return m_ui->btnRepair; }
QTreeWidget* CheckWindow::findingList() const { return m_ui->listFindings; }
QProgressBar* CheckWindow::progressBar() const { return m_ui->prCheck; }
QString CheckWindow::status() const { return m_ui->dtStatus->text(); }
QString CheckWindow::filesystemLine() const { return m_ui->dtFilesystem->text(); }

std::optional<FilesystemVerdict> CheckWindow::filesystemVerdict() const
{
    // This stays nullopt until a check with the file system, or a repair, has reported a verdict;
    // a package-only check keeps the previous one.
    return m_filesystem ? std::optional(m_filesystem->result) : std::nullopt;
}

void CheckWindow::start()
{
    // The public start() can be called while the button is disabled, so the same guard is repeated
    // here.
    if (m_running || m_gone)
        return;
    PenCheckRequest request;
    request.filesystem = m_ui->chkFilesystem->isChecked();
    runCheck(request, QString());
}

void CheckWindow::setRunning(bool running)
{
    m_running = running;
    // Every change of running state clears the cancel flag, so a cancel does not carry over into
    // the next job.
    m_cancelling = false;
    m_ui->btnCancel->setVisible(running);
    m_ui->btnCancel->setEnabled(running);
    m_ui->prCheck->setVisible(running);
    updateButtons();
    emit runningChanged();
}

void CheckWindow::runCheck(const PenCheckRequest& request, const QString& said)
{
    m_said = said;
    // A range of 0 to 0 makes the bar a busy indicator until the first progress call gives a
    // total.
    m_ui->prCheck->setRange(0, 0);
    m_ui->dtStatus->setText(request.content ? CheckText::CheckingPackages.arg(0).arg(0) : CheckText::CheckingFilesystem);
    setRunning(true);
    QPointer<CheckWindow> self(this);
    // cancel needs the job id kept here; finish resets it to 0.
    m_job = m_session->checkPen(
        m_bsdName, m_identity, request,
        [self, filesystem = request.filesystem](int done, int total) {
            // Once a cancel has been asked for, progress no longer overwrites the Cancelling
            // status.
            if (!self || self->m_cancelling)
                return;
            // For example, done 40 of total 40 with the file system requested switches to the busy
            // bar and the file system text. Without the file system, the bar shows 40 of 40
            // instead.
            if (done >= total && filesystem) {
                // The packages are read; the file system's check gives no progress of its own.
                self->m_ui->prCheck->setRange(0, 0);
                self->m_ui->dtStatus->setText(CheckText::CheckingFilesystem);
                return;
            }
            self->m_ui->prCheck->setRange(0, total);
            self->m_ui->prCheck->setValue(done);
            self->m_ui->dtStatus->setText(CheckText::CheckingPackages.arg(done).arg(total));
        },
        [self, request](const PenCheckResult& result) {
            if (!self)
                return;
            // The verdict is stored before the follow-up check because that check has filesystem
            // false, and the branch below then carries m_filesystem forward. The repair's text
            // becomes m_said, and finish (with finishedHook) runs only after the follow-up check
            // ends.
            if (request.repair) {
                // The packages are read again after a repair: it may have cut or removed some.
                self->m_filesystem = result.filesystem;
                PenCheckRequest again;
                again.filesystem = false;
                self->runCheck(again, result.filesystem ? textOf(*result.filesystem) : QString());
                return;
            }
            PenCheckResult kept = result;
            // A check of the packages alone keeps what the file system's last check said.
            if (!request.filesystem)
                kept.filesystem = self->m_filesystem;
            self->checked(kept);
        },
        [self](JobRefusal why) {
            if (self)
                self->refused(why);
        });
}

void CheckWindow::checked(const PenCheckResult& result)
{
    // For a package-only check, this is the earlier verdict that runCheck copied into the result.
    m_filesystem = result.filesystem;
    QStringList lines;
    if (!m_said.isEmpty())
        lines.append(m_said);
    if (result.cancelled)
        lines.append(CheckText::CancelledPart);
    // Without a content report, the previous findings and list stay as they were.
    if (result.content) {
        const PenCheckReport& report = *result.content;
        m_findings = report.findings;
        const qsizetype problems
            = std::ranges::count_if(m_findings, [](const PenFinding& f) { return isProblem(f.kind); });
        if (const QString folder = textOf(report.problem); !folder.isEmpty())
            lines.append(folder);
        // For example, 120 packages read with three findings, two of them problems, gives
        // PackagesFound(120, 2); three notes and no problems give NotesOnly(120, 3).
        if (problems > 0)
            lines.append(CheckText::PackagesFound.arg(report.checked).arg(problems));
        else if (!m_findings.isEmpty())
            lines.append(CheckText::NotesOnly.arg(report.checked).arg(m_findings.size()));
        else if (report.problem == PackageFolder::Problem::None || report.problem == PackageFolder::Problem::Missing)
            lines.append(CheckText::PackagesClean);

        QTreeWidget* list = m_ui->listFindings;
        // Rows are rebuilt in m_findings order, so a row's index equals its finding's index, which
        // selectedRemovable relies on.
        list->clear();
        for (const PenFinding& finding : m_findings) {
            QString kind = textOf(finding.kind);
            if (!finding.detail.isEmpty())
                kind += QStringLiteral("（%1）").arg(finding.detail);
            // QTreeWidgetItem shows text as it is: titles and names from the pen are no markup.
            auto* item = new QTreeWidgetItem(
                QStringList { finding.number, finding.title, finding.name, kind, textOf(finding.action) });
            if (!isProblem(finding.kind))
                for (int column = NumberColumn; column <= ActionColumn; ++column)
                    item->setForeground(column, palette().brush(QPalette::Disabled, QPalette::Text));
            list->addTopLevelItem(item);
        }
        list->setVisible(!m_findings.isEmpty());
    }
    m_ui->dtStatus->setText(lines.join(QLatin1Char('\n')));
    // FilesystemNotChecked shows until some check or repair has returned a verdict.
    m_ui->dtFilesystem->setText(m_filesystem ? textOf(*m_filesystem) : CheckText::FilesystemNotChecked);
    finish();
}

void CheckWindow::refused(JobRefusal why)
{
    QStringList lines;
    if (!m_said.isEmpty())
        lines.append(m_said);
    // When the pen has left, that message replaces the refusal's own reason; an empty reason shows
    // as Cancelled.
    const QString reason = m_gone ? CheckText::PenGone : textOf(why);
    lines.append(reason.isEmpty() ? AppText::Cancelled : reason);
    m_ui->dtStatus->setText(lines.join(QLatin1Char('\n')));
    finish();
}

void CheckWindow::finish()
{
    // Clearing the id makes any later cancel return at once.
    m_job = 0;
    m_ui->btnStart->setText(CheckText::Again);
    m_ui->btnStart->setAccessibleName(CheckText::Again);
    // The buttons are updated before finishedHook runs, so the hook sees the final state.
    setRunning(false);
    if (finishedHook)
        finishedHook(*this);
}

void CheckWindow::cancel()
{
    // The removal jobs never set m_job, so a cancel during them returns here. Only one cancel
    // request is sent per job.
    if (!m_running || m_cancelling || !m_job)
        return;
    m_cancelling = true;
    m_ui->btnCancel->setEnabled(false);
    m_ui->dtStatus->setText(CheckText::Cancelling);
    // The job still ends through its normal result or refusal callback, which calls finish.
    m_session->cancel(m_bsdName, m_job);
}

// Escape and the close button both come here.
void CheckWindow::reject()
{
    // The window stays until the check has stopped: the pen is never left unmounted by it.
    if (m_running)
        cancel();
    else
        QDialog::reject();
}

void CheckWindow::penGone(const QString& bsdName)
{
    if (bsdName != m_bsdName)
        return;
    // m_gone is never cleared, so once the pen has left the window can only report and close.
    m_gone = true;
    // While a job runs, the gone message comes through refused, which checks m_gone.
    if (!m_running)
        m_ui->dtStatus->setText(CheckText::PenGone);
    updateButtons();
}

void CheckWindow::updateButtons()
{
    const bool idle = !m_running && !m_gone;
    // Fixes write: they wait for what the pen is doing and for a pen that may be written.
    const bool mayWrite = idle && m_session->mayWrite(m_bsdName);
    const bool leftovers = std::ranges::any_of(
        m_findings, [](const PenFinding& f) { return f.kind == PenFindingKind::Leftover; });
    // Both a damaged verdict and an earlier failed repair offer a repair.
    const bool damaged = m_filesystem
        && (m_filesystem->result == FilesystemVerdict::Damaged || m_filesystem->result == FilesystemVerdict::NotRepaired);
    // Start also needs the pen to be still listed and not being ejected.
    m_ui->btnStart->setEnabled(idle && m_session->pens().count(m_bsdName) > 0 && m_session->ejecting() != m_bsdName);
    m_ui->chkFilesystem->setEnabled(idle);
    m_ui->btnRemoveLeftovers->setVisible(leftovers);
    m_ui->btnRemoveLeftovers->setEnabled(mayWrite && leftovers);
    m_ui->btnRepair->setVisible(damaged);
    m_ui->btnRepair->setEnabled(mayWrite && damaged);
    const bool anyRemovable = std::ranges::any_of(m_findings, removable);
    m_ui->btnRemovePackages->setVisible(anyRemovable);
    // The button is shown when any finding is removable, but enabled only when the selection holds
    // one.
    m_ui->btnRemovePackages->setEnabled(mayWrite && !selectedRemovable().isEmpty());
}

QList<PenFinding> CheckWindow::selectedRemovable() const
{
    QList<PenFinding> chosen;
    QStringList names;
    const QList<QTreeWidgetItem*> selected = m_ui->listFindings->selectedItems();
    for (QTreeWidgetItem* item : selected) {
        // Items are found by their row, which maps to m_findings because checked adds them in that
        // order.
        const int index = m_ui->listFindings->indexOfTopLevelItem(item);
        if (index < 0 || index >= m_findings.size())
            continue;
        const PenFinding& finding = m_findings.at(index);
        // A package with several findings is removed once.
        if (removable(finding) && !names.contains(finding.name)) {
            names.append(finding.name);
            chosen.append(finding);
        }
    }
    return chosen;
}

QAbstractButton* CheckWindow::ask(QMessageBox& box)
{
    // Titles and names come from the pen.
    box.setTextFormat(Qt::PlainText);
    // Window modality blocks only this dialog, not the main window.
    box.setWindowModality(Qt::WindowModal);
    // With the test seam set, its button is returned and the box is never executed.
    if (answer)
        return answer(box);
    box.exec();
    return box.clickedButton();
}

bool CheckWindow::removalConfirmed(QMessageBox& question)
{
    QPushButton* remove = question.addButton(AppText::Remove, QMessageBox::AcceptRole);
    QPushButton* cancel = question.addButton(AppText::Cancel, QMessageBox::RejectRole);
    // Cancel is the default, so pressing Enter does not remove anything.
    question.setDefaultButton(cancel);
    question.setEscapeButton(cancel);
    // The pen may have started other work, or be ejecting, while the question was open.
    return ask(question) == remove && m_session->mayWrite(m_bsdName);
}

void CheckWindow::removeLeftovers()
{
    // All leftovers are removed, not only the selected ones.
    QStringList names;
    for (const PenFinding& finding : m_findings)
        if (finding.kind == PenFindingKind::Leftover)
            names.append(finding.name);
    if (names.isEmpty() || m_running)
        return;
    QMessageBox question(QMessageBox::Question, windowTitle(),
        CheckText::RemoveLeftoversQuestion.arg(names.size()) + QLatin1Char('\n') + names.join(QLatin1Char('\n')),
        QMessageBox::NoButton, this);
    if (!removalConfirmed(question))
        return;

    m_ui->prCheck->setRange(0, 0);
    m_ui->dtStatus->setText(AppText::Remove + QStringLiteral("……"));
    setRunning(true);
    // This removal cannot be cancelled from the window.
    m_ui->btnCancel->setEnabled(false);
    QPointer<CheckWindow> self(this);
    m_session->removeLeftovers(
        m_bsdName, m_identity, names,
        [self](const QList<LeftoverResult>& results) {
            if (!self)
                return;
            int removed = 0;
            QStringList lines;
            for (const LeftoverResult& result : results) {
                if (result.result == LeftoverRemoval::Removed)
                    ++removed;
                else
                    lines.append(result.name + QStringLiteral("：") + textOf(result.result));
            }
            // The count of removed names comes first, then one line per name that failed, with its
            // reason.
            lines.prepend(CheckText::LeftoversRemoved.arg(removed));
            // This is emitted before the re-check, so the main window relists while the check
            // runs.
            emit self->penChanged();
            // Looked at again: what is there now is what the window shows.
            PenCheckRequest again;
            again.filesystem = false;
            self->runCheck(again, lines.join(QLatin1Char('\n')));
        },
        [self](JobRefusal why) {
            if (self)
                self->refused(why);
        });
}

void CheckWindow::removePackages()
{
    const QList<PenFinding> chosen = selectedRemovable();
    if (chosen.isEmpty() || m_running)
        return;
    QStringList lines { CheckText::RemovePackagesQuestion.arg(chosen.size()) };
    for (const PenFinding& finding : chosen)
        lines.append(QStringLiteral("%1  %2  %3").arg(finding.number, finding.title, finding.name));
    QMessageBox question(
        QMessageBox::Warning, windowTitle(), lines.join(QLatin1Char('\n')), QMessageBox::NoButton, this);
    question.setInformativeText(AppText::RemoveWarning);
    if (!removalConfirmed(question))
        return;

    const QString pathKavo = packageDirectoryFor(m_session->volumeOf(m_bsdName));
    // The bar counts answered removals, whether they succeeded or failed.
    m_ui->prCheck->setRange(0, int(chosen.size()));
    m_ui->prCheck->setValue(0);
    m_ui->dtStatus->setText(AppText::Remove + QStringLiteral("……"));
    setRunning(true);
    m_ui->btnCancel->setEnabled(false);

    // The removals run in the order asked on the pen's queue; the last one to answer checks again.
    struct Tally {
        int pending = 0;
        int removed = 0;
        QStringList failed;
        std::optional<JobRefusal> refused;
    };
    // The tally is shared by every callback and outlives this method.
    auto tally = std::make_shared<Tally>();
    tally->pending = int(chosen.size());
    QPointer<CheckWindow> self(this);
    // Every answer calls this, and only the one that brings pending to 0 goes on. For example,
    // with three packages only the third answer re-checks.
    const auto ended = [self, tally] {
        if (!self || --tally->pending > 0)
            return;
        // When everything was refused, the outcome is a plain refusal. With 1 removed and 2
        // refused, the summary is followed by the refusal's reason.
        if (tally->refused && tally->removed == 0 && tally->failed.isEmpty()) {
            self->refused(*tally->refused);
            return;
        }
        if (tally->removed > 0)
            emit self->penChanged();
        QStringList lines { CheckText::PackagesRemoved.arg(tally->removed) };
        lines += tally->failed;
        if (tally->refused)
            lines.append(textOf(*tally->refused));
        PenCheckRequest again;
        again.filesystem = false;
        self->runCheck(again, lines.join(QLatin1Char('\n')));
    };
    for (const PenFinding& finding : chosen) {
        const QString name = finding.name;
        m_session->removePackage(
            m_bsdName, m_identity, pathKavo + name, pathKavo,
            [self, tally, ended, name](RemovalResult result) {
                if (result == RemovalResult::Removed)
                    ++tally->removed;
                else
                    tally->failed.append(name + QStringLiteral("：") + textOf(result));
                if (self)
                    self->m_ui->prCheck->setValue(tally->removed + int(tally->failed.size()));
                ended();
            },
            [tally, ended](JobRefusal why) {
                // Only the last refusal's reason is kept.
                tally->refused = why;
                ended();
            });
    }
}

void CheckWindow::repair()
{
    if (m_running)
        return;
    QMessageBox question(QMessageBox::Warning, windowTitle(), CheckText::RepairQuestion, QMessageBox::NoButton, this);
    QPushButton* backup = question.addButton(CheckText::BackupFirst, QMessageBox::ActionRole);
    QPushButton* go = question.addButton(CheckText::Repair, QMessageBox::AcceptRole);
    QPushButton* cancel = question.addButton(AppText::Cancel, QMessageBox::RejectRole);
    // The backup is the default button, so pressing Enter backs up rather than repairs.
    question.setDefaultButton(backup);
    question.setEscapeButton(cancel);
    QAbstractButton* clicked = ask(question);
    // After a backup, nothing is repaired; the user starts the repair again.
    if (clicked == backup) {
        if (m_backup)
            m_backup();
        return;
    }
    if (clicked != go || !m_session->mayWrite(m_bsdName))
        return;
    PenCheckRequest request;
    // This job only repairs, and the package check follows from runCheck's result callback.
    request.content = false;
    request.repair = true;
    runCheck(request, QString());
}
