/*
 * Installs one chosen set of packages onto several ticked pens through a SetInstall engine, with a
 * progress row per pen. Packages come from picked files, from a plain folder, or from a backup
 * folder's manifest read on a pen's job queue; they fill the package table, and its typed numbers
 * and start stickers are copied back into m_sources when Start is pressed. Start builds the rows
 * and hands the sources and the ticked pens to the engine, whose signals then fill the rows and
 * the summary. A plan that needs no decision is carried out straight away; any other is shown, and
 * Start becomes the carry-out button. updateButtons recomputes every control from isRunning,
 * m_readingFolder, m_cancelled, m_ran and the ticks, and each change of state calls it.
 */
#include "ManyPensWindow.h"

#include "BackupManifest.h"
#include "PackageFileDialog.h"
#include "PackageKind.h"
#include "PenSession.h"
#include "Texts.h"
#include "ui_ManyPensWindow.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QTableWidget>
#include <QComboBox>
#include "StickerNumber.h"
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QSaveFile>

namespace {
// The bar's scale: a pen's bytes of all it gets.
constexpr int BarMaximum = 1000;
// The Start button's text when no plan is waiting; while one waits, updateButtons shows the
// carry-out text instead.
const QString START_TEXT = QStringLiteral("开始");
}

ManyPensWindow::ManyPensWindow(PenSession* session, QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::ManyPensWindow>())
    , m_session(session)
    , m_install(session)
{
    m_ui->setupUi(this);
    // Closing destroys the window, which is why the folder-reading job holds a QPointer to it and
    // checks it before touching any member.
    setAttribute(Qt::WA_DeleteOnClose);
    // Both stay hidden until start() shows them for the first run.
    m_ui->progressRows->hide();
    m_ui->dtSummary->hide();
    connect(m_ui->btnChooseFiles, &QPushButton::clicked, this, &ManyPensWindow::pickFiles);
    connect(m_ui->btnChooseFolder, &QPushButton::clicked, this, &ManyPensWindow::pickFolder);
    connect(m_ui->btnStart, &QPushButton::clicked, this, &ManyPensWindow::start);
    connect(m_ui->btnCancel, &QPushButton::clicked, this, &ManyPensWindow::cancel);
    connect(m_ui->btnSaveReport, &QPushButton::clicked, this, &ManyPensWindow::saveReport);
    connect(m_ui->btnClose, &QPushButton::clicked, this, &QDialog::reject);
    // m_unticked survives listPens rebuilding the list, so a pen the user unticked comes back
    // unticked; removeAll first keeps each name in it at most once.
    connect(m_ui->listPens, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        const QString bsdName = item->data(Qt::UserRole).toString();
        m_unticked.removeAll(bsdName);
        if (item->checkState() != Qt::Checked)
            m_unticked.append(bsdName);
        updateButtons();
    });

    // The pens offered follow what is plugged in, until a run starts.
    for (const auto signal : { &PenSession::penStored, &PenSession::serialRead })
        connect(session, signal, this, &ManyPensWindow::listPens);
    // A pen leaving or finishing its eject also relists; listPens itself does nothing while a run
    // is going, so the rows keep matching the ticks.
    connect(session, &PenSession::penGone, this, &ManyPensWindow::listPens);
    connect(session, &PenSession::ejectFinished, this, &ManyPensWindow::listPens);

    connect(&m_install, &SetInstall::penPlanned, this, &ManyPensWindow::penPlanned);
    connect(&m_install, &SetInstall::planReady, this, &ManyPensWindow::planReady);
    // Together with planReady: the engine plans and waits, and planReady either carries the plan
    // out at once or shows it and leaves the choice to the user.
    m_install.setAskFirst(true);
    m_ui->listPackages->verticalHeader()->hide();
    m_ui->listPackages->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    connect(m_ui->cbWhenTaken, &QComboBox::currentIndexChanged, this, [this](int index) {
        PlanChoices choices;
        // Index 0 and any other index (such as -1 for an empty box) mean Skip; 1 is NextFree and 2
        // is Replace.
        choices.whenTaken = index == 1 ? WhenTaken::NextFree : index == 2 ? WhenTaken::Replace : WhenTaken::Skip;
        // Planned again at once from what was read: nothing is asked of the pens.
        m_install.setChoices(choices);
    });
    connect(&m_install, &SetInstall::penProgress, this, &ManyPensWindow::penProgress);
    connect(&m_install, &SetInstall::itemFinished, this, &ManyPensWindow::itemFinished);
    connect(&m_install, &SetInstall::penFinished, this, &ManyPensWindow::penFinished);
    connect(&m_install, &SetInstall::finished, this, &ManyPensWindow::runFinished);
    listPens();
    updateButtons();
}

