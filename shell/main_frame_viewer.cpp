// SPDX-License-Identifier: BSD-3-Clause
// The main window and its viewer: tools, the image's context menu, drawn regions.
#include "shell/main_frame.h"

#include "core/threshold_methods.h"

#include "shell/plane_bar.h"
#include "shell/plane_chooser.h"

#include <QLabel>

#include "core/image.h"
#include "document/profile.h"
#include "document/quadrel_doc.h"
#include "document/ddm_layout.h"
#include "grids/class_grid.h"
#include "grids/csv_export.h"
#include "grids/feature_grid.h"
#include "grids/scientific_format.h"
#include "grids/statistic_grid.h"
#include "properties/property_grid_view.h"
#include "shell/about_dialog.h"
#include "commands/action_registry.h"
#include "commands/command_states.h"
#include "shell/elide.h"
#include "core/progress.h"
#include "core/threshold.h"
#include "properties/property_items.h"
#include "shell/favorites_panel.h"
#include "shell/file_filters.h"
#include "shell/image_view.h"
#include "shell/program_icon.h"
#include "shell/qt_ui_services.h"
#include "shell/background_step.h"
#include "shell/channel_composite.h"
#include "shell/display_panel.h"
#include "shell/plots_panel.h"
#include "document/query_rules.h"
#include "roi/roi.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFileInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPrinter>
#include <QSaveFile>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QHBoxLayout>
#include <QTimer>
#include <QUrl>
#include <QScrollBar>
#include <array>
#include <cmath>
#include <utility>
#include <spdlog/spdlog.h>

