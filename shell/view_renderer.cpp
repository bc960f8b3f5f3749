// SPDX-License-Identifier: BSD-3-Clause
#include "shell/view_renderer.h"

#include "core/image.h"
#include "document/quadrel_doc.h"
#include "shell/bitmap_image.h"
#include "shell/channel_composite.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <optional>

namespace quadrel {

// A function-local static, so the seven colours are built on the first call and shared by every
// later one.
const std::vector<QColor>& cellPalette() {
    // Okabe and Ito's palette without its black, which would vanish on dark pictures.
    static const std::vector<QColor> palette = {
        QColor(0xE6, 0x9F, 0x00), QColor(0x56, 0xB4, 0xE9), QColor(0x00, 0x9E, 0x73), QColor(0xF0, 0xE4, 0x42),
        QColor(0x00, 0x72, 0xB2), QColor(0xD5, 0x5E, 0x00), QColor(0xCC, 0x79, 0xA7)};
    return palette;
}

QColor cellColour(uint32_t label) {
    // Labels are numbered in reading order, so neighbours mostly differ by a few: consecutive numbers
    // take consecutive colours.
    const auto& p = cellPalette();
    // Masking with kMaxLabelNumber drops the bits above the label number before the modulo over
    // seven colours: labels 1 and 8 both take index 1.
    return p[(label & kMaxLabelNumber) % p.size()];
}

QPoint ViewTransform::pixelAt(const QPointF& view) const {
    const QPointF i = toImage(view);
    // Floor rather than truncation: an image point at x -0.3 gives pixel -1, outside the image,
    // not pixel 0.
    return {static_cast<int>(std::floor(i.x())), static_cast<int>(std::floor(i.y()))};
}

// Every key is reset to null or zero, so the next update of each part rebuilds it from the
// document.
void ViewRenderCache::clear() {
    m_pictureKey = nullptr;
    m_compositeKey = 0;
    m_shownPicture = nullptr;
    m_deep = false;
    m_picture = QImage();
    m_pyramid.clear();
    {
        // m_prepared is shared with prepare, which fills it under this same mutex.
        std::lock_guard lock(m_preparedMutex);
        m_prepared = {};
    }
    m_shadeKey = nullptr;
    m_shade.clear();
    m_shapesKey = nullptr;
    m_shapes.clear();
    m_shapeOf.clear();
    m_bounds.reset();
    m_working.clear();
    m_selected.clear();
    m_colourOf.clear();
}

namespace {

void releaseBitmap(void* info) {
    // QImage calls this once no image shares the wrapped pixels any more; deleting the heap copy
    // of the shared pointer drops the reference that wrap took.
    delete static_cast<BitmapPtr*>(info);
}

// The bitmap's pixels as an image without a copy; the image keeps the bitmap alive.
QImage wrap(const BitmapPtr& b, bool opaque) {
    // The extra shared pointer travels with the QImage as its cleanup info, keeping the bitmap's
    // pixels valid as long as any copy of the image exists.
    auto* keep = new BitmapPtr(b);
    const uchar* data = b->row(0);
    switch (b->pixelFormat()) {
    case PixelFormat::Argb32:
        // An Argb32 bitmap known to be fully opaque is presented as RGB32, so its alpha byte is
        // ignored when drawn.
        return QImage(data, b->width(), b->height(), b->stride(), opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32,
                      releaseBitmap, keep);
    case PixelFormat::Rgb32:
        return QImage(data, b->width(), b->height(), b->stride(), QImage::Format_RGB32, releaseBitmap, keep);
    case PixelFormat::Indexed8: {
        QImage image(data, b->width(), b->height(), b->stride(), QImage::Format_Indexed8, releaseBitmap, keep);
        QList<QRgb> table;
        // A bitmap palette is used up to 256 entries. With no palette, index i is shown as grey
        // level i, so 40 becomes (40, 40, 40).
        const int count = b->paletteCount() > 0 ? std::min(b->paletteCount(), 256) : 256;
        for (int i = 0; i < count; ++i)
            table.push_back(b->paletteCount() > 0 ? b->palette()[static_cast<size_t>(i)] : qRgb(i, i, i));
        image.setColorTable(table);
        return image;
    }
    default:
        // Formats with no QImage counterpart give a null image, and the reference is released at
        // once since no image will release it.
        delete keep;
        return {};
    }
}

// Alpha is the top byte of each 32-bit pixel. The scan stops at the first value below 255, so only
// a fully opaque bitmap has every pixel read.
bool allOpaque(const Bitmap& b) {
    for (int y = 0; y < b.height(); ++y) {
        const uint32_t* row = b.row32(y);
        for (int x = 0; x < b.width(); ++x)
            if ((row[x] >> 24) != 0xFF) return false;
    }
    return true;
}

// Half the size by averaging 2 x 2 pixels.
QImage halve(const QImage& in) {
    const QImage src = in.format() == QImage::Format_RGB32 || in.format() == QImage::Format_ARGB32
                           ? in
                           : in.convertToFormat(QImage::Format_ARGB32);
    // The min clamps pair an odd last row or column with itself, and a one-pixel side stays one
    // pixel: a 5 × 1 image gives 2 × 1, built from columns 0 to 3.
    const int w = std::max(1, src.width() / 2), h = std::max(1, src.height() / 2);
    QImage out(w, h, src.format());
    for (int y = 0; y < h; ++y) {
        const QRgb* a = reinterpret_cast<const QRgb*>(src.constScanLine(std::min(2 * y, src.height() - 1)));
        const QRgb* b = reinterpret_cast<const QRgb*>(src.constScanLine(std::min(2 * y + 1, src.height() - 1)));
        QRgb* o = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int x0 = std::min(2 * x, src.width() - 1), x1 = std::min(2 * x + 1, src.width() - 1);
            const QRgb p[4] = {a[x0], a[x1], b[x0], b[x1]};
            // Starting each sum at 2 makes the division by 4 round to nearest: values 1, 1, 2 and
            // 2 give (6 + 2) / 4 = 2 for the exact 1.5.
            int r = 2, g = 2, bl = 2, al = 2;
            for (QRgb c : p) {
                r += qRed(c);
                g += qGreen(c);
                bl += qBlue(c);
                al += qAlpha(c);
            }
            o[x] = qRgba(r / 4, g / 4, bl / 4, al / 4);
        }
    }
    return out;
}

} // namespace