ManyPensWindow::~ManyPensWindow() = default;

QTableWidget* ManyPensWindow::packageList() const { return m_ui->listPackages; }
QComboBox* ManyPensWindow::whenTakenBox() const { return m_ui->cbWhenTaken; }
QListWidget* ManyPensWindow::penList() const { return m_ui->listPens; }
QPushButton* ManyPensWindow::startButton() const { return m_ui->btnStart; }
QPushButton* ManyPensWindow::cancelButton() const { return m_ui->btnCancel; }
QPushButton* ManyPensWindow::saveReportButton() const { return m_ui->btnSaveReport; }
QPushButton* ManyPensWindow::closeButton() const { return m_ui->btnClose; }
QPlainTextEdit* ManyPensWindow::summary() const { return m_ui->dtSummary; }
QString ManyPensWindow::info() const { return m_ui->dtInfo->text(); }

// Null before the first run and for any pen that was not ticked when the run started.
QProgressBar* ManyPensWindow::penBar(const QString& bsdName) const
{
    return m_rows.contains(bsdName) ? m_rows[bsdName].bar : nullptr;
}

QLabel* ManyPensWindow::penStatus(const QString& bsdName) const
{
    return m_rows.contains(bsdName) ? m_rows[bsdName].status : nullptr;
}

void ManyPensWindow::say(const QString& text)
{
    m_ui->dtInfo->setText(text);
    m_ui->dtInfo->setAccessibleName(text);
}

// Start is enabled in two cases: a plan is waiting (it then carries it out), or nothing runs, no
// folder is being read, packages are chosen and at least one pen is ticked.
void ManyPensWindow::updateButtons()
{
    const bool running = isRunning();
    bool ticked = false;
    for (int i = 0; i < m_ui->listPens->count(); ++i)
        ticked = ticked || m_ui->listPens->item(i)->checkState() == Qt::Checked;
    const bool waiting = m_install.isWaiting();
    m_ui->btnStart->setEnabled(waiting || (!running && !m_readingFolder && !m_sources.isEmpty() && ticked));
    m_ui->btnStart->setText(waiting ? ManyPensText::CarryOut : START_TEXT);
    m_ui->btnStart->setAccessibleName(m_ui->btnStart->text());
    m_ui->cbWhenTaken->setEnabled(waiting || !running);
    m_ui->listPackages->setEnabled(!running && !m_readingFolder);
    // Cancel is offered once per run, matching the guard in cancel().
    m_ui->btnCancel->setEnabled(running && !m_cancelled);
    m_ui->btnSaveReport->setEnabled(!running && m_ran);
    for (QWidget* control : std::initializer_list<QWidget*> {
             m_ui->btnChooseFiles, m_ui->btnChooseFolder, m_ui->listPens, m_ui->btnClose })
        control->setEnabled(!running && !m_readingFolder);
}

