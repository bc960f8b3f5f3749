// SPDX-License-Identifier: BSD-3-Clause
// Region templates written back as files, and templates made from shapes drawn on an image.
#include "roi/roi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

namespace quadrel {

namespace {

// Nine significant digits give back the same single-precision number when read.
std::string number(float v) {
    // %.9g on the float widened to double writes at most nine significant digits plus sign, point
    // and exponent, well inside 32 characters; 0.1f, for one, is written as 0.100000001.
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return text;
}

// Replace and any value not listed give null, and the caller then writes no Method element for
// that shape.
const char* methodWord(int32_t method) {
    switch (method) {
    case kRoiComplement:
        return "complement";
    case kRoiExclude:
        return "exclude";
    case kRoiIntersect:
        return "intersect";
    case kRoiUnion:
        return "union";
    case kRoiXor:
        return "xor";
    default:
        return nullptr;
    }
}

void location(pugi::xml_node parent, float x, float y) {
    pugi::xml_node loc = parent.append_child("Location");
    loc.append_child("X").text().set(number(x).c_str());
    loc.append_child("Y").text().set(number(y).c_str());
}

} // namespace

std::string CROI::SaveToText() const {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node library = doc.append_child("Library");
    // Shapes are held in millimetres whatever unit the file they came from used.
    library.append_child("Unit_Type").text().set("millimeter");
    for (const auto& shape : shapes) {
        pugi::xml_node region = library.append_child("Region");
        const char* type = nullptr;
        // Derived classes must be tested before their bases. An ellipse is also a CRectRegionT and
        // a closed curve is also a CPolygonRegionT, so the reverse order would write them as
        // rectangle and polygon.
        if (dynamic_cast<const CEllipseRegionT*>(shape.get()))
            type = "ellipse";
        else if (dynamic_cast<const CRectRegionT*>(shape.get()))
            type = "rectangle";
        else if (dynamic_cast<const CClosedCurveRegionT*>(shape.get()))
            type = "closed_curve";
        else if (dynamic_cast<const CPolygonRegionT*>(shape.get()))
            type = "polygon";
        if (!type) continue;
        region.append_child("Type").text().set(type);
        if (const char* m = methodWord(shape->method)) region.append_child("Method").text().set(m);
        // Ellipses take this branch too, as they derive from CRectRegionT, and closed curves take
        // the points branch below.
        if (const auto* r = dynamic_cast<const CRectRegionT*>(shape.get())) {
            location(region, r->x, r->y);
            pugi::xml_node size = region.append_child("Size");
            size.append_child("Width").text().set(number(r->width).c_str());
            size.append_child("Height").text().set(number(r->height).c_str());
        } else if (const auto* p = dynamic_cast<const CPolygonRegionT*>(shape.get())) {
            pugi::xml_node points = region.append_child("Points");
            for (const PointF& q : *p->points)
                location(points, q.x, q.y);
        }
    }
    std::ostringstream out;
    // The declaration appended first is written as it stands, and the two spaces are the indent
    // for each nesting level.
    doc.save(out, "  ");
    return out.str();
}

bool CROI::Save(const std::string& path, std::string& error) const {
    const std::string text = SaveToText();
    // The text is built before the file is opened, and trunc replaces any earlier content; after a
    // failed open, errno holds the reason.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = path + ": cannot write the file: " + std::strerror(errno);
        return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffered text, so an error while writing it shows up only in the state
    // checked after the close.
    out.close();
    if (!out) {
        error = path + ": writing failed";
        return false;
    }
    return true;
}

std::shared_ptr<CROI> templateFromDrawing(int shapeKind, const std::vector<PointF>& points, int width, int height,
                                          const TCalibration& cx, const TCalibration& cy, double magnification) {
    // A zero magnification is taken as one, so it cannot collapse every size to zero.
    const double m = magnification == 0.0 ? 1.0 : magnification;
    const double px = cx.pixelsPerBaseUnit(), py = cy.pixelsPerBaseUnit();
    // Written as !(px > 0) so that a NaN calibration is refused, as well as a zero or negative
    // one.
    if (!(px > 0) || !(py > 0) || width <= 0 || height <= 0) return nullptr;
    // Templates lie around the image centre in millimetres; applying one scales by the calibration and
    // moves it to the centre, which this undoes.
    const double ox = static_cast<float>(width) / 2.0f, oy = static_cast<float>(height) / 2.0f;
    auto mmX = [&](double v) { return static_cast<float>((v - ox) * m / px); };
    auto mmY = [&](double v) { return static_cast<float>((v - oy) * m / py); };
    auto roi = std::make_shared<CROI>();
    if (shapeKind == kDrawnRectangle || shapeKind == kDrawnEllipse) {
        if (points.size() < 2) return nullptr;
        // The two corners may come in either order; min and max turn them into the top-left and
        // bottom-right corners.
        const double x0 = std::min(points[0].x, points[1].x), x1 = std::max(points[0].x, points[1].x);
        const double y0 = std::min(points[0].y, points[1].y), y1 = std::max(points[0].y, points[1].y);
        // A drag that gives zero width or zero height makes no shape.
        if (x1 <= x0 || y1 <= y0) return nullptr;
        std::shared_ptr<CRectRegionT> r =
            shapeKind == kDrawnRectangle ? std::make_shared<CRectRegionT>() : std::make_shared<CEllipseRegionT>();
        // The shape's position is the centre of the dragged box, so width and height below scale
        // without the centre offset.
        r->x = mmX((x0 + x1) / 2);
        r->y = mmY((y0 + y1) / 2);
        r->width = static_cast<float>((x1 - x0) * m / px);
        r->height = static_cast<float>((y1 - y0) * m / py);
        roi->shapes.push_back(r);
    } else if (shapeKind == kDrawnPolygon) {
        // Fewer than three vertices enclose no area.
        if (points.size() < 3) return nullptr;
        auto p = std::make_shared<CPolygonRegionT>();
        for (const PointF& q : points)
            p->points->push_back({mmX(q.x), mmY(q.y)});
        roi->shapes.push_back(p);
    } else {
        return nullptr;
    }
    return roi;
}

} // namespace quadrel
