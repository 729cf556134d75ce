// The report CSV: the bytes of its fields and lines, and how a spreadsheet reads it back (gnumeric's
// ssconvert): sticker numbers with their zeros, and text that looks like a formula left as text.
#include "ReportCsv.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// Registers ReportCsv::Row as a metatype so that it can be a QTest data column, added with
// addColumn<ReportCsv::Row> and read with QFETCH in spreadsheetReadsBack.
Q_DECLARE_METATYPE(ReportCsv::Row)

namespace {

// These are the header cells as a spreadsheet reads them back, without quotes. Their eight columns
// follow the same order as the eight Row fields that cellsOf returns.
const QStringList HeaderNames = { "序列号", "卷标", "文件", "书名", "类型", "书名贴号", "起始贴号", "结果" };
// Every report must begin with this UTF-8 byte order mark. linesAfterBom drops exactly this many
// bytes before decoding the rest.
const QByteArray Bom = "\xEF\xBB\xBF";
// This is the header line as reportCsv writes it: every name in double quotes, joined by commas
// with no spaces.
const QString HeaderLine = R"("序列号","卷标","文件","书名","类型","书名贴号","起始贴号","结果")";

// The lines of a report after its BOM, each without the CRLF that ends it: the last is empty.
QStringList linesAfterBom(const QByteArray& csv)
{
    // Only CRLF splits the text, so a lone LF inside a quoted field stays in one element. For
    // example, "a,b\nc.dar" remains a single element, as wholeReport expects.
    return QString::fromUtf8(csv.mid(Bom.size())).split("\r\n");
}

QStringList cellsOf(const ReportCsv::Row& row)
{
    // The order must match HeaderNames, so that records[1] of the read-back CSV compares cell by
    // cell with the row that was written.
    return { row.serial, row.label, row.file, row.title, row.kind, row.number, row.start, row.result };
}

// Records of a CSV as ssconvert writes it: quoted fields may hold commas, quotes, CR and LF.
QList<QStringList> parseCsv(QString text)
{
    // A leading U+FEFF is removed, since otherwise it would stick to the first header name and the
    // comparison with HeaderNames would fail.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    QList<QStringList> records;
    QStringList fields;
    QString field;
    bool inQuotes = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // At the end of the text, next is a null QChar, so the doubled-quote and CRLF lookaheads
        // fail without reading past the end.
        const QChar next = i + 1 < text.size() ? text[i + 1] : QChar();
        if (inQuotes) {
            // Inside quotes, a doubled quote is one literal quote and ++i skips its second half.
            // For example, "a""b" gives a"b.
            if (c == '"' && next == '"') {
                field += c;
                ++i;
            } else if (c == '"') {
                inQuotes = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            // A quote outside quotes opens quoting wherever it appears, not only at the start of a
            // field.
            inQuotes = true;
        } else if (c == ',') {
            fields.append(field);
            field.clear();
        } else if (c == '\n' || (c == '\r' && next == '\n')) {
            if (c == '\r')
                ++i;
            fields.append(field);
            records.append(fields);
            fields.clear();
            field.clear();
        } else {
            field += c;
        }
    }
    // When the text ends with a line break, field and fields are both empty here, so no empty
    // record is added. This is why spreadsheetReadsBack expects exactly two records.
    if (!field.isEmpty() || !fields.isEmpty()) {
        fields.append(field);
        records.append(fields);
    }
    return records;
}

}

class ReportCsvTest : public QObject {
    Q_OBJECT
private slots:
    void fieldIsQuotedAndNeutralised_data();
    void fieldIsQuotedAndNeutralised();
    void numberColumns_data();
    void numberColumns();
    void wholeReport_data();
    void wholeReport();
    void spreadsheetReadsBack_data();
    void spreadsheetReadsBack();
};

