#include "PenCopyActions.h"

#include "ConflictWindow.h"
#include "PackageFileDialog.h"
#include "PenSession.h"
#include "Texts.h"
#include "TransferWindow.h"

#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <memory>

namespace {
// What a transfer's job tells its window, as long as the window is open.
PenSession::Progress progressIn(const QPointer<TransferWindow>& window)
{
    return [window](qint64 done, qint64 total, const QString& name) {
        if (window)
            window->progress(done, total, name);
    };
}

PenDoor::Refused refusalIn(const QPointer<TransferWindow>& window)
{
    return [window](JobRefusal why) {
        if (window)
            window->finish(why == JobRefusal::Cancelled ? AppText::Cancelled : textOf(why), true);
    };
}
}

PenCopyActions::PenCopyActions(PenCopyContext context, PenSession* session, QWidget* window,
    QPushButton* backup, QPushButton* restore, QPushButton* copy)
    : QObject(window)
    , m_context(std::move(context))
    , m_session(session)
    , m_window(window)
    , m_backup(backup)
    , m_restore(restore)
    , m_copy(copy)
{
    connect(m_backup, &QPushButton::clicked, this, &PenCopyActions::backup);
    connect(m_restore, &QPushButton::clicked, this, &PenCopyActions::restore);
    connect(m_copy, &QPushButton::clicked, this, &PenCopyActions::copyToPen);
    update(false);
}

bool PenCopyActions::mayStillWrite(const QString& bsdName)
{
    if (m_session->mayWrite(bsdName))
        return true;
    // The pen went, or its eject was asked for, while the user answered: said, not swallowed.
    if (m_session->pens().count(bsdName) == 0)
        m_context.showInfo(AppText::Unplugged);
    else if (m_session->ejecting() == bsdName)
        m_context.showInfo(AppText::EjectPending);
    return false;
}

PenDoor::Refused PenCopyActions::refusedInfo()
{
    return [this](JobRefusal why) { m_context.showInfo(textOf(why)); };
}

void PenCopyActions::update(bool mayWrite)
{
    m_backup->setEnabled(mayWrite);
    m_restore->setEnabled(mayWrite);
    m_copy->setEnabled(mayWrite && m_session->pens().size() >= 2 && !m_context.selectedBooks().isEmpty());
}

void PenCopyActions::prepareChooser()
{
    if (m_folderDialog)
        return;
    m_folderDialog = new QFileDialog(m_window);
    m_folderDialog->setFileMode(QFileDialog::Directory);
    m_folderDialog->setOption(QFileDialog::ShowDirsOnly);
    m_folderDialog->setDirectory(QDir::homePath());
}

// Modal to the whole program, as long as it is open, as the toolkit's folder chooser is.
QString PenCopyActions::chooseFolder(const QString& caption)
{
    QString folder;
    if (folderChooser) {
        folder = folderChooser(caption);
    } else {
        prepareChooser();
        if (m_folderDialog->isVisible())
            return {};
        m_folderDialog->setWindowTitle(caption);
        const QString start = m_lastFolder.isEmpty() ? QDir::homePath() : m_lastFolder;
        if (m_folderDialog->directory().absolutePath() != QDir(start).absolutePath())
            m_folderDialog->setDirectory(start);
        clearFileDialogChoice(m_folderDialog);
        if (folderDialogShown)
            QTimer::singleShot(0, m_folderDialog, [dialog = m_folderDialog] {
                if (folderDialogShown && dialog)
                    folderDialogShown(dialog);
            });
        if (m_folderDialog->exec() == QDialog::Accepted)
            folder = m_folderDialog->selectedFiles().value(0);
    }
    if (!folder.isEmpty())
        m_lastFolder = folder;
    return folder;
}

QString PenCopyActions::serialOf(const QString& bsdName) const
{
    const auto pen = m_session->pens().find(bsdName);
    return pen == m_session->pens().end() ? QString() : pen->second.serialText();
}

TransferWindow* PenCopyActions::openWindow(const QString& task)
{
    auto* window = new TransferWindow(task, m_window);
    window->show();
    return window;
}