namespace quadrel {

// Connects the viewer's commands to the frame: undo and redo, zoom, selection, the drawing tools,
// the exports, the class-grid commands, page stepping, and the image's context menu.
void CMainFrame::connectViewer() {
    ActionRegistry& r = *m_registry;
    CImageView* view = m_imageView;
    // Undo and redo put back the members the step replaced; the panels show them again.
    auto history = [this](bool undo) {
        // Undo and redo are ignored while a background step holds the document.
        if (m_background->busy()) return;
        // The step's name is read before undo or redo moves the stack, so the message names the
        // step just undone or redone.
        const QString name = QString::fromStdString(undo ? m_undo.undoName() : m_undo.redoName());
        const bool done = undo ? m_undo.undo(m_doc) : m_undo.redo(m_doc);
        // The undone step replaced document members behind the property view's back, so its items
        // are rebuilt.
        m_propertyView->refreshItems();
        statusBar()->showMessage(done ? QString(undo ? "Undone: %1" : "Redone: %1").arg(name)
                                      : QStringLiteral("Nothing to %1").arg(undo ? "undo" : "redo"));
        refresh();
    };
    connect(r.action(cmd::EditUndo), &QAction::triggered, this, [history] { history(true); });
    connect(r.action(cmd::EditRedo), &QAction::triggered, this, [history] { history(false); });
    // Zoom In answers to "+", "=" and the platform's standard zoom-in key.
    r.action(cmd::ZoomIn)->setShortcuts({QKeySequence("+"), QKeySequence("="), QKeySequence(QKeySequence::ZoomIn)});
    r.action(cmd::ZoomOut)->setShortcuts({QKeySequence("-"), QKeySequence(QKeySequence::ZoomOut)});
    connect(r.action(cmd::ZoomIn), &QAction::triggered, view, &CImageView::zoomIn);
    connect(r.action(cmd::ZoomOut), &QAction::triggered, view, &CImageView::zoomOut);
    connect(r.action(cmd::ZoomActual), &QAction::triggered, view, [view] { view->setZoom(1.0); });
    connect(view, &CImageView::zoomChanged, this, [this](double z) {
        // In "Fit to window" the scale follows the window; the label says the one drawn.
        const bool fit = m_doc.fitToWindow() && m_doc.hasImage(kSlotSource);
        // Fit mode rounds to one decimal: z = 0.4567 gives round(456.7) / 10 = 45.7, shown as
        // "Zoom 45.7 % (fit to window)". Otherwise up to four significant digits are shown: z = 2
        // gives "Zoom 200 %".
        m_zoomLabel->setText(fit ? QString("Zoom %1 % (fit to window)").arg(std::round(z * 1000) / 10, 0, 'g', 4)
                                 : QString("Zoom %1 %").arg(z * 100, 0, 'g', 4));
        refresh();
    });
    connect(view, &CImageView::readoutChanged, m_readout, &QLabel::setText);
    connect(r.action(cmd::SelectAllCells), &QAction::triggered, this, [this] {
        m_doc.SetSelection(m_doc.WorkingCells(), nullptr);
        refresh();
    });

    // The drawing tools are one choice.
    const std::pair<const char*, CImageView::Tool> tools[] = {{cmd::ToolSelect, CImageView::Tool::Select},
                                                              {cmd::ToolRectangle, CImageView::Tool::Rectangle},
                                                              {cmd::ToolEllipse, CImageView::Tool::Ellipse},
                                                              {cmd::ToolPolygon, CImageView::Tool::Polygon}};
    for (const auto& [name, tool] : tools) {
        QAction* a = r.action(name);
        // The tool is captured by value, and setTool receives it as its int so it can index the
        // hint table.
        connect(a, &QAction::triggered, this, [this, t = tool] { setTool(static_cast<int>(t)); });
    }
    // The Select tool starts checked, matching the view's starting tool.
    r.action(cmd::ToolSelect)->setChecked(true);
    connect(view, &CImageView::regionDrawn, this,
            [this](CImageView::Tool tool, const QPolygonF& points) { applyDrawnRegion(static_cast<int>(tool), points); });
    connect(r.action(cmd::SaveROI), &QAction::triggered, this, &CMainFrame::onSaveROI);
    connect(r.action(cmd::ExportView), &QAction::triggered, this, &CMainFrame::onExportView);
    connect(r.action(cmd::ExportPlot), &QAction::triggered, this, [this] {
        const std::string& image = m_doc.GetPathName();
        // Proposes "<name>-plot.png" beside the open image, e.g. "/data/cells.tif" gives
        // "/data/cells-plot.png". Without an image path it proposes "plot.png" in the home folder.
        const QString proposal =
            image.empty() ? QDir::homePath() + "/plot.png"
                          : QFileInfo(QString::fromStdString(image)).absolutePath() + "/" +
                                QFileInfo(QString::fromStdString(image)).completeBaseName() + "-plot.png";
        std::optional<std::string> chosen = m_doc.ui().chooseSaveFile(
            "Export Plot", "PNG Image (*.png);;SVG Drawing (*.svg);;PDF Document (*.pdf)", proposal.toStdString());
        if (!chosen) return;
        QString path = QString::fromStdString(*chosen);
        // A chosen name without an extension is written as PNG.
        if (QFileInfo(path).suffix().isEmpty()) path += ".png";
        QString error;
        if (!m_plots->exportPlot(path, error))
            m_doc.ui().showMessage(UiServices::MessageKind::Error, ("The plot could not be exported: " + error).toStdString());
        else
            statusBar()->showMessage("Exported the plot to " + elidePath(path));
    });

    // Delete removes the classes selected in the class view, when it has the focus.
    QAction* del = r.action(gridCommand(kClassGrid, cmd::Delete));
    // With this context the shortcut fires only while the class grid or one of its children has
    // the focus, so Delete elsewhere keeps its own meaning.
    del->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_classGrid->addAction(del);
    // The class commands of the class view name the step they make.
    for (const char* op : {cmd::Rename, cmd::Delete, cmd::Union, cmd::Intersect, cmd::Complement, cmd::Difference,
                           cmd::Xor}) {
        QAction* a = r.action(gridCommand(kClassGrid, op));
        connect(a, &QAction::triggered, this, [this, a] {
            // m_pendingStep names the command at once, while its change is about to be made.
            m_pendingStep = ActionRegistry::plainText(a);
            // The step is recorded from the event loop after the trigger's handlers have returned,
            // so it captures what the command replaced.
            QTimer::singleShot(0, this, [this, a] { recordStep(ActionRegistry::plainText(a)); });
        });
    }
    m_zoomLabel->setText("Zoom 100 %");

    // Page Up and Page Down move through the pages while the picture has the focus; elsewhere they page the
    // tables as before.
    for (const auto& [name, step] : {std::pair{cmd::NextPage, 1}, std::pair{cmd::PreviousPage, -1}}) {
        QAction* a = r.action(name);
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        view->addAction(a);
        // The target page is checked against the page count before opening, so at the first or
        // last page the key does nothing.
        connect(a, &QAction::triggered, this, [this, d = step] {
            const CQuadrelDoc::PictureOrigin& o = m_doc.GetPictureOrigin();
            if (o.page + d >= 0 && o.page + d < o.pages) openPlane(o.page + d, o.channel);
        });
    }

    connect(r.action(cmd::MeasureAllPages), &QAction::triggered, this, [this] {
        const QFileInfo image(QString::fromStdString(m_doc.GetPathName()));
        // Proposes "<name>-all-pages.csv" in the image's folder; a name chosen without an
        // extension gets ".csv".
        const QString proposal = image.absolutePath() + "/" + image.completeBaseName() + "-all-pages.csv";
        const std::optional<std::string> chosen =
            m_doc.ui().chooseSaveFile("Measure All Pages", "CSV files (*.csv)", proposal.toStdString());
        if (!chosen) return;
        QString path = QString::fromStdString(*chosen);
        if (QFileInfo(path).suffix().isEmpty()) path += ".csv";
        measureAllPages(path);
    });

    // The cell commands at the cells: a right click on a cell outside the selection selects it alone.
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { imageContextMenu(at); });
}

