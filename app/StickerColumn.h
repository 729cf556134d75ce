#pragma once

#include "ListData.h"

#include <QObject>

class QTableView;

// Keeps the book table's sticker column as wide as its texts without measuring every row. A
// package's sticker text is a list label and three digits, so the widest one is known from the
// font; only rows of another form (odd names on the pen) are measured. Sized to its contents
// by the header, the column measured all rows of a full pen (998) at every listing and every
// resize of the table, which froze a slow machine for up to a second.
class StickerColumn : public QObject {
    Q_OBJECT
public:
    // Owned by the table; `rows` are what its model shows, and the column is fitted to them
    // whenever the model is reset.
    StickerColumn(QTableView* table, int column, const BookList& rows);

    // As wide as the widest package text, or as a row of another form.
    void fit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What the table's delegate asks for a cell showing `text`, and the grid line beside it.
    int cellWidth(const QString& text) const;
    void measureWidest();

    QTableView* m_table;
    int m_column;
    const BookList& m_rows;
    int m_widest = 0; // of any package's sticker text, in the table's font and style
};
