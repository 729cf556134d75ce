#pragma once

#include <QList>
#include <QString>

#include <functional>

// Whether a package on the pen is one the user is about to install: the same bytes apart from
// the header fields an install writes into its copy (book code, code key, masked code, start
// sticker), which differ from pen to pen and install to install.

struct ByteRange {
    qint64 offset = 0;
    qint64 length = 0;
};

// The header fields an install writes into a package of this kind (as GetBookType gives it),
// in file order: what setSmartBookInfo and WriteOffsetOid / WriteOffsetOidUnb change.
QList<ByteRange> installWrittenRanges(const QString& extBook, int nTypeBook);

// SHA-256 (lower-case hex) of an open package from its start, the ranges an install writes
// read as zero bytes: a package and its installed copy hash alike. Empty when the file cannot
// be read to its end or `cancelled` says so between blocks.
QString installedContentHash(
    int fd, const QString& extBook, int nTypeBook, const std::function<bool()>& cancelled = {});

// The name of a package in the pen's package folder `pathKavo` that is the open source `sourceFd`
// installed (as GetBookType gives its kind): a regular file of that kind and size, named with
// a book sticker number, whose hash is the source's. Empty when there is none, or when
// `cancelled` says so. Only packages of the source's size are read.
QString findInstalledCopy(const QString& pathKavo, int sourceFd, const QString& extBook, int nTypeBook,
    const std::function<bool()>& cancelled = {});