void ViewRenderCache::updatePicture(CQuadrelDoc& doc) {
    BitmapPtr source = doc.GetImage(kSlotSource);
    // The channel composite replaces the source picture only when it is enabled, a source exists
    // and it matches the document; a null composite counts as none.
    const QImage* composite =
        m_composite && m_composite->enabled() && source && m_composite->matches(doc) ? &m_composite->picture(doc)
                                                                                      : nullptr;
    if (composite && composite->isNull()) composite = nullptr;
    const qint64 compositeKey = composite ? composite->cacheKey() : 0;
    // Both keys must match to skip the rebuild. The same source with a new composite, or with the
    // composite turned off, changes the composite key and rebuilds.
    if (source.get() == m_pictureKey && compositeKey == m_compositeKey) return;
    m_pictureKey = source.get();
    m_compositeKey = compositeKey;
    m_pyramid.clear();
    if (composite) {
        // Already through the channels' ranges; the smaller copies are made from it as they are needed.
        m_shownPicture = nullptr;
        m_deep = true;
        {
            std::lock_guard lock(m_preparedMutex);
            m_prepared = {};
        }
        m_picture = *composite;
        return;
    }
    m_shownPicture = m_pictureKey;
    // A deep picture's contrast is the document's display range; the view's own range is for 8-bit ones.
    m_deep = doc.GetNativePlane() != nullptr;
    std::optional<bool> opaque;
    {
        std::lock_guard lock(m_preparedMutex);
        // Levels that prepare built for this very bitmap are taken over with their opacity,
        // sparing a rescan and the halving. The pending entry is emptied either way.
        if (source && m_prepared.key.lock() == source) {
            opaque = m_prepared.opaque;
            m_pyramid = std::move(m_prepared.levels);
        }
        m_prepared = {};
    }
    // Only Argb32 needs the scan; every other format counts as opaque.
    if (!opaque && source) opaque = source->pixelFormat() != PixelFormat::Argb32 || allOpaque(*source);
    m_picture = source ? wrap(source, *opaque) : QImage();
}