// Each case expects the value wrapped in double quotes with every inner quote doubled. A single
// quote is prefixed only when the first character is =, +, -, @, tab or CR; the same characters
// later in the text change nothing.
void ReportCsvTest::fieldIsQuotedAndNeutralised_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::addRow("plain") << "数学 上册"
                           << R"("数学 上册")";
    QTest::addRow("empty") << ""
                           << R"("")";
    QTest::addRow("quotes doubled") << R"(a"b""c")"
                                    << R"("a""b""""c""")";
    QTest::addRow("comma and line break kept inside") << "a,b\r\nc\nd"
                                                      << "\"a,b\r\nc\nd\"";
    QTest::addRow("=") << "=1+1"
                       << R"("'=1+1")";
    QTest::addRow("+") << "+1+1"
                       << R"("'+1+1")";
    QTest::addRow("-") << "-1+1"
                       << R"("'-1+1")";
    QTest::addRow("@") << "@SUM(1,1)"
                       << R"-("'@SUM(1,1)")-";
    QTest::addRow("tab") << "\t=1+1"
                         << "\"'\t=1+1\"";
    QTest::addRow("carriage return") << "\r=1+1"
                                     << "\"'\r=1+1\"";
    QTest::addRow("a lone formula character") << "-"
                                              << R"("'-")";
    QTest::addRow("neutralised and quotes doubled") << R"(=cmd|' /C calc'!A0&"x")"
                                                    << R"("'=cmd|' /C calc'!A0&""x""")";
    QTest::addRow("formula characters after the first") << "a=1+2-3@4\t"
                                                        << "\"a=1+2-3@4\t\"";
    QTest::addRow("digits stay as they are in free text") << "0012"
                                                          << R"("0012")";
}

void ReportCsvTest::fieldIsQuotedAndNeutralised()
{
    QFETCH(QString, text);
    QFETCH(QString, field);
    QCOMPARE(ReportCsv::csvField(text), field);
}

// A number column that is only ASCII digits is written as a quoted formula. For example, 004
// becomes ="004", with its quotes doubled inside the field, which gives "=""004""". Any other
// value goes through the same quoting and neutralising as free text.
void ReportCsvTest::numberColumns_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("fields");
    QTest::addRow("three and four digits") << "004"
                                           << "0005"
                                           << R"("=""004""","=""0005""")";
    QTest::addRow("empty") << ""
                           << ""
                           << R"("","")";
    QTest::addRow("not digits: free text, neutralised") << "-1"
                                                        << "=1+1"
                                                        << R"("'-1","'=1+1")";
    QTest::addRow("digits with something else") << "12a"
                                                << "00 5"
                                                << R"("12a","00 5")";
    QTest::addRow("full-width digits are not digits") << "００４"
                                                      << "٠٠٥"
                                                      << R"("００４","٠٠٥")";
    QTest::addRow("a quote in a number") << R"(4")"
                                         << ""
                                         << R"("4""","")";
}

void ReportCsvTest::numberColumns()
{
    QFETCH(QString, number);
    QFETCH(QString, start);
    QFETCH(QString, fields);
    // The row is built so that number and start land in the sixth and seventh columns, which are
    // the only ones that vary between cases.
    const QByteArray csv = ReportCsv::reportCsv({ { "P1", "L", "f.dar", "t", "k", number, start, "ok" } });
    QVERIFY2(csv.startsWith(Bom), "no UTF-8 BOM at the start");
    // Three elements are expected: the header, the row, and the empty string left after the row's
    // closing CRLF.
    QCOMPARE(linesAfterBom(csv),
        QStringList({ HeaderLine, R"("P1","L","f.dar","t","k",)" + fields + R"(,"ok")", "" }));
}

void ReportCsvTest::wholeReport_data()
{
    QTest::addColumn<QList<ReportCsv::Row>>("rows");
    QTest::addColumn<QStringList>("lines");
    // With no rows, the header still ends with CRLF, which gives the empty second element.
    QTest::addRow("no rows: the header alone") << QList<ReportCsv::Row>() << QStringList { HeaderLine, "" };
    // The line break inside a field stays as it is: only the lines end with CRLF.
    QTest::addRow("two rows") << QList<ReportCsv::Row> {
        { "PEN0001", "我的笔", "004.dar", "数学", "自制", "004", "0005", "已安装" },
        { "=HYPERLINK(\"http://x\")", "@label", "a,b\nc.dar", R"(他说"好")", "+x", "", "", "-失败" },
    } << QStringList {
        HeaderLine,
        R"("PEN0001","我的笔","004.dar","数学","自制","=""004""","=""0005""","已安装")",
        QString(R"-("'=HYPERLINK(""http://x"")","'@label","a,b)-") + "\n"
            + R"(c.dar","他说""好""","'+x","","","'-失败")",
        "",
    };
}

void ReportCsvTest::wholeReport()
{
    QFETCH(QList<ReportCsv::Row>, rows);
    QFETCH(QStringList, lines);
    const QByteArray csv = ReportCsv::reportCsv(rows);
    QVERIFY2(csv.startsWith(Bom), "no UTF-8 BOM at the start");
    QCOMPARE(linesAfterBom(csv), lines);
}

