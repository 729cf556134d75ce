#include "PlanFacts.h"

#include "Catalogue.h"
#include "FileHash.h"
#include "NumberProposal.h"
#include "PackageHash.h"
#include "PackageKind.h"
#include "PenFile.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <fcntl.h>
#include <sys/stat.h>

struct PlanSources::File {
    SetSource source;
    std::once_flag infoOnce;
    PlanBook book;
    BookType type;
    int start = 0;
    std::mutex hashLock;
    bool hashed = false;
};

PlanSources::PlanSources(const QList<SetSource>& sources)
{
    for (const SetSource& source : sources) {
        auto file = std::make_unique<File>();
        file->source = source;
        m_files.push_back(std::move(file));
    }
}

PlanSources::~PlanSources() = default;

namespace {

std::optional<int> numberOfName(const QString& name)
{
    if (name.size() < 3 || !std::all_of(name.begin(), name.begin() + 3, [](QChar c) { return c.isDigit(); }))
        return std::nullopt;
    return name.left(3).toInt();
}

// A package of this name is one of a plan's kind: three digits and the extension.
bool numberedAs(const QString& name, const QString& extension)
{
    return numberOfName(name) && name.size() == 3 + extension.size()
        && name.mid(3).compare(extension, Qt::CaseInsensitive) == 0;
}

}

PlanSources::File& PlanSources::info(qsizetype index)
{
    File& file = *m_files[size_t(index)];
    std::call_once(file.infoOnce, [&file] {
        const SetSource& source = file.source;
        PlanBook& book = file.book;
        book.source = source.path;
        book.asked = source.number;
        const bool fromPen = !source.installedName.isEmpty();
        book.file = fromPen ? source.installedName : QFileInfo(source.path).fileName();
        // A file chosen on the computer may be a link, as the install dialog allows; nothing in a
        // backup folder or on another pen is followed out of it.
        const PenFile opened = PenFile::open(source.path, PenAccess::Read, fromPen ? PenLinks::Refuse : PenLinks::Follow);
        if (!opened.isOpen()) {
            book.problem = PlanBook::Problem::Unreadable;
            book.title = source.title;
            return;
        }
        book.size = opened.size();
        if (!fromPen) {
            file.type = GetBookType(opened.fd(), source.path);
            book.extension = file.type.extension;
            book.nTypeBook = file.type.nTypeBook;
            book.title = bookNameOf(ReadBookName(opened.fd()));
            if (keepsStartSticker(book.extension)) {
                book.start = file.start = source.start.value_or(0);
                book.startAsked = source.start.has_value();
            }
            if (book.size < installedHeaderEnd(book.extension, book.nTypeBook))
                book.problem = PlanBook::Problem::TooShort;
            return;
        }
        // An installed package keeps its type tag; only a story is told by its name, which
        // GetBookType reads from the source's extension.
        const QString extension = QLatin1Char('.') + QFileInfo(source.installedName).suffix().toLower();
        file.type = GetBookType(opened.fd(),
            extension == ExtStory ? QStringLiteral("backup.dsb") : QStringLiteral("backup.dab"));
        book.extension = extension;
        book.nTypeBook = file.type.nTypeBook;
        book.own = numberOfName(source.installedName);
        const QString rawTitle = ReadBookName(opened.fd());
        book.title = source.title.isEmpty() ? bookNameOf(rawTitle) : source.title;
        if (source.keepHeader) {
            // Copied as it is, its start sticker too.
            if (keepsStartSticker(extension))
                book.start = file.type.nTypeBook == 2 ? ReadOffsetOidUnb(opened.fd()) : ReadOffsetOid(opened.fd());
            // A shared package keeps the number of the book it plays.
            if (isSharedTitle(rawTitle))
                book.sharedTarget = sharedTargetOid(rawTitle).toInt();
            if (source.size >= 0 && book.size != source.size)
                book.problem = PlanBook::Problem::Damaged;
            return;
        }
        // Installed anew from a backup: a kind the install cannot make, or a file changed since
        // its backup, is not installed.
        book.own.reset();
        if (file.type.extension != extension || book.size != source.size
            || sha256OfFile(opened.fd()) != source.sha256) {
            book.problem = PlanBook::Problem::Damaged;
            return;
        }
        if (keepsStartSticker(extension)) {
            file.start = file.type.nTypeBook == 2 ? ReadOffsetOidUnb(opened.fd()) : ReadOffsetOid(opened.fd());
            book.start = file.start;
        }
        if (book.size < installedHeaderEnd(book.extension, book.nTypeBook))
            book.problem = PlanBook::Problem::TooShort;
    });
    return file;
}