void ViewRenderCache::prepare(const std::shared_ptr<Bitmap>& picture) {
    // Nothing is done for the picture already shown or for one already prepared, so repeated calls
    // with the same bitmap return early.
    if (!picture || picture.get() == m_shownPicture.load()) return;
    {
        std::lock_guard lock(m_preparedMutex);
        if (m_prepared.key.lock() == picture) return;
    }
    Prepared made;
    made.key = picture;
    made.opaque = picture->pixelFormat() != PixelFormat::Argb32 || allOpaque(*picture);
    // The depth of the levels follows the factor render last used: with m_lastFactor 8, levels 2,
    // 4 and 8 are made; with 1, none are.
    const int factor = m_lastFactor.load();
    QImage level = wrap(picture, made.opaque);
    for (int f = 2; f <= factor && !level.isNull(); f *= 2) {
        level = halve(level);
        made.levels.emplace_back(f, level);
    }
    // The lock is held only for the hand-over, so the scan and the halving run outside it.
    // updatePicture picks the result up when this bitmap becomes the source.
    std::lock_guard lock(m_preparedMutex);
    m_prepared = std::move(made);
}

const QImage& ViewRenderCache::level(int factor) {
    // Factors are powers of two. A missing level is made by halving the next smaller one, itself
    // made the same way, so level(8) may build 2, 4 and 8 in turn, each kept in m_pyramid.
    if (factor <= 1 || m_picture.isNull()) return m_picture;
    for (const auto& [f, image] : m_pyramid)
        if (f == factor) return image;
    const QImage& half = level(factor / 2);
    QImage made = halve(half);
    m_pyramid.emplace_back(factor, std::move(made));
    return m_pyramid.back().second;
}

QImage ViewRenderCache::shownPart(const QRect& src, int factor, const ViewSettings& settings) const {
    const QImage* base = &m_picture;
    // A factor with no level in m_pyramid falls back to the full picture.
    for (const auto& [f, image] : m_pyramid)
        if (f == factor) base = &image;
    QImage part = base->copy(src);
    // A deep picture or a composite already carries its contrast, so 0 and 255 leave it untouched;
    // an 8-bit picture uses the view's low and high.
    const int low = m_deep ? 0 : settings.low, high = m_deep ? 255 : settings.high;
    if (low == 0 && high == 255) return part;
    uchar lut[256];
    // span is at least 1, so low equal to high gives a hard step rather than a division by zero.
    // With low 50 and high 150, value 100 maps to lround(127.5) = 128; values up to 50 map to 0,
    // and values from 150 map to 255.
    const double span = std::max(1, high - low);
    for (int v = 0; v < 256; ++v)
        lut[v] = static_cast<uchar>(std::clamp(std::lround((v - low) * 255.0 / span), 0L, 255L));
    // For an indexed picture only its colour table is remapped, not its pixels.
    if (part.format() == QImage::Format_Indexed8) {
        QList<QRgb> table = part.colorTable();
        for (QRgb& c : table)
            c = qRgba(lut[qRed(c)], lut[qGreen(c)], lut[qBlue(c)], qAlpha(c));
        part.setColorTable(table);
        return part;
    }
    if (part.format() != QImage::Format_RGB32 && part.format() != QImage::Format_ARGB32)
        part = part.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < part.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(part.scanLine(y));
        for (int x = 0; x < part.width(); ++x) {
            const QRgb c = row[x];
            row[x] = qRgba(lut[qRed(c)], lut[qGreen(c)], lut[qBlue(c)], qAlpha(c));
        }
    }
    return part;
}

