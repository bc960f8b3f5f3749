// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "document/view_updates.h"
#include "shell/channel_composite.h"
#include "shell/view_renderer.h"

#include <QAbstractScrollArea>
#include <QPolygonF>

namespace quadrel {

class CQuadrelDoc;

// The scrolling, zooming view of the document's image with the region shading, the threshold preview,
// the cells of the active classes (outlined, or filled in their own colours, with their numbers) and the
// selection. A click selects the cell under the mouse at any zoom; with Shift the clicked points add up.
// Ctrl+wheel zooms around the cursor, the middle button (or Space with the left one) drags the picture,
// and the status bar hears what lies under the cursor.
class CImageView : public QAbstractScrollArea, public CDocumentView {
    Q_OBJECT
public:
    static constexpr double kMinZoom = 1.0 / 16, kMaxZoom = 32.0;
    // What a left-button drag does: select cells, or draw a region of interest.
    enum class Tool { Select, Rectangle, Ellipse, Polygon };

    explicit CImageView(CQuadrelDoc& doc, QWidget* parent = nullptr);
    ~CImageView() override;

    void onUpdate(CQuadrelDoc& doc, int hint, CDocumentView* sender) override;
    // Where the whole image is drawn, in content coordinates (before scrolling).
    QRect displayRect() const;
    // Image to viewport, as drawn now.
    ViewTransform transform() const;
    // The viewport position of the centre of an image pixel (for tests and tools).
    QPoint viewportPointOf(const QPoint& imagePoint) const;
    void clickAt(const QPoint& viewportPoint, bool shift);
    // The image pixel under a viewport point, at any zoom and in "Fit to window".
    QPoint imagePixelAt(const QPoint& viewportPoint) const;

    // The zoom of the picture: 1 shows pixels 1:1. In "Fit to window" it is the fitted scale.
    double zoom() const;
    // Zooms to `factor` (clamped to 1/16..32) keeping the image point under `viewportAnchor` where it is;
    // leaves "Fit to window".
    void setZoom(double factor, const QPointF& viewportAnchor);
    void setZoom(double factor);
    void zoomIn();
    void zoomOut();
    // The next zoom step up or down from `zoom`.
    static double nextZoom(double zoom, bool in);
    // Shows a newly opened picture whole: 1:1 when it fits the view, else fitted to the window. Until the
    // view has been painted at its size (the window may still be laid out) a resize decides again.
    void showWholePicture();
    // The zoom the user chose stays: a resize no longer decides it.
    void holdZoom() { m_wholePending = false; }

    // What lies under a pixel: position (pixels and calibrated), sample value, cell and classes.
    QString readoutAt(const QPoint& imagePixel) const;

    const ViewSettings& settings() const { return m_settings; }
    void setSettings(const ViewSettings& settings);
    ViewRenderCache& renderCache() { return m_cache; }
    // The channels of the open page in colour, drawn instead of the document's channel while enabled.
    ChannelComposite& composite() { return m_composite; }
    // Draws the picture anew, for a change the document does not know of (the composite's channels).
    void redrawPicture();
    // Draws what the viewport shows (picture, overlay) into a painter of the viewport's size.
    void renderTo(QPainter& painter, const QRect& target);

    Tool tool() const { return m_tool; }
    void setTool(Tool tool);
    // The points of the region being drawn, in image coordinates.
    const QPolygonF& drawing() const { return m_drawing; }
    // Ends a polygon being drawn (double click, Enter).
    void finishPolygon();

Q_SIGNALS:
    void readoutChanged(const QString& text);
    void zoomChanged(double zoom);
    // A region was drawn: a rectangle or an ellipse as two corners, a polygon as its vertices (image
    // coordinates, pixel corners).
    void regionDrawn(CImageView::Tool tool, const QPolygonF& points);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void updateScrollRange();
    void applyWholePicture();
    // Tells the status bar the zoom drawn now, when it changed (a fit follows the window's size).
    void announceZoom();
    void updateReadout(const QPointF& viewportPoint);
    QPointF anchorForKeys() const;
    void drawRegionInProgress(QPainter& p);

    CQuadrelDoc& m_doc;
    double m_zoom = 1.0;
    ViewSettings m_settings;
    ChannelComposite m_composite;
    ViewRenderCache m_cache;
    // The last frame, drawn again as long as nothing it shows changed.
    QImage m_frame;
    QPoint m_frameScroll;
    double m_frameZoom = 0;
    bool m_frameFit = false;
    bool m_spaceDown = false;
    bool m_panning = false;
    QPoint m_panFrom;
    Tool m_tool = Tool::Select;
    QPolygonF m_drawing;
    bool m_dragging = false;
    QPointF m_hover;
    // The image point a zoom could not keep under the cursor, for the next step from there.
    bool m_anchorHeld = false;
    QPointF m_anchorView, m_anchorImage;
    bool m_wholePending = false;
    double m_announcedZoom = -1;
    bool m_announcedFit = false;
};

} // namespace quadrel
