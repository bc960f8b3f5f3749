// SPDX-License-Identifier: BSD-3-Clause
#include "shell/image_view.h"

#include "core/feature_catalog.h"
#include "core/image.h"
#include "document/quadrel_doc.h"
#include "grids/scientific_format.h"
#include "shell/image_composite.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <cmath>

namespace quadrel {

namespace {

// The zoom steps: halves and doublings with a step between each.
const double kSteps[] = {1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4, 1.0 / 3, 1.0 / 2, 2.0 / 3, 1.0, 1.5,
                         2,        3,        4,       6,       8,       12,      16,      24,      32};

} // namespace

CImageView::CImageView(CQuadrelDoc& doc, QWidget* parent) : QAbstractScrollArea(parent), m_doc(doc) {
    setObjectName("ImageView");
    // Opaque painting is allowed because paintEvent covers every pixel, with either the background
    // or the frame. Mouse tracking lets the readout follow the cursor with no button held.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // The render cache draws through this view's composite.
    m_cache.setComposite(&m_composite);
    m_doc.addView(this);
    updateScrollRange();
}

CImageView::~CImageView() {
    m_doc.removeView(this);
}

void CImageView::onUpdate(CQuadrelDoc&, int hint, CDocumentView*) {
    // Every document change drops the display cache, so the next paint renders a new frame instead
    // of reusing the old one.
    m_doc.releaseDisplayCache();
    // A new picture of another size starts at 1:1 at the top left.
    if (hint == kHintGeneral && !m_doc.hasImage(kSlotSource)) m_cache.clear();
    updateScrollRange();
    viewport()->update();
    announceZoom();
}

void CImageView::announceZoom() {
    const double z = zoom();
    const bool fit = m_doc.fitToWindow() && m_doc.hasImage(kSlotSource);
    // Emits only when the zoom or the fit state really changed, so listeners see no repeats from
    // repaints or resizes.
    if (z == m_announcedZoom && fit == m_announcedFit) return;
    m_announcedZoom = z;
    m_announcedFit = fit;
    Q_EMIT zoomChanged(z);
}

void CImageView::showWholePicture() {
    // A window not yet shown has no size to judge by: 1:1 until it has.
    m_wholePending = true;
    applyWholePicture();
}

void CImageView::applyWholePicture() {
    if (!m_doc.hasImage(kSlotSource)) return;
    const CStretchingObject& s = m_doc.stretch();
    const QSize client = viewport()->size();
    // A hidden window counts as fitting, so the picture starts at 1:1.
    const bool fits = !isVisible() || (s.displayWidth <= client.width() && s.displayHeight <= client.height());
    m_anchorHeld = false;
    m_zoom = 1.0;
    // OnFitToWindow is called only when the mode disagrees with the result. The picture ends
    // unfitted at display size when it fits, and fitted when it does not.
    if (fits == m_doc.fitToWindow()) m_doc.OnFitToWindow(); // repaints and announces the zoom
    updateScrollRange();
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
    m_doc.releaseDisplayCache();
    viewport()->update();
    announceZoom();
}

QRect CImageView::displayRect() const {
    if (m_doc.fitToWindow() || !m_doc.hasImage(kSlotSource)) return quadrel::displayRect(m_doc, viewport()->size());
    const CStretchingObject& s = m_doc.stretch();
    // Rounds up so the last partly covered pixel still gets room. A 1000-pixel display at zoom 1/3
    // gives 334.
    return QRect(0, 0, static_cast<int>(std::ceil(s.displayWidth * m_zoom)),
                 static_cast<int>(std::ceil(s.displayHeight * m_zoom)));
}

ViewTransform CImageView::transform() const {
    ViewTransform t;
    const CStretchingObject& s = m_doc.stretch();
    // Without an image size the transform stays at its defaults, and no division happens.
    if (s.imageWidth <= 0 || s.imageHeight <= 0) return t;
    // In fit mode the scale is display size over image size and the origin stays at the corner,
    // since there is nothing to scroll.
    if (m_doc.fitToWindow()) {
        const QRect d = displayRect();
        t.sx = static_cast<double>(d.width()) / s.imageWidth;
        t.sy = static_cast<double>(d.height()) / s.imageHeight;
        return t;
    }
    // Otherwise the zoom multiplies the document's display-to-image ratio, and the origin moves by
    // minus the scroll offsets.
    t.sx = m_zoom * s.displayWidth / s.imageWidth;
    t.sy = m_zoom * s.displayHeight / s.imageHeight;
    t.origin = QPointF(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    return t;
}

double CImageView::zoom() const {
    // In fit mode the effective zoom is the horizontal scale of the fitted picture.
    if (!m_doc.fitToWindow()) return m_zoom;
    return transform().sx;
}

double CImageView::nextZoom(double zoom, bool in) {
    if (in) {
        // The 1.0001 tolerance keeps a zoom already on a step from counting as below it. From 1.0,
        // zooming in gives 1.5; from 1.2, zooming out gives 1.0. Past either end of the table the
        // limits are returned.
        for (double s : kSteps)
            if (s > zoom * 1.0001) return s;
        return kMaxZoom;
    }
    for (auto it = std::rbegin(kSteps); it != std::rend(kSteps); ++it)
        if (*it < zoom / 1.0001) return *it;
    return kMinZoom;
}

void CImageView::setZoom(double factor, const QPointF& anchor) {
    factor = std::clamp(factor, kMinZoom, kMaxZoom);
    // The image point under the anchor stays under it. While the picture is smaller than the view it
    // cannot (it stays at the top left): the point is then kept for the next step from the same place,
    // so that zooming on in steps comes back to it.
    QPointF imagePoint = transform().toImage(anchor);
    // The held point is reused only when the anchor has moved less than one pixel since the last
    // step.
    if (m_anchorHeld && QLineF(anchor, m_anchorView).length() < 1.0) imagePoint = m_anchorImage;
    // Any explicit zoom leaves fit mode first, so m_zoom governs the transform.
    if (m_doc.fitToWindow()) m_doc.OnFitToWindow();
    m_wholePending = false;
    m_zoom = factor;
    updateScrollRange();
    const ViewTransform t = transform();
    // Scrolls so the image point lands under the anchor. With x 100, scale 2 and anchor 50, the
    // scroll is 150.
    const int wantX = static_cast<int>(std::lround(imagePoint.x() * t.sx - anchor.x()));
    const int wantY = static_cast<int>(std::lround(imagePoint.y() * t.sy - anchor.y()));
    horizontalScrollBar()->setValue(wantX);
    verticalScrollBar()->setValue(wantY);
    // The scroll bars clamp to their range. When a value was clamped, the anchor could not be
    // honoured, so the image point is held for the next step.
    m_anchorHeld = horizontalScrollBar()->value() != wantX || verticalScrollBar()->value() != wantY;
    m_anchorView = anchor;
    m_anchorImage = imagePoint;
    m_doc.releaseDisplayCache();
    viewport()->update();
    announceZoom();
}

void CImageView::setZoom(double factor) {
    setZoom(factor, anchorForKeys());
}

QPointF CImageView::anchorForKeys() const {
    // Keys zoom around the cursor when it is over the picture, else around the middle of the view.
    const QPoint cursor = viewport()->mapFromGlobal(QCursor::pos());
    if (viewport()->rect().contains(cursor)) return cursor;
    return QPointF(viewport()->width() / 2.0, viewport()->height() / 2.0);
}

void CImageView::zoomIn() {
    setZoom(nextZoom(zoom(), true));
}
void CImageView::zoomOut() {
    setZoom(nextZoom(zoom(), false));
}

void CImageView::setSettings(const ViewSettings& settings) {
    // New settings change the drawn picture, so the cached frame is dropped.
    m_settings = settings;
    m_doc.releaseDisplayCache();
    viewport()->update();
}

void CImageView::setTool(Tool tool) {
    m_tool = tool;
    // Switching tools discards any shape being drawn.
    m_drawing.clear();
    m_dragging = false;
    viewport()->setCursor(tool == Tool::Select ? Qt::ArrowCursor : Qt::CrossCursor);
    viewport()->update();
}

void CImageView::updateScrollRange() {
    // In fit mode the picture is fitted to the viewport and the scroll ranges are zero.
    const QRect d = m_doc.fitToWindow() ? QRect() : displayRect();
    const QSize client = viewport()->size();
    horizontalScrollBar()->setRange(0, std::max(0, d.width() - client.width()));
    horizontalScrollBar()->setPageStep(client.width());
    horizontalScrollBar()->setSingleStep(16);
    verticalScrollBar()->setRange(0, std::max(0, d.height() - client.height()));
    verticalScrollBar()->setPageStep(client.height());
    verticalScrollBar()->setSingleStep(16);
}

void CImageView::redrawPicture() {
    // An empty frame never matches the viewport size, so the next paint renders again.
    m_frame = QImage();
    viewport()->update();
}

void CImageView::renderTo(QPainter& p, const QRect& target) {
    m_cache.render(p, m_doc, m_settings, transform(), target);
}

void CImageView::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    const QColor background = palette().color(QPalette::Window);
    const QRect client = viewport()->rect();
    const QRect d = displayRect();
    if (d.isEmpty() || client.isEmpty()) {
        p.fillRect(client, background);
        return;
    }
    const QPoint scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
    // The document drops its display cache whenever what the view shows changes; until then the last
    // frame is drawn again.
    const bool fresh = m_doc.m_displayCache && m_frame.size() == client.size() * devicePixelRatioF() &&
                       m_frameScroll == scroll && m_frameZoom == m_zoom && m_frameFit == m_doc.fitToWindow();
    if (!fresh) {
        // Rendered at device pixel ratio, so high-density screens get sharp pixels.
        m_frame = QImage(client.size() * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
        m_frame.setDevicePixelRatio(devicePixelRatioF());
        m_frame.fill(background);
        QPainter fp(&m_frame);
        renderTo(fp, client);
        fp.end();
        m_frameScroll = scroll;
        m_frameZoom = m_zoom;
        m_frameFit = m_doc.fitToWindow();
        m_doc.m_displayCache = std::make_shared<int>(0);
    }
    p.drawImage(QPoint(0, 0), m_frame);
    // The shape in progress is drawn over the frame on every paint, never into it, so moving the
    // mouse needs no re-render.
    drawRegionInProgress(p);
    // Painted at its size: the window is laid out, and the zoom of a new picture is settled.
    m_wholePending = false;
}

void CImageView::drawRegionInProgress(QPainter& p) {
    if (m_drawing.isEmpty()) return;
    const ViewTransform t = transform();
    // Vertices are stored in image coordinates and mapped with the current transform, so the shape
    // follows scrolling and zooming.
    QPolygonF shown;
    for (const QPointF& q : m_drawing)
        shown << t.toView(q);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    // A wide black pass under a thin dashed gold one keeps the outline visible on both light and
    // dark pictures.
    for (const QPen& pen : {QPen(Qt::black, 3), QPen(QColor(0xFF, 0xD7, 0x00), 1.5, Qt::DashLine)}) {
        p.setPen(pen);
        if (m_tool == Tool::Rectangle && shown.size() == 2)
            p.drawRect(QRectF(shown[0], shown[1]).normalized());
        else if (m_tool == Tool::Ellipse && shown.size() == 2)
            p.drawEllipse(QRectF(shown[0], shown[1]).normalized());
        else if (m_tool == Tool::Polygon) {
            QPolygonF open = shown;
            // While drawing, the open side runs on to the cursor as a rubber band.
            if (m_dragging) open << m_hover;
            p.drawPolyline(open);
        }
    }
}

void CImageView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // Completes a pending whole-picture request once the window has a real size.
    if (m_wholePending && isVisible()) applyWholePicture();
    updateScrollRange();
    // A fitted picture depends on the client size, so a resize invalidates its frame.
    if (m_doc.fitToWindow()) m_doc.releaseDisplayCache();
    announceZoom();
}

void CImageView::scrollContentsBy(int, int) {
    // Only repaints. paintEvent sees the new scroll values and renders again.
    viewport()->update();
}

QPoint CImageView::viewportPointOf(const QPoint& imagePoint) const {
    const ViewTransform t = transform();
    // Maps the pixel's centre, then floors, giving the viewport pixel over that image pixel's
    // middle.
    const QPointF v = t.toView(QPointF(imagePoint.x() + 0.5, imagePoint.y() + 0.5));
    return {static_cast<int>(std::floor(v.x())), static_cast<int>(std::floor(v.y()))};
}

QPoint CImageView::imagePixelAt(const QPoint& viewportPoint) const {
    if (!m_doc.hasImage(kSlotSource)) return viewportPoint;
    if (m_doc.fitToWindow()) {
        const CStretchingObject& s = m_doc.stretch();
        return imagePointOf(viewportPoint, displayRect(), QSize(s.imageWidth, s.imageHeight));
    }
    // Adds half a pixel so the viewport pixel's centre, not its corner, picks the image pixel.
    return transform().pixelAt(QPointF(viewportPoint) + QPointF(0.5, 0.5));
}

void CImageView::clickAt(const QPoint& viewportPoint, bool shift) {
    const QPoint pt = imagePixelAt(viewportPoint);

    // Shift adds to the clicked points; otherwise the set restarts with this one point.
    std::set<PointI> points = *m_doc.GetClickedPoints();
    if (!shift) points.clear();
    const PointI clicked{pt.x(), pt.y()};
    points.insert(clicked);
    m_doc.SetClickedPoints(points);

    TCellIdList list("");
    // The selection is every clicked point that lies on a cell. The current cell is the one just
    // clicked, or TCellId(0, 0) when the click hit none.
    for (const PointI& p : *m_doc.GetClickedPoints()) {
        TCellId id;
        if (m_doc.CellAt(p, id)) list.add(id);
    }
    m_doc.SetSelection(list, this);
    TCellId current;
    if (!m_doc.CellAt(clicked, current)) current = TCellId(0, 0);
    m_doc.SetCurrentCell(current, this);
    // This view was the sender of both changes, so it repaints itself.
    m_doc.releaseDisplayCache();
    viewport()->update();
}

void CImageView::mousePressEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    // The middle button, or the left button with Space held, pans instead of clicking or drawing.
    if (event->button() == Qt::MiddleButton || (event->button() == Qt::LeftButton && m_spaceDown)) {
        m_panning = true;
        m_panFrom = pos.toPoint();
        viewport()->setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && m_tool != Tool::Select && m_doc.hasImage(kSlotSource)) {
        const QPointF at = transform().toImage(pos);
        if (m_tool == Tool::Polygon) {
            m_drawing << at;
            m_dragging = true;
            m_hover = pos;
        } else {
            // Rectangle and ellipse start with both corners on the pressed point; moving the mouse
            // then drags the second corner.
            m_drawing = QPolygonF({at, at});
            m_dragging = true;
        }
        viewport()->update();
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton) clickAt(pos.toPoint(), event->modifiers().testFlag(Qt::ShiftModifier));
    QAbstractScrollArea::mousePressEvent(event);
}

