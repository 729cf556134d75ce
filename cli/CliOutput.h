#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Standard output carries the answer alone (a table, or one JSON document); messages go to
// standard error.
void printOut(const QString& text);
void printErr(const QString& text);
// The command's JSON: one document on one line, with its version.
void printJson(QJsonObject document);

// A text from a pen or a folder (a title, a file name, a label) as a terminal may be given it:
// a control character, which would end the line or move the cursor, as \n, \t, \x1b, and the
// backslash doubled so that nothing reads back two ways.
QString printable(const QString& text);
// One line of a table: the fields made printable, separated by tabs.
QString tableLine(const QStringList& fields);

// Whether everything written to standard output reached it (a full disk, a closed file).
bool standardOutputWritten();

QString percent(qint64 done, qint64 total);

// A progress line, only where a person watches: on a terminal.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void show(const QString& text);
    void clear();

private:
    bool m_shown;
    bool m_dirty = false;
};
