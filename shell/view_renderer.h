#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QPainter;

namespace quadrel {

class Bitmap;
class CQuadrelDoc;
class NativePlane;

// How the cells are drawn over the picture.
enum class OverlayMode { Outlines, ColouredOutlines, FilledLabels };
// What number a cell shows at its centroid: none, its place 1..N among the working cells (the row
// headers of the Features View), or its label number (the table's Id less 4278190080).
enum class CellNumbers { None, Index, Label };

// What the user chose for the picture on screen; nothing here changes the document or a measurement.
struct ViewSettings {
    OverlayMode mode = OverlayMode::Outlines;
    CellNumbers numbers = CellNumbers::None;
    double opacity = 1.0; // of the cells' outlines and fills
    // Display range of an ordinary picture: `low` shows black and `high` white in every channel.
    int low = 0, high = 255;
    bool identityRange() const { return low == 0 && high == 255; }
};

// A fixed palette that readers with the common colour-vision deficiencies can tell apart (Okabe and
// Ito). A cell's colour depends on its label alone, so it stays the same across redraws and zooms.
const std::vector<QColor>& cellPalette();
QColor cellColour(uint32_t label);

// Where the image lies in the viewport: viewport = origin + image * scale.
struct ViewTransform {
    QPointF origin;
    double sx = 1.0, sy = 1.0;
    QPointF toView(const QPointF& image) const { return {origin.x() + image.x() * sx, origin.y() + image.y() * sy}; }
    QPointF toImage(const QPointF& view) const { return {(view.x() - origin.x()) / sx, (view.y() - origin.y()) / sy}; }
    // The image pixel under a viewport point (floor, so that the pixel's whole square maps to it).
    QPoint pixelAt(const QPointF& view) const;
};

// What the view keeps between paints so that a frame draws only what it shows: the picture through the
// display range, smaller copies of it for zooms below 1, the shade outside the region, the filled cells,
// and one path per cell for the outlines. Every part is made again only when what it shows changed.
class ViewRenderCache {
public:
    // Draws the document at `t` into the viewport rectangle `target` (already filled with the background).
    void render(QPainter& p, CQuadrelDoc& doc, const ViewSettings& settings, const ViewTransform& t,
                const QRect& target);
    // Drops everything (a new document).
    void clear();

    // The picture as drawn (display range applied), for tests and the export.
    const QImage& picture(CQuadrelDoc& doc, const ViewSettings& settings);

private:
    struct CellShape {
        uint32_t label = 0;
        QRectF bounds; // image coordinates
        QPainterPath path;
        QPointF centroid;
    };
    void updatePicture(CQuadrelDoc& doc, const ViewSettings& settings);
    const QImage& reduced(double scale);
    void updateShapes(CQuadrelDoc& doc);
    void updateShade(CQuadrelDoc& doc);
    void updateFill(CQuadrelDoc& doc, const ViewSettings& settings);
    void updateWorking(CQuadrelDoc& doc);

    // The picture.
    const void* m_pictureKey = nullptr;
    int m_low = -1, m_high = -1;
    QImage m_picture;
    std::vector<std::pair<int, QImage>> m_pyramid; // (reduction factor, picture)
    // The outside of the region of interest as an alpha mask.
    const void* m_shadeKey = nullptr;
    QImage m_shade;
    // The cells.
    const void* m_shapesKey = nullptr;
    std::vector<CellShape> m_shapes;
    std::unordered_map<uint32_t, size_t> m_shapeOf;
    // The working cells (active classes) in working order, and the selection.
    std::vector<uint32_t> m_working;
    std::unordered_set<uint32_t> m_selected;
    // Filled labels.
    const void* m_fillLabelsKey = nullptr;
    std::vector<uint32_t> m_fillWorking;
    double m_fillOpacity = -1;
    QImage m_fill;
};

} // namespace quadrel
