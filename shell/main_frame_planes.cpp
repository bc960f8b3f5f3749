// SPDX-License-Identifier: BSD-3-Clause
// The main window and the planes of a file: the page and channel bar, another plane, every page measured.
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

// Returns at once when there is no plane bar. The page commands are enabled only when nothing runs
// in the background and the open picture came from an image file rather than a DDM document. The
// bar is redrawn only when the five shown values differ from the cached ones.
void CMainFrame::syncPlaneBar() {
    if (!m_planeBar) return;
    const CQuadrelDoc::PictureOrigin& o = m_doc.GetPictureOrigin();
    // A document holds one page and one channel: the bar shows which, with nothing to move through.
    const bool picture = m_doc.hasImage(kSlotSource);
    const bool file = picture && !isDdmDocument(m_doc.GetPathName());
    // Without a source image the bar shows one page and one channel, whatever the origin holds.
    const int pages = picture ? o.pages : 1, channels = picture ? o.channels : 1;
    const bool busy = m_background && m_background->busy();
    m_registry->action(cmd::NextPage)->setEnabled(!busy && file && o.page + 1 < o.pages);
    m_registry->action(cmd::PreviousPage)->setEnabled(!busy && file && o.page > 0);
    m_registry->action(cmd::MeasureAllPages)->setEnabled(!busy && file && o.pages > 1);
    // For example, page 2 of 5 and channel 0 of 3 of an image file become {2, 5, 0, 3, 1}. This is
    // compared whole with m_planeShown, so a change in any value redraws the bar.
    const std::array<int, 5> shown{o.page, pages, o.channel, channels, file ? 1 : 0};
    if (shown == m_planeShown) return;
    m_planeShown = shown;
    m_planeBar->showPlane(o.page, pages, o.channel, channels, file);
}

bool CMainFrame::openPlane(int page, int channel) {
    const CQuadrelDoc::PictureOrigin origin = m_doc.GetPictureOrigin();
    const std::string file = m_doc.GetPathName();
    // Clearing the cache forces syncPlaneBar to redraw, so the bar goes back to the plane actually
    // open after a refused or failed request.
    auto showOpen = [this] {
        m_planeShown = {};
        syncPlaneBar();
    };
    // Refused while the background step or another command holds the document, for DDM documents,
    // without a source image, or for a page out of range. The channel is checked only when the
    // origin has one (origin.channel >= 0).
    if (m_background->busy() || !busyWith().isEmpty() || file.empty() || isDdmDocument(file) ||
        !m_doc.hasImage(kSlotSource) || page < 0 || page >= origin.pages ||
        (origin.channel >= 0 && (channel < 0 || channel >= origin.channels))) {
        showOpen();
        return false;
    }
    // Asking for the plane already open succeeds without reopening or asking to save.
    // measureAllPages relies on this when its start page comes round.
    if (page == origin.page && channel == origin.channel) return true;
    {
        // The analysis of this plane is replaced: its unsaved changes are offered for saving first.
        const QString outer = std::exchange(m_runningCommand, QStringLiteral("Open Page"));
        const bool go = maybeSave();
        m_runningCommand = outer;
        if (!go) {
            showOpen();
            return false;
        }
    }
    ImageChoice choice;
    choice.page = page;
    // A negative origin channel leaves the choice's channel unset, so the channel argument is
    // ignored.
    if (origin.channel >= 0) choice.channel = channel;
    const QString plane = planeText(page, origin.pages, channel, origin.channels);
    spdlog::info("opening {} of {}", plane.toStdString(), file);
    dropNotes();
    // The settings in force and the region template make the analysis of the new plane, as they made the
    // last one.
    auto roi = std::const_pointer_cast<CROI>(m_doc.GetROITemplate());
    // The result is shared with the background lambda, which only captures copies. It is read here
    // after runInBackground returns.
    auto failure = std::make_shared<DecodeResult>();
    const bool done = runInBackground("Opening " + plane, [file, choice, roi, failure](CQuadrelDoc& w) {
        *failure = w.OpenImageFile(file, choice);
        if (!failure->ok()) return;
        if (roi) {
            w.SetROITemplate(roi);
            w.ApplyROITemplate();
        }
        const bool region = w.GetROIRegion() && w.GetROIRegion()->region;
        // With the template applied and a region found, the work goes on in "Inside ROI" when that
        // class exists. Otherwise it goes on in all cells.
        w.SetActiveClasses({region && w.ClassExists(kInsideROI) ? kInsideROI : kAllCells});
    });
    if (!done) {
        showOpen();
        return false;
    }
    if (!failure->ok()) {
        showOpen();
        m_doc.ui().showMessage(UiServices::MessageKind::Error,
                               QString("%1 of %2 could not be opened: %3")
                                   .arg(plane, elidePath(QString::fromStdString(file)),
                                        shownText(QString::fromStdString(failure->error)))
                                   .toStdString());
        return false;
    }
    // A new picture in the same frame: the zoom stays, the rest starts afresh as after an opening.
    m_propertyView->initialUpdate();
    m_display->pictureOpened();
    markClean();
    m_undo.reset(m_doc);
    finishStatus(automaticThresholdNote());
    refresh();
    return true;
}

