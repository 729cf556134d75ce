// The check of a pen's packages and the removal of the leftovers it reports, over a generated
// package folder. Input lines: the package folder language of FuzzSupport.h
// (buildPackageFolder), and
//   check                      checks the folder
//   clean [NAME...]            removes the leftovers the last check reported, and NAMEs
// After every step nothing outside the folder was opened or changed and nothing blocked. A check
// changes nothing, and names only entries that are there; a removal takes away only the leftover
// copies it says it removed, which are gone.
#include "FuzzSupport.h"
#include "PenCheck.h"
#include "TemporaryCopy.h"

#include <QDir>
#include <QFile>

namespace {

class Run {
public:
    Run(fuzz::Scratch& scratch, fuzz::Sentinel& sentinel)
        : m_scratch(scratch)
        , m_sentinel(sentinel)
    {
    }

    void build(const QList<QByteArrayList>& lines)
    {
        m_folder = buildPackageFolder(m_scratch.work(), m_sentinel, lines);
        m_prefix = QFile::encodeName(QDir(m_scratch.work()).relativeFilePath(m_folder)) + '/';
    }

    void step(const QByteArrayList& fields)
    {
        if (fields[0] == "check")
            check();
        else if (fields[0] == "clean")
            clean(fields.mid(1));
    }

private:
    void check()
    {
        const fuzz::Tree before = fuzz::snapshotTree(m_scratch.work());
        m_sentinel.arm();
        PenCheckReport report;
        {
            fuzz::Unprivileged unprivileged;
            report = checkPenContent(m_folder + QLatin1Char('/'));
        }
        m_sentinel.check("the check");
        const fuzz::Tree after = fuzz::snapshotTree(m_scratch.work());
        if (after != before)
            fuzz::fail("the check changed the folder:\n%s", qUtf8Printable(fuzz::describe(before, after)));

        m_leftovers.clear();
        for (const PenFinding& finding : std::as_const(report.findings)) {
            const QByteArray key = m_prefix + QFile::encodeName(finding.name);
            if (!before.contains(key))
                fuzz::fail("the check reported %s, which is not in the folder", key.constData());
            if (finding.kind == PenFindingKind::Leftover) {
                if (!isTemporaryCopyName(finding.name) || before.value(key).kind != 'f')
                    fuzz::fail("the check took %s for a leftover copy", key.constData());
                m_leftovers.append(finding.name);
            }
        }
    }

    void clean(const QByteArrayList& extra)
    {
        QStringList names = m_leftovers;
        for (const QByteArray& name : extra)
            names.append(QString::fromUtf8(fuzz::unescape(name)));
        const fuzz::Tree before = fuzz::snapshotTree(m_scratch.work());
        m_sentinel.arm();
        QList<LeftoverResult> results;
        {
            fuzz::Unprivileged unprivileged;
            results = removeLeftovers(m_folder + QLatin1Char('/'), names);
        }
        m_sentinel.check("the removal of leftovers");
        const fuzz::Tree after = fuzz::snapshotTree(m_scratch.work());
        if (results.size() != names.size())
            fuzz::fail("the removal of leftovers gave %lld results for %lld names", qlonglong(results.size()),
                qlonglong(names.size()));

        fuzz::Tree expected = before;
        for (const LeftoverResult& result : std::as_const(results)) {
            if (result.result != LeftoverRemoval::Removed && result.result != LeftoverRemoval::NotFlushed)
                continue;
            const QByteArray key = m_prefix + QFile::encodeName(result.name);
            // A copy's name with nothing under it counts as removed: it is gone, as asked.
            if (!isTemporaryCopyName(result.name) || (before.contains(key) && before.value(key).kind != 'f'))
                fuzz::fail("the removal of leftovers removed %s, no leftover copy", key.constData());
            expected.remove(key);
        }
        if (after != expected)
            fuzz::fail("the removal of leftovers changed more than the copies it removed:\n%s",
                qUtf8Printable(fuzz::describe(expected, after)));
        m_leftovers.clear();
    }

    fuzz::Scratch& m_scratch;
    fuzz::Sentinel& m_sentinel;
    QString m_folder;
    QByteArray m_prefix;
    QStringList m_leftovers;
};

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz::Scratch scratch("pen_check");
    static fuzz::Sentinel sentinel(scratch.outside());
    scratch.reset();

    const QList<QByteArrayList> lines = fuzz::parseLines(data, size);
    Run run(scratch, sentinel);
    run.build(lines);
    for (const QByteArrayList& fields : lines)
        run.step(fields);
    return 0;
}