const SetSource& PlanSources::source(qsizetype index) const { return m_files[size_t(index)]->source; }

PlanBook PlanSources::book(qsizetype index)
{
    File& file = info(index);
    const std::lock_guard lock(file.hashLock);
    return file.book;
}

BookType PlanSources::type(qsizetype index) { return info(index).type; }

int PlanSources::start(qsizetype index) { return info(index).start; }

QString PlanSources::hash(qsizetype index, const std::function<bool()>& cancelled)
{
    File& file = info(index);
    const std::lock_guard lock(file.hashLock);
    if (!file.hashed && file.book.problem == PlanBook::Problem::None) {
        const PenFile opened = PenFile::open(file.source.path, PenAccess::Read,
            file.source.installedName.isEmpty() ? PenLinks::Follow : PenLinks::Refuse);
        file.book.contentHash = opened.isOpen()
            ? installedContentHash(opened.fd(), file.book.extension, file.book.nTypeBook, cancelled)
            : QString();
        // A hash cut short by a cancel is asked again by the next pen.
        file.hashed = !(cancelled && cancelled());
    }
    return file.book.contentHash;
}

PenFacts readPenFacts(const QString& pathKavo, PlanSources& sources,
    const std::function<std::optional<VolumeSpace>(const QString&)>& space, const std::function<bool()>& cancelled)
{
    PenFacts facts;
    PlanPen& pen = facts.pen;
    const PackageFolder folder = PackageFolder::open(pathKavo);
    // A pen without the folder gets it with its first package.
    if (!folder.isOpen() && folder.problem() != PackageFolder::Problem::Missing) {
        facts.folder = folder.problem();
        return facts;
    }
    struct Entry {
        QString name;
        qint64 size = 0;
    };
    QList<Entry> entries;
    if (folder.isOpen()) {
        const bool listed = folder.forEachName([&](const char* raw) {
            const QString name = QFile::decodeName(raw);
            pen.names.insert(name.toLower());
            // Any entry takes its name, a folder too; FAT ignores the letter case of names.
            if (name.size() == 7 && name[3] == QLatin1Char('.')) {
                if (const std::optional<int> number = numberOfName(name); number)
                    pen.taken[name.mid(3).toLower()].set(size_t(*number));
            }
            struct stat info;
            if (isPackageFileName(name) && ::fstatat(folder.fd(), raw, &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISREG(info.st_mode))
                entries.append({ name, qint64(info.st_size) });
            return true;
        });
        // Numbers would be planned on half a listing.
        if (!listed) {
            facts.folder = PackageFolder::Problem::Unreadable;
            return facts;
        }
    }

    // Two books of one kind and size may be one book given twice: their hashes tell.
    for (qsizetype i = 0; i < sources.size(); ++i)
        for (qsizetype j = i + 1; j < sources.size(); ++j) {
            const PlanBook a = sources.book(i);
            const PlanBook b = sources.book(j);
            if (a.problem == PlanBook::Problem::None && b.problem == PlanBook::Problem::None && a.size == b.size
                && a.extension == b.extension) {
                sources.hash(i, cancelled);
                sources.hash(j, cancelled);
            }
        }
    // By name and kind: each of the pen's packages hashed at most once for each way of hashing.
    QHash<QString, QString> penHashes;
    for (qsizetype i = 0; i < sources.size(); ++i) {
        const PlanBook book = sources.book(i);
        QList<int> holds;
        QList<int> starts;
        if (book.problem == PlanBook::Problem::None) {
            for (const Entry& entry : entries) {
                if (entry.size != book.size || !numberedAs(entry.name, book.extension))
                    continue;
                const QString key = entry.name + QString::number(book.nTypeBook);
                auto known = penHashes.find(key);
                if (known == penHashes.end()) {
                    const PenFile opened = PenFile::openEntry(folder.fd(), QFile::encodeName(entry.name).constData());
                    known = penHashes.insert(key,
                        opened.isOpen() ? installedContentHash(opened.fd(), book.extension, book.nTypeBook, cancelled)
                                        : QString());
                }
                const QString sourceHash = sources.hash(i, cancelled);
                if (known->isEmpty() || *known != sourceHash)
                    continue;
                holds.append(entry.name.left(3).toInt());
                int start = -1;
                if (keepsStartSticker(book.extension)) {
                    const PenFile copy = PenFile::openEntry(folder.fd(), QFile::encodeName(entry.name).constData());
                    if (copy.isOpen())
                        start = book.nTypeBook == 2 ? ReadOffsetOidUnb(copy.fd()) : ReadOffsetOid(copy.fd());
                }
                starts.append(start);
            }
        }
        if (cancelled && cancelled()) {
            facts.cancelled = true;
            return facts;
        }
        // Lowest number first: the one a book already there is reported at.
        QList<std::pair<int, int>> found;
        for (qsizetype h = 0; h < holds.size(); ++h)
            found.append({ holds[h], starts[h] });
        std::sort(found.begin(), found.end());
        holds.clear();
        starts.clear();
        for (const auto& [number, start] : found) {
            holds.append(number);
            starts.append(start);
        }
        pen.holds.append(holds);
        pen.holdStarts.append(starts);
    }
    // Asked as the copy asks it, of the folder where the pen has one.
    const QString volume = pathKavo.endsWith(PackageDirectory) ? pathKavo.chopped(PackageDirectory.size()) : pathKavo;
    pen.space = space(folder.isOpen() ? pathKavo : volume);
    return facts;
}

qsizetype TransferPlan::clashes() const
{
    return std::count_if(plan.begin(), plan.end(), [](const PlannedItem& entry) { return entry.ownNameTaken; });
}

std::optional<int> TransferPlan::startOf(qsizetype index) const
{
    const PlannedItem& entry = plan[index];
    if (entry.choice != PlannedItem::Choice::AlreadyThere)
        return books.value(index).start;
    const int number = entry.there.left(3).toInt();
    const qsizetype at = pen.holds.value(index).indexOf(number);
    const int start = at < 0 ? -1 : pen.holdStarts.value(index).value(at, -1);
    return start < 0 ? std::nullopt : std::optional(start);
}

qsizetype TransferPlan::alreadyThere() const
{
    return std::count_if(plan.begin(), plan.end(),
        [](const PlannedItem& entry) { return entry.choice == PlannedItem::Choice::AlreadyThere; });
}

namespace {

QString nameOf(int number, const QString& extension)
{
    return QStringLiteral("%1").arg(number, 3, 10, QLatin1Char('0')) + extension;
}

// The plan's steps as the copy carries them out.
QList<PlannedItem> plannedItems(const QList<TransferItem>& items, const QList<PlanBook>& books, const PlanPen& pen,
    const PlanChoices& choices)
{
    const BookPlan plan = planBooks(books, { pen }, choices);
    // What the user is offered for a clash: the plan with every clash moved.
    PlanChoices moved = choices;
    moved.whenTaken = WhenTaken::NextFree;
    moved.perStep.clear();
    const BookPlan ifMoved = planBooks(books, { pen }, moved);
    QList<PlannedItem> planned;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const PlanBook& book = books[i];
        const PlanStep& step = plan.pens[0].steps[i];
        PlannedItem entry;
        entry.item = items[i];
        entry.item.title = book.title;
        if (book.problem != PlanBook::Problem::None || !book.own) {
            // Not read, or not under a number: it keeps its own name where that is free, and the
            // copy says what is wrong with it.
            const QString extension = entry.item.name.mid(3).toLower();
            entry.ownNameTaken = pen.names.contains(entry.item.name.toLower());
            entry.choice = entry.ownNameTaken ? PlannedItem::Choice::Skip : PlannedItem::Choice::OwnName;
            if (entry.ownNameTaken && packageKindOfExtension(extension) && !isSharedTitle(items[i].title)) {
                if (const std::optional<int> free = firstFreeNumber(pen.taken.value(extension)); free)
                    entry.nextFreeName = nameOf(*free, extension);
                if (choices.at(i, 0) == WhenTaken::NextFree && !entry.nextFreeName.isEmpty())
                    entry.choice = PlannedItem::Choice::NextFree;
            }
            planned.append(entry);
            continue;
        }
        entry.ownNameTaken = step.clash;
        const PlanStep& offer = ifMoved.pens[0].steps[i];
        if (step.clash && (offer.wanted == PlanAction::OtherNumber))
            entry.nextFreeName = nameOf(offer.number, book.extension);
        // Refused for room, it is carried out as planned and the copy says there is no room.
        const PlanAction action = step.reason == PlanReason::NoSpace ? step.wanted : step.action;
        switch (action) {
        case PlanAction::Install:
            entry.choice = PlannedItem::Choice::OwnName;
            break;
        case PlanAction::AlreadyThere:
            entry.choice = PlannedItem::Choice::AlreadyThere;
            entry.there = nameOf(step.number, book.extension);
            break;
        case PlanAction::Replace:
            entry.choice = PlannedItem::Choice::Replace;
            break;
        case PlanAction::OtherNumber:
            entry.choice = PlannedItem::Choice::NextFree;
            entry.nextFreeName = nameOf(step.number, book.extension);
            break;
        case PlanAction::Skip:
            entry.choice = PlannedItem::Choice::Skip;
            if (step.reason == PlanReason::SharedTargetMoved && book.sharedTarget)
                entry.sharedTarget = nameOf(*book.sharedTarget, book.extension);
            break;
        case PlanAction::Fail:
            // A file that cannot be read now is tried, and named as damaged, by the copy.
            entry.choice = book.problem != PlanBook::Problem::None ? PlannedItem::Choice::OwnName
                                                                   : PlannedItem::Choice::Skip;
            break;
        }
        planned.append(entry);
    }
    return planned;
}

QList<TransferItem> itemsOf(const TransferPlan& plan)
{
    QList<TransferItem> items;
    for (const PlannedItem& entry : plan.plan)
        items.append(entry.item);
    return items;
}

}

