// SPDX-License-Identifier: BSD-3-Clause
#include "shell/image_composite.h"

#include "core/image.h"
#include "document/quadrel_doc.h"

namespace quadrel {

QRect fittedRect(const QSize& image, const QSize& client) {
    // An empty image returns an empty rectangle, which also avoids dividing by a zero width or
    // height.
    if (image.isEmpty()) return {};
    const double sx = static_cast<double>(client.width()) / image.width();
    const double sy = static_cast<double>(client.height()) / image.height();
    // The smaller ratio wins so both sides fit. A 400x200 image in a 300x300 client gives sx 0.75
    // and sy 1.5, so the result is 300x150.
    if (sx <= sy) return QRect(0, 0, client.width(), static_cast<int>(image.height() * sx));
    return QRect(0, 0, static_cast<int>(image.width() * sy), client.height());
}

QRect displayRect(const CQuadrelDoc& doc, const QSize& client) {
    if (!doc.hasImage(kSlotSource)) return {};
    const CStretchingObject& s = doc.stretch();
    if (doc.fitToWindow()) return fittedRect(QSize(s.imageWidth, s.imageHeight), client);
    return QRect(0, 0, s.displayWidth, s.displayHeight);
}

QPoint imagePointOf(const QPoint& p, const QRect& display, const QSize& image) {
    // Scales the offset from the display's corner back to image pixels. With display width 300 and
    // image width 400, x 150 maps to 200. An empty display returns the point unchanged.
    if (display.isEmpty()) return p;
    const int x = static_cast<int>(static_cast<double>(image.width()) / display.width() * (p.x() - display.x()));
    const int y = static_cast<int>(static_cast<double>(p.y() - display.y()) * image.height() / display.height());
    return {x, y};
}

} // namespace quadrel
