#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The report of books put on pens, as a CSV file that a spreadsheet opens with its Chinese
// text, its leading zeros and without running anything a package or a pen put in a field.
namespace ReportCsv {

struct Row {
    QString serial, label, file, title, kind, number, start, result;
};

// UTF-8 with a BOM, CRLF line ends, the header line 序列号,卷标,文件,书名,类型,书名贴号,起始贴号,结果
// and then one line a row.
QByteArray reportCsv(const QList<Row>& rows);

// One CSV field, quoted (RFC 4180), neutralised against formula injection.
QString csvField(const QString& text);

}
