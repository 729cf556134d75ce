// The catalogue scan, the sticker change and the removal over a generated package folder.
// Input lines: the package folder language of FuzzSupport.h (buildPackageFolder), and
//   scan | change ROW BOOK START | remove ROW    (ROW indexes the rows of the last scan)
// After every step nothing outside the folder was opened or changed, nothing blocked, and the
// folder changed only as the step may change it: a scan changes nothing; a sticker change moves
// the package and rewrites its start sticker field only, or changes nothing when it says it
// failed; a removal removes that entry only.
#include "BookRemoval.h"
#include "Catalogue.h"
#include "FuzzSupport.h"
#include "StickerChange.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <unistd.h>

namespace {

// Both paths are cleaned first, so a doubled or trailing slash does not break the prefix test. A
// file not below the root, or the root itself, gives an empty key. For example, root "/s/work" and
// file "/s/work/pen/USER/CUSTOM/7.dar" give "pen/USER/CUSTOM/7.dar".
QByteArray relativeTo(const QString& root, const QString& file)
{
    const QByteArray base = QFile::encodeName(QDir::cleanPath(root)) + '/';
    const QByteArray full = QFile::encodeName(QDir::cleanPath(file));
    return full.startsWith(base) ? full.mid(base.size()) : QByteArray();
}

// The added '/' keeps a sibling such as "7.dar2" from counting as below the entry "7.dar".
bool under(const QByteArray& key, const QByteArray& entry)
{
    return key == entry || key.startsWith(entry + '/');
}

// An unknown flag gives an empty extension, and change() then expects the package to stay under
// its old name.
QString extensionFor(const QString& flag)
{
    static const QHash<QString, QString> extensions { { QStringLiteral("D"), QStringLiteral(".dar") },
        { QStringLiteral("S"), QStringLiteral(".das") }, { QStringLiteral("O"), QStringLiteral(".dsr") },
        { QStringLiteral("C"), QStringLiteral(".dcs") } };
    return extensions.value(flag);
}

// The start sticker fields: the plain one and the masked one of "unb" packages.
bool inStartField(qsizetype i) { return (i >= 379 && i < 383) || (i >= 141 && i < 143); }

// The lengths must match, and a byte may differ only at an index inStartField accepts. Any other
// differing byte aborts, naming its index.
void expectSamePackage(const QByteArray& before, const QByteArray& after, const char* during)
{
    if (before.size() != after.size())
        fuzz::fail("%s changed the package's length from %lld to %lld", during, qlonglong(before.size()),
            qlonglong(after.size()));
    for (qsizetype i = 0; i < before.size(); ++i) {
        if (before[i] != after[i] && !inStartField(i))
            fuzz::fail(
                "%s changed byte %lld of the package, outside the start sticker field", during, qlonglong(i));
    }
}

// Holds the rows of the last scan between steps, so that change and remove can pick a row by index
// without scanning again.
class Run {
public:
    Run(fuzz::Scratch& scratch, fuzz::Sentinel& sentinel)
        : m_scratch(scratch)
        , m_sentinel(sentinel)
        , m_folder(scratch.work() + QStringLiteral("/pen/USER/CUSTOM"))
        , m_pathKavo(m_folder + QLatin1Char('/'))
    {
    }

    void build(const QList<QByteArrayList>& lines)
    {
        buildPackageFolder(m_scratch.work(), m_sentinel, lines);
    }

    // Lines the step does not know, including the package folder lines, are ignored. A change or
    // remove with no rows scans first and does nothing when the scan finds none, which also keeps
    // the modulo below from dividing by zero.
    void step(const QByteArrayList& fields)
    {
        const QByteArray& command = fields[0];
        if (command == "scan") {
            scan();
        } else if (command == "change" && fields.size() >= 4) {
            if (m_rows.isEmpty() && !scan())
                return;
            // ROW is reduced modulo the row count as an unsigned value, so any number picks a row.
            // For example, -1 becomes 2^64-1, which with 3 rows picks row 0.
            change(m_rows.at(qsizetype(quint64(fuzz::number(fields, 1)) % quint64(m_rows.size()))),
                QString::fromUtf8(fuzz::unescape(fields[2])), QString::fromUtf8(fuzz::unescape(fields[3])));
        } else if (command == "remove" && fields.size() >= 2) {
            if (m_rows.isEmpty() && !scan())
                return;
            const qsizetype index = qsizetype(quint64(fuzz::number(fields, 1)) % quint64(m_rows.size()));
            remove(m_rows.at(index));
            // The row is dropped whatever the removal's outcome, so later ROW values index the
            // rows that are left.
            m_rows.removeAt(index);
        }
    }

private:
    bool scan()
    {
        const fuzz::Tree before = fuzz::snapshotTree(m_scratch.work());
        // Armed after the harness's own snapshot, so only what the scan itself touches is checked.
        m_sentinel.arm();
        {
            fuzz::Unprivileged unprivileged;
            m_rows = ScanCatalogue(m_pathKavo);
        }
        m_sentinel.check("the scan");
        const fuzz::Tree after = fuzz::snapshotTree(m_scratch.work());
        if (after != before)
            fuzz::fail("the scan changed the folder:\n%s", qUtf8Printable(fuzz::describe(before, after)));
        return !m_rows.isEmpty();
    }

