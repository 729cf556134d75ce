#include "InstallActions.h"

#include "PenSession.h"
#include "Texts.h"

#include "PackageFileDialog.h"

#include <QFileInfo>
#include <QInputDialog>
#include <QPushButton>
#include <QTimer>

InstallActions::InstallActions(
    InstallContext context, PenSession* session, QWidget* window, QPushButton* install)
    : QObject(window)
    , m_context(std::move(context))
    , m_session(session)
    , m_install(install)
{
    m_batch = new InstallBatch(
        window,
        [this]() -> InstallBatch::Target {
            const PenRecord* pen = m_context.selectedPen();
            if (!pen)
                return {};
            return { m_session->door(pen->bsdName), m_context.penDetails(pen->bsdName) };
        },
        this);
    connect(m_batch, &InstallBatch::finished, this, [this](bool installed, bool cancelled) {
        if (installed || cancelled)
            m_context.relist();
        if (cancelled)
            m_context.showInfo(InstallText::Cancelled, true);
    });
}

void InstallActions::InstallBook()
{
    const PenRecord* pen = m_context.selectedPen();
    const QString pathKavo = m_context.packageDirectory();
    if (pathKavo.isEmpty() || !pen) {
        m_context.showInfo(AppText::NoVolume, false);
        return;
    }
    // A missing package folder is made by the install; anything else wrong with it stops here.
    // The folder is looked at in the background; the file chooser opens with the answer.
    m_session->checkPackageFolder(pen->bsdName, pathKavo, [this, pathKavo](PackageFolder::Problem problem) {
        if (pathKavo != m_context.packageDirectory())
            return;
        if (problem != PackageFolder::Problem::None && problem != PackageFolder::Problem::Missing) {
            const QString reason = textOf(problem);
            m_context.showInfo(reason.isEmpty() ? AppText::NoVolume : reason, false);
            return;
        }
        m_batch->choosePackages();
    });
}

void InstallActions::installDropped(const QStringList& packages, const QStringList& refused)
{
    // The install button's rule: a pen that may be written, with a mounted volume.
    if (!m_install->isEnabled() || m_context.packageDirectory().isEmpty()) {
        m_context.showInfo(AppText::NoVolume, false);
        return;
    }
    if (!packages.isEmpty())
        m_batch->installFiles(packages);
    // After the rescan, which empties the message line.
    if (!refused.isEmpty())
        m_context.showInfo(refusedFilesMessage(refused), false);
}

void InstallActions::openFiles(const QStringList& files)
{
    m_waitingFiles = files;
    m_chosenPen.clear();
    penListed();
}

void InstallActions::penListed()
{
    if (m_waitingFiles.isEmpty() || m_choosing)
        return;
    QStringList mounted;
    for (const auto& [bsdName, record] : m_session->pens())
        if (!m_session->volumeOf(bsdName).isEmpty())
            mounted.append(bsdName);
    // No pen yet: the files wait for the first one listed.
    if (mounted.isEmpty())
        return;
    const PenRecord* selected = m_context.selectedPen();
    if (m_chosenPen.isEmpty() && mounted.size() > 1) {
        QStringList labels;
        for (const QString& bsdName : mounted)
            labels.append(m_context.penDetails(bsdName));
        m_choosing = true;
        QString chosen;
        if (penChooser) {
            chosen = penChooser(labels);
        } else {
            bool ok = false;
            chosen = QInputDialog::getItem(m_install->window(), InstallText::ChoosePenTitle,
                openFilesQuestion(m_waitingFiles.size()), labels, 0, false, &ok);
            if (!ok)
                chosen.clear();
        }
        m_choosing = false;
        const qsizetype index = labels.indexOf(chosen);
        if (index < 0) {
            m_waitingFiles.clear();
            return;
        }
        m_chosenPen = mounted[index];
    } else if (m_chosenPen.isEmpty()) {
        m_chosenPen = mounted.first();
    }
    if (!selected || selected->bsdName != m_chosenPen) {
        // Listed once selected; this is asked again then.
        if (m_session->pens().count(m_chosenPen) == 0)
            m_chosenPen.clear();
        else
            m_context.selectPen(m_chosenPen);
        return;
    }
    const QStringList files = std::exchange(m_waitingFiles, {});
    m_chosenPen.clear();
    // As a drop: the install dialogs run their own loops, not inside the listing's delivery.
    QTimer::singleShot(0, this, [this, files] {
        QStringList packages;
        QStringList refused;
        for (const QString& file : files)
            (isPackageSource(file) ? packages : refused).append(isPackageSource(file) ? file : QFileInfo(file).fileName());
        installDropped(packages, refused);
    });
}