void ReportCsvTest::spreadsheetReadsBack_data()
{
    // Every cell reads back as the text it was: numbers with their zeros (not 4 and 5), and
    // what looks like a formula as that text (not 2, 0, ...).
    QTest::addColumn<ReportCsv::Row>("row");
    // Number columns go through the digit formula, and the other columns are plain text. In the
    // rows below, values such as "-1", "\t1" and "\r1" in the number column are not all digits, so
    // they are neutralised like free text. They must still read back unchanged, without the added
    // apostrophe.
    QTest::addRow("sticker numbers") << ReportCsv::Row { "PEN0001", "我的笔", "004.dar", "数学", "自制",
        "004", "0005", "已安装" };
    QTest::addRow("no sticker numbers") << ReportCsv::Row { "PEN0001", "", "x.dar", "", "", "", "", "失败" };
    QTest::addRow("=") << ReportCsv::Row { "=1+1", "=1+1", "=1+1", "=1+1", "=1+1", "=1+1", "=1+1", "=1+1" };
    QTest::addRow("+") << ReportCsv::Row { "+1+1", "+1+1", "+1+1", "+1+1", "+1+1", "+1+1", "+1+1", "+1+1" };
    QTest::addRow("-") << ReportCsv::Row { "-1+1", "-1+1", "-1+1", "-1+1", "-1+1", "-1", "-1+1", "-1+1" };
    QTest::addRow("@") << ReportCsv::Row { "@SUM(1,1)", "@SUM(1,1)", "@SUM(1,1)", "@SUM(1,1)", "@SUM(1,1)",
        "@SUM(1,1)", "@SUM(1,1)", "@SUM(1,1)" };
    QTest::addRow("tab") << ReportCsv::Row { "\t=1+1", "\t=1+1", "\t=1+1", "\t=1+1", "\t=1+1", "\t1",
        "\t=1+1", "\t=1+1" };
    QTest::addRow("carriage return") << ReportCsv::Row { "\r=1+1", "\r=1+1", "\r=1+1", "\r=1+1", "\r=1+1",
        "\r1", "\r=1+1", "\r=1+1" };
    QTest::addRow("quotes, comma, line break")
        << ReportCsv::Row { R"(P"1")", "a,b", "a,b\nc.dar", R"(他说"好")", "\"", "", "", "x\r\ny" };
}

void ReportCsvTest::spreadsheetReadsBack()
{
    QFETCH(ReportCsv::Row, row);
    // Without ssconvert on the PATH, only this data-driven check is skipped. The byte-level tests
    // above still run.
    const QString ssconvert = QStandardPaths::findExecutable("ssconvert");
    if (ssconvert.isEmpty())
        QSKIP("ssconvert (Debian package gnumeric) is not on the PATH: the spreadsheet's reading is not "
              "checked");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile in(dir.filePath("report.csv"));
    QVERIFY(in.open(QIODevice::WriteOnly));
    in.write(ReportCsv::reportCsv({ row }));
    in.close();

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Pointing HOME at the temporary directory and keeping GSettings in memory makes ssconvert's
    // configuration reads and writes stay out of the user's real settings.
    environment.insert("HOME", dir.path());
    environment.insert("GSETTINGS_BACKEND", "memory");
    process.setProcessEnvironment(environment);
    // The stf_csv exporter writes the sheet back out as CSV, which parseCsv then reads. A cell's
    // text after import is therefore what ends up in out.csv.
    process.start(
        ssconvert, { "--export-type=Gnumeric_stf:stf_csv", in.fileName(), dir.filePath("out.csv") });
    // After a 60-second limit, a hung ssconvert fails the test instead of blocking it. A nonzero
    // exit shows ssconvert's stderr as the failure message.
    QVERIFY(process.waitForFinished(60000));
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
        process.readAllStandardError().constData());

    QFile out(dir.filePath("out.csv"));
    QVERIFY(out.open(QIODevice::ReadOnly));
    const QList<QStringList> records = parseCsv(QString::fromUtf8(out.readAll()));
    // There must be exactly two records. A line break inside a field that the importer split would
    // give a third record here.
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0], HeaderNames);
    QCOMPARE(records[1], cellsOf(row));
}

QTEST_GUILESS_MAIN(ReportCsvTest)
#include "report_csv_test.moc"