void ManyPensWindow::listPens()
{
    // While running, the list stays as it was, so the pens ticked stay the ones that have rows.
    if (isRunning())
        return;
    QListWidget* list = m_ui->listPens;
    // Keeps the rebuild from running the tick handler for each item it clears and creates, which
    // would rewrite m_unticked and update the buttons once per item.
    const QSignalBlocker quiet(list);
    list->clear();
    for (const auto& [bsdName, record] : m_session->pens()) {
        // Two pens of one model share the model's name: the serial and the label tell them apart.
        auto* item = new QListWidgetItem(m_session->penDetails(bsdName), list);
        item->setData(Qt::UserRole, bsdName);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        // A pen not seen before is ticked.
        item->setCheckState(m_unticked.contains(bsdName) ? Qt::Unchecked : Qt::Checked);
    }
    updateButtons();
}

void ManyPensWindow::pickFiles()
{
    QStringList files;
    // The test seam replaces the dialog entirely; an empty answer changes nothing.
    if (filesChooser) {
        files = filesChooser();
    } else {
        PackageFileDialog dialog(this);
        dialog.setWindowTitle(InstallText::ChoosePackage);
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setNameFilter(InstallText::PackageFilter);
        // The dialog opens where the last chosen files or folder were, or in the home folder the
        // first time.
        dialog.setDirectory(m_lastFolder.isEmpty() ? QDir::homePath() : m_lastFolder);
        if (dialog.exec() == QDialog::Accepted)
            files = dialog.selectedFiles();
    }
    // A cancelled dialog leaves the chosen packages as they were.
    if (!files.isEmpty())
        chooseFiles(files);
}

void ManyPensWindow::pickFolder()
{
    // An empty folder means the chooser was cancelled and nothing happens.
    const QString folder = folderChooser
        ? folderChooser()
        : QFileDialog::getExistingDirectory(
            this, ManyPensText::ChooseFolder, m_lastFolder.isEmpty() ? QDir::homePath() : m_lastFolder);
    if (!folder.isEmpty())
        chooseFolder(folder);
}

// Returns false, and keeps the earlier sources, when not one file is a package; for example, of
// three files with one that is no package, two become sources and the third's file name is added
// to the message.
bool ManyPensWindow::chooseFiles(const QStringList& files)
{
    QList<SetSource> sources;
    QStringList refused;
    for (const QString& file : files) {
        if (isPackageSource(file))
            sources.append({ QFileInfo(file).absoluteFilePath() });
        else
            refused.append(QFileInfo(file).fileName());
    }
    if (sources.isEmpty()) {
        say(refusedFilesMessage(refused));
        return false;
    }
    // The next chooser opens in the folder of the first accepted package.
    m_lastFolder = QFileInfo(sources.first().path).absolutePath();
    m_sources = sources;
    showSources(refused.isEmpty() ? chosenPackagesText(sources.size())
                                  : chosenPackagesText(sources.size()) + QLatin1Char('\n')
                + refusedFilesMessage(refused));
    return true;
}

