/*
 * Writes lines to standard output and error as UTF-8, each flushed at once, and escapes control
 * and line-separator characters so names from a pen cannot break a line or a table. printJson adds
 * a version field to each document. ProgressLine redraws one standard error line only when that
 * stream is a terminal, and clear erases it only after show has drawn something.
 */
#include "CliOutput.h"

#include <QJsonDocument>

#include <cstdio>
#include <unistd.h>

void printOut(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printErr(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void printJson(QJsonObject document)
{
    document.insert(QStringLiteral("version"), 1);
    printOut(QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
}

QString printable(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\n':
            shown += QLatin1String("\\n");
            continue;
        case '\t':
            shown += QLatin1String("\\t");
            continue;
        case '\r':
            shown += QLatin1String("\\r");
            continue;
        case '\\':
            shown += QLatin1String("\\\\");
            continue;
        }
        if (c.category() == QChar::Other_Control)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else if (c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

QString tableLine(const QStringList& fields)
{
    QStringList shown;
    for (const QString& field : fields)
        shown.append(printable(field));
    return shown.join(QLatin1Char('\t'));
}

// Flushes first, then checks the error flag, so a write that failed earlier is reported.
bool standardOutputWritten() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

QString percent(qint64 done, qint64 total)
{
    // A total of zero or less shows 100%; e.g. 3 of 4 gives 75%, integer division rounding down.
    return QStringLiteral("%1%").arg(total > 0 ? done * 100 / total : 100);
}

ProgressLine::ProgressLine()
    : m_shown(::isatty(STDERR_FILENO) == 1)
{
}

void ProgressLine::show(const QString& text)
{
    if (!m_shown)
        return;
    // A carriage return and the erase-to-end-of-line sequence replace the previous progress text
    // in place.
    std::fprintf(stderr, "\r\033[K%s", printable(text).toUtf8().constData());
    std::fflush(stderr);
    m_dirty = true;
}

void ProgressLine::clear()
{
    if (m_dirty)
        std::fputs("\r\033[K", stderr);
    m_dirty = false;
}