QImage ViewRenderCache::picture(CQuadrelDoc& doc, const ViewSettings& settings, const QRect& part) {
    updatePicture(doc);
    if (m_picture.isNull()) return {};
    // The piece is full resolution, clipped to the picture and stretched like the view; the
    // conversion to RGB32 drops its alpha.
    return shownPart(part & m_picture.rect(), 1, settings).convertToFormat(QImage::Format_RGB32);
}

void ViewRenderCache::updateShade(CQuadrelDoc& doc) {
    const auto outside = doc.GetOutsideRegion();
    BitmapPtr source = doc.GetImage(kSlotSource);
    // The cache key is the outside-region object, or null when there is no region or no source,
    // which leaves m_shade empty.
    const void* key = outside && outside->region && source ? static_cast<const void*>(outside.get()) : nullptr;
    if (key == m_shadeKey) return;
    m_shadeKey = key;
    m_shade.clear();
    if (!key) return;
    const int w = source->width(), h = source->height();
    // For example, spans from x 0 to 10 on rows 3, 4 and 5 become one rectangle at (0, 3), 10 × 3,
    // instead of three one-pixel rows.
    const RowSpans spans = outside->region->rowSpans(Rect{0, 0, w, h});
    // Rows with the same spans as the row above extend its rectangles downward.
    std::vector<QRect> open;
    std::vector<QRect> row;
    int currentY = -1;
    // flush grows each open rectangle that ends on the row above and has the same left and right
    // as a span of row y. Open rectangles that no span continues are finished into m_shade; the
    // rest stay open.
    auto flush = [&](int y) {
        std::vector<QRect> next;
        for (const QRect& r : row) {
            auto it = std::find_if(open.begin(), open.end(), [&](const QRect& o) {
                return o.left() == r.left() && o.right() == r.right() && o.bottom() == y - 1;
            });
            if (it != open.end()) {
                next.push_back(it->adjusted(0, 0, 0, 1));
                open.erase(it);
            } else {
                next.push_back(r);
            }
        }
        for (const QRect& o : open)
            m_shade.push_back(o);
        open = std::move(next);
        row.clear();
    };
    for (const RowSpan& sp : spans.spans()) {
        if (sp.y < 0 || sp.y >= h) continue;
        if (sp.y != currentY) {
            if (currentY >= 0) flush(currentY);
            // A skipped row breaks every run, so all open rectangles are finished before the new
            // row starts.
            if (currentY >= 0 && sp.y != currentY + 1) {
                for (const QRect& o : open)
                    m_shade.push_back(o);
                open.clear();
            }
            currentY = sp.y;
        }
        // Spans are clipped to the image width; x1 is exclusive, so the rectangle is x1 - x0 wide.
        const int x0 = std::max(0, sp.x0), x1 = std::min(w, sp.x1);
        if (x1 > x0) row.push_back(QRect(x0, sp.y, x1 - x0, 1));
    }
    if (currentY >= 0) flush(currentY);
    for (const QRect& o : open)
        m_shade.push_back(o);
}

void ViewRenderCache::updateShapes(CQuadrelDoc& doc) {
    const auto bounds = doc.GetCellBounds();
    // The shapes are rebuilt only when the document hands out a different cell-bounds object.
    if (bounds.get() == m_shapesKey) return;
    m_shapesKey = bounds.get();
    m_bounds = bounds;
    m_shapes.clear();
    m_shapeOf.clear();
    if (!bounds) return;
    const auto cells = doc.GetCells();
    m_shapes.reserve(bounds->size());
    for (const TCellBounds& b : *bounds) {
        CellShape s;
        s.label = b.label;
        const TCellBaseFeature* r = cells ? cells->find(b.label) : nullptr;
        // The feature record gives the box directly, and the centroid adds 0.5 to land on pixel
        // centres. Pixels 4 and 5 in one row have sumX 9 and area 2, giving 4.5 + 0.5 = 5.0, the
        // middle of the span from 4 to 6.
        if (r && r->area > 0 && r->xMax >= r->xMin) {
            s.bounds = QRectF(r->xMin, r->yMin, r->xMax - r->xMin + 1.0, r->yMax - r->yMin + 1.0);
            s.centroid =
                QPointF(static_cast<double>(r->sumX) / r->area + 0.5, static_cast<double>(r->sumY) / r->area + 0.5);
        } else {
            // Without a usable record, the outline's path gives the box, widened by one so the
            // last pixel's column and row fall inside. The label is not yet in m_shapeOf here, so
            // pathOf finds it by linear search.
            s.bounds = pathOf(s).boundingRect().adjusted(0, 0, 1, 1);
            s.centroid = s.bounds.center();
        }
        m_shapeOf.emplace(b.label, m_shapes.size());
        m_shapes.push_back(std::move(s));
    }
}

