#include "BackupManifest.h"

#include "FileSync.h"
#include "PackageFolder.h"
#include "PackageKind.h"
#include "PenFile.h"
#include "TemporaryCopy.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Format = 1;
// Entries added up stay below this, so that sums over a manifest's sizes never overflow.
constexpr qint64 MaxTotalSize = qint64(1) << 62;
// How much of a left-out entry the summary shows.
constexpr qsizetype ShownNameLength = 40;

bool isSha256(const QString& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

// A left-out entry as the summary names it: its name, or what stands there when it has none,
// with control characters escaped so that it stays on its line.
QString shownName(const QJsonValue& entry)
{
    const QJsonValue name = entry.toObject().value(QLatin1String("name"));
    QString text;
    if (name.isString()) {
        text = name.toString();
    } else {
        const QByteArray json = QJsonDocument(QJsonArray { entry }).toJson(QJsonDocument::Compact);
        text = QString::fromUtf8(json.mid(1, json.size() - 2));
    }
    QString shown;
    for (const QChar c : std::as_const(text).left(ShownNameLength)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control
            || c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    if (text.size() > ShownNameLength)
        shown += QChar(0x2026);
    return shown;
}

// The size of an entry: a JSON number that is a whole number of bytes a file can have. Qt keeps
// a number written as an integer exact; a fraction or a size past 2^53 is no size we wrote.
std::optional<qint64> entrySize(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const qint64 size = value.toInteger(-1);
    if (size < 0 || size > MaxEntrySize)
        return std::nullopt;
    return size;
}

// A time in nanoseconds since the epoch, written as a decimal string.
std::optional<qint64> entryTime(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    // toLongLong takes a sign, digits and nothing else once spaces are refused.
    if (text.isEmpty() || text.size() > 20 || text.trimmed() != text)
        return std::nullopt;
    bool ok = false;
    const qint64 time = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(time) : std::nullopt;
}

// The quick check's record of an entry; one that is partly missing or makes no sense is no
// record, and the entry is hashed on the next run.
void readCheck(const QJsonObject& object, BackupEntry& entry)
{
    const QString check = object.value(QLatin1String("check")).toString();
    const EntryCheck kind = check == QLatin1String("quick") ? EntryCheck::Quick
        : check == QLatin1String("hash")                     ? EntryCheck::Hash
                                                             : EntryCheck::None;
    const std::optional<qint64> mtime = entryTime(object.value(QLatin1String("mtime")));
    const std::optional<qint64> copyMtime = entryTime(object.value(QLatin1String("copyMtime")));
    const QJsonValue header = object.value(QLatin1String("header"));
    if (kind == EntryCheck::None || !mtime || !copyMtime || !header.isString() || !isSha256(header.toString()))
        return;
    entry.check = kind;
    entry.mtime = *mtime;
    entry.copyMtime = *copyMtime;
    entry.headerSha256 = header.toString();
}

} // namespace

const BackupEntry* BackupManifest::find(const QString& name) const
{
    if (index.of.constData() != files.constData() || index.of.size() != files.size()) {
        index.of = files;
        index.at.clear();
        index.at.reserve(files.size());
        for (qsizetype i = files.size() - 1; i >= 0; --i)
            index.at.insert(files[i].name, i);
    }
    const auto it = index.at.constFind(name);
    return it == index.at.cend() ? nullptr : &files[*it];
}

std::optional<BackupManifest> BackupManifest::read(const QString& folder, QString* error)
{
    // The folder is the user's choice, reached as the user named it; what lies in it is not.
    FileDescriptor fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isValid() && errno == ENOENT) {
        if (error)
            error->clear();
        return std::nullopt;
    }
    return read(PackageFolder::adopt(std::move(fd), folder), error);
}