void CMainFrame::imageContextMenu(const QPoint& at) {
    if (!m_doc.hasImage(kSlotSource)) return;
    // A right click in the Select tool, outside the current selection, first selects the cell
    // under the pointer. It does not do so while a background step runs.
    if (!m_background->busy() && m_imageView->tool() == CImageView::Tool::Select) {
        TCellId cell;
        const QPoint px = m_imageView->imagePixelAt(at);
        if (m_doc.CellAt(PointI{px.x(), px.y()}, cell) && !m_doc.GetSelection()->contains(cell.label))
            m_imageView->clickAt(at, false);
    }
    // Refreshing before the menu is filled makes its commands' enabled states match the selection
    // just made.
    refresh();
    QMenu menu(this);
    m_registry->fill(&menu, {cmd::NewClass});
    QMenu* addTo = menu.addMenu("Add to Class");
    addTo->setObjectName("AddToClass");
    const bool canAdd = !m_background->busy() && m_registry->action(cmd::NewClass)->isEnabled();
    // Only user classes are offered, since built-in classes are skipped. The submenu is enabled
    // only when it has entries, nothing runs in the background, and New Class is enabled.
    for (const auto& [name, list] : *m_doc.GetClasses()) {
        if (isBuiltInClass(name)) continue;
        const QString className = QString::fromStdString(name);
        QAction* a = addTo->addAction(className);
        connect(a, &QAction::triggered, this, [this, className] { addSelectionToClass(className); });
    }
    addTo->setEnabled(canAdd && !addTo->actions().isEmpty());
    m_registry->fill(&menu, {cmd::SplitCell, cmd::MergeCell, cmd::DeleteCells, {}, cmd::SelectAllCells});
    // exec blocks until the menu closes, so the lambdas connected to its actions run while the
    // menu still exists.
    menu.exec(m_imageView->viewport()->mapToGlobal(at));
}

void CMainFrame::addSelectionToClass(const QString& className) {
    // Runs under runCommand as "Add to Class". The class is looked up by name when the command
    // runs, and nothing changes when it is gone or the selection is empty.
    runCommand("Add to Class", [this, className] {
        const std::string name = className.toStdString();
        const auto existing = m_doc.FindClass(name);
        const auto selection = m_doc.GetSelection();
        if (!existing || !selection || selection->empty()) return;
        TCellIdList grown(*existing);
        size_t added = 0;
        // Only cells whose label the class lacks are added. For a class of 10 cells and a
        // selection of 4 with 1 already in it, added is 3 and the class holds 13.
        for (const TCellId& id : selection->ids())
            if (!grown.contains(id.label)) {
                grown.add(id);
                ++added;
            }
        m_doc.AddClass(grown);
        // An active class is worked on with its new cells.
        const auto active = m_doc.GetActiveClasses();
        // Setting the active classes again to the same names makes a class in use take its new
        // cells into the working set.
        if (std::find(active->begin(), active->end(), name) != active->end()) m_doc.SetActiveClasses(*active);
        finishStatus(QString("Added %1 cell(s) to %2; it holds %3 cells.").arg(added).arg(className).arg(grown.size()));
    });
}

