// SPDX-License-Identifier: BSD-3-Clause
// "Export View...": what the image view shows, with a scale bar when the picture is calibrated, as PNG or PDF.
#include "shell/main_frame.h"

#include "core/feature_catalog.h"
#include "document/quadrel_doc.h"
#include "shell/elide.h"
#include "shell/image_view.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPdfWriter>
#include <QScrollBar>
#include <QStatusBar>
#include <algorithm>
#include <cmath>

namespace quadrel {

void CMainFrame::onExportView() {
    const std::string& image = m_doc.GetPathName();
    // The proposal sits beside the image with only its last suffix dropped: "/data/run.01.tif"
    // gives "/data/run.01-view.png". With no image path it is "view.png" in the home folder.
    const QString proposal = image.empty() ? QDir::homePath() + "/view.png"
                                           : QFileInfo(QString::fromStdString(image)).absolutePath() + "/" +
                                                 QFileInfo(QString::fromStdString(image)).completeBaseName() + "-view.png";
    std::optional<std::string> chosen = m_doc.ui().chooseSaveFile(
        "Export View", "PNG Image (*.png);;PDF Document (*.pdf)", proposal.toStdString());
    if (!chosen) return;
    QString path = QString::fromStdString(*chosen);
    // A name typed without a suffix is saved as PNG, so "cells" becomes "cells.png". exportView
    // writes PDF only for a "pdf" suffix and PNG for any other.
    if (QFileInfo(path).suffix().isEmpty()) path += ".png";
    QString error;
    // A failure is shown as an error message carrying the reason exportView gave; a success only
    // shows in the status bar.
    if (!exportView(path, error)) {
        m_doc.ui().showMessage(UiServices::MessageKind::Error, ("The view could not be exported: " + error).toStdString());
        return;
    }
    statusBar()->showMessage("Exported the view to " + elidePath(path));
}

namespace {

// A length of 1, 2 or 5 times a power of ten, near a fifth of `available` units.
double niceLength(double available) {
    // The largest of 5, 2 and 1 times the power of ten at or below the target wins. For 1000 units
    // the target is 200 and the power 100: 500 is too long, so 200 is chosen.
    const double target = available / 5;
    const double power = std::pow(10.0, std::floor(std::log10(target)));
    for (double m : {5.0, 2.0, 1.0})
        if (m * power <= target) return m * power;
    return power;
}

void drawScaleBar(QPainter& p, const QRect& area, double pixelsPerUnit, const QString& unit) {
    // The length is in calibrated units and the bar in image pixels. An 800 pixel wide export at 2
    // pixels per unit offers 400 units, giving a target of 80, so the bar is 50 units drawn 100
    // pixels long.
    const double length = niceLength(area.width() / pixelsPerUnit);
    const int barPixels = std::max(1, static_cast<int>(std::lround(length * pixelsPerUnit)));
    const QString label = QString("%1 %2").arg(length, 0, 'g', 6).arg(unit);
    QFont font = p.font();
    font.setPixelSize(std::max(12, area.height() / 40));
    font.setBold(true);
    p.setFont(font);
    const QFontMetrics fm(font);
    const int margin = 12, thickness = std::max(4, area.height() / 150);
    const QRect bar(area.right() - margin - barPixels, area.bottom() - margin - thickness, barPixels, thickness);
    // The label box is 80 pixels wider than the bar and centred on it, so a label longer than the
    // bar stays centred over it.
    const QRect text(bar.left() - 40, bar.top() - fm.height() - 4, bar.width() + 80, fm.height());
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(bar.adjusted(-1, -1, 1, 1), Qt::black);
    p.fillRect(bar, Qt::white);
    p.setPen(Qt::black);
    // The label is drawn four times in black, each offset by one pixel, then in white on top; with
    // the bar's black rim, both read on light and dark pictures.
    for (const QPoint d : {QPoint(-1, 0), QPoint(1, 0), QPoint(0, -1), QPoint(0, 1)})
        p.drawText(text.translated(d), Qt::AlignHCenter | Qt::AlignBottom, label);
    p.setPen(Qt::white);
    p.drawText(text, Qt::AlignHCenter | Qt::AlignBottom, label);
}

} // namespace

bool CMainFrame::exportView(const QString& path, QString& error) {
    if (!m_doc.hasImage(kSlotSource)) {
        error = "there is no image";
        return false;
    }
    // What the viewport shows, or the whole image when it is smaller than the viewport.
    const QRect client = m_imageView->viewport()->rect();
    // The image's rectangle in viewport coordinates is its display rectangle moved back by the
    // scroll offsets, except when it is fitted to the window and nothing scrolls.
    const QRect shown = client & m_imageView->displayRect().translated(
                                     m_doc.fitToWindow() ? QPoint()
                                                         : -QPoint(m_imageView->horizontalScrollBar()->value(),
                                                                   m_imageView->verticalScrollBar()->value()));
    if (shown.isEmpty()) {
        error = "nothing of the image is in view";
        return false;
    }
    QImage image(shown.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    // Translating by the shown rectangle's corner puts that corner at the image origin, so
    // renderTo can draw in viewport coordinates.
    p.translate(-shown.topLeft());
    m_imageView->renderTo(p, shown);
    p.resetTransform();
    // A scale bar when lengths are in a calibrated unit (not for pixels: a picture without calibration, or px).
    const bool calibrated = m_doc.ReportedUnitType() != kUnitPixel;
    // Image pixels per unit times the view's horizontal zoom gives output pixels per unit, the
    // scale the exported picture is drawn at.
    const double perUnit = m_doc.m_calibrationX->pixelsPerUnit(1.0, 0.0) * m_imageView->transform().sx;
    if (calibrated && perUnit > 0) {
        drawScaleBar(p, image.rect(), perUnit, QString::fromStdString(m_doc.LengthUnit()));
    }
    p.end();
    if (QFileInfo(path).suffix().compare("pdf", Qt::CaseInsensitive) == 0) {
        QPdfWriter pdf(path);
        // At 96 dots per inch one image pixel is one device unit. The page in points is pixels
        // times 72/96, so 960 × 480 pixels make a 720 × 360 point page, and with no margins the
        // picture fills it.
        pdf.setResolution(96);
        pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
        pdf.setPageSize(QPageSize(QSizeF(image.width() * 72.0 / 96, image.height() * 72.0 / 96), QPageSize::Point));
        QPainter pp;
        if (!pp.begin(&pdf)) {
            error = "cannot write " + path;
            return false;
        }
        pp.drawImage(QRect(QPoint(0, 0), image.size()), image);
        pp.end();
        return true;
    }
    if (!image.save(path, "PNG")) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace quadrel
