// SPDX-License-Identifier: BSD-3-Clause
#include "grids/grid_printer.h"

#include "grids/grid_model.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPrinter>
#include <algorithm>
#include <vector>

namespace quadrel {

// Lays the table out in printer pixels, scales it down as a whole when it is wider than the page,
// and paints it page by page. Each page gets the title, the header row, then as many rows as fit.
// False when the painter cannot begin, when a further page cannot be started, or when ending the
// painter fails.
bool printTable(const GridTable& table, QPrinter& printer, const QString& title) {
    QPainter painter;
    if (!painter.begin(&printer)) return false;
    QFont font("DejaVu Sans", 9);
    painter.setFont(font);
    const QFontMetrics fm(font, &printer);
    // Cell padding is half the width of an 'M'; the rows are one font height plus that padding.
    const int pad = fm.horizontalAdvance(QLatin1Char('M')) / 2;
    const int rowHeight = fm.height() + pad;

    // The row key column first, as the exports have it (the feature table's Id, the statistic's name); else
    // the row headers when they have text.
    const bool key = !table.rowKeyColumn.isEmpty();
    // An absent row header prints as an empty cell. With a row key column, a present header
    // without text prints its lparam number.
    auto rowText = [&](int row) {
        const GridHeader& h = table.rowHeaders[static_cast<size_t>(row)];
        if (!h.present) return QString();
        return key && h.text.isEmpty() ? QString::number(h.lparam) : h.text;
    };
    // The row header column is printed whenever there is a key column, or any row header has text
    // (present or not).
    bool rowHeaderText = key;
    for (const GridHeader& h : table.rowHeaders)
        rowHeaderText = rowHeaderText || !h.text.isEmpty();

    // Column widths: the widest text of each column, the row header column first when it has text.
    std::vector<int> widths;
    // Each width is the widest of the header text and every row's text, plus padding on both
    // sides.
    if (rowHeaderText) {
        int w = fm.horizontalAdvance(table.rowKeyColumn);
        for (int r = 0; r < table.rows; ++r)
            w = std::max(w, fm.horizontalAdvance(rowText(r)));
        widths.push_back(w + 2 * pad);
    }
    for (int c = 0; c < table.columns; ++c) {
        int w = fm.horizontalAdvance(table.columnHeaders[static_cast<size_t>(c)].text);
        for (int r = 0; r < table.rows; ++r)
            w = std::max(w, fm.horizontalAdvance(table.displayText(r, c)));
        widths.push_back(w + 2 * pad);
    }
    int total = 0;
    for (int w : widths)
        total += w;

    // The paint rectangle in device pixels, the same unit the printer's font metrics measure in.
    const QRectF page = printer.pageLayout().paintRectPixels(printer.resolution());
    // Shrinks only, never enlarges. A 2000-pixel table on a 1000-pixel page gives 0.5, and every
    // later length is in the scaled units. The total > 0 test keeps an empty width list from
    // dividing by zero.
    const double scale = total > page.width() && total > 0 ? page.width() / total : 1.0;
    painter.scale(scale, scale);
    // For example, with pageHeight 1000 and rowHeight 20, the title takes 40. That leaves 960 / 20
    // = 48 rows, minus one for the header, so 47 rows per page. There is always at least one.
    const double pageHeight = page.height() / scale;
    const int titleHeight = rowHeight * 2;
    const int rowsPerPage = std::max(1, static_cast<int>((pageHeight - titleHeight) / rowHeight) - 1);

    auto drawRow = [&](int y, const QStringList& texts, bool header) {
        int x = 0;
        // Stops at the shorter of the widths and the texts, so a short text list leaves the
        // remaining cells undrawn.
        for (size_t i = 0; i < widths.size() && i < static_cast<size_t>(texts.size()); ++i) {
            const QRect cellRect(x, y, widths[i], rowHeight);
            if (header) painter.fillRect(cellRect, QColor(230, 230, 230));
            painter.drawRect(cellRect);
            // Header cells and the row header column align left; data cells align right.
            const bool left = header || (rowHeaderText && i == 0);
            painter.drawText(cellRect.adjusted(pad, 0, -pad, 0),
                             Qt::AlignVCenter | (left ? Qt::AlignLeft : Qt::AlignRight), texts[static_cast<int>(i)]);
            x += widths[i];
        }
    };

    QStringList header;
    if (rowHeaderText) header << table.rowKeyColumn;
    for (int c = 0; c < table.columns; ++c)
        header << table.columnHeaders[static_cast<size_t>(c)].text;

    int row = 0;
    // A do-while, so a table with no rows still prints one page with the title and header.
    do {
        painter.drawText(QRect(0, 0, static_cast<int>(page.width() / scale), rowHeight), Qt::AlignLeft, title);
        int y = titleHeight;
        drawRow(y, header, true);
        y += rowHeight;
        for (int n = 0; n < rowsPerPage && row < table.rows; ++n, ++row) {
            QStringList texts;
            if (rowHeaderText) texts << rowText(row);
            for (int c = 0; c < table.columns; ++c)
                texts << table.displayText(row, c);
            drawRow(y, texts, false);
            y += rowHeight;
        }
        // The painter is ended before giving up, so the printer is not left mid-job.
        if (row < table.rows && !printer.newPage()) {
            painter.end();
            return false;
        }
    } while (row < table.rows);
    return painter.end();
}

} // namespace quadrel
