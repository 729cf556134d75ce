#include "PenCheck.h"

#include "AsciiCase.h"
#include "BookHeader.h"
#include "Catalogue.h"
#include "InstalledHeader.h"
#include "PackageKind.h"
#include "PackageWalk.h"
#include "TemporaryCopy.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stop_token>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

// One entry the book table would list.
struct Entry {
    QString relative;
    const PackageKind* kind = nullptr;
    bool file = false; // a regular file (whether or not it could be read)
    bool titleRead = false;
    QString title; // as read, tag and all
    bool shared = false;
    QString sharedOid; // the number a shared package's title names
};

struct Found {
    qsizetype entry; // index into the entries, or -1 for a leftover
    PenFindingKind kind;
    QString detail;
    QString name; // for a leftover
};

QString folded(QStringView text)
{
    QString lower(text.size(), Qt::Uninitialized);
    std::transform(
        text.begin(), text.end(), lower.begin(), [](QChar c) { return QChar(asciiLower(c.unicode())); });
    return lower;
}

bool isDigits(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// The length an installed package has at least. The header holds no length of its own; what it
// fixes is where the install writes: the book code fields (types 0 and 1) and, in a .dar, the
// start sticker field (plain, or masked with its key behind it), and an install extends a short
// package to hold them. A shorter file lost its end, as a copy cut off by a pulled pen does; an
// empty one holds not even a title. A .dcs is never installed here: only the title counts.
qint64 leastLength(const PackageKind& kind, int nTypeBook)
{
    if (kind.extension == ExtStudyAid)
        return 1;
    return std::max<qint64>(1, installedHeaderEnd(kind.extension, nTypeBook));
}

class Check {
public:
    Check(const PackageFolder& folder, const PenCheckOptions& options)
        : m_folder(folder)
        , m_options(options)
    {
    }

    bool cancelled() const { return m_options.cancelled && m_options.cancelled(); }

    // Lists the folder once; false when a listing could not be read to its end.
    bool list(std::stop_source& stop)
    {
        const int fd = ::fcntl(m_folder.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // A duplicate shares the position of the folder's descriptor, which others may have read.
        ::lseek(fd, 0, SEEK_SET);
        QList<QByteArray> dotNames;
        const bool complete = PackageWalk::walk(fd, QString(), &dotNames, stop.get_token(),
            [&](const QString& relative, int directoryFd, const char* name) {
                if (cancelled()) {
                    stop.request_stop();
                    return;
                }
                const PackageKind* kind = packageKindOfLetters(QStringView(relative).mid(4, 3));
                if (!kind)
                    return;
                Entry entry;
                entry.relative = relative;
                entry.kind = kind;
                // Looked at without opening it: a FIFO or a device is never opened.
                struct stat info;
                if (::fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT)
                        return;
                    m_found.append({ m_entries.size(), PenFindingKind::Unreadable, {}, {} });
                } else if (!S_ISREG(info.st_mode)) {
                    m_found.append({ m_entries.size(), PenFindingKind::NotAFile, {}, {} });
                } else {
                    entry.file = true;
                }
                m_entries.append(std::move(entry));
            });
        for (const QByteArray& name : std::as_const(dotNames)) {
            const QString decoded = QFile::decodeName(name);
            if (isTemporaryCopyName(decoded))
                m_leftovers.append(decoded);
        }
        return complete;
    }

    // Reads the entries listed; false when cancelled.
    bool examine(PenCheckReport& report)
    {
        const int total = int(m_entries.size() + m_leftovers.size());
        int done = 0;
        const auto step = [&] {
            ++report.checked;
            if (m_options.progress)
                m_options.progress(++done, total);
        };
        for (qsizetype i = 0; i < m_entries.size(); ++i) {
            if (cancelled())
                return false;
            if (m_entries[i].file)
                examineFile(i);
            step();
        }
        for (const QString& name : std::as_const(m_leftovers)) {
            if (cancelled())
                return false;
            examineLeftover(name);
            step();
        }
        return true;
    }

    // The findings that take more than one entry: numbers taken twice, shared packages without
    // their target. `complete`: the whole folder was listed, so a target not seen is not there.
    void compare(bool complete)
    {
        QHash<QString, QList<qsizetype>> byNumber;
        QHash<QString, qsizetype> topLevel;
        for (qsizetype i = 0; i < m_entries.size(); ++i) {
            const Entry& entry = m_entries[i];
            if (!entry.file)
                continue;
            if (entry.relative.contains(QLatin1Char('/')))
                continue;
            topLevel.insert(folded(entry.relative), i);
            // A number may carry one package of each extension, as a sticker change allows.
            const qsizetype dot = entry.relative.lastIndexOf(QLatin1Char('.'));
            byNumber[folded(QStringView(entry.relative).left(3)) + QLatin1Char('/')
                + folded(dot < 0 ? QStringView() : QStringView(entry.relative).mid(dot))]
                .append(i);
        }
        for (const QList<qsizetype>& sharing : std::as_const(byNumber)) {
            if (sharing.size() < 2)
                continue;
            // The first by name is the one the others are reported against.
            QList<qsizetype> sorted = sharing;
            std::ranges::sort(sorted,
                [&](qsizetype a, qsizetype b) { return m_entries[a].relative < m_entries[b].relative; });
            for (qsizetype k = 1; k < sorted.size(); ++k)
                m_found.append(
                    { sorted[k], PenFindingKind::DuplicateNumber, m_entries[sorted[0]].relative, {} });
        }
        for (qsizetype i = 0; i < m_entries.size(); ++i) {
            Entry& entry = m_entries[i];
            if (!entry.shared)
                continue;
            // The scan opens the target by this name in the folder itself, as FAT matches names.
            qsizetype target = -1;
            if (PackageWalk::isPlainName(entry.sharedOid))
                target = topLevel.value(folded(entry.sharedOid + entry.kind->extension), -1);
            if (target == i)
                target = -1;
            if (target >= 0)
                m_targetTitles.insert(i, m_entries[target].title);
            else if (complete)
                m_found.append({ i, PenFindingKind::SharedTargetMissing, entry.sharedOid, {} });
        }
    }

    QList<PenFinding> findings() const
    {
        QList<PenFinding> findings;
        findings.reserve(m_found.size());
        for (const Found& found : m_found) {
            PenFinding finding;
            finding.kind = found.kind;
            finding.detail = found.detail;
            finding.action = actionFor(found.kind);
            if (found.entry < 0) {
                finding.name = found.name;
            } else {
                const Entry& entry = m_entries[found.entry];
                finding.name = entry.relative;
                finding.number = entry.relative.left(3);
                if (entry.titleRead) {
                    finding.title = entry.shared
                        ? sharedBookName(m_targetTitles.value(found.entry), entry.sharedOid)
                        : bookNameOf(entry.title);
                }
            }
            // The folder itself, or the rest of its listing: nothing to remove by name.
            if (finding.name.isEmpty())
                finding.action = PenFindingAction::None;
            findings.append(std::move(finding));
        }
        std::ranges::sort(findings, [](const PenFinding& a, const PenFinding& b) {
            return std::tie(a.name, a.kind, a.detail) < std::tie(b.name, b.kind, b.detail);
        });
        return findings;
    }

private:
    void add(qsizetype entry, PenFindingKind kind, const QString& detail = {})
    {
        m_found.append({ entry, kind, detail, {} });
    }

    void examineFile(qsizetype index)
    {
        Entry& entry = m_entries[index];
        const PenFile file = PenFile::openAt(m_folder.fd(), entry.relative);
        if (!file.isOpen()) {
            // Replaced since the listing: what it is now counts.
            if (file.refusal() == PenRefusal::Link || file.refusal() == PenRefusal::NotRegular)
                add(index, PenFindingKind::NotAFile);
            else if (file.refusal() != PenRefusal::Missing)
                add(index, PenFindingKind::Unreadable);
            return;
        }
        // The whole header in one read, through the read every title read takes.
        char bytes[InstalledHeaderSpan];
        const qint64 length = titleReadCall()(file.fd(), 0, bytes, InstalledHeaderSpan);
        if (length < 0) {
            add(index, PenFindingKind::Unreadable);
            return;
        }
        const QByteArrayView head(bytes, length);
        bool valid = false;
        entry.title = titleOfBytes(head, &valid);
        entry.titleRead = true;
        if (!valid || entry.title.isEmpty())
            add(index, PenFindingKind::TitleUnreadable);
        if (isSharedTitle(entry.title)) {
            // It holds no content of its own, whatever its length and fields.
            entry.shared = true;
            entry.sharedOid = sharedTargetOid(entry.title);
            return;
        }

        const PackageKind& kind = *entry.kind;
        const BookType type = bookTypeOfHeader(head, kind.extension == ExtStory);
        // Only the install chooses between .dar and .das, by the header; a story is a .dsr by its
        // source and a .dcs is never installed here.
        if ((kind.extension == ExtSelfMade || kind.extension == ExtSmart) && type.extension != kind.extension)
            add(index, PenFindingKind::KindMismatch, type.extension);
        const qint64 least = leastLength(kind, type.nTypeBook);
        if (file.size() < least)
            add(index, PenFindingKind::LengthMismatch, QString::number(least));
        if (kind.extension == ExtStudyAid)
            return;
        // A renumbered package keeps the code of the number it was installed under.
        const BookCode code = readBookCode(head, type.nTypeBook);
        const QStringView number = QStringView(entry.relative).left(3);
        if (code.state == BookCodeState::Damaged)
            add(index, PenFindingKind::BookCodeDamaged);
        else if (code.state == BookCodeState::Intact && isDigits(number) && number.toInt() != code.bookOid)
            add(index, PenFindingKind::BookCodeMismatch,
                QStringLiteral("%1").arg(code.bookOid, 3, 10, QLatin1Char('0')));
    }

    void examineLeftover(const QString& name)
    {
        const PenFile file = PenFile::openAt(m_folder.fd(), name);
        if (!file.isOpen()) {
            // A link or FIFO is not the program's copy; a copy that cannot be opened is reported.
            if (file.refusal() == PenRefusal::Failed)
                m_found.append({ -1, PenFindingKind::Unreadable, {}, name });
            return;
        }
        // A running install holds its copy locked (TemporaryCopy): that one is no leftover. A
        // shared lock taken and let go at once changes nothing on the pen.
        if (::flock(file.fd(), LOCK_SH | LOCK_NB) != 0)
            return;
        ::flock(file.fd(), LOCK_UN);
        m_found.append({ -1, PenFindingKind::Leftover, {}, name });
    }

    const PackageFolder& m_folder;
    const PenCheckOptions& m_options;
    QList<Entry> m_entries;
    QStringList m_leftovers;
    QList<Found> m_found;
    QHash<qsizetype, QString> m_targetTitles;
};

} // namespace