std::optional<BackupManifest> BackupManifest::read(const PackageFolder& folder, QString* error)
{
    // An empty error would read as a missing manifest.
    const auto refuse = [error](const QString& why) -> std::optional<BackupManifest> {
        if (error)
            *error = why.isEmpty() ? QStringLiteral("cannot be read") : why;
        return std::nullopt;
    };
    if (error)
        error->clear();
    if (!folder.isOpen())
        return refuse(QStringLiteral("the folder cannot be opened"));
    // No link (it could lead anywhere), no FIFO (it would block), no device (it could be read
    // forever): a regular file, and one of a size a manifest can have.
    const PenFile file = PenFile::openAt(folder.fd(), ManifestFileName);
    switch (file.refusal()) {
    case PenRefusal::None:
        break;
    case PenRefusal::Missing:
        return std::nullopt;
    case PenRefusal::Link:
        return refuse(QStringLiteral("a link"));
    case PenRefusal::NotRegular:
        return refuse(QStringLiteral("not a regular file"));
    case PenRefusal::Failed:
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (file.size() > MaxManifestBytes)
        return refuse(QStringLiteral("too large"));
    // Read to one byte past the bound: a file that grew since its size was taken is caught too.
    QByteArray bytes(MaxManifestBytes + 1, Qt::Uninitialized);
    const qint64 got = readAt(file.fd(), 0, bytes.data(), bytes.size());
    if (got < 0)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    if (got > MaxManifestBytes)
        return refuse(QStringLiteral("too large"));
    bytes.truncate(got);

    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject())
        return refuse(parse.errorString());
    const QJsonObject root = document.object();
    if (root.value(QLatin1String("format")).toInt() != Format)
        return refuse(QStringLiteral("unknown format"));
    const QJsonValue files = root.value(QLatin1String("files"));
    if (!files.isArray())
        return refuse(QStringLiteral("no list of files"));

    BackupManifest manifest;
    manifest.serial = root.value(QLatin1String("serial")).toString();
    manifest.date = QDateTime::fromString(root.value(QLatin1String("date")).toString(), Qt::ISODate);
    const QJsonArray list = files.toArray();
    manifest.files.reserve(list.size());
    QSet<QString> names;
    names.reserve(list.size());
    qint64 total = 0;
    for (const QJsonValue& value : list) {
        const QJsonObject object = value.toObject();
        const QJsonValue name = object.value(QLatin1String("name"));
        const QJsonValue title = object.value(QLatin1String("title"));
        const QJsonValue sha256 = object.value(QLatin1String("sha256"));
        const std::optional<qint64> size = entrySize(object.value(QLatin1String("size")));
        // A name a package may have on the pen, and nothing else: the restore puts the file
        // there under it, and the pen's listing removes what looks like a leftover copy.
        const bool good = value.isObject() && name.isString() && isPackageFileName(name.toString())
            && title.isString() && size && sha256.isString() && isSha256(sha256.toString())
            && !names.contains(name.toString()) && *size <= MaxTotalSize - total;
        if (!good) {
            manifest.skipped.append(shownName(value));
            continue;
        }
        names.insert(name.toString());
        total += *size;
        BackupEntry entry { name.toString(), title.toString(), *size, sha256.toString() };
        readCheck(object, entry);
        manifest.files.append(std::move(entry));
    }
    return manifest;
}

QByteArray BackupManifest::serialised() const
{
    // In name order, so that a restore proposes numbers in that order too.
    QList<BackupEntry> sorted = files;
    std::sort(sorted.begin(), sorted.end(),
        [](const BackupEntry& a, const BackupEntry& b) { return a.name < b.name; });
    QJsonArray list;
    for (const BackupEntry& entry : sorted) {
        QJsonObject object { { QStringLiteral("name"), entry.name }, { QStringLiteral("title"), entry.title },
            { QStringLiteral("size"), entry.size }, { QStringLiteral("sha256"), entry.sha256 } };
        if (entry.check != EntryCheck::None) {
            object.insert(QStringLiteral("check"),
                entry.check == EntryCheck::Quick ? QStringLiteral("quick") : QStringLiteral("hash"));
            object.insert(QStringLiteral("mtime"), QString::number(entry.mtime));
            object.insert(QStringLiteral("header"), entry.headerSha256);
            object.insert(QStringLiteral("copyMtime"), QString::number(entry.copyMtime));
        }
        list.append(object);
    }
    const QJsonObject root { { QStringLiteral("format"), Format }, { QStringLiteral("serial"), serial },
        { QStringLiteral("date"), date.toUTC().toString(Qt::ISODate) }, { QStringLiteral("files"), list } };
    return QJsonDocument(root).toJson();
}

bool BackupManifest::write(const QString& folder) const
{
    FileDescriptor fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.isValid() && write(PackageFolder::adopt(std::move(fd), folder));
}

bool BackupManifest::write(const PackageFolder& folder) const
{
    const QByteArray bytes = serialised();
    // Made with O_EXCL | O_NOFOLLOW under a temporary copy's name and locked: a backup that
    // finds it left behind removes it as it removes its other leftovers.
    TemporaryCopy temporary = createTemporaryCopy(folder);
    if (!temporary.fd.isValid())
        return false;
    // A disk that fills up gives a short write; only a manifest written whole gets its name.
    if (!writeAt(temporary.fd.get(), 0, bytes) || !syncFile(temporary.fd.get())
        || !renameReplacingAt(folder.fd(), temporary.name, folder.fd(), ManifestFileName)) {
        unlinkAt(folder.fd(), QFile::encodeName(temporary.name).constData());
        return false;
    }
    return temporary.fd.reset() && folder.sync();
}
