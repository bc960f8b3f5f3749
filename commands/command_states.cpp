// SPDX-License-Identifier: BSD-3-Clause
#include "commands/command_states.h"

#include "core/image.h"
#include "document/quadrel_doc.h"
#include "document/undo_stack.h"
#include "commands/action_registry.h"

#include <QAction>

namespace quadrel {

namespace {

void enable(ActionRegistry& r, const QString& name, bool on) {
    r.action(name)->setEnabled(on);
}

void gridSelectionRules(ActionRegistry& r, const char* grid, const GridSelectionState& s, bool servesSelection) {
    const bool hasSelection = s.areas > 0;
    enable(r, gridCommand(grid, cmd::SelectAll), servesSelection && (s.rows > 0 || s.columns > 0));
    enable(r, gridCommand(grid, cmd::ClearSelection), servesSelection && hasSelection);
    enable(r, gridCommand(grid, cmd::InverseSelection), servesSelection && hasSelection);
    for (const char* c : {cmd::Print, cmd::PrintPreview, cmd::PrintSetup, cmd::ExportCsv})
        enable(r, gridCommand(grid, c), true);
    // The workbook is only made from a table that has columns.
    enable(r, gridCommand(grid, cmd::ExportExcel), s.columns > 0);
}

} // namespace

void updateCommandStates(ActionRegistry& r, const CommandStateInput& in) {
    // What a command needs: an image to threshold or filter, a label image to clean, save or measure,
    // selected cells to make a class of or to split and merge.
    const bool hasImage = in.doc && in.doc->hasImage(kSlotSource);
    const bool hasLabels = hasImage && in.doc->hasImage(kSlotLabels);
    const bool hasSelection = hasLabels && in.doc->GetSelection() && !in.doc->GetSelection()->empty();

    for (const char* c : {cmd::FileOpen, cmd::AppExit, cmd::FavoritesFolder, cmd::AppAbout, cmd::VisitShowroom,
                          cmd::VisitShop, cmd::FeaturesSetup})
        enable(r, c, true);
    for (const char* c : {cmd::LoadROI, cmd::AutomaticThreshold, cmd::ManualThreshold, cmd::GaussianFilter,
                          cmd::SubtractBackground, cmd::LocalThreshold})
        enable(r, c, hasImage);
    for (const char* c : {cmd::FileSave, cmd::FileSaveAs, cmd::FillHoles, cmd::RemoveBorder, cmd::RemoveSmall,
                          cmd::GetObjectFeatures, cmd::NewRuleClass, cmd::SplitTouchingCells})
        enable(r, c, hasLabels);
    for (const char* c : {cmd::NewClass, cmd::SplitCell, cmd::MergeCell, cmd::DeleteCells})
        enable(r, c, hasSelection);

    QAction* fit = r.action(cmd::FitToWindow);
    fit->setEnabled(hasImage);
    fit->setChecked(in.doc && in.doc->fitToWindow());

    // The viewer: zoom and tools need a picture; Undo and Redo name the step they take back or redo.
    for (const char* c : {cmd::ZoomIn, cmd::ZoomOut, cmd::ZoomActual, cmd::ExportView, cmd::ToolSelect,
                          cmd::ToolRectangle, cmd::ToolEllipse, cmd::ToolPolygon})
        enable(r, c, hasImage);
    enable(r, cmd::SelectAllCells, hasLabels);
    enable(r, cmd::SaveROI, hasImage && in.doc->GetROITemplate() != nullptr);
    for (const char* c : {cmd::ViewDisplay, cmd::ViewPlots, cmd::ExportPlot})
        enable(r, c, true);
    QAction* undo = r.action(cmd::EditUndo);
    QAction* redo = r.action(cmd::EditRedo);
    const bool canUndo = in.undo && in.undo->canUndo(), canRedo = in.undo && in.undo->canRedo();
    undo->setEnabled(canUndo);
    redo->setEnabled(canRedo);
    undo->setText(canUndo ? "&Undo " + QString::fromStdString(in.undo->undoName()) : QStringLiteral("&Undo"));
    redo->setText(canRedo ? "&Redo " + QString::fromStdString(in.undo->redoName()) : QStringLiteral("&Redo"));

    // While a step runs in the background, nothing else may change the document under it.
    if (in.busy)
        for (const char* c : {cmd::FileOpen, cmd::FileSave, cmd::FileSaveAs, cmd::LoadROI, cmd::SaveROI,
                              cmd::AutomaticThreshold, cmd::ManualThreshold, cmd::FillHoles, cmd::RemoveBorder,
                              cmd::RemoveSmall, cmd::GaussianFilter, cmd::SubtractBackground, cmd::LocalThreshold,
                              cmd::GetObjectFeatures, cmd::NewClass,
                              cmd::NewRuleClass, cmd::SplitCell, cmd::MergeCell, cmd::DeleteCells,
                              cmd::FeaturesSetup, cmd::EditUndo,
                              cmd::EditRedo, cmd::ToolRectangle, cmd::ToolEllipse, cmd::ToolPolygon})
            enable(r, c, false);

    gridSelectionRules(r, kFeatureGrid, in.featureGrid, true);
    gridSelectionRules(r, kStatisticGrid, in.statisticGrid, false);
    gridSelectionRules(r, kClassGrid, in.classGrid, true);
    enable(r, gridCommand(kClassGrid, cmd::SelectAll), in.classGrid.rows > 0);

    const GridSelectionState& c = in.classGrid;
    enable(r, gridCommand(kClassGrid, cmd::Rename), c.selectedRows == 1 && c.protectedRows == 0);
    enable(r, gridCommand(kClassGrid, cmd::Delete), c.selectedRows > c.protectedRows);
    // Rows picked one by one with Ctrl count as much as a block dragged over. The complement of one class is
    // taken in all the cells.
    for (const char* op : {cmd::Union, cmd::Intersect, cmd::Difference, cmd::Xor})
        enable(r, gridCommand(kClassGrid, op), c.selectedRows > 1);
    enable(r, gridCommand(kClassGrid, cmd::Complement), c.selectedRows >= 1);
    if (in.busy)
        for (const char* op : {cmd::Rename, cmd::Delete, cmd::Union, cmd::Intersect, cmd::Complement, cmd::Difference,
                               cmd::Xor})
            enable(r, gridCommand(kClassGrid, op), false);
}

} // namespace quadrel
