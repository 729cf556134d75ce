#pragma once

#include "SetInstall.h"

#include <QDialog>
#include <QHash>

#include <functional>
#include <memory>

namespace Ui {
class ManyPensWindow;
}
class PenSession;
class QLabel;
class QListWidget;
class QTableWidget;
class QComboBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// "装到多支笔": one set of packages (files, a folder of them, or a backup folder) installed onto
// every pen the user ticks, each pen with its own row while the set engine writes them in
// parallel, then a summary per pen and a CSV report. It does not block the main window, whose
// controls follow the session; it deletes itself once closed.
class ManyPensWindow : public QDialog {
    Q_OBJECT
public:
    explicit ManyPensWindow(PenSession* session, QWidget* parent = nullptr);
    ~ManyPensWindow() override;

    bool isRunning() const { return m_install.isRunning(); }
    const QList<SetSource>& sources() const { return m_sources; }
    // Sets the packages as if chosen: files, or the packages of a folder (a backup folder's
    // from its manifest, read in the background); with the reason in the window when there are none.
    bool chooseFiles(const QStringList& files);
    void chooseFolder(const QString& folder);
    // From a folder's choice until its packages are in.
    bool isReadingFolder() const { return m_readingFolder; }

    // Test seams, answering the choosers instead of a person.
    static inline std::function<QStringList()> filesChooser;
    static inline std::function<QString()> folderChooser;
    static inline std::function<QString()> reportChooser;
    // Runs once every pen is done and the summaries are shown.
    static inline std::function<void(ManyPensWindow&)> finishedHook;
    // Test seam: the copy's options (its space query, its pauses).
    void setInstallOptions(const InstallOptions& options) { m_install.setInstallOptions(options); }

    QTableWidget* packageList() const;
    QListWidget* penList() const;
    QPushButton* startButton() const;
    // What is done where a book's number is taken on a pen.
    QComboBox* whenTakenBox() const;
    // Planned and shown, waiting for 按计划安装.
    bool isWaiting() const { return m_install.isWaiting(); }
    QPushButton* cancelButton() const;
    QPushButton* saveReportButton() const;
    QPushButton* closeButton() const;
    QPlainTextEdit* summary() const;
    QString info() const;
    // A pen's row: its name, bar and status line; null when the pen has none.
    QProgressBar* penBar(const QString& bsdName) const;
    QLabel* penStatus(const QString& bsdName) const;
    QList<SetPenReport> reports() const { return m_install.reports(); }

public slots:
    void start();
    void cancel();
    void saveReport();
    // Lists the pens plugged in again, each ticked unless the user unticked it.
    void listPens();

signals:
    // A run started or ended: what the main window offers may have changed.
    void runningChanged();

protected:
    void reject() override;

private:
    struct Row {
        QLabel* pen = nullptr;
        QProgressBar* bar = nullptr;
        QLabel* status = nullptr;
        int toInstall = 0;
        int finished = 0;
    };
    void pickFiles();
    void pickFolder();
    void showSources(const QString& line);
    void addRow(const QString& bsdName);
    void clearRows();
    void penPlanned(const QString& bsdName, const SetPenReport& plan);
    void planReady(const QList<SetPenReport>& reports);
    // The numbers and start stickers typed into the package table; false, said, when one is wrong.
    bool takeTypedNumbers();
    void penProgress(const QString& bsdName, qint64 done, qint64 total, const QString& package);
    void itemFinished(const QString& bsdName, const SetItemReport& item);
    void penFinished(const QString& bsdName, const SetPenReport& report);
    void runFinished();
    void updateButtons();
    void say(const QString& text);

    std::unique_ptr<Ui::ManyPensWindow> m_ui;
    PenSession* m_session;
    SetInstall m_install;
    QList<SetSource> m_sources;
    QHash<QString, Row> m_rows; // by BSD name
    QStringList m_unticked; // pens the user unticked, by BSD name
    QString m_lastFolder;
    bool m_cancelled = false;
    bool m_ran = false;
    bool m_readingFolder = false;
    bool m_summaryStarted = false;
    bool m_planShown = false; // the plan was shown: carried out only when the user says so
};
