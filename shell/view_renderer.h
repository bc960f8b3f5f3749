// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QPainter;

namespace quadrel {

class Bitmap;
class ChannelComposite;
class CQuadrelDoc;
class NativePlane;
class TSetOfCellBounds;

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
    // The work is in proportion to the pixels drawn, not to the picture: only the part in view is read.
    void render(QPainter& p, CQuadrelDoc& doc, const ViewSettings& settings, const ViewTransform& t,
                const QRect& target);
    // Drops everything (a new document).
    void clear();
    // The channels in colour drawn instead of the document's picture while the composite is enabled and
    // matches the document; null draws the document's picture. The composite outlives the cache's use of it.
    void setComposite(ChannelComposite* composite) { m_composite = composite; }

    // A part of the picture as drawn (display range applied), in image pixels; for tests and exports.
    QImage picture(CQuadrelDoc& doc, const ViewSettings& settings, const QRect& part);
    // Called on a background step's thread with the picture the step leaves: whether it is opaque and its
    // reduced copy at the zoom last drawn are made there, so that its first paint on the UI thread need
    // not read all of a large picture. Safe to call while the UI thread paints.
    void prepare(const std::shared_ptr<Bitmap>& picture);

private:
    struct CellShape {
        uint32_t label = 0;
        QRectF bounds; // image coordinates
        QPointF centroid;
        mutable std::shared_ptr<QPainterPath> path; // made when first drawn
    };
    void updatePicture(CQuadrelDoc& doc);
    // The picture reduced by `factor` (a power of two; 1 is the picture itself).
    const QImage& level(int factor);
    // The part `src` of level `factor` (in that level's pixels) through the display range.
    QImage shownPart(const QRect& src, int factor, const ViewSettings& settings) const;
    void updateShapes(CQuadrelDoc& doc);
    void updateShade(CQuadrelDoc& doc);
    void updateWorking(CQuadrelDoc& doc, const ViewSettings& settings);
    const QPainterPath& pathOf(const CellShape& s) const;

    // The picture, shared with the document's bitmap (no copy), and smaller copies for zooms below 1/2.
    // `m_shownPicture` and `m_lastFactor` are read by `prepare` on another thread.
    const void* m_pictureKey = nullptr;
    ChannelComposite* m_composite = nullptr;
    qint64 m_compositeKey = 0; // the cache key of the composite drawn, 0 for the document's picture
    std::atomic<const void*> m_shownPicture{nullptr};
    std::atomic<int> m_lastFactor{1};
    struct Prepared {
        std::weak_ptr<Bitmap> key;
        bool opaque = false;
        std::vector<std::pair<int, QImage>> levels;
    };
    std::mutex m_preparedMutex;
    Prepared m_prepared;
    bool m_deep = false;
    QImage m_picture;
    std::vector<std::pair<int, QImage>> m_pyramid; // (reduction factor, picture)
    // The outside of the region of interest as rectangles of equal rows.
    const void* m_shadeKey = nullptr;
    std::vector<QRect> m_shade;
    // The cells.
    const void* m_shapesKey = nullptr;
    std::vector<CellShape> m_shapes;
    std::unordered_map<uint32_t, size_t> m_shapeOf;
    std::shared_ptr<const TSetOfCellBounds> m_bounds; // kept while its paths are made
    // The working cells (active classes) in working order, and the selection.
    std::vector<uint32_t> m_working;
    std::unordered_set<uint32_t> m_selected;
    // Filled labels: the colour of each label number.
    std::vector<QRgb> m_colourOf;
};

} // namespace quadrel