bool CMainFrame::measureAllPages(const QString& path) {
    const CQuadrelDoc::PictureOrigin origin = m_doc.GetPictureOrigin();
    // Needs at least two pages, an image file rather than a DDM document, and no background step
    // running.
    if (origin.pages < 2 || isDdmDocument(m_doc.GetPathName()) || m_background->busy()) return false;
    const int start = origin.page, channel = origin.channel;
    QByteArray table;
    size_t cells = 0;
    for (int page = 0; page < origin.pages; ++page) {
        // Each page is opened and analysed as the page bar does it, with its progress and Cancel.
        if (!openPlane(page, channel)) {
            statusBar()->showMessage(
                QString("Measure All Pages stopped at page %1 of %2; nothing was written.").arg(page + 1).arg(origin.pages));
            return false;
        }
        // The page's table as "Export As CSV..." writes it, with the page after the cell's Id.
        const QList<QByteArray> lines = csvBytes(m_featureGrid->table()).split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // Only the first page contributes its header line. Empty lines, such as the one after
            // the final '\n', are skipped.
            if (lines[i].isEmpty() || (i == 0 && !table.isEmpty())) continue;
            const qsizetype comma = lines[i].indexOf(',');
            const QByteArray page1 = i == 0 ? QByteArray("Page") : QByteArray::number(page + 1);
            // The page number (from 1) goes in as the second field. With page index 2, "7,12.5,3"
            // becomes "7,3,12.5,3", and the header "Id,Area" becomes "Id,Page,Area". A line with
            // no comma gets the page appended: "7" becomes "7,3".
            table += comma < 0 ? lines[i] + ',' + page1 : lines[i].left(comma + 1) + page1 + lines[i].mid(comma);
            table += '\n';
            // Only data lines are counted, so cells is the total of rows across all pages.
            if (i > 0) ++cells;
        }
    }
    QSaveFile out(path);
    // QSaveFile replaces the target only on a successful commit, so a failed write leaves any
    // existing file as it was.
    const bool written = out.open(QIODevice::WriteOnly) && out.write(table) == table.size() && out.commit();
    // Goes back to the starting page before reporting, whether or not the table was written.
    openPlane(start, channel);
    if (!written) {
        m_doc.ui().showMessage(UiServices::MessageKind::Error,
                               QString("The table could not be written to %1: %2")
                                   .arg(elidePath(path), out.errorString())
                                   .toStdString());
        return false;
    }
    statusBar()->showMessage(
        QString("Measured %1 pages (%2 cells) into %3.").arg(origin.pages).arg(cells).arg(elidePath(path)));
    return true;
}

} // namespace quadrel
