#include "PackageFileDialog.h"

#include <QAbstractItemView>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLineEdit>

#include <algorithm>

bool isPackageSource(const QString& path)
{
    const QFileInfo info(path);
    const QString suffix = info.suffix().toLower();
    return info.isFile() && (suffix == QLatin1String("dab") || suffix == QLatin1String("dsb"));
}

DroppedFiles sortDroppedFiles(const QList<QUrl>& urls)
{
    DroppedFiles files;
    for (const QUrl& url : urls) {
        const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
        if (!path.isEmpty() && isPackageSource(path)) {
            if (!files.packages.contains(path))
                files.packages << path;
        } else {
            const QString name = url.isLocalFile() ? QFileInfo(path).fileName() : url.fileName();
            files.refused << (name.isEmpty() ? url.toDisplayString() : name);
        }
    }
    return files;
}

void PackageFileDialog::accept()
{
    const QStringList files = selectedFiles();
    // Directories and missing names go to the base class, which opens or reports them.
    if (std::any_of(files.cbegin(), files.cend(),
            [](const QString& file) { return QFileInfo(file).isFile() && !isPackageSource(file); }))
        return;
    QFileDialog::accept();
}

void clearFileDialogChoice(QFileDialog* dialog)
{
    // The name first: the dialog selects what the name field holds whenever it changes.
    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        name->clear();
    // The list and the detail view share one selection. A native dialog has neither.
    if (auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView")); view && view->selectionModel())
        view->selectionModel()->clear();
}
