/*
 * Drives the progress window through two states. While m_running is set, progress maps done and
 * total onto a bar from 0 to 1000 and names the current file. cancel, reached from the cancel
 * button or from reject, marks the window cancelled and calls the job's stop callback. finish
 * clears the running state, fills the bar only for a run that neither stopped early nor was
 * cancelled, shows the summary and swaps the cancel button for a close button that accepts the
 * dialog. With WA_DeleteOnClose set, closing then deletes the window.
 */
#include "TransferWindow.h"

#include "Texts.h"
#include "ui_TransferWindow.h"

#include <QCheckBox>

TransferWindow::TransferWindow(const QString& task, QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::TransferWindow>())
{
    m_ui->setupUi(this);
    // The task names folders and pens: shown as it is, never read as markup.
    m_ui->dtTask->setTextFormat(Qt::PlainText);
    m_ui->dtCurrent->setTextFormat(Qt::PlainText);
    m_ui->dtTask->setText(task);
    m_ui->prTransfer->setRange(0, 1000);
    setAttribute(Qt::WA_DeleteOnClose);
    connect(m_ui->btnCancel, &QPushButton::clicked, this, &TransferWindow::cancel);
    connect(m_ui->btnClose, &QPushButton::clicked, this, &QDialog::accept);
}

TransferWindow::~TransferWindow() = default;

QProgressBar* TransferWindow::progressBar() const { return m_ui->prTransfer; }
QPushButton* TransferWindow::cancelButton() const { return m_ui->btnCancel; }
QPushButton* TransferWindow::closeButton() const { return m_ui->btnClose; }
QCheckBox* TransferWindow::fullVerifyBox() const { return m_ui->chkFullVerify; }

void TransferWindow::offerFullVerify(bool checked, std::function<void(bool checked)> changed)
{
    QCheckBox* box = m_ui->chkFullVerify;
    box->setText(AppText::FullVerify);
    box->setToolTip(AppText::FullVerifyDescription);
    box->setAccessibleName(AppText::FullVerify);
    box->setAccessibleDescription(AppText::FullVerifyDescription);
    box->setChecked(checked);
    box->setVisible(true);
    connect(box, &QCheckBox::toggled, this, std::move(changed));
}
QPlainTextEdit* TransferWindow::summary() const { return m_ui->dtSummary; }

void TransferWindow::cancel()
{
    // Because of this guard the job's stop callback runs at most once, and a click arriving after
    // finish does nothing.
    if (!m_running || m_cancelled)
        return;
    m_cancelled = true;
    m_ui->btnCancel->setEnabled(false);
    m_ui->dtCurrent->setText(AppText::Cancelling);
    if (m_cancel)
        m_cancel();
}

void TransferWindow::progress(qint64 done, qint64 total, const QString& name)
{
    if (m_cancelled || !m_running)
        return;
    // The multiplication happens in 64 bits before the division, so large totals do not overflow;
    // 3 GB of 8 GB gives 375, and a total of 0 shows 0 instead of dividing by zero.
    m_ui->prTransfer->setValue(total > 0 ? int(done * 1000 / total) : 0);
    m_ui->dtCurrent->setText(name);
}

void TransferWindow::reject()
{
    // The window stays until the work has stopped: a file half copied is finished or removed.
    if (m_running)
        cancel();
    else
        QDialog::reject();
}

void TransferWindow::finish(const QString& summary, bool stoppedEarly)
{
    m_running = false;
    // Too late to change what the run checked.
    m_ui->chkFullVerify->setEnabled(false);
    if (!m_cancelled && !stoppedEarly)
        m_ui->prTransfer->setValue(m_ui->prTransfer->maximum());
    m_ui->dtCurrent->clear();
    m_ui->dtSummary->setPlainText(summary);
    m_ui->dtSummary->setVisible(true);
    m_ui->btnCancel->setVisible(false);
    m_ui->btnClose->setVisible(true);
    m_ui->btnClose->setDefault(true);
    m_ui->btnClose->setFocus();
    if (finishedHook)
        finishedHook(*this);
}