namespace {
// What a chosen folder offers: its packages, or why there are none.
struct FolderSet {
    QList<SetSource> sources;
    QString said; // what the window says of them
};

// Runs on a pen's job thread: it only reads files and returns values, touching no widget.
FolderSet readFolder(const QString& folder)
{
    FolderSet read;
    // A backup folder is read through its manifest, as a restore reads it: only what the manifest
    // lists, named as a package may be named, and never through a link.
    const QFileInfo manifestFile(QDir(folder).filePath(ManifestFileName));
    // A manifest that is a link, even a broken one, still takes the backup path, so such a folder
    // is never read as a plain folder of packages.
    if (manifestFile.exists() || manifestFile.isSymLink()) {
        const std::optional<BackupManifest> manifest = BackupManifest::read(folder);
        for (const BackupEntry& entry : manifest ? manifest->files : QList<BackupEntry>()) {
            // A leading three-digit prefix becomes the book number, e.g. "042…" gives 42; a prefix
            // with any non-digit gives none, leaving the number to be chosen automatically.
            const QString number = entry.name.left(3);
            const bool digits = std::all_of(number.begin(), number.end(), [](QChar c) { return c.isDigit(); });
            SetSource source { QDir(folder).filePath(entry.name) };
            source.number = digits ? std::optional(number.toInt()) : std::nullopt;
            // A non-empty installedName is what later marks the source as a backup's: showSources
            // shows that name and no start sticker.
            source.installedName = entry.name;
            source.size = entry.size;
            source.sha256 = entry.sha256;
            read.sources.append(source);
        }
        const QStringList skipped = manifest ? manifest->skipped : QStringList();
        // No sources: Empty when the manifest was read but listed nothing usable, Unreadable when
        // it could not be read; manifest->serial is reached only when sources exist, which needs a
        // manifest.
        read.said = read.sources.isEmpty() ? textOf(manifest ? BackupListing::Empty : BackupListing::Unreadable)
                                           : backupChosenText(manifest->serial, read.sources.size());
        if (!skipped.isEmpty())
            read.said += QLatin1Char('\n') + refusedLine(skipped);
        return read;
    }
    // A plain folder offers its files, hidden ones included, sorted by name; subfolders are not
    // entered.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (isPackageSource(entry.filePath()))
            read.sources.append({ entry.absoluteFilePath() });
    }
    read.said = read.sources.isEmpty() ? ManyPensText::NoPackagesInFolder : chosenPackagesText(read.sources.size());
    return read;
}
}

// The folder is remembered even when nothing more happens; with no pen plugged in nothing is said
// and no reading starts.
void ManyPensWindow::chooseFolder(const QString& folder)
{
    m_lastFolder = folder;
    // Read off the window's thread, as every file is: on the queue of a pen, which it does not
    // touch. Without a pen there is nothing to install onto anyway.
    if (m_session->pens().empty())
        return;
    const QPointer<ManyPensWindow> self(this);
    m_readingFolder = true;
    updateButtons();
    // The job goes to whichever pen the session's map holds first, as a read; the closure it
    // returns is the part that touches the window, once delivered.
    m_session->post(
        m_session->pens().begin()->first, JobAccess::Read, PenJobKind::WriteJob,
        [self, folder](const PenJobContext&) -> PenDoor::Deliver {
            const FolderSet read = readFolder(folder);
            return [self, read] {
                if (!self)
                    return;
                self->m_readingFolder = false;
                // A folder without packages keeps the earlier sources in the table and says why;
                // showSources also re-enables the controls.
                if (!read.sources.isEmpty())
                    self->m_sources = read.sources;
                self->showSources(read.said);
            };
        },
        [self](JobRefusal why) {
            if (!self)
                return;
            self->m_readingFolder = false;
            self->say(textOf(why));
            self->updateButtons();
        });
}

// Rebuilds the table from m_sources, one row per source in the same order, which takeTypedNumbers
// relies on when it matches rows to sources by index.
void ManyPensWindow::showSources(const QString& line)
{
    QTableWidget* table = m_ui->listPackages;
    table->setRowCount(0);
    for (const SetSource& source : m_sources) {
        const int row = table->rowCount();
        table->insertRow(row);
        auto* name = new QTableWidgetItem(
            source.installedName.isEmpty() ? QFileInfo(source.path).fileName() : source.installedName);
        name->setFlags(name->flags() & ~Qt::ItemIsEditable);
        table->setItem(row, 0, name);
        // Empty: the number every pen has free, or the one the book has on one of them.
        auto* number = new QTableWidgetItem(
            source.number ? QStringLiteral("%1").arg(*source.number, 3, 10, QLatin1Char('0')) : QString());
        number->setToolTip(ManyPensText::Automatic);
        table->setItem(row, 1, number);
        // A story is never installed as .dar, and a backup's book keeps its own start sticker.
        const bool story = source.path.endsWith(QLatin1String("dsb"));
        // Stories and backup entries show the NoStart text and cannot be edited; every other
        // package starts at "0000", editable.
        auto* start = new QTableWidgetItem(story || !source.installedName.isEmpty() ? ManyPensText::NoStart
                                                                                     : QStringLiteral("0000"));
        if (story || !source.installedName.isEmpty())
            start->setFlags(start->flags() & ~Qt::ItemIsEditable);
        table->setItem(row, 2, start);
    }
    table->resizeColumnToContents(1);
    table->resizeColumnToContents(2);
    m_ui->dtPackages->setText(chosenPackagesText(m_sources.size()));
    say(line);
    updateButtons();
}

