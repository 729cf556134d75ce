#include "Catalogue.h"

#include "BookHeader.h"
#include "PackageFolder.h"
#include "PackageKind.h"
#include "PackageWalk.h"
#include "TemporaryCopy.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

QString ReadBookName(const QString& path, PenLinks links)
{
    const PenFile file = PenFile::open(path, PenAccess::Read, links);
    return file.isOpen() ? ReadBookName(file.fd()) : QString();
}

TitleReadCall& titleReadCall()
{
    static TitleReadCall call = readAt;
    return call;
}

DirectoryReadCall& directoryReadCall()
{
    static DirectoryReadCall call = ::readdir;
    return call;
}

QString ReadBookName(int fd) { return ReadTitle(fd).value_or(QString()); }

std::optional<QString> ReadTitle(int fd)
{
    char bytes[BookHeader::TitleLength];
    const qint64 length = titleReadCall()(fd, BookHeader::TitleOffset, bytes, BookHeader::TitleLength);
    if (length < 0)
        return std::nullopt;
    return titleOfBytes(QByteArrayView(bytes, length));
}

QString titleOfBytes(QByteArrayView head, bool* valid)
{
    head = head.first(std::min<qsizetype>(head.size(), BookHeader::TitleLength));
    // One byte more than the title, for the terminator the decoder gets below.
    char bytes[BookHeader::TitleLength + 1];
    const char* end = std::find_if(head.begin(), head.end(), [](char c) { return c == '\0' || c == '\xFF'; });
    const qsizetype size = end - head.begin();
    std::copy(head.begin(), end, bytes);
    bytes[size] = '\0';

    // Built with ICU, Qt's decoder knows GB 18030; invalid sequences decode to U+FFFD. Opening
    // the converter costs more than decoding a title, and a scan decodes hundreds: each thread
    // keeps one. It is built in place and never moved: the ICU converter counts invalid sequences
    // into the state it was created with, and a moved-into decoder would keep counting into the
    // discarded one.
    thread_local std::optional<QStringDecoder> kept;
    if (!kept)
        kept.emplace("GB18030");
    QStringDecoder& decoder = *kept;
    decoder.resetState();
    if (!decoder.isValid()) {
        if (valid)
            *valid = true;
        return QString::fromLatin1(bytes, size);
    }
    // The decoder keeps a sequence cut off at the end for more input; the terminator we stopped
    // at makes it show that sequence as a replacement character instead of dropping it.
    const QByteArrayView input(bytes, size + 1);
    QVarLengthArray<QChar, 2 * (BookHeader::TitleLength + 1)> decoded(decoder.requiredSpace(input.size()));
    const QChar* last = decoder.appendToBuffer(decoded.data(), input);
    if (valid)
        *valid = !decoder.hasError();
    // resetState() leaves the error count as it was: a decoder that met an error is replaced,
    // so that the next title is judged on its own.
    if (decoder.hasError())
        kept.emplace("GB18030");
    return QString(decoded.constData(), std::max<qsizetype>(last - decoded.constData() - 1, 0));
}

QString bookNameOf(const QString& title)
{
    if (title.startsWith(QLatin1String("UNB")))
        return title.mid(3);
    if (title.startsWith(QLatin1String("deb")))
        return title.mid(4);
    return title;
}

QString sharedBookName(const QString& targetTitle, const QString& targetOid)
{
    return targetTitle + QLatin1Char('(') + targetOid + QLatin1Char(')');
}

QString packageDirectoryFor(const QString& volumePath)
{
    if (volumePath.isEmpty())
        return {};
    return volumePath + PackageDirectory;
}

BookList ScanCatalogue(
    const QString& pathKavo, PackageFolder::Problem* problem, std::stop_token stop, ScanCache* cache)
{
    BookList rows;
    const PackageFolder folder = PackageFolder::open(pathKavo);
    if (problem)
        *problem = folder.problem();
    if (!folder.isOpen())
        return rows;

    // Every row's path: the folder's path as QDir gives it, then the relative path.
    QString base = QDir(pathKavo).path();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    // The walk gets its own descriptor of the checked folder, never the path again.
    const int fd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        if (problem)
            *problem = PackageFolder::Problem::Unreadable;
        return rows;
    }
    // A duplicate shares the position of the folder's descriptor, which others may have read.
    ::lseek(fd, 0, SEEK_SET);
    // Leftover temporary copies are looked for in the same read of the folder, the largest
    // directory of a full pen.
    QList<QByteArray> dotNames;
    std::optional<ScanCache::Update> update;
    if (cache)
        update.emplace(*cache);
    // The title of the entry `name` of the folder open on `directoryFd`, from the cache when the
    // entry is as it was, else read through `open`; nothing when it cannot be opened or read.
    const auto titleOf = [&](int directoryFd, const char* name, const QString& relative,
                             const auto& open) -> std::optional<QString> {
        if (update) {
            // vfat answers this from the directory just listed, without reading the medium.
            struct stat info;
            if (::fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
                const EntryStamp stamp = stampOf(info);
                if (const QString* title = update->find(relative, stamp))
                    return *title;
                if (const QString* title = cache->find(relative, stamp)) {
                    update->keep(relative, stamp, *title);
                    return *title;
                }
            }
        }
        const PenFile file = open();
        if (!file.isOpen())
            return std::nullopt;
        std::optional<QString> title = ReadTitle(file.fd());
        if (title && update)
            update->read(relative, stampOf(file.info()), *title);
        return title;
    };
    const auto visitRow = [&](const QString& relative, int directoryFd, const char* name) {
        const PackageKind* kind = packageKindOfLetters(QStringView(relative).mid(4, 3));
        if (!kind)
            return;

        ListData row;
        row.stat.reserve(kind->label.size() + 3);
        row.stat.append(kind->label).append(QStringView(relative).left(3));
        row.flag = kind->flag;
        row.type = kind->type;
        row.file = base + relative;

        // The walk opened every folder on the way without following links: the entry is
        // opened in its own folder. A title that cannot be read is no package the window can
        // show or act on.
        const std::optional<QString> read
            = titleOf(directoryFd, name, relative, [&] { return PenFile::openEntry(directoryFd, name); });
        if (!read) {
            row.name = UnusableEntryName;
            rows.append(std::move(row));
            return;
        }
        const QString& title = *read;
        if (isSharedTitle(title)) {
            const QString rest = sharedTargetOid(title);
            QString target;
            if (PackageWalk::isPlainName(rest)) {
                const QString targetName = rest + kind->extension;
                target = titleOf(folder.fd(), QFile::encodeName(targetName).constData(), targetName, [&] {
                    return PenFile::openAt(folder.fd(), targetName);
                }).value_or(QString());
                row.sharedTarget = targetName;
            }
            row.name = sharedBookName(target, rest);
            row.flag = FlagShared;
        } else {
            if (title.startsWith(QLatin1String("UNB")))
                row.type = TypeUnb;
            row.name = bookNameOf(title);
        }
        rows.append(std::move(row));
    };
    const bool complete = PackageWalk::walk(fd, QString(), &dotNames, stop, visitRow);
    if (update)
        update->commit(complete && !stop.stop_requested());
    // A walk cut short has not seen every name: its rows are for nobody.
    if (stop.stop_requested())
        return {};
    // The rows read are shown. A listing that broke off is a failing medium or a pen on its way
    // out: nothing is written to it on the strength of that listing.
    if (!complete) {
        if (problem)
            *problem = PackageFolder::Problem::Unreadable;
        return rows;
    }
    removeStaleTemporaries(folder, dotNames);
    return rows;
}