    void change(const ListData& row, const QString& bookOid, const QString& offsetOid)
    {
        // The key is empty when the row's file is not below the work directory, and then no tree
        // entry is treated as the package.
        const QByteArray entry = relativeTo(m_scratch.work(), row.file);
        const QByteArray packageBefore = fuzz::readRegular(row.file);
        const fuzz::Tree before = fuzz::snapshotTree(m_scratch.work());

        const StickerChangeRequest request { row.file, row.flag, row.type, row.bookOid(), bookOid, offsetOid,
            m_pathKavo };
        m_sentinel.arm();
        StickerChangeResult result;
        {
            fuzz::Unprivileged unprivileged;
            result = applyStickerChange(request);
        }
        m_sentinel.check("the sticker change");
        const fuzz::Tree after = fuzz::snapshotTree(m_scratch.work());

        // Any outcome other than Done must leave the whole tree exactly as it was.
        if (result.outcome != StickerChangeOutcome::Done) {
            if (after != before)
                fuzz::fail("the sticker change refused or failed (outcome %d) but changed the folder:\n%s",
                    int(result.outcome), qUtf8Printable(fuzz::describe(before, after)));
            return;
        }
        // Where the package is now: moved to its new number, or left under its name.
        QByteArray moved = entry;
        QString movedFile = row.file;
        const QString extension = extensionFor(row.flag);
        // The package moves only when the book changes, it lies below the work directory and its
        // flag has an extension. For example, flag "D" and book "12" give pen/USER/CUSTOM/12.dar.
        if (bookOid != row.bookOid() && !entry.isEmpty() && !extension.isEmpty()) {
            moved = relativeTo(m_scratch.work(), m_folder) + '/' + QFile::encodeName(bookOid + extension);
            movedFile = m_pathKavo + bookOid + extension;
        }
        fuzz::Tree expected;
        // The expected tree renames the entry and everything below it, keeping each suffix, so a
        // package that is a directory moves with its contents.
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            const QByteArray key
                = !entry.isEmpty() && under(it.key(), entry) ? moved + it.key().mid(entry.size()) : it.key();
            expected.insert(key, it.value());
        }
        // The package's own bytes are compared apart: only its start sticker field may differ.
        if (expected.value(moved).kind == 'f' && after.value(moved).kind == 'f') {
            expectSamePackage(packageBefore, fuzz::readRegular(movedFile), "the sticker change");
            expected[moved] = after.value(moved);
        }
        if (after != expected)
            fuzz::fail("the sticker change of %s to %s changed more than that package:\n%s",
                entry.constData(), moved.constData(), qUtf8Printable(fuzz::describe(expected, after)));
    }

    // Nothing outside the entry may change, and nothing new may appear. When the removal did not
    // fail, no key at or below the entry may remain. When it failed, what lies below the entry is
    // not checked.
    void remove(const ListData& row)
    {
        const QByteArray entry = relativeTo(m_scratch.work(), row.file);
        const fuzz::Tree before = fuzz::snapshotTree(m_scratch.work());
        m_sentinel.arm();
        bool removed = false;
        {
            fuzz::Unprivileged unprivileged;
            removed = removePackage(row.file, m_pathKavo) != RemovalResult::Failed;
        }
        m_sentinel.check("the removal");
        const fuzz::Tree after = fuzz::snapshotTree(m_scratch.work());
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            const bool inside = !entry.isEmpty() && under(it.key(), entry);
            if (!inside && after.value(it.key()) != it.value())
                fuzz::fail("the removal of %s changed %s", entry.constData(), it.key().constData());
            if (inside && removed && after.contains(it.key()))
                fuzz::fail("the removal of %s said it was gone but %s is left", entry.constData(),
                    it.key().constData());
        }
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            if (!before.contains(it.key()))
                fuzz::fail("the removal of %s made %s", entry.constData(), it.key().constData());
        }
    }

    fuzz::Scratch& m_scratch;
    fuzz::Sentinel& m_sentinel;
    QString m_folder;
    QString m_pathKavo;
    BookList m_rows;
};

}

// The scratch and the sentinel are built once per process, and reset() empties work/ for each
// input. The parsed lines are used twice: first to build the folder, then as the steps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz::Scratch scratch("pen_folder");
    static fuzz::Sentinel sentinel(scratch.outside());
    scratch.reset();

    const QList<QByteArrayList> lines = fuzz::parseLines(data, size);
    Run run(scratch, sentinel);
    run.build(lines);
    for (const QByteArrayList& fields : lines)
        run.step(fields);
    return 0;
}
