/*
 * Keeps one table column at a fixed width computed from the widest possible package sticker plus
 * the rows that are not package stickers. The constructor fixes the section's resize mode, watches
 * the table for font and style changes and the model for resets, then measures and fits once.
 * measureWidest caches the width of each package kind's label followed by three of the widest
 * digit. fit combines that cached width with the odd rows, the header's own hint and the header's
 * bounds. Every width comes from cellWidth, which asks the table's delegate as a real cell would.
 */
#include "StickerColumn.h"

#include "PackageKind.h"

#include <QEvent>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTableView>

#include <algorithm>

namespace {

// The sticker text of a package: its list label and three ASCII digits.
bool isPackageSticker(const ListData& row)
{
    // A row counts as a package sticker when its book oid is exactly three decimal digits, so an
    // oid such as 12a or 1234 is measured one by one in fit.
    const QString oid = row.bookOid();
    return oid.size() == 3
        && std::all_of(oid.begin(), oid.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

}

StickerColumn::StickerColumn(QTableView* table, int column, const BookList& rows)
    : QObject(table)
    , m_table(table)
    , m_column(column)
    , m_rows(rows)
{
    // In Fixed mode the header no longer sizes the section from its contents, so the width set by
    // fit stays as it is.
    m_table->horizontalHeader()->setSectionResizeMode(m_column, QHeaderView::Fixed);
    m_table->installEventFilter(this);
    // After the header's own handling of the reset.
    connect(m_table->model(), &QAbstractItemModel::modelReset, this, &StickerColumn::fit);
    measureWidest();
    fit();
}

void StickerColumn::fit()
{
    int width = m_widest;
    for (const ListData& row : m_rows) {
        if (!isPackageSticker(row))
            width = std::max(width, cellWidth(row.stat));
    }
    const QHeaderView* header = m_table->horizontalHeader();
    width = std::max(width, header->sectionSizeHint(m_column));
    // For example, a cached width of 60, an odd row of 75 and a header hint of 40 give 75, which
    // is then clamped into the header's minimum and maximum section sizes.
    width = std::clamp(width, header->minimumSectionSize(), header->maximumSectionSize());
    if (header->sectionSize(m_column) != width)
        m_table->horizontalHeader()->resizeSection(m_column, width);
}

bool StickerColumn::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_table && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)) {
        measureWidest();
        fit();
    }
    return QObject::eventFilter(watched, event);
}

void StickerColumn::measureWidest()
{
    // Digits are as wide as each other in most fonts, not in all.
    const QFontMetrics metrics = m_table->fontMetrics();
    QChar digit = u'0';
    // The comparison is strict, so among digits of equal width the lowest one is kept.
    for (char16_t c = u'1'; c <= u'9'; ++c) {
        if (metrics.horizontalAdvance(QChar(c)) > metrics.horizontalAdvance(digit))
            digit = QChar(c);
    }
    m_widest = 0;
    for (const PackageKind& kind : packageKinds())
        m_widest = std::max(m_widest, cellWidth(kind.label + QString(3, digit)));
}

int StickerColumn::cellWidth(const QString& text) const
{
    // The table's delegate, asked about one cell that holds the text, with the options the
    // table gives its cells.
    QStandardItemModel cell(1, 1);
    cell.setData(cell.index(0, 0), text);
    QStyleOptionViewItem option;
    option.initFrom(m_table);
    option.font = m_table->font();
    option.fontMetrics = m_table->fontMetrics();
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.textElideMode = m_table->textElideMode();
    option.widget = m_table;
    QAbstractItemDelegate* delegate = m_table->itemDelegateForColumn(m_column);
    if (!delegate)
        delegate = m_table->itemDelegate();
    // The extra pixel leaves room for the grid line when the grid is shown.
    return delegate->sizeHint(option, cell.index(0, 0)).width() + (m_table->showGrid() ? 1 : 0);
}
