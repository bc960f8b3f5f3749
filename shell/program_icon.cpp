// SPDX-License-Identifier: BSD-3-Clause
#include "shell/program_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace quadrel {

namespace {

QPixmap drawIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The icon is drawn on a 64-unit square and scaled to the pixmap, so a 16-pixel icon uses a
    // factor of 0.25 and a 256-pixel one a factor of 4; every coordinate below is in those units.
    p.scale(size / 64.0, size / 64.0);
    // The slide.
    QLinearGradient slide(0, 0, 64, 64);
    slide.setColorAt(0, QColor(236, 244, 250));
    slide.setColorAt(1, QColor(196, 218, 232));
    p.setPen(QPen(QColor(52, 84, 110), 2.5));
    p.setBrush(slide);
    // Inset by 3 units, so the 2.5-wide outline stays inside the 64-unit square.
    p.drawRoundedRect(QRectF(3, 3, 58, 58), 10, 10);
    // The cells: dark nuclei in pale bodies.
    struct Cell {
        double x, y, r;
    };
    const Cell cells[] = {{20, 22, 10}, {43, 18, 7}, {40, 42, 12}, {17, 46, 7}};
    for (const Cell& c : cells) {
        p.setPen(QPen(QColor(120, 60, 140), 1.5));
        p.setBrush(QColor(205, 150, 220));
        // Each body is an ellipse 0.85 times as tall as it is wide.
        p.drawEllipse(QPointF(c.x, c.y), c.r, c.r * 0.85);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(90, 30, 110));
        // The nucleus sits 0.15 radius right of the body's centre.
        p.drawEllipse(QPointF(c.x + c.r * 0.15, c.y), c.r * 0.4, c.r * 0.35);
    }
    // The selected cell, outlined white over black as the view draws it.
    const Cell& sel = cells[2];
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::black, 3.5));
    // A wide black ring under a thin white one stays visible on both pale and dark parts, 2.5
    // units outside the body.
    p.drawEllipse(QPointF(sel.x, sel.y), sel.r + 2.5, sel.r * 0.85 + 2.5);
    p.setPen(QPen(Qt::white, 1.5));
    p.drawEllipse(QPointF(sel.x, sel.y), sel.r + 2.5, sel.r * 0.85 + 2.5);
    return pixmap;
}

} // namespace

QIcon programIcon() {
    // Built once, on the first call, at seven sizes, so Qt can pick the nearest pixmap for each
    // use.
    static const QIcon icon = [] {
        QIcon i;
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            i.addPixmap(drawIcon(size));
        return i;
    }();
    return icon;
}

} // namespace quadrel
