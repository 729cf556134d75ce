/*
 * Turns report rows into CSV bytes that a spreadsheet opens as text. quoted() wraps every field in
 * double quotes and doubles the quotes inside it, and record() joins the fields with commas and
 * ends the line with CRLF. csvField() and numberField() add guards against formulas and lost
 * leading zeros. reportCsv() writes the fixed header, then one record per row, behind a UTF-8 byte
 * order mark.
 */
#include "ReportCsv.h"

#include <QStringList>

#include <algorithm>

namespace ReportCsv {

namespace {

    // Every field leaves here quoted, so a comma or line break inside it stays in one cell. For
    // example, a"b becomes "a""b", and empty text becomes "".
    QString quoted(const QString& text)
    {
        QString inner = text;
        inner.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        return QLatin1Char('"') + inner + QLatin1Char('"');
    }

    // Empty text gives false, so an empty number goes to csvField and becomes "". Only ASCII 0–9
    // count as digits.
    bool digitsOnly(const QString& text)
    {
        return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        });
    }

    // A spreadsheet reads a bare "004" as the number 4, but ="004" as a formula whose value is the text 004.
    QString numberField(const QString& text)
    {
        // For example, 004 becomes ="004", and quoting doubles its inner quotes to give
        // "=""004""". Text such as 4a, or empty text, goes through csvField with its formula
        // guard.
        return digitsOnly(text) ? quoted(QStringLiteral("=\"%1\"").arg(text)) : csvField(text);
    }

    QString record(const QStringList& fields)
    {
        // The fields come in already quoted, so a comma joining them can never split a field.
        return fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }

}

QString csvField(const QString& text)
{
    // A spreadsheet takes a cell that starts so for a formula; the quote makes it text.
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    // Only the first character is checked. For example, =1+1 becomes "'=1+1", while empty text
    // skips the check and gives "".
    if (!text.isEmpty() && formulaStarts.contains(text.front()))
        return quoted(QLatin1Char('\'') + text);
    return quoted(text);
}

QByteArray reportCsv(const QList<Row>& rows)
{
    // The header names are quoted directly, without csvField's guard, and their order matches the
    // columns written below.
    static const QStringList header = { QStringLiteral("序列号"), QStringLiteral("卷标"),
        QStringLiteral("文件"), QStringLiteral("书名"), QStringLiteral("类型"), QStringLiteral("书名贴号"),
        QStringLiteral("起始贴号"), QStringLiteral("结果") };
    QStringList names;
    for (const QString& name : header)
        names.append(quoted(name));
    QString csv = record(names);
    for (const Row& row : rows) {
        csv += record({ csvField(row.serial), csvField(row.label), csvField(row.file), csvField(row.title),
            csvField(row.kind), numberField(row.number), numberField(row.start), csvField(row.result) });
    }
    // The UTF-8 byte order mark lets a spreadsheet recognise the encoding, so the Chinese text is
    // not misread.
    return QByteArrayLiteral("\xEF\xBB\xBF") + csv.toUtf8();
}

}