void PenCopyActions::backup()
{
    const PenRecord* pen = m_context.selectedPen();
    if (!pen)
        return;
    const QString bsdName = pen->bsdName;
    if (m_session->volumeOf(bsdName).isEmpty()) {
        m_context.showInfo(AppText::CopyNoVolume);
        return;
    }
    const QString folder = chooseFolder(AppText::ChooseBackupFolder);
    // The pen may have gone, or be ejected, while the folder was chosen.
    if (folder.isEmpty() || !mayStillWrite(bsdName))
        return;
    // The backup is of the pen that is there once the folder is chosen.
    // The pen's record may have been replaced meanwhile: only its name is kept across the chooser.
    const PenIdentity identity = m_session->identityOf(bsdName);
    const QPointer<TransferWindow> window = openWindow(backupTask(serialOf(bsdName), folder));
    // Read by the job for each file, so a change while it runs holds for the files still ahead;
    // the next backup starts with the choice made last.
    const auto fullVerify = std::make_shared<std::atomic<bool>>(m_fullVerify);
    window->offerFullVerify(m_fullVerify, [this, fullVerify](bool checked) {
        fullVerify->store(checked);
        m_fullVerify = checked;
    });
    const auto rescan = m_context.rescan;
    const quint64 job = m_session->backupPen(
        bsdName, identity, folder, progressIn(window),
        [window, rescan](const BackupReport& report) {
            if (window)
                window->finish(backupSummary(report), report.stoppedEarly());
            // Nothing on the pen changed, but it may have gone away.
            rescan();
        },
        refusalIn(window), [fullVerify] { return fullVerify->load(); });
    window->setCancel([session = m_session, bsdName, job] { session->cancel(bsdName, job); });
}

void PenCopyActions::restore()
{
    const PenRecord* pen = m_context.selectedPen();
    if (!pen)
        return;
    const QString bsdName = pen->bsdName;
    if (m_session->volumeOf(bsdName).isEmpty()) {
        m_context.showInfo(AppText::CopyNoVolume);
        return;
    }
    const QString folder = chooseFolder(AppText::ChooseBackupFolder);
    if (folder.isEmpty() || !mayStillWrite(bsdName))
        return;
    m_context.showInfo(AppText::Planning);
    m_session->planRestore(
        bsdName, folder, PlanChoices {},
        [this, bsdName, folder](const TransferPlan& plan) {
            if (plan.listing != BackupListing::Ok) {
                // A backup of nothing but entries that are no package names them.
                QString said = textOf(plan.listing);
                if (!plan.refused.isEmpty())
                    said += QLatin1Char('\n') + refusedLine(plan.refused);
                m_context.showInfo(said);
                return;
            }
            m_context.showInfo(QString());
            transfer(bsdName, QString(), plan, restoreTask(folder, serialOf(bsdName)));
        },
        refusedInfo());
}

void PenCopyActions::copyToPen()
{
    const PenRecord* pen = m_context.selectedPen();
    const BookList rows = m_context.selectedBooks();
    if (!pen)
        return;
    if (rows.isEmpty()) {
        m_context.showInfo(AppText::CopyNoRows);
        return;
    }
    const QString from = pen->bsdName;
    // The other pens, by their serial, with what else tells them apart: from what their last
    // listing read, so that no pen is asked on the way.
    QStringList labels;
    QStringList names;
    for (const auto& [bsdName, record] : m_session->pens()) {
        if (bsdName == from)
            continue;
        labels.append(m_context.penDetails(bsdName));
        names.append(bsdName);
    }
    if (labels.isEmpty() || m_session->volumeOf(from).isEmpty())
        return;
    QString chosen;
    if (penChooser) {
        chosen = penChooser(labels);
    } else {
        bool ok = false;
        chosen = QInputDialog::getItem(
            m_window, AppText::CopyToPenTitle, copyQuestion(rows.size()), labels, 0, false, &ok);
        if (!ok)
            chosen.clear();
    }
    const qsizetype index = labels.indexOf(chosen);
    if (index < 0)
        return;
    const QString to = names[index];
    if (m_session->volumeOf(to).isEmpty()) {
        m_context.showInfo(AppText::CopyNoVolume);
        return;
    }
    if (!m_session->mayWrite(to) || m_session->ejecting() == from)
        return;
    m_context.showInfo(AppText::Planning);
    m_session->planCopy(
        from, rows, to, PlanChoices {},
        [this, from, to](const TransferPlan& plan) {
            m_context.showInfo(QString());
            transfer(to, from, plan, copyTask(plan.plan.size(), serialOf(to)));
        },
        refusedInfo());
}

// Asks about taken names, then copies: a write of the target pen, bound to who it is now.
void PenCopyActions::transfer(const QString& to, const QString& from, TransferPlan plan, const QString& task)
{
    if (plan.clashes() > 0) {
        ConflictWindow ask(plan, m_window);
        if (ask.ask() != QDialog::Accepted)
            return;
    }
    if (!mayStillWrite(to))
        return;
    const QPointer<TransferWindow> window = openWindow(task);
    const auto rescan = m_context.rescan;
    const quint64 job = m_session->runTransfer(
        to, plan.target, plan.plan, from, progressIn(window),
        [window, rescan, refused = plan.refused](const TransferReport& report) {
            if (window)
                window->finish(transferSummary(report, refused), report.stoppedEarly());
            // One rescan at the end, of whichever pen is selected.
            rescan();
        },
        refusalIn(window));
    window->setCancel([session = m_session, to, job] { session->cancel(to, job); });
}