PenFindingAction actionFor(PenFindingKind kind)
{
    switch (kind) {
    case PenFindingKind::BookCodeMismatch:
        return PenFindingAction::None;
    // The pen plays it wrongly or not at all; a whole copy comes only from the computer.
    case PenFindingKind::KindMismatch:
    case PenFindingKind::LengthMismatch:
    case PenFindingKind::TitleUnreadable:
    case PenFindingKind::BookCodeDamaged:
        return PenFindingAction::Reinstall;
    case PenFindingKind::SharedTargetMissing:
        return PenFindingAction::RemovePackage;
    case PenFindingKind::DuplicateNumber:
        return PenFindingAction::Renumber;
    case PenFindingKind::Leftover:
        return PenFindingAction::RemoveLeftover;
    // Its name can still go when its bytes cannot be read.
    case PenFindingKind::Unreadable:
        return PenFindingAction::RemovePackage;
    // Removed only by hand: the program never reaches through a link or into a folder here.
    case PenFindingKind::NotAFile:
        return PenFindingAction::None;
    }
    return PenFindingAction::None;
}

bool isProblem(PenFindingKind kind) { return kind != PenFindingKind::BookCodeMismatch; }

PenCheckReport checkPenContent(const QString& pathKavo, const PenCheckOptions& options)
{
    PenCheckReport report;
    const PackageFolder folder = PackageFolder::open(pathKavo);
    report.problem = folder.problem();
    if (!folder.isOpen())
        return report;

    Check check(folder, options);
    std::stop_source stop;
    const bool complete = check.list(stop);
    if (stop.stop_requested()) {
        report.cancelled = true;
        report.findings = check.findings();
        return report;
    }
    if (!complete)
        report.problem = PackageFolder::Problem::Unreadable;
    if (!check.examine(report)) {
        report.cancelled = true;
        report.findings = check.findings();
        return report;
    }
    check.compare(complete);
    report.findings = check.findings();
    return report;
}