const QPainterPath& ViewRenderCache::pathOf(const CellShape& s) const {
    // The path is built on first use and cached in the shape's path pointer, which is assigned
    // through the const reference.
    if (s.path) return *s.path;
    s.path = std::make_shared<QPainterPath>();
    if (m_bounds) {
        auto it =
            std::find_if(m_bounds->begin(), m_bounds->end(), [&](const TCellBounds& b) { return b.label == s.label; });
        // The index in m_shapeOf is used when it still points at a bounds entry of this label;
        // otherwise the linear search result stands.
        if (auto at = m_shapeOf.find(s.label);
            at != m_shapeOf.end() && at->second < m_bounds->size() && (*m_bounds)[at->second].label == s.label)
            it = m_bounds->begin() + static_cast<std::ptrdiff_t>(at->second);
        if (it != m_bounds->end())
            // Chain points name pixels; aliased strokes at integer coordinates cover those pixels.
            for (const TChainCode& chain : it->chains) {
                bool first = true;
                forEachChainPoint(chain, [&](int32_t x, int32_t y) {
                    if (first)
                        s.path->moveTo(x, y);
                    else
                        s.path->lineTo(x, y);
                    first = false;
                });
                // A chain without steps still gets a segment back to its start point.
                if (chain.steps.empty()) s.path->lineTo(chain.x, chain.y);
            }
    }
    return *s.path;
}

void ViewRenderCache::updateWorking(CQuadrelDoc& doc, const ViewSettings& settings) {
    // Unlike the other parts, this is rebuilt on every render from the working cells and the
    // selection.
    m_working.clear();
    // The cells shown are those of the active classes, as the outlines always were; the numbers follow
    // the working list (the rows of the Features View).
    const TCellIdList working = doc.WorkingCells();
    for (const TCellId& id : working.ids())
        m_working.push_back(id.label);
    m_selected.clear();
    if (const auto sel = doc.GetSelection())
        for (const TCellId& id : sel->ids())
            m_selected.insert(id.label);
    m_colourOf.clear();
    if (settings.mode != OverlayMode::FilledLabels) return;
    uint32_t largest = 0;
    for (uint32_t l : m_working)
        largest = std::max(largest, l & kMaxLabelNumber);
    // One colour per label number; 0 stays transparent (background, or a cell not worked on).
    m_colourOf.assign(static_cast<size_t>(largest) + 1, 0);
    // Fill alpha is 55% of the overlay opacity: 1.0 gives lround(140.25) = 140 and 0.5 gives 70.
    // Colours are premultiplied to match the ARGB32_Premultiplied fill image that render builds.
    const int alpha = std::clamp(static_cast<int>(std::lround(settings.opacity * 0.55 * 255)), 0, 255);
    for (uint32_t l : m_working) {
        const QColor c = cellColour(l);
        m_colourOf[l & kMaxLabelNumber] = qPremultiply(qRgba(c.red(), c.green(), c.blue(), alpha));
    }
}