// Deleting the widgets also removes them from the grid layout.
void ManyPensWindow::clearRows()
{
    for (const Row& row : std::as_const(m_rows)) {
        delete row.pen;
        delete row.bar;
        delete row.status;
    }
    m_rows.clear();
}

void ManyPensWindow::addRow(const QString& bsdName)
{
    auto* layout = static_cast<QGridLayout*>(m_ui->progressRows->layout());
    const int line = int(m_rows.size()) * 2;
    Row row;
    const auto pen = m_session->pens().find(bsdName);
    const PenListing* listed = m_session->lastListing(bsdName);
    // A pen already gone is named by its BSD name.
    const QString serial = pen == m_session->pens().end() ? bsdName : pen->second.serialText();
    row.pen = new QLabel(penRowText(serial, listed ? listed->volumeLabel : QString()), m_ui->progressRows);
    row.bar = new QProgressBar(m_ui->progressRows);
    row.status = new QLabel(AppText::Planning, m_ui->progressRows);
    // Serials and labels come from the pens: shown as they are, never read as markup.
    row.pen->setTextFormat(Qt::PlainText);
    row.status->setTextFormat(Qt::PlainText);
    // Named by BSD name so each pen's widgets can be found by name.
    row.pen->setObjectName(QStringLiteral("dtPen_") + bsdName);
    row.bar->setObjectName(QStringLiteral("prPen_") + bsdName);
    row.status->setObjectName(QStringLiteral("dtPenStatus_") + bsdName);
    row.bar->setRange(0, BarMaximum);
    row.bar->setValue(0);
    row.bar->setAccessibleName(row.pen->text());
    row.status->setAccessibleName(row.status->text());
    layout->addWidget(row.pen, line, 0);
    layout->addWidget(row.bar, line, 1);
    layout->addWidget(row.status, line + 1, 0, 1, 2);
    m_rows.insert(bsdName, row);
}

// Stops at the first wrong row, selecting its number cell; rows before it have already been copied
// into m_sources.
bool ManyPensWindow::takeTypedNumbers()
{
    QTableWidget* table = m_ui->listPackages;
    for (int row = 0; row < table->rowCount() && row < m_sources.size(); ++row) {
        SetSource& source = m_sources[row];
        const QString number = table->item(row, 1) ? table->item(row, 1)->text().trimmed() : QString();
        const QString start = table->item(row, 2) ? table->item(row, 2)->text().trimmed() : QString();
        // The install dialog's checks, in its order.
        QString wrong;
        // An empty number passes these checks and becomes nullopt; for example "42" fails with
        // BookNotThree, "042" becomes 42, and a start of "12345" fails with StartNotFour.
        if (!validateNumberByASCII(number))
            wrong = InstallText::BookNotDigits;
        else if (start != ManyPensText::NoStart && !validateNumberByASCII(start))
            wrong = InstallText::StartNotDigits;
        else if (!number.isEmpty() && number.size() != 3)
            wrong = InstallText::BookNotThree;
        else if (start != ManyPensText::NoStart && start.size() != 4)
            wrong = InstallText::StartNotFour;
        if (!wrong.isEmpty()) {
            // Column 0 always holds an item, since showSources sets one in every row.
            say(table->item(row, 0)->text() + QStringLiteral("：") + wrong);
            table->setCurrentCell(row, 1);
            return false;
        }
        source.number = number.isEmpty() ? std::nullopt : std::optional(number.toInt());
        source.start = start == ManyPensText::NoStart ? std::nullopt : std::optional(start.toInt());
    }
    return true;
}

