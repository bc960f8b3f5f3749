#include "shell/view_renderer.h"

#include "core/image.h"
#include "document/quadrel_doc.h"
#include "shell/bitmap_image.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace quadrel {

const std::vector<QColor>& cellPalette() {
    // Okabe and Ito's palette without its black, which would vanish on dark pictures.
    static const std::vector<QColor> palette = {QColor(0xE6, 0x9F, 0x00), QColor(0x56, 0xB4, 0xE9),
                                                QColor(0x00, 0x9E, 0x73), QColor(0xF0, 0xE4, 0x42),
                                                QColor(0x00, 0x72, 0xB2), QColor(0xD5, 0x5E, 0x00),
                                                QColor(0xCC, 0x79, 0xA7)};
    return palette;
}

QColor cellColour(uint32_t label) {
    // Labels are numbered in reading order, so neighbours mostly differ by a few: consecutive numbers
    // take consecutive colours.
    const auto& p = cellPalette();
    return p[(label & kMaxLabelNumber) % p.size()];
}

QPoint ViewTransform::pixelAt(const QPointF& view) const {
    const QPointF i = toImage(view);
    return {static_cast<int>(std::floor(i.x())), static_cast<int>(std::floor(i.y()))};
}

void ViewRenderCache::clear() {
    *this = ViewRenderCache();
}