void ViewRenderCache::render(QPainter& p, CQuadrelDoc& doc, const ViewSettings& settings, const ViewTransform& t,
                             const QRect& target) {
    BitmapPtr source = doc.GetImage(kSlotSource);
    if (!source) return;
    updatePicture(doc);
    const int w = source->width(), h = source->height();
    const QRectF imageRect(0, 0, w, h);
    // The target's corners, mapped into image coordinates and clipped to the image, give the part
    // in view; src is that part rounded outward to whole pixels.
    const QRectF seen =
        QRectF(t.toImage(target.topLeft()), t.toImage(QPointF(target.right() + 1, target.bottom() + 1))).normalized() &
        imageRect;
    if (seen.isEmpty()) return;
    const QRect src = seen.toAlignedRect() & QRect(0, 0, w, h);
    const double scale = std::min(t.sx, t.sy);
    // Below half size a smaller copy is drawn, made once; every copy is read only where it is in view.
    int factor = 1;
    // The factor doubles while the next level would still be drawn at no more than 1:1: scale 0.3
    // gives 2, scale 0.1 gives 8, and 16 is the limit.
    while (factor < 16 && scale * factor * 2 <= 1.0)
        factor *= 2;
    // Stored for prepare, which builds levels down to this factor.
    m_lastFactor = factor;

    p.save();
    p.setClipRect(target);
    // From here on, the painter works in image coordinates.
    p.setTransform(QTransform(t.sx, 0, 0, t.sy, t.origin.x(), t.origin.y()));
    // Pixels stay crisp squares when zoomed in; below 1:1 they are averaged.
    p.setRenderHint(QPainter::SmoothPixmapTransform, scale < 1.0);

    const QImage& lv = level(factor);
    // src is converted to level pixels, rounded outward: image columns 5 to 12 at factor 4 give
    // level columns 1 to 3, which cover image columns 4 to 15 once scaled back in levelTarget.
    const QRect levelSrc = QRect(QPoint(src.left() / factor, src.top() / factor),
                                 QPoint((src.right() + factor) / factor - 1, (src.bottom() + factor) / factor - 1)) &
                           lv.rect();
    const QRectF levelTarget(levelSrc.x() * factor, levelSrc.y() * factor, levelSrc.width() * factor,
                             levelSrc.height() * factor);
    p.drawImage(levelTarget & imageRect, shownPart(levelSrc, factor, settings));

    updateShade(doc);
    for (const QRect& r : m_shade)
        if (r.intersects(src)) p.fillRect(r & src, QColor(0, 0, 0, 100));

    if (BitmapPtr preview = doc.GetImage(kSlotThresholdPreview)) {
        p.save();
        // The preview opacity setting counts in tenths, so 7 draws at 0.7.
        p.setOpacity(doc.m_previewOpacity->value / 10.0);
        const QImage pv = wrap(preview, false);
        p.drawImage(QRectF(src), pv, QRectF(src));
        p.restore();
    }

    updateShapes(doc);
    updateWorking(doc, settings);
    if (settings.mode == OverlayMode::FilledLabels && settings.opacity > 0 && !m_colourOf.empty()) {
        BitmapPtr labels = doc.GetImage(kSlotLabels);
        if (labels && labels->pixelFormat() == PixelFormat::Argb32 && labels->width() == w && labels->height() == h) {
            // The colours of the pixels in view, one sample per pixel of the level drawn.
            QImage fill(levelSrc.size(), QImage::Format_ARGB32_Premultiplied);
            const uint32_t largest = static_cast<uint32_t>(m_colourOf.size() - 1);
            for (int j = 0; j < levelSrc.height(); ++j) {
                // Each level pixel takes the label of the top-left image pixel of its block,
                // clamped to the image: at factor 4, level column 3 reads image column 12.
                const uint32_t* in = labels->row32(std::min(h - 1, (levelSrc.y() + j) * factor));
                QRgb* out = reinterpret_cast<QRgb*>(fill.scanLine(j));
                for (int i = 0; i < levelSrc.width(); ++i) {
                    const uint32_t v = in[std::min(w - 1, (levelSrc.x() + i) * factor)];
                    const uint32_t n = v & kMaxLabelNumber;
                    // Background 0, labels above the largest working one and labels outside the
                    // working list all map to 0 and stay transparent.
                    out[i] = v != 0 && n <= largest ? m_colourOf[n] : 0;
                }
            }
            p.save();
            p.setRenderHint(QPainter::SmoothPixmapTransform, false);
            p.drawImage(levelTarget & imageRect, fill);
            p.restore();
        }
    }

    // Outlines: every black underlay first, then the colours over them, so that no cell's underlay
    // covers a neighbour's line.
    const QRectF near = QRectF(src).adjusted(-2, -2, 2, 2);
    std::vector<const CellShape*> shown;
    shown.reserve(m_working.size());
    for (uint32_t l : m_working) {
        auto it = m_shapeOf.find(l);
        if (it != m_shapeOf.end() && m_shapes[it->second].bounds.intersects(near))
            shown.push_back(&m_shapes[it->second]);
    }
    const bool zoomedIn = scale > 1.0;
    // Above 1:1 the lines keep their width on screen and run through the pixels' centres.
    auto pen = [&](const QColor& c, double width) {
        QPen made(c, width, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
        // A cosmetic pen's width is in screen pixels; below 1:1, widths are in image pixels and
        // shrink with the zoom.
        made.setCosmetic(zoomedIn);
        return made;
    };
    if (zoomedIn) p.translate(0.5, 0.5);
    p.setRenderHint(QPainter::Antialiasing, false);
    if (settings.opacity > 0 && !shown.empty()) {
        p.save();
        p.setOpacity(settings.opacity);
        const QPen under = pen(Qt::black, 3.0);
        for (const CellShape* s : shown)
            p.strokePath(pathOf(*s), under);
        const QPen red = pen(QColor(0xFF, 0, 0), 1.0);
        for (const CellShape* s : shown)
            p.strokePath(pathOf(*s), settings.mode == OverlayMode::Outlines ? red : pen(cellColour(s->label), 1.0));
        p.restore();
    }
    // Selected cells are drawn after the outlines and outside the opacity block, black under white
    // at full opacity, and need not be among the working cells.
    if (!m_selected.empty()) {
        std::vector<const CellShape*> selected;
        for (uint32_t l : m_selected) {
            auto it = m_shapeOf.find(l);
            if (it != m_shapeOf.end() && m_shapes[it->second].bounds.intersects(near))
                selected.push_back(&m_shapes[it->second]);
        }
        for (const CellShape* s : selected)
            p.strokePath(pathOf(*s), pen(Qt::black, 3.0));
        for (const CellShape* s : selected)
            p.strokePath(pathOf(*s), pen(Qt::white, 1.0));
    }

    if (settings.numbers != CellNumbers::None && !shown.empty()) {
        // Numbers keep their size on screen; a cell too small to carry one at this zoom goes without.
        p.resetTransform();
        p.setClipRect(target);
        QFont font = p.font();
        font.setPixelSize(11);
        font.setBold(true);
        p.setFont(font);
        std::unordered_map<uint32_t, int> place;
        // In Index mode a cell's number is its 1-based place in the working list; otherwise it is
        // its label number.
        if (settings.numbers == CellNumbers::Index)
            for (size_t i = 0; i < m_working.size(); ++i)
                place.emplace(m_working[i], static_cast<int>(i) + 1);
        const QFontMetrics fm(font);
        for (const CellShape* s : shown) {
            // A cell is skipped only when both its sides are under 8 view pixels.
            if (s->bounds.width() * t.sx < 8 && s->bounds.height() * t.sy < 8) continue;
            const int n =
                settings.numbers == CellNumbers::Index ? place[s->label] : static_cast<int>(s->label & kMaxLabelNumber);
            const QString text = QString::number(n);
            const QPointF c = t.toView(s->centroid);
            // The text is centred on the centroid: shifted left by half its advance and down by
            // half its ascent, less one pixel. The black offsets under the white give a halo.
            const QPointF at(c.x() - fm.horizontalAdvance(text) / 2.0, c.y() + fm.ascent() / 2.0 - 1);
            p.setPen(Qt::black);
            for (const QPointF d : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)})
                p.drawText(at + d, text);
            p.setPen(Qt::white);
            p.drawText(at, text);
        }
    }
    // Restores the state saved on entry: the clip, transform, render hints and the half-pixel
    // shift.
    p.restore();
}

} // namespace quadrel