TransferPlan planTransfer(const QList<TransferItem>& items, const QString& pathKavo, const PlanChoices& choices,
    const std::function<bool()>& cancelled)
{
    QList<SetSource> sources;
    for (const TransferItem& item : items) {
        SetSource source;
        source.path = item.sourcePath;
        source.installedName = item.name;
        source.size = item.sha256.isEmpty() ? -1 : item.size;
        source.sha256 = item.sha256;
        source.keepHeader = true;
        source.title = bookNameOf(item.title);
        sources.append(source);
    }
    PlanSources read(sources);
    const PenFacts facts = readPenFacts(pathKavo, read, queryVolumeSpace, cancelled);
    TransferPlan plan;
    plan.folder = facts.folder;
    plan.pen = facts.pen;
    plan.choices = choices;
    for (qsizetype i = 0; i < read.size(); ++i)
        plan.books.append(read.book(i));
    if (facts.folder != PackageFolder::Problem::None) {
        // Nothing read: every package is planned under its own name, and the copy says why it fails.
        for (const TransferItem& item : items)
            plan.plan.append(PlannedItem { item, false, {}, PlannedItem::Choice::OwnName, {}, {} });
        return plan;
    }
    plan.plan = plannedItems(items, plan.books, plan.pen, choices);
    return plan;
}

void replanTransfer(TransferPlan& plan, const PlanChoices& choices)
{
    if (plan.folder != PackageFolder::Problem::None)
        return;
    plan.choices = choices;
    plan.plan = plannedItems(itemsOf(plan), plan.books, plan.pen, choices);
}
