// SPDX-License-Identifier: BSD-3-Clause
#include "grids/grid_view.h"

#include "document/profile.h"
#include "document/quadrel_doc.h"
#include "grids/csv_export.h"
#include "grids/grid_model.h"
#include "grids/grid_printer.h"
#include "grids/xlsx_export.h"
#include "commands/action_registry.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QKeyEvent>
#include <QLocale>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QStandardPaths>
#include <QUrl>

namespace quadrel {

// The model is parented to the view and lives as long as it does. The view registers itself with
// the document here and unregisters in the destructor.
CGridView::CGridView(CQuadrelDoc& doc, ActionRegistry& registry, const char* gridName, const QString& title,
                     QWidget* parent)
    : QTableView(parent), m_registry(registry), m_doc(doc), m_gridName(gridName), m_title(title),
      m_model(new GridModel(this)) {
    setObjectName(QString("%1Grid").arg(gridName));
    setModel(m_model);
    setShowGrid(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setWordWrap(false);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setHighlightSections(false);
    // Column widths fit the first rows and those in view: measuring thousands of rows would hold up the
    // window after every measurement.
    horizontalHeader()->setResizeContentsPrecision(200);
    // A click on a column header sorts by it (ascending, descending, then the document's order again).
    horizontalHeader()->setSortIndicatorClearable(true);
    // Column -1 means no column is sorted at first, so rows keep the document's order.
    horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    setSortingEnabled(true);
    // Only commands the registry holds for this grid get bound; the rest are skipped silently.
    bindCommand(cmd::SelectAll, &CGridView::selectAllCells);
    bindCommand(cmd::ClearSelection, &CGridView::clearCellSelection);
    bindCommand(cmd::InverseSelection, &CGridView::invertCellSelection);
    bindCommand(cmd::ExportCsv, &CGridView::exportToCsv);
    bindCommand(cmd::ExportExcel, &CGridView::exportToExcel);
    bindCommand(cmd::Print, &CGridView::print);
    bindCommand(cmd::PrintPreview, &CGridView::printPreview);
    bindCommand(cmd::PrintSetup, &CGridView::printSetup);
    m_doc.addView(this);
}

CGridView::~CGridView() {
    m_doc.removeView(this);
}

// The command name is built from the grid's name and the bare command. The view is the
// connection's context, so Qt drops the connection when the view is destroyed.
void CGridView::bindCommand(const char* command, void (CGridView::*slot)()) {
    const QString name = gridCommand(m_gridName, command);
    if (!m_registry.contains(name)) return;
    connect(m_registry.action(name), &QAction::triggered, this, [this, slot] { (this->*slot)(); });
}

const GridTable& CGridView::table() const {
    return m_model->table();
}

// Hints this view sent itself are ignored, so its own changes do not come back as a refill.
void CGridView::onUpdate(CQuadrelDoc&, int hint, CDocumentView* sender) {
    if (sender == this) return;
    documentUpdate(hint);
}

// Refilling the model resets its selection. Running it quietly keeps that reset from reaching
// selectionHook, while stateChanged still tells listeners the content changed.
void CGridView::setTable(GridTable t) {
    quietly([&] { m_model->setTable(std::move(t)); });
    Q_EMIT stateChanged();
}

// Base handling runs first, so the selection model is current when the hook reads it. Quiet
// changes skip the hook but still signal stateChanged.
void CGridView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    QTableView::selectionChanged(selected, deselected);
    if (!m_quiet) selectionHook();
    Q_EMIT stateChanged();
}

// An empty table has nothing to select, so the call does nothing.
void CGridView::selectAllCells() {
    if (m_model->rowCount() == 0 || m_model->columnCount() == 0) return;
    selectAll();
}

void CGridView::clearCellSelection() {
    selectionModel()->clearSelection();
}

// Starts from one range covering the whole table and toggles each old range out of it. For
// example, in a 3x3 table with row 0 selected, the result is rows 1 and 2.
void CGridView::invertCellSelection() {
    if (m_model->rowCount() == 0 || m_model->columnCount() == 0) return;
    const QItemSelection old = selectionModel()->selection();
    QItemSelection inverted(m_model->index(0, 0), m_model->index(m_model->rowCount() - 1, m_model->columnCount() - 1));
    // Toggling the old areas out of the whole table leaves exactly what was not selected.
    for (const QItemSelectionRange& range : old)
        inverted.merge(QItemSelection(range.topLeft(), range.bottomRight()), QItemSelectionModel::Toggle);
    // ClearAndSelect replaces the old selection rather than adding to it.
    selectionModel()->select(inverted, QItemSelectionModel::ClearAndSelect);
}

// A flag per model row merges overlapping areas and yields rows in increasing order. Rows 2-4 and
// 3-5 give 2, 3, 4, 5. Indices outside the model are ignored.
std::vector<int> CGridView::selectedRows() const {
    std::vector<int> rows;
    const QItemSelection sel = selectionModel()->selection();
    std::vector<bool> seen(static_cast<size_t>(m_model->rowCount()), false);
    for (const QItemSelectionRange& range : sel)
        for (int r = range.top(); r <= range.bottom(); ++r)
            if (r >= 0 && r < static_cast<int>(seen.size())) seen[static_cast<size_t>(r)] = true;
    for (size_t r = 0; r < seen.size(); ++r)
        if (seen[r]) rows.push_back(static_cast<int>(r));
    return rows;
}

// lastAreaRows is only set when something is selected; otherwise it keeps GridSelectionState's
// default.
GridSelectionState CGridView::selectionState() const {
    GridSelectionState s;
    s.rows = m_model->rowCount();
    s.columns = m_model->columnCount();
    const QItemSelection sel = selectionModel()->selection();
    s.areas = static_cast<int>(sel.size());
    if (!sel.isEmpty()) s.lastAreaRows = sel.last().height();
    s.selectedRows = static_cast<int>(selectedRows().size());
    return s;
}

// The menu is rebuilt on each call from the derived table's command list. exec blocks until it
// closes.
void CGridView::showContextMenu(const QPoint& globalPos) {
    QMenu menu(this);
    m_registry.fill(&menu, contextMenuCommands());
    menu.exec(globalPos);
}

// Any button other than the right one gets the normal table handling.
void CGridView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::RightButton) {
        QTableView::mousePressEvent(event);
        return;
    }
    // A right click inside the selection keeps it, so that the menu's commands act on all of it; the
    // clicked row becomes the focus. Outside the selection the clicked cell becomes the selection.
    const QModelIndex index = indexAt(event->position().toPoint());
    // A right click beside the cells neither changes the selection nor opens a menu.
    if (!index.isValid()) return;
    setFocus(Qt::MouseFocusReason);
    // In row selection mode, a click counts as inside when its whole row is selected; otherwise
    // the clicked cell itself must be selected.
    const bool inside = selectionBehavior() == SelectRows ? selectionModel()->isRowSelected(index.row(), {})
                                                          : selectionModel()->isSelected(index);
    if (inside) {
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    } else {
        const auto flags = QItemSelectionModel::ClearAndSelect | (selectionBehavior() == SelectRows
                                                                      ? QItemSelectionModel::Rows
                                                                      : QItemSelectionModel::NoUpdate);
        // Making the clicked index current with ClearAndSelect selects it alone; in row mode the
        // Rows flag widens that to the whole row.
        selectionModel()->setCurrentIndex(index, flags);
    }
    showContextMenu(event->globalPosition().toPoint());
}

