#pragma once

#include "PenCheck.h"
#include "PenRecord.h"
#include "PenSession.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>

namespace Ui {
class CheckWindow;
}
class QAbstractButton;
class QCheckBox;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTreeWidget;

// "检查点读笔": the check of one pen (its packages, then its file system) as one exclusive job of
// the pen's queue, a report of what it found with the package each finding is about, and the
// fixes it offers: remove leftovers, remove damaged or unreadable packages, repair the file
// system (after offering a backup). Each fix is confirmed first and checked again after. It does
// not block the main window, whose controls follow the session; it deletes itself once closed.
class CheckWindow : public QDialog {
    Q_OBJECT
public:
    // `backup` backs the pen up with the main window's own backup.
    CheckWindow(PenSession* session, const QString& bsdName, std::function<void()> backup, QWidget* parent = nullptr);
    ~CheckWindow() override;

    const QString& bsdName() const { return m_bsdName; }
    bool isRunning() const { return m_running; }
    // The findings of the last check, in the order shown.
    const QList<PenFinding>& findings() const { return m_findings; }
    std::optional<FilesystemVerdict> filesystemVerdict() const;

    // Starts the check as the button does.
    void start();

    QCheckBox* filesystemBox() const;
    QPushButton* startButton() const;
    QPushButton* cancelButton() const;
    QPushButton* closeButton() const;
    QPushButton* removeLeftoversButton() const;
    QPushButton* removePackagesButton() const;
    QPushButton* repairButton() const;
    QTreeWidget* findingList() const;
    QProgressBar* progressBar() const;
    QString status() const;
    QString filesystemLine() const;

    // Test seams: answers a question instead of a person (the button to click); runs once a
    // check, or a fix and the check after it, has ended and the window shows the result.
    static inline std::function<QAbstractButton*(QMessageBox&)> answer;
    static inline std::function<void(CheckWindow&)> finishedHook;

signals:
    void runningChanged();
    // A fix changed what is on the pen: the main window lists it again.
    void penChanged();

protected:
    void reject() override;

private:
    // Runs `request` with `said` above what it comes to; a repair is followed by a check of the
    // packages.
    void runCheck(const PenCheckRequest& request, const QString& said);
    void checked(const PenCheckResult& result);
    void refused(JobRefusal why);
    void finish();
    void cancel();
    void removeLeftovers();
    void removePackages();
    void repair();
    void penGone(const QString& bsdName);
    void updateButtons();
    QList<PenFinding> selectedRemovable() const;
    void setRunning(bool running);
    QAbstractButton* ask(QMessageBox& box);
    // Asks `question` with 删除 and 取消 (the default); true when the removal may go ahead.
    bool removalConfirmed(QMessageBox& question);

    std::unique_ptr<Ui::CheckWindow> m_ui;
    PenSession* m_session;
    QString m_bsdName;
    std::function<void()> m_backup;
    // Every job of the window is bound to the pen that was there when the window opened.
    PenIdentity m_identity;
    bool m_running = false;
    bool m_cancelling = false;
    bool m_gone = false;
    quint64 m_job = 0;
    QList<PenFinding> m_findings;
    std::optional<FilesystemCheckReport> m_filesystem;
    // What the last fix came to, said above the check that followed it.
    QString m_said;
};
