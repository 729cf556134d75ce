#include "SharedBooks.h"

#include "PackageKind.h"

namespace {

// Every installed extension is a dot and three letters.
constexpr qsizetype ExtensionLength = 4;

} // namespace

BookList sharedRowsPointingTo(const BookList& rows, const ListData& target)
{
    BookList shared;
    // The name the scan opened for a shared row: the number and the extension (a package in a
    // subfolder has a slash in its number and is never named).
    const QString name = target.bookOid() + target.file.right(ExtensionLength);
    for (const ListData& row : rows) {
        if (row.flag == FlagShared && row.file != target.file && !row.sharedTarget.isEmpty()
            && row.sharedTarget.compare(name, Qt::CaseInsensitive) == 0)
            shared.append(row);
    }
    return shared;
}