// While a plan waits, Start carries it out rather than starting anew.
void ManyPensWindow::start()
{
    if (m_install.isWaiting()) {
        m_install.carryOut();
        updateButtons();
        return;
    }
    if (isRunning() || m_sources.isEmpty())
        return;
    // A wrong typed value stops the run before any row is made.
    if (!takeTypedNumbers())
        return;
    QStringList pens;
    for (int i = 0; i < m_ui->listPens->count(); ++i) {
        const QListWidgetItem* item = m_ui->listPens->item(i);
        if (item->checkState() == Qt::Checked)
            pens.append(item->data(Qt::UserRole).toString());
    }
    if (pens.isEmpty())
        return;
    // Rows are made afresh for each run, in the order the pens are listed.
    clearRows();
    for (const QString& bsdName : pens)
        addRow(bsdName);
    m_ui->progressRows->show();
    m_ui->dtSummary->clear();
    m_ui->dtSummary->show();
    say(QString());
    m_cancelled = false;
    // m_ran allows saving a report after this run; clearing m_planShown lets a plain plan be
    // carried out at once again.
    m_ran = true;
    m_planShown = false;
    m_summaryStarted = false;
    m_install.start(m_sources, pens);
    updateButtons();
    emit runningChanged();
}

// A second cancel, or one outside a run, does nothing.
void ManyPensWindow::cancel()
{
    if (!isRunning() || m_cancelled)
        return;
    m_cancelled = true;
    say(InstallText::Cancelling);
    m_install.cancel();
    updateButtons();
}

// Escape or Close during a run asks for cancelling instead; the window closes on a later reject,
// once nothing runs.
void ManyPensWindow::reject()
{
    // Each pen keeps only whole packages: the window stays until the copies have stopped.
    if (isRunning())
        cancel();
    else
        QDialog::reject();
}

void ManyPensWindow::penPlanned(const QString& bsdName, const SetPenReport& plan)
{
    if (!m_rows.contains(bsdName))
        return;
    Row& row = m_rows[bsdName];
    // The row's total counts only items without failure that write something; e.g. of four items,
    // one Install, one Replace, one with a failure and one with another action, toInstall is 2.
    row.toInstall = int(std::count_if(plan.items.begin(), plan.items.end(), [](const SetItemReport& item) {
        return item.failure == SetFailure::None
            && (item.action == PlanAction::Install || item.action == PlanAction::Replace
                || item.action == PlanAction::OtherNumber);
    }));
    row.pen->setText(penRowText(plan.serial, plan.volumeLabel));
    row.bar->setAccessibleName(row.pen->text());
    row.status->setText(ManyPensText::Planned);
    row.status->setAccessibleName(row.status->text());
}

// A plan where every book goes at its number onto every pen, or is there already, is carried out
// at once; any other is shown first, with the choice of what to do where a number is taken.
void ManyPensWindow::planReady(const QList<SetPenReport>& reports)
{
    // Plain means no pen has a problem and every item is to be installed or is already there, with
    // an empty common.
    const bool plain = std::all_of(reports.begin(), reports.end(), [](const SetPenReport& pen) {
        return pen.problem == SetFailure::None
            && std::all_of(pen.items.begin(), pen.items.end(), [](const SetItemReport& item) {
                   return (item.outcome == SetOutcome::Installed || item.outcome == SetOutcome::AlreadyThere)
                       && item.common.isEmpty();
               });
    });
    // Once a plan has been shown, every later plan (e.g. after a new choice in cbWhenTaken) is
    // shown again too, even a plain one, and waits for the user.
    if (plain && !m_planShown) {
        m_install.carryOut();
        updateButtons();
        return;
    }
    m_planShown = true;
    // The summary holds the plan, one entry per pen, until the first pen finishes.
    m_ui->dtSummary->clear();
    for (const SetPenReport& pen : reports)
        m_ui->dtSummary->appendPlainText(setPenPlanText(pen));
    for (const SetPenReport& pen : reports) {
        if (!m_rows.contains(pen.bsdName))
            continue;
        Row& row = m_rows[pen.bsdName];
        row.pen->setText(penRowText(pen.serial, pen.volumeLabel));
        // A pen with a problem shows why in its status instead of Planned.
        row.status->setText(pen.problem == SetFailure::None ? ManyPensText::Planned : textOf(pen));
        row.status->setAccessibleName(row.status->text());
    }
    say(ManyPensText::PlanShown);
    updateButtons();
}