void CGridView::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() == QContextMenuEvent::Mouse) return; // the right button press opened it already
    showKeyboardMenu();
}

void CGridView::keyPressEvent(QKeyEvent* event) {
    // The menu key arrives as a context menu event; Shift+F10 is the other key the desktops use for it.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        showKeyboardMenu();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

// Uses the current row, else the last selected row. It falls back to the viewport's top-left
// corner when there is no row, no column, or the cell is scrolled out of view.
void CGridView::showKeyboardMenu() {
    const std::vector<int> rows = selectedRows();
    int row = currentIndex().row();
    if (row < 0 && !rows.empty()) row = rows.back();
    QPoint at = viewport()->rect().topLeft();
    if (row >= 0 && m_model->columnCount() > 0) {
        // A negative current column is clamped to the first column.
        const QRect cell = visualRect(m_model->index(row, std::max(0, currentIndex().column())));
        if (viewport()->rect().intersects(cell)) at = cell.bottomLeft();
    }
    showContextMenu(viewport()->mapToGlobal(at));
}

// Example: with document /data/scan.qdr, title Statistics, extension csv and no remembered folder,
// the result is /data/scan-Statistics.csv. A remembered folder counts only if it still is a
// directory. An unsaved document uses the home folder and the base "Untitled".
QString CGridView::proposedExportPath(const char* folderKey, const QString& extension) const {
    const QFileInfo image(QString::fromStdString(m_doc.GetPathName()));
    QString folder = QString::fromStdString(CProfile("Path").getString(folderKey, ""));
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = !m_doc.GetPathName().empty() && image.absoluteDir().exists() ? image.absolutePath() : QDir::homePath();
    const QString base = m_doc.GetPathName().empty() ? QStringLiteral("Untitled") : image.completeBaseName();
    return QDir(folder).filePath(QString("%1-%2.%3").arg(base, m_title, extension));
}

// A cancelled dialog ends the export. A name without a suffix gets ".csv". The chosen folder is
// remembered before the file is written.
void CGridView::exportToCsv() {
    CProfile paths("Path");
    const std::optional<std::string> chosen = m_doc.ui().chooseSaveFile(
        "Export As CSV", "CSV Files (*.csv)", proposedExportPath("ExportCSVDir", "csv").toStdString());
    if (!chosen) return;
    QString path = QString::fromStdString(*chosen);
    if (QFileInfo(path).suffix().isEmpty()) path += ".csv";
    paths.writeString("ExportCSVDir", QFileInfo(path).absolutePath().toStdString());
    // The worker writes a copy: the table may be refilled while it writes.
    auto written = std::make_shared<std::pair<bool, QString>>(false, QString());
    auto task = [written, path, t = table()] { written->first = writeCsvFile(t, path, &written->second); };
    // When the runner cannot start the task, the method returns without a message.
    if (!runTask("Export As CSV", task)) return;
    if (!written->first)
        m_doc.ui().showMessage(
            UiServices::MessageKind::Error,
            QString("The table could not be written to %1: %2").arg(path, written->second).toStdString());
}

// Without an installed runner the task runs on this thread, and the call reports that it started.
bool CGridView::runTask(const QString& name, const std::function<void()>& task) {
    if (m_runTask) return m_runTask(name, task);
    task();
    return true;
}

// A table without columns is not exported; writeXlsx would refuse it anyway.
void CGridView::exportToExcel() {
    if (m_model->columnCount() == 0) return;
    // The workbook goes where the user says: a file in the private temporary folder would be gone, with
    // the user's edits, when the program ends.
    const std::optional<std::string> chosen = m_doc.ui().chooseSaveFile(
        "Export To Excel", "Excel workbooks (*.xlsx)", proposedExportPath("ExportExcelDir", "xlsx").toStdString());
    if (!chosen) return;
    QString path = QString::fromStdString(*chosen);
    if (QFileInfo(path).suffix().isEmpty()) path += ".xlsx";
    CProfile("Path").writeString("ExportExcelDir", QFileInfo(path).absolutePath().toStdString());
    auto written = std::make_shared<std::pair<bool, std::string>>(false, std::string());
    auto task = [written, file = path.toStdString(), t = table()] {
        written->first = writeXlsx(t, file, written->second);
    };
    if (!runTask("Export To Excel", task)) return;
    if (!written->first) {
        m_doc.ui().showMessage(UiServices::MessageKind::Error, "The workbook could not be written: " + written->second);
        return;
    }
    // After a good write the workbook is opened with the desktop's handler for the file. If that
    // fails, only a warning is shown and the file stays.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        m_doc.ui().showMessage(UiServices::MessageKind::Warning,
                               QString("The workbook %1 was written, but no spreadsheet application could open it.")
                                   .arg(path)
                                   .toStdString());
}