void CMainFrame::setTool(int tool) {
    const auto t = static_cast<CImageView::Tool>(tool);
    m_imageView->setTool(t);
    m_registry->action(cmd::ToolSelect)->setChecked(t == CImageView::Tool::Select);
    m_registry->action(cmd::ToolRectangle)->setChecked(t == CImageView::Tool::Rectangle);
    m_registry->action(cmd::ToolEllipse)->setChecked(t == CImageView::Tool::Ellipse);
    m_registry->action(cmd::ToolPolygon)->setChecked(t == CImageView::Tool::Polygon);
    // The hint is looked up by the tool's number. Tool 0 has no hint and leaves the status bar as
    // it was.
    const char* hint[] = {"", "Drag a rectangle over the image.", "Drag the box of an ellipse over the image.",
                          "Click the corners of the polygon; double-click or Enter closes it, Esc drops it."};
    if (tool > 0) statusBar()->showMessage(hint[tool]);
}

bool CMainFrame::applyDrawnRegion(int tool, const QPolygonF& points) {
    BitmapPtr source = m_doc.GetImage(kSlotSource);
    if (!source || m_background->busy()) return false;
    std::vector<PointF> pts;
    for (const QPointF& q : points) pts.push_back({static_cast<float>(q.x()), static_cast<float>(q.y())});
    // Any tool other than Rectangle or Ellipse is drawn as a polygon.
    const int kind = tool == static_cast<int>(CImageView::Tool::Rectangle) ? kDrawnRectangle
                     : tool == static_cast<int>(CImageView::Tool::Ellipse) ? kDrawnEllipse
                                                                            : kDrawnPolygon;
    // The shape is built from the source image's size, the document's calibration and the
    // settings' ROI magnification. A null result means the shape encloses no area.
    auto roi = templateFromDrawing(kind, pts, source->width(), source->height(), *m_doc.m_calibrationX,
                                   *m_doc.m_calibrationY, m_doc.settings().roiMagnification);
    if (!roi) {
        statusBar()->showMessage("The drawn shape encloses no area; the region is unchanged.");
        return false;
    }
    const QString names[] = {"", "Draw Rectangle ROI", "Draw Ellipse ROI", "Draw Polygon ROI"};
    // Drawn like a loaded template: the region partitions the cells into the three region classes.
    runCommand(names[std::clamp(tool, 1, 3)], [this, roi] {
        m_doc.SetROITemplate(roi);
        m_doc.ApplyROITemplate();
    });
    const auto inside = m_doc.FindClass(kInsideROI);
    statusBar()->showMessage(QString("The drawn region holds %1 cells; \"Save ROI...\" keeps it as a template.")
                                 .arg(inside ? inside->size() : 0));
    return true;
}

void CMainFrame::onSaveROI() {
    const auto roi = m_doc.GetROITemplate();
    // Without a region template there is nothing to save, and no dialog opens.
    if (!roi) return;
    const std::string& image = m_doc.GetPathName();
    const QString proposal = image.empty() ? QDir::homePath() + "/region.xml"
                                           : QFileInfo(QString::fromStdString(image)).absolutePath() + "/" +
                                                 QFileInfo(QString::fromStdString(image)).completeBaseName() + "-roi.xml";
    std::optional<std::string> chosen =
        m_doc.ui().chooseSaveFile("Save ROI", "ROI Template Files (*.xml)", proposal.toStdString());
    if (!chosen) return;
    std::string path = *chosen;
    if (QFileInfo(QString::fromStdString(path)).suffix().isEmpty()) path += ".xml";
    std::string error;
    if (!roi->Save(path, error)) {
        m_doc.ui().showMessage(UiServices::MessageKind::Error, "The region could not be saved: " + error);
        return;
    }
    statusBar()->showMessage("Saved the region template " + elidePath(QString::fromStdString(path)));
}

} // namespace quadrel