void CImageView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    if (m_panning) {
        // The scroll moves opposite to the drag, so the picture follows the hand. The scroll bars
        // clamp at the edges.
        const QPoint delta = pos.toPoint() - m_panFrom;
        m_panFrom = pos.toPoint();
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta.x());
        verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
    } else if (m_dragging) {
        if (m_tool == Tool::Polygon)
            m_hover = pos;
        else if (m_drawing.size() == 2)
            m_drawing[1] = transform().toImage(pos);
        viewport()->update();
    }
    updateReadout(pos);
    QAbstractScrollArea::mouseMoveEvent(event);
}

void CImageView::mouseReleaseEvent(QMouseEvent* event) {
    if (m_panning && (event->button() == Qt::MiddleButton || event->button() == Qt::LeftButton)) {
        m_panning = false;
        viewport()->setCursor(m_tool == Tool::Select ? Qt::ArrowCursor : Qt::CrossCursor);
        return;
    }
    // A rectangle or ellipse must span at least one image pixel each way. It is emitted as its
    // normalized top-left and bottom-right corners. Polygons finish by double click or Enter
    // instead.
    if (event->button() == Qt::LeftButton && m_dragging && m_tool != Tool::Polygon) {
        m_dragging = false;
        const QPolygonF corners = m_drawing;
        m_drawing.clear();
        viewport()->update();
        const QRectF r = QRectF(corners[0], corners[1]).normalized();
        if (r.width() >= 1 && r.height() >= 1) Q_EMIT regionDrawn(m_tool, QPolygonF({r.topLeft(), r.bottomRight()}));
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void CImageView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (m_tool == Tool::Polygon && event->button() == Qt::LeftButton) {
        finishPolygon();
        return;
    }
    QAbstractScrollArea::mouseDoubleClickEvent(event);
}

void CImageView::finishPolygon() {
    if (m_tool != Tool::Polygon) return;
    QPolygonF points;
    // A double click also pressed once more on the last vertex: drop repeated points.
    for (const QPointF& q : m_drawing)
        if (points.isEmpty() || QLineF(points.back(), q).length() > 0.5) points << q;
    m_drawing.clear();
    m_dragging = false;
    viewport()->update();
    // Fewer than three distinct vertices cannot enclose anything, so no region is emitted.
    if (points.size() >= 3) Q_EMIT regionDrawn(Tool::Polygon, points);
}

void CImageView::wheelEvent(QWheelEvent* event) {
    if (event->modifiers().testFlag(Qt::ControlModifier)) {
        // Counts whole wheel notches of 120 units: 240 zooms two steps. Smaller touchpad deltas
        // give zero steps and are swallowed without zooming.
        const int steps = event->angleDelta().y() / 120;
        if (steps != 0) {
            double z = zoom();
            for (int i = 0; i < std::abs(steps); ++i)
                z = nextZoom(z, steps > 0);
            setZoom(z, event->position());
        }
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

void CImageView::keyPressEvent(QKeyEvent* event) {
    // Auto-repeat is ignored, so holding Space sets the pan mode once.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        m_spaceDown = true;
        viewport()->setCursor(Qt::OpenHandCursor);
        return;
    }
    if (m_tool == Tool::Polygon && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        finishPolygon();
        return;
    }
    // Escape cancels the shape in progress under any drawing tool.
    if (m_tool != Tool::Select && event->key() == Qt::Key_Escape) {
        m_drawing.clear();
        m_dragging = false;
        viewport()->update();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void CImageView::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        m_spaceDown = false;
        // While a pan is still under way, the closed hand stays until the button is released.
        if (!m_panning) viewport()->setCursor(m_tool == Tool::Select ? Qt::ArrowCursor : Qt::CrossCursor);
        return;
    }
    QAbstractScrollArea::keyReleaseEvent(event);
}

void CImageView::leaveEvent(QEvent* event) {
    // An empty readout clears the status text when the cursor leaves.
    Q_EMIT readoutChanged(QString());
    QAbstractScrollArea::leaveEvent(event);
}

void CImageView::updateReadout(const QPointF& viewportPoint) {
    if (!m_doc.hasImage(kSlotSource)) return;
    const CStretchingObject& s = m_doc.stretch();
    // Fit mode maps through the fitted rectangle, while zoomed views use the transform, matching
    // how the picture was drawn.
    const QPoint px = m_doc.fitToWindow()
                          ? imagePointOf(viewportPoint.toPoint(), displayRect(), QSize(s.imageWidth, s.imageHeight))
                          : transform().pixelAt(viewportPoint);
    Q_EMIT readoutChanged(readoutAt(px));
}

QString CImageView::readoutAt(const QPoint& px) const {
    BitmapPtr source = m_doc.GetImage(kSlotSource);
    // Points outside the source image give an empty readout.
    if (!source || px.x() < 0 || px.y() < 0 || px.x() >= source->width() || px.y() >= source->height()) return {};
    const double ppx = m_doc.m_calibrationX->pixelsPerUnit(1.0, 0.0);
    const double ppy = m_doc.m_calibrationY->pixelsPerUnit(1.0, 0.0);
    QString text = QString("x %1  y %2").arg(px.x()).arg(px.y());
    // The calibrated position, unless lengths are in pixels (no calibration, or the unit px).
    if (ppx > 0 && ppy > 0 && m_doc.ReportedUnitType() != kUnitPixel)
        text += QString(" (%1, %2 %3)")
                    .arg(formatNumber(px.x() / ppx), formatNumber(px.y() / ppy),
                         QString::fromStdString(m_doc.LengthUnit()));

    // The sample: native units for a deep picture, R G B for colour, the grey level otherwise.
    if (const NativePlanePtr plane = m_doc.GetNativePlane()) {
        text += "   value " + formatNumber(plane->value(px.x(), px.y()));
    } else if (source->pixelFormat() == PixelFormat::Indexed8) {
        const uint8_t i = source->row(px.y())[px.x()];
        // An index beyond the palette is shown as the grey of that index, copied into R, G and B:
        // index 7 reads as "value 7".
        const uint32_t c = i < source->paletteCount() ? source->palette()[i] : (0xFF000000u | i * 0x010101u);
        const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
        if (r == g && g == b)
            text += QString("   value %1").arg(r);
        else
            text += QString("   R %1 G %2 B %3").arg(r).arg(g).arg(b);
    } else {
        const uint32_t c = source->row32(px.y())[px.x()];
        text += QString("   R %1 G %2 B %3").arg((c >> 16) & 0xFF).arg((c >> 8) & 0xFF).arg(c & 0xFF);
    }

    TCellId id;
    if (const_cast<CQuadrelDoc&>(m_doc).CellAt(PointI{px.x(), px.y()}, id)) {
        // Shows the label number masked by kMaxLabelNumber, followed by the full Id.
        text += QString("   cell %1 (Id %2)").arg(id.label & kMaxLabelNumber).arg(id.label);
        QStringList classes;
        for (const auto& [name, list] : *m_doc.GetClasses())
            if (list && name != kAllCells && list->contains(id.label)) classes << QString::fromStdString(name);
        if (!classes.isEmpty()) text += "  in " + classes.join(", ");
    }
    return text;
}

} // namespace quadrel