// Created on first use at high resolution, unless setPrinter already installed a shared printer.
QPrinter& CGridView::printer() {
    if (!m_printer) m_printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    return *m_printer;
}

// Example: "Statistics - scan.qdr - classes: A, B - " followed by the current date and time in the
// locale's short format. With no active classes the middle part reads "all cells".
QString CGridView::printTitle() const {
    const std::string& path = m_doc.GetPathName();
    const QString file = path.empty() ? QStringLiteral("Untitled") : QFileInfo(QString::fromStdString(path)).fileName();
    QStringList classes;
    for (const std::string& c : *m_doc.GetActiveClasses())
        classes << QString::fromStdString(c);
    const QString date = QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
    return QString("%1 - %2 - classes: %3 - %4")
        .arg(m_title, file, classes.isEmpty() ? QStringLiteral("all cells") : classes.join(", "), date);
}

bool CGridView::printTo(QPrinter& p) {
    return printTable(table(), p, printTitle());
}

// The dialog edits the same printer object that printTo then uses. Cancelling prints nothing.
void CGridView::print() {
    QPrintDialog dialog(&printer(), this);
    if (dialog.exec() != QDialog::Accepted) return;
    if (!printTo(printer()))
        m_doc.ui().showMessage(UiServices::MessageKind::Error,
                               "The table could not be printed: the printer did not start.");
}

void CGridView::printPreview() {
    QPrintPreviewDialog dialog(&printer(), this);
    // The preview asks for a repaint whenever its settings change; each repaint prints into the
    // preview's own printer, and the result is ignored.
    connect(&dialog, &QPrintPreviewDialog::paintRequested, this, [this](QPrinter* p) { printTo(*p); });
    dialog.exec();
}

// Page settings are changed on the view's printer, so later prints and previews use them.
void CGridView::printSetup() {
    QPageSetupDialog dialog(&printer(), this);
    dialog.exec();
}

} // namespace quadrel
