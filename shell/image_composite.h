// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

namespace quadrel {

class CQuadrelDoc;

// Where the image is drawn in the view: at its display size, or fitted into the client area (anchored
// at the top-left corner, aspect kept). Empty without an image.
QRect displayRect(const CQuadrelDoc& doc, const QSize& client);
QRect fittedRect(const QSize& image, const QSize& client);

// Image coordinates of a point of the display rectangle (truncated toward zero).
QPoint imagePointOf(const QPoint& displayPoint, const QRect& display, const QSize& image);

} // namespace quadrel
