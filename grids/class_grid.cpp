// SPDX-License-Identifier: BSD-3-Clause
#include "grids/class_grid.h"

#include "document/quadrel_doc.h"
#include "grids/grid_model.h"
#include "commands/action_registry.h"

#include <QAction>
#include <QHeaderView>

namespace quadrel {

// Lists the document's classes with their sizes and keeps the row selection and the document's
// active classes in step both ways: selecting rows sets the active classes, and a feature-values
// hint reselects rows from them. A classes hint rebuilds the table, keeping the focus row across
// the rebuild. The commands bound here rename, delete and combine classes. Built-in classes count
// as protected rows, and rename and delete refuse them.
CClassGridView::CClassGridView(CQuadrelDoc& doc, ActionRegistry& registry, QWidget* parent)
    : CGridView(doc, registry, kClassGrid, "Classes", parent) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // The three-pixel row header matches the leftHeaderWidth of 3 that refill sets in the table.
    verticalHeader()->setMinimumSectionSize(3);
    verticalHeader()->setFixedWidth(3);
    // The name takes what the size leaves.
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(false);
    // Only the name column can be edited; a finished edit comes back through cellEdited to
    // renameFinished.
    model().setEditableColumn(0);
    connect(&model(), &GridModel::cellEdited, this, &CClassGridView::renameFinished);
    auto bind = [&](const char* c, auto f) {
        connect(m_registry.action(gridCommand(kClassGrid, c)), &QAction::triggered, this, f);
    };
    bind(cmd::Rename, [this] { rename(); });
    bind(cmd::Delete, [this] { deleteSelected(); });
    bind(cmd::Union, [this] { combine(ClassOperation::Union); });
    bind(cmd::Intersect, [this] { combine(ClassOperation::Intersect); });
    bind(cmd::Complement, [this] { combine(ClassOperation::Complement); });
    bind(cmd::Difference, [this] { combine(ClassOperation::Difference); });
    bind(cmd::Xor, [this] { combine(ClassOperation::Xor); });
    refill();
}

std::vector<QString> CClassGridView::contextMenuCommands() const {
    auto g = [](const char* c) { return gridCommand(kClassGrid, c); };
    // Empty entries sit between groups of commands; NewRuleClass is passed as it stands, not
    // through gridCommand like the rest.
    return {g(cmd::Rename),
            g(cmd::Delete),
            {},
            cmd::NewRuleClass,
            {},
            g(cmd::Union),
            g(cmd::Intersect),
            g(cmd::Complement),
            g(cmd::Difference),
            g(cmd::Xor),
            {},
            g(cmd::SelectAll),
            g(cmd::ClearSelection),
            g(cmd::InverseSelection)};
}

void CClassGridView::documentUpdate(int hint) {
    if (hint == kHintClasses)
        refill();
    // Every change of the active classes recomputes the feature values: the highlight follows them.
    else if (hint == kHintFeatureValues)
        selectionFromActiveClasses();
}

// Both name lists are sorted before comparing, so active {B, A} against shown {A, B} counts as
// equal and leaves the selection untouched.
void CClassGridView::selectionFromActiveClasses() {
    const auto active = document().GetActiveClasses();
    QStringList wanted;
    for (const std::string& n : *active)
        wanted << QString::fromStdString(n);
    QStringList shown = selectedNames();
    QStringList sortedWanted = wanted;
    sortedWanted.sort();
    shown.sort();
    if (shown == sortedWanted) return;
    QItemSelection selection;
    const GridTable& t = table();
    // A wanted class selects its whole row, from the name column to the last column.
    for (int r = 0; r < t.rows; ++r)
        if (wanted.contains(t.at(r, 0).value.toString()))
            selection.select(model().index(r, 0), model().index(r, t.columns - 1));
    quietly([&] { selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect); });
}

GridSelectionState CClassGridView::selectionState() const {
    GridSelectionState s = CGridView::selectionState();
    for (const QString& n : selectedNames())
        if (isBuiltInClass(n.toStdString())) ++s.protectedRows;
    return s;
}

void CClassGridView::refill() {
    // The focus row names the class the set operations start from: it survives a refill.
    const QString focus = focusName();
    const auto classes = document().GetClasses();
    GridTable t;
    // One row per class and two columns: the name, then the size.
    t.resize(static_cast<int>(classes->size()), 2);
    t.topHeaderRows = 1;
    t.leftHeaderColumns = 1;
    t.leftHeaderWidth = 3;
    t.setColumnHeader(0, "Name", 90, 0);
    t.setColumnHeader(1, "Size", 10, 0);
    int r = 0;
    for (const auto& [name, list] : *classes) {
        t.at(r, 0).value = QString::fromStdString(name);
        // A class with no list shows size 0.
        t.at(r, 1).value = static_cast<int>(list ? list->size() : 0);
        ++r;
    }
    setTable(std::move(t));
    // The size column is sized to its contents first, because fitColumns gives the name column
    // whatever width the size column leaves.
    resizeColumnToContents(1);
    fitColumns();
    selectionFromActiveClasses();
    // Setting the current index with NoUpdate moves the focus row without changing the selection
    // just made; with an empty focus name the loop does not run.
    for (int row = 0; row < table().rows && !focus.isEmpty(); ++row)
        if (table().at(row, 0).value.toString() == focus)
            quietly([&] { selectionModel()->setCurrentIndex(model().index(row, 0), QItemSelectionModel::NoUpdate); });
}

