// SPDX-License-Identifier: BSD-3-Clause
// Regions drawn by hand: a template made from the drawing, saved, read back, partitions the cells alike.
#include "doc_fixture.h"
#include "roi/roi.h"
#include "tools/synthetic.h"

#include <cstring>
#include <fstream>

namespace quadrel {
namespace {

// Copies the generator's pixels, w per row, into a 32-bit picture one row at a time. That is w * 4
// bytes per row, because each pixel is one uint32_t.
BitmapPtr synthetic(int w, int h) {
    synth::Options o;
    o.width = w;
    o.height = h;
    const std::vector<uint32_t> px = synth::makeCells(o);
    BitmapPtr b = Bitmap::create(w, h, PixelFormat::Argb32);
    for (int y = 0; y < h; ++y)
        std::memcpy(b->row32(y), px.data() + static_cast<size_t>(y) * w, w * 4u);
    return b;
}

// Labels of the named class in stored order. The result is empty when the class does not exist.
std::vector<uint32_t> cls(const CQuadrelDoc& doc, const char* name) {
    std::vector<uint32_t> out;
    if (auto c = doc.FindClass(name))
        for (const TCellId& id : c->ids())
            out.push_back(id.label);
    return out;
}

// Both documents open the same picture at the same calibration. The drawn template and the one
// read back from its file can then be compared cell by cell.
struct DrawnRoi : ::testing::Test {
    test::SettingsSandbox sandbox;
    CQuadrelDoc drawn, loaded;
    void open(CQuadrelDoc& doc, double pixelsPerMm) {
        std::string error;
        ASSERT_TRUE(doc.OpenPicture(synthetic(300, 220), "cells.png", error));
        // A calibration other than 1 pixel per millimetre, so that the conversion is exercised.
        doc.m_calibrationX->setPixelsPerBaseUnit(pixelsPerMm);
        doc.m_calibrationY->setPixelsPerBaseUnit(pixelsPerMm);
    }
};

// Each case draws a shape on one document, saves the template and loads it into the other. The two
// must sort the cells into the same three classes. The rectangle and ellipse take two opposite
// corners, given here in either order, and the in and out points check that the region sits where
// it was drawn.
TEST_F(DrawnRoi, ShapesSavedAsTemplatesPartitionTheCellsExactlyAsDrawn) {
    struct Case {
        int kind;
        std::vector<PointF> points;
        PointI in, out;
    };
    const Case cases[] = {
        {kDrawnPolygon,
         {{20.5f, 30.25f}, {250.f, 12.f}, {280.f, 200.f}, {140.f, 120.f}, {30.f, 190.f}},
         {240, 30},
         {140, 150}},
        {kDrawnRectangle, {{200.f, 150.f}, {35.5f, 40.f}}, {100, 100}, {250, 100}},
        {kDrawnEllipse, {{10.f, 10.f}, {290.f, 210.f}}, {150, 110}, {12, 12}},
    };
    const std::string path = (sandbox.dir() / "drawn.xml").string();
    for (const Case& c : cases) {
        // Both documents reopen the picture for each case, so each case starts from the same
        // state.
        open(drawn, 3.7);
        open(loaded, 3.7);
        auto roi = templateFromDrawing(c.kind, c.points, 300, 220, *drawn.m_calibrationX, *drawn.m_calibrationY,
                                       drawn.settings().roiMagnification);
        ASSERT_TRUE(roi) << c.kind;
        drawn.SetROITemplate(roi);
        drawn.ApplyROITemplate();
        std::string error;
        ASSERT_TRUE(roi->Save(path, error)) << error;
        ASSERT_TRUE(loaded.LoadROI(path, error)) << error;

        const auto inside = cls(drawn, kInsideROI), outside = cls(drawn, kOutsideROI), cut = cls(drawn, kIntersectROI);
        EXPECT_FALSE(inside.empty()) << c.kind;
        // At least one cell must be outside or cut, so the drawn shape really splits the cells.
        EXPECT_FALSE(outside.empty() && cut.empty()) << c.kind;
        EXPECT_EQ(cls(loaded, kInsideROI), inside) << c.kind;
        EXPECT_EQ(cls(loaded, kOutsideROI), outside) << c.kind;
        EXPECT_EQ(cls(loaded, kIntersectROI), cut) << c.kind;
        // The region lies where it was drawn.
        EXPECT_TRUE(drawn.GetROIRegion()->region->isVisible(c.in.x, c.in.y)) << c.kind;
        EXPECT_FALSE(drawn.GetROIRegion()->region->isVisible(c.out.x, c.out.y)) << c.kind;
    }
}

// Each drawing here gives no template. The polygon has only two points, the rectangle has zero
// width since both corners have x = 3, and the ellipse has a single point. Kind 7 is not among the
// drawing kinds used here.
TEST_F(DrawnRoi, DegenerateDrawingsMakeNoTemplate) {
    const TCalibration one;
    EXPECT_FALSE(templateFromDrawing(kDrawnPolygon, {{1, 1}, {5, 5}}, 10, 10, one, one, 1.0));
    EXPECT_FALSE(templateFromDrawing(kDrawnRectangle, {{3, 1}, {3, 9}}, 10, 10, one, one, 1.0));
    EXPECT_FALSE(templateFromDrawing(kDrawnEllipse, {{3, 1}}, 10, 10, one, one, 1.0));
    EXPECT_FALSE(templateFromDrawing(7, {{1, 1}, {5, 5}, {1, 5}}, 10, 10, one, one, 1.0));
}

} // namespace
} // namespace quadrel
