#include "InstallBatch.h"

#include "Catalogue.h"
#include "InstallTexts.h"
#include "PackageFileDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>

InstallBatch::InstallBatch(QWidget* window, std::function<Target()> target, QObject* parent)
    : QObject(parent)
    , m_window(window)
    , m_target(std::move(target))
{
}

void InstallBatch::prepareChooser()
{
    if (m_chooser)
        return;
    m_chooser = new PackageFileDialog(m_window);
    m_chooser->setWindowTitle(InstallText::ChoosePackage);
    m_chooser->setFileMode(QFileDialog::ExistingFiles);
    m_chooser->setNameFilter(InstallText::PackageFilter);
    m_chooser->setWindowModality(Qt::WindowModal);
    m_chooser->setDirectory(QDir::homePath());
    // finished() comes after the panel has been hidden, so the install dialog replaces it.
    connect(m_chooser, &QFileDialog::finished, this, [this](int result) {
        const QStringList files = m_chooser->selectedFiles();
        // A native dialog does not ask PackageFileDialog::accept(): check the choice here too.
        if (result == QDialog::Accepted && !files.isEmpty()
            && std::all_of(files.cbegin(), files.cend(), isPackageSource)) {
            m_lastPackageFolder = QFileInfo(files.first()).absolutePath();
            installFiles(files);
        }
    });
}

void InstallBatch::choosePackages()
{
    prepareChooser();
    if (m_chooser->isVisible()) {
        m_chooser->raise();
        return;
    }
    // Start where the last package came from, else in the home folder, never the program's own.
    const QString start = m_lastPackageFolder.isEmpty() ? QDir::homePath() : m_lastPackageFolder;
    // The same folder again costs nothing; a new one is read by the dialog's model.
    if (m_chooser->directory().absolutePath() != QDir(start).absolutePath())
        m_chooser->setDirectory(start);
    // Nothing of the last choice is offered again.
    clearFileDialogChoice(m_chooser);
    m_chooser->open();
    if (fileDialogShown)
        fileDialogShown(m_chooser);
}

void InstallBatch::installFiles(const QStringList& paths)
{
    // A modal install dialog blocks the window's input; this keeps a batch from ever nesting.
    if (m_installing)
        return;
    m_installing = true;
    const auto done = qScopeGuard([this] { m_installing = false; });
    const Target target = m_target();
    const QString pathKavo = target.door ? target.door->packageDirectory() : QString();
    bool installed = false;
    bool cancelled = false;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (instWindowController) {
            instWindowController->close();
            delete instWindowController.data();
        }
        instWindowController = new InstWindow(m_window);
        if (paths.size() > 1)
            instWindowController->setWindowTitle(QStringLiteral("%1（%2/%3）")
                                                     .arg(instWindowController->windowTitle())
                                                     .arg(i + 1)
                                                     .arg(paths.size()));
        instWindowController->setNRefresh(0);
        instWindowController->setPathKavo(pathKavo);
        instWindowController->setPenDoor(target.door);
        instWindowController->setPenName(target.penName);
        instWindowController->setPathBook(paths[i]);
        instWindowController->setNameBook(ReadBookName(paths[i], PenLinks::Follow));
        instWindowController->showWindow();
        if (instWindowController && instWindowController->nRefresh() == 2)
            installed = true;
        if (instWindowController && instWindowController->result() == InstallResult::Cancelled) {
            // The user stopped a copy: the rest of the batch is not wanted either.
            cancelled = true;
            break;
        }
    }
    emit finished(installed, cancelled);
}