void CClassGridView::resizeEvent(QResizeEvent* event) {
    CGridView::resizeEvent(event);
    fitColumns();
}

void CClassGridView::fitColumns() {
    // The two columns fill the width: the size column keeps its content width, the name takes the rest.
    const int sizeWidth = std::max(columnWidth(1), horizontalHeader()->sectionSizeHint(1));
    // With a 200-pixel viewport and a 50-pixel size column, the name column gets 150; it never
    // goes below 40, so a 70-pixel viewport still gives it 40.
    setColumnWidth(0, std::max(40, viewport()->width() - sizeWidth));
}

QStringList CClassGridView::selectedNames() const {
    QStringList names;
    for (int row : selectedRows())
        names << table().at(row, 0).value.toString();
    return names;
}

QString CClassGridView::focusName() const {
    const int row = currentIndex().row();
    if (row < 0 || row >= table().rows) return {};
    return table().at(row, 0).value.toString();
}

void CClassGridView::selectionHook() {
    const QStringList names = selectedNames();
    // An empty selection leaves the active classes as they were.
    if (names.isEmpty()) return;
    std::vector<std::string> active;
    for (const QString& n : names)
        active.push_back(n.toStdString());
    document().SetActiveClasses(std::move(active));
}

void CClassGridView::rename() {
    const QModelIndex focus = currentIndex();
    if (!focus.isValid()) return;
    if (isBuiltInClass(table().at(focus.row(), 0).value.toString().toStdString())) {
        document().ui().showStatus("The program's own classes cannot be renamed.");
        return;
    }
    const QModelIndex nameCell = model().index(focus.row(), 0);
    // The old name is kept because the cell holds the typed text by the time renameFinished runs;
    // if it is empty, renameFinished reads the name from the table.
    m_oldName = table().at(focus.row(), 0).value.toString();
    edit(nameCell);
}

void CClassGridView::renameFinished(int row, int column, const QString& text) {
    if (column != 0 || row < 0 || row >= table().rows) return;
    const QString oldName = m_oldName.isEmpty() ? table().at(row, 0).value.toString() : m_oldName;
    m_oldName.clear();
    const QString newName = text.trimmed();
    // An empty or unchanged name, or a built-in class on either side, puts the old name back in
    // the cell.
    if (newName.isEmpty() || newName == oldName || isBuiltInClass(oldName.toStdString()) ||
        isBuiltInClass(newName.toStdString())) {
        model().setCellValue(row, 0, oldName);
        return;
    }
    // If the document refuses the rename, the cell shows the old name again.
    if (document().RenameClass(oldName.toStdString(), newName.toStdString()))
        model().setCellValue(row, 0, newName);
    else
        model().setCellValue(row, 0, oldName);
    Q_EMIT stateChanged();
}

void CClassGridView::deleteSelected() {
    QStringList names;
    for (const QString& n : selectedNames())
        if (!isBuiltInClass(n.toStdString())) names << n;
    if (names.isEmpty()) {
        document().ui().showStatus("The program's own classes cannot be deleted.");
        return;
    }
    // The question has no Cancel, so a host without a window answers No and nothing is deleted.
    const QString question = names.size() == 1 ? QString("Delete the class \"%1\"?").arg(names.front())
                                               : QString("Delete the %1 classes %2?").arg(names.size()).arg(names.join(", "));
    if (document().ui().ask(question.toStdString(), false) != UiServices::Answer::Yes) return;
    for (const QString& n : names)
        document().DeleteClass(n.toStdString());
    // The classes still there stay active; without any, the program's default class is.
    std::vector<std::string> active;
    for (const std::string& n : *document().GetActiveClasses())
        if (document().ClassExists(n)) active.push_back(n);
    // Falls back to kInsideROI, then to kAllCells, taking the first that exists.
    if (active.empty())
        for (const char* fallback : {kInsideROI, kAllCells})
            if (document().ClassExists(fallback)) {
                active.push_back(fallback);
                break;
            }
    // The table is rebuilt before the active classes are set, so the rows of deleted classes are
    // gone before the selection follows the new active set.
    refill();
    document().SetActiveClasses(std::move(active));
}

void CClassGridView::combine(ClassOperation op) {
    std::vector<std::shared_ptr<TCellIdList>> selected;
    for (const QString& n : selectedNames())
        selected.push_back(document().FindClass(n.toStdString()));
    // The focus class is the class the set operation starts from.
    std::shared_ptr<TCellIdList> focus = document().FindClass(focusName().toStdString());
    // The complement of a class alone is taken in all the cells.
    if (op == ClassOperation::Complement && selected.size() == 1 && selected.front()) {
        focus = selected.front();
        selected.push_back(document().FindClass(kAllCells));
    }
    std::unique_ptr<TCellIdList> result = combineClasses(op, selected, focus);
    // A class is added only when combineClasses returns a result.
    if (result) document().AddClass(*result);
}

} // namespace quadrel