void ManyPensWindow::penProgress(const QString& bsdName, qint64 done, qint64 total, const QString& package)
{
    // After a cancel, progress no longer moves the bars or the status lines.
    if (!m_rows.contains(bsdName) || m_cancelled)
        return;
    Row& row = m_rows[bsdName];
    // Computed in 64 bits before the int cast: 3 GB done of 4 GB gives 750 of 1000; a total of 0
    // leaves the bar empty.
    row.bar->setValue(total > 0 ? int(done * BarMaximum / total) : 0);
    // The item shown is the one after those finished, capped at the total: with 2 of 3 finished it
    // says 3 of 3, and it still says 3 after all 3.
    row.status->setText(setInstallingText(std::min(row.finished + 1, row.toInstall), row.toInstall, package));
    row.status->setAccessibleName(row.status->text());
}

// Counts every finished item, whatever its outcome, for the status line's position.
void ManyPensWindow::itemFinished(const QString& bsdName, const SetItemReport&)
{
    if (m_rows.contains(bsdName))
        ++m_rows[bsdName].finished;
}

void ManyPensWindow::penFinished(const QString& bsdName, const SetPenReport& report)
{
    if (m_rows.contains(bsdName)) {
        Row& row = m_rows[bsdName];
        const QString why = textOf(report);
        // The bar fills only for a pen that got every package; one that stopped keeps its place.
        if (report.problem == SetFailure::None)
            row.bar->setValue(BarMaximum);
        row.status->setText(why.isEmpty() ? ManyPensText::Done : why);
        row.status->setAccessibleName(row.status->text());
    }
    // The first pen to finish after a shown plan clears the plan text; each later pen only appends
    // its summary.
    if (m_planShown && !m_summaryStarted) {
        // The plan gives way to what was done.
        m_ui->dtSummary->clear();
        m_summaryStarted = true;
    }
    m_ui->dtSummary->appendPlainText(setPenSummary(report));
}

// Focus moves to Close, and the test hook runs after the signal, with every pen's summary shown.
void ManyPensWindow::runFinished()
{
    updateButtons();
    m_ui->btnClose->setFocus();
    emit runningChanged();
    if (finishedHook)
        finishedHook(*this);
}

void ManyPensWindow::saveReport()
{
    // A report exists only after a finished run.
    if (isRunning() || !m_ran)
        return;
    const QString suggested = QDir(m_lastFolder.isEmpty() ? QDir::homePath() : m_lastFolder)
                                  .filePath(ManyPensText::ReportFileName);
    // The save dialog asks before an existing file is replaced.
    const QString path = reportChooser
        ? reportChooser()
        : QFileDialog::getSaveFileName(this, ManyPensText::SaveReport, suggested, ManyPensText::ReportFilter);
    if (path.isEmpty())
        return;
    // Written beside its name and renamed once complete: a report cut short never takes the name.
    QSaveFile file(path);
    // Without this, a save that cannot create its file beside the target would write the target
    // directly; now open fails instead.
    file.setDirectWriteFallback(false);
    // Any failing step says so; an uncommitted QSaveFile is discarded, so the earlier file at that
    // path, if any, stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(setReportCsv(m_install.reports())) < 0 || !file.commit()) {
        say(ManyPensText::ReportNotSaved);
        return;
    }
    // The saved path is shown with the platform's separators.
    say(reportSavedText(QDir::toNativeSeparators(path)));
}