QList<LeftoverResult> removeLeftovers(const QString& pathKavo, const QStringList& names)
{
    QList<LeftoverResult> results;
    const PackageFolder folder = PackageFolder::open(pathKavo);
    QList<QByteArray> encoded;
    for (const QString& name : names)
        encoded.append(QFile::encodeName(name));
    const QList<StaleRemoval> removals = folder.isOpen()
        ? removeStaleTemporaryNames(folder, encoded)
        : QList<StaleRemoval>(names.size(), StaleRemoval::Failed);
    for (qsizetype i = 0; i < names.size(); ++i) {
        LeftoverRemoval result = LeftoverRemoval::Failed;
        switch (removals[i]) {
        case StaleRemoval::Removed:
            result = LeftoverRemoval::Removed;
            break;
        case StaleRemoval::NotTemporary:
        case StaleRemoval::NotFile:
            result = LeftoverRemoval::NotLeftover;
            break;
        case StaleRemoval::Held:
            result = LeftoverRemoval::InUse;
            break;
        case StaleRemoval::Failed:
            result = LeftoverRemoval::Failed;
            break;
        case StaleRemoval::NotFlushed:
            result = LeftoverRemoval::NotFlushed;
            break;
        }
        // Gone means gone: the name is looked for again. A copy already gone (a listing removes
        // the leftovers it meets) is what was asked for.
        struct stat info;
        const int found
            = folder.isOpen() ? ::fstatat(folder.fd(), encoded[i].constData(), &info, AT_SYMLINK_NOFOLLOW) : -1;
        const bool missing = folder.isOpen() && found != 0 && errno == ENOENT;
        if ((result == LeftoverRemoval::Removed || result == LeftoverRemoval::NotFlushed) && found == 0)
            result = LeftoverRemoval::Failed;
        else if (result == LeftoverRemoval::NotLeftover && missing && isTemporaryCopyName(names[i]))
            result = LeftoverRemoval::Removed;
        results.append({ names[i], result });
    }
    return results;
}