void ViewRenderCache::updatePicture(CQuadrelDoc& doc, const ViewSettings& settings) {
    BitmapPtr source = doc.GetImage(kSlotSource);
    // A deep picture's contrast is the document's display range; the view's own range is for 8-bit ones.
    const bool deep = doc.GetNativePlane() != nullptr;
    const int low = deep ? 0 : settings.low, high = deep ? 255 : settings.high;
    if (source.get() == m_pictureKey && low == m_low && high == m_high) return;
    m_pictureKey = source.get();
    m_low = low;
    m_high = high;
    m_pyramid.clear();
    if (!source) {
        m_picture = QImage();
        return;
    }
    // A copy of our own: the bitmap may go while the view still draws.
    QImage shown = imageOf(*source);
    if (low != 0 || high != 255) {
        uchar lut[256];
        const double span = std::max(1, high - low);
        for (int v = 0; v < 256; ++v)
            lut[v] = static_cast<uchar>(std::clamp(std::lround((v - low) * 255.0 / span), 0L, 255L));
        if (shown.format() == QImage::Format_Indexed8) {
            QList<QRgb> table = shown.colorTable();
            for (QRgb& c : table) c = qRgba(lut[qRed(c)], lut[qGreen(c)], lut[qBlue(c)], qAlpha(c));
            shown.setColorTable(table);
            m_picture = shown.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        } else {
            m_picture = shown.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            for (int y = 0; y < m_picture.height(); ++y) {
                QRgb* row = reinterpret_cast<QRgb*>(m_picture.scanLine(y));
                for (int x = 0; x < m_picture.width(); ++x) {
                    const QRgb c = row[x];
                    row[x] = qRgba(lut[qRed(c)], lut[qGreen(c)], lut[qBlue(c)], qAlpha(c));
                }
            }
        }
    } else {
        m_picture = shown.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
}

const QImage& ViewRenderCache::picture(CQuadrelDoc& doc, const ViewSettings& settings) {
    updatePicture(doc, settings);
    return m_picture;
}

const QImage& ViewRenderCache::reduced(double scale) {
    // Below half size, a smaller copy made once is drawn instead of the whole picture at every frame.
    int factor = 1;
    while (factor < 16 && scale * factor * 2 <= 1.0) factor *= 2;
    if (factor == 1 || m_picture.isNull()) return m_picture;
    for (const auto& [f, image] : m_pyramid)
        if (f == factor) return image;
    const int w = std::max(1, m_picture.width() / factor), h = std::max(1, m_picture.height() / factor);
    m_pyramid.emplace_back(factor, m_picture.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    return m_pyramid.back().second;
}

void ViewRenderCache::updateShade(CQuadrelDoc& doc) {
    const auto outside = doc.GetOutsideRegion();
    const void* key = outside.get();
    if (key == m_shadeKey && !m_shade.isNull() == bool(outside && outside->region)) return;
    m_shadeKey = key;
    m_shade = QImage();
    BitmapPtr source = doc.GetImage(kSlotSource);
    if (!outside || !outside->region || !source) return;
    const int w = source->width(), h = source->height();
    m_shade = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    m_shade.fill(Qt::transparent);
    const RowSpans spans = outside->region->rowSpans(Rect{0, 0, w, h});
    const QRgb shade = qPremultiply(qRgba(0, 0, 0, 100));
    for (const RowSpan& s : spans.spans()) {
        if (s.y < 0 || s.y >= h) continue;
        QRgb* row = reinterpret_cast<QRgb*>(m_shade.scanLine(s.y));
        for (int x = std::max(0, s.x0); x < std::min(w, s.x1); ++x) row[x] = shade;
    }
}

void ViewRenderCache::updateShapes(CQuadrelDoc& doc) {
    const auto bounds = doc.GetCellBounds();
    const auto cells = doc.GetCells();
    if (bounds.get() == m_shapesKey) return;
    m_shapesKey = bounds.get();
    m_shapes.clear();
    m_shapeOf.clear();
    if (!bounds) return;
    m_shapes.reserve(bounds->size());
    for (const TCellBounds& b : *bounds) {
        CellShape s;
        s.label = b.label;
        // Chain points name pixels; aliased strokes at integer coordinates cover those pixels.
        for (const TChainCode& chain : b.chains) {
            bool first = true;
            forEachChainPoint(chain, [&](int32_t x, int32_t y) {
                if (first) s.path.moveTo(x, y);
                else s.path.lineTo(x, y);
                first = false;
            });
            if (chain.steps.empty()) s.path.lineTo(chain.x, chain.y);
        }
        s.bounds = s.path.boundingRect();
        if (const TCellBaseFeature* r = cells ? cells->find(b.label) : nullptr; r && r->area > 0)
            s.centroid = QPointF((static_cast<double>(r->sumX) / r->area) + 0.5, (static_cast<double>(r->sumY) / r->area) + 0.5);
        else
            s.centroid = s.bounds.center();
        m_shapeOf.emplace(b.label, m_shapes.size());
        m_shapes.push_back(std::move(s));
    }
}

void ViewRenderCache::updateWorking(CQuadrelDoc& doc) {
    m_working.clear();
    // The cells shown are those of the active classes, as the outlines always were; the numbers follow
    // the working list (the rows of the Features View).
    const TCellIdList working = doc.WorkingCells();
    for (const TCellId& id : working.ids()) m_working.push_back(id.label);
    m_selected.clear();
    if (const auto sel = doc.GetSelection())
        for (const TCellId& id : sel->ids()) m_selected.insert(id.label);
}

void ViewRenderCache::updateFill(CQuadrelDoc& doc, const ViewSettings& settings) {
    BitmapPtr labels = doc.GetImage(kSlotLabels);
    if (labels.get() == m_fillLabelsKey && m_working == m_fillWorking && settings.opacity == m_fillOpacity) return;
    m_fillLabelsKey = labels.get();
    m_fillWorking = m_working;
    m_fillOpacity = settings.opacity;
    m_fill = QImage();
    if (!labels || labels->pixelFormat() != PixelFormat::Argb32) return;
    uint32_t largest = 0;
    for (uint32_t l : m_working) largest = std::max(largest, l & kMaxLabelNumber);
    // One colour per label number; 0 stays transparent (background, or a cell not worked on).
    std::vector<QRgb> colourOf(static_cast<size_t>(largest) + 1, 0);
    const int alpha = std::clamp(static_cast<int>(std::lround(settings.opacity * 0.55 * 255)), 0, 255);
    for (uint32_t l : m_working) {
        const QColor c = cellColour(l);
        colourOf[l & kMaxLabelNumber] = qPremultiply(qRgba(c.red(), c.green(), c.blue(), alpha));
    }
    const int w = labels->width(), h = labels->height();
    m_fill = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        const uint32_t* in = labels->row32(y);
        QRgb* out = reinterpret_cast<QRgb*>(m_fill.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const uint32_t n = in[x] & kMaxLabelNumber;
            out[x] = in[x] != 0 && n <= largest ? colourOf[n] : 0;
        }
    }
}

void ViewRenderCache::render(QPainter& p, CQuadrelDoc& doc, const ViewSettings& settings, const ViewTransform& t,
                             const QRect& target) {
    BitmapPtr source = doc.GetImage(kSlotSource);
    if (!source) return;
    updatePicture(doc, settings);
    const int w = source->width(), h = source->height();
    const QRectF imageRect(0, 0, w, h);
    const QRectF seen =
        QRectF(t.toImage(target.topLeft()), t.toImage(QPointF(target.right() + 1, target.bottom() + 1))).normalized() &
        imageRect;
    if (seen.isEmpty()) return;
    const QRect src = seen.toAlignedRect() & QRect(0, 0, w, h);
    const double scale = std::min(t.sx, t.sy);

    p.save();
    p.setClipRect(target);
    p.setTransform(QTransform(t.sx, 0, 0, t.sy, t.origin.x(), t.origin.y()));
    // Pixels stay crisp squares when zoomed in; below 1:1 they are averaged.
    p.setRenderHint(QPainter::SmoothPixmapTransform, scale < 1.0);

    const QImage& pic = reduced(scale);
    if (&pic == &m_picture) {
        p.drawImage(QRectF(src), m_picture, QRectF(src));
    } else {
        const double f = static_cast<double>(m_picture.width()) / pic.width();
        const double g = static_cast<double>(m_picture.height()) / pic.height();
        const QRectF reducedSrc(src.x() / f, src.y() / g, src.width() / f, src.height() / g);
        p.drawImage(QRectF(src), pic, reducedSrc);
    }

    updateShade(doc);
    if (!m_shade.isNull()) p.drawImage(QRectF(src), m_shade, QRectF(src));

    if (BitmapPtr preview = doc.GetImage(kSlotThresholdPreview)) {
        p.save();
        p.setOpacity(doc.m_previewOpacity->value / 10.0);
        const QImage pv = imageOf(*preview);
        p.drawImage(QRectF(src), pv, QRectF(src));
        p.restore();
    }

    updateShapes(doc);
    updateWorking(doc);
    if (settings.mode == OverlayMode::FilledLabels && settings.opacity > 0) {
        updateFill(doc, settings);
        if (!m_fill.isNull()) p.drawImage(QRectF(src), m_fill, QRectF(src));
    }

    // Outlines: every black underlay first, then the colours over them, so that no cell's underlay
    // covers a neighbour's line.
    const QRectF near = QRectF(src).adjusted(-2, -2, 2, 2);
    std::vector<const CellShape*> shown;
    shown.reserve(m_working.size());
    for (uint32_t l : m_working) {
        auto it = m_shapeOf.find(l);
        if (it != m_shapeOf.end() && m_shapes[it->second].bounds.intersects(near)) shown.push_back(&m_shapes[it->second]);
    }
    const bool zoomedIn = scale > 1.0;
    // Above 1:1 the lines keep their width on screen and run through the pixels' centres.
    auto pen = [&](const QColor& c, double width) {
        QPen made(c, width, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
        made.setCosmetic(zoomedIn);
        return made;
    };
    if (zoomedIn) p.translate(0.5, 0.5);
    p.setRenderHint(QPainter::Antialiasing, false);
    if (settings.opacity > 0 && !shown.empty()) {
        p.save();
        p.setOpacity(settings.opacity);
        const QPen under = pen(Qt::black, 3.0);
        for (const CellShape* s : shown) p.strokePath(s->path, under);
        const QPen red = pen(QColor(0xFF, 0, 0), 1.0);
        for (const CellShape* s : shown)
            p.strokePath(s->path, settings.mode == OverlayMode::Outlines ? red : pen(cellColour(s->label), 1.0));
        p.restore();
    }
    if (!m_selected.empty()) {
        std::vector<const CellShape*> selected;
        for (uint32_t l : m_selected) {
            auto it = m_shapeOf.find(l);
            if (it != m_shapeOf.end() && m_shapes[it->second].bounds.intersects(near)) selected.push_back(&m_shapes[it->second]);
        }
        for (const CellShape* s : selected) p.strokePath(s->path, pen(Qt::black, 3.0));
        for (const CellShape* s : selected) p.strokePath(s->path, pen(Qt::white, 1.0));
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
        if (settings.numbers == CellNumbers::Index)
            for (size_t i = 0; i < m_working.size(); ++i) place.emplace(m_working[i], static_cast<int>(i) + 1);
        const QFontMetrics fm(font);
        for (const CellShape* s : shown) {
            if (s->bounds.width() * t.sx < 8 && s->bounds.height() * t.sy < 8) continue;
            const int n = settings.numbers == CellNumbers::Index ? place[s->label]
                                                                 : static_cast<int>(s->label & kMaxLabelNumber);
            const QString text = QString::number(n);
            const QPointF c = t.toView(s->centroid);
            const QPointF at(c.x() - fm.horizontalAdvance(text) / 2.0, c.y() + fm.ascent() / 2.0 - 1);
            p.setPen(Qt::black);
            for (const QPointF d : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)})
                p.drawText(at + d, text);
            p.setPen(Qt::white);
            p.drawText(at, text);
        }
    }
    p.restore();
}

} // namespace quadrel
