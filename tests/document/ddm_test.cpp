// SPDX-License-Identifier: BSD-3-Clause
#include "doc_fixture.h"

#include "document/ddm_layout.h"
#include "persistence/storage_document.h"
#include "platform/codec_png.h"
#include "platform/image_file.h"
#include "tools/synthetic.h"

#include <cstring>
#include <fstream>

namespace quadrel {
namespace {

// A 160 x 120 synthetic picture at 254 dots per inch, written as PNG.
std::string writePicture(const std::filesystem::path& dir) {
    // makeCells returns o.width times o.height 32-bit pixels in rows, which are copied into the
    // bitmap one row at a time, o.width * 4 bytes each.
    synth::Options o;
    o.width = 160;
    o.height = 120;
    o.cells = 8;
    const std::vector<uint32_t> px = synth::makeCells(o);
    BitmapPtr b = Bitmap::create(o.width, o.height, PixelFormat::Argb32);
    for (int y = 0; y < o.height; ++y) std::memcpy(b->row32(y), px.data() + y * o.width, static_cast<size_t>(o.width) * 4);
    // 254 dots per inch divided by 25.4 gives 10, the value the reopened document's calibration is
    // checked against.
    b->setResolution(254.0f, 254.0f);
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(encodePng(*b, bytes, error));
    const std::string path = (dir / "picture.png").string();
    // The file is opened in binary mode so the encoded bytes are written unchanged.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Returns a copy of the values stored under TFeature(2), so the two documents can be compared
// value by value and in order.
std::vector<double> areas(const CQuadrelDoc& doc) { return *doc.GetFeatureValues()->at(TFeature(2)); }

TEST(DdmDocument, SavedDocumentsReopenWithTheirLabelsCalibrationAndRegion) {
    test::SettingsSandbox sandbox;
    const std::string png = writePicture(sandbox.dir());
    const std::string ddm = (sandbox.dir() / "saved.ddm").string();

    CQuadrelDoc doc;
    std::string error;
    // Opening a PNG measures it, so the document has cells and a label image before the holes are
    // filled.
    ASSERT_TRUE(doc.OnOpenDocument(png, error)) << error;
    doc.OnFillHoles(); // a label image that the automatic threshold would not give back
    auto left = std::make_shared<CRegionObject>();
    // The region covers x from 0 to 79: the checks at x 79 and 80 below show that its right edge
    // is exclusive.
    left->region = Region(Rect{0, 0, 80, 120});
    doc.SetROIRegion(left);
    ASSERT_TRUE(doc.OnSaveDocument(ddm, error)) << error;
    EXPECT_TRUE(isDdmDocument(ddm));

    CQuadrelDoc back;
    ASSERT_TRUE(back.OnOpenDocument(ddm, error)) << error;
    EXPECT_NEAR(back.m_calibrationX->pixelsPerBaseUnit(), 10.0, 1e-4);
    EXPECT_EQ(back.GetCells()->size(), doc.GetCells()->size());
    ASSERT_TRUE(back.GetROIRegion()->region);
    EXPECT_TRUE(back.GetROIRegion()->region->isVisible(79, 60));
    EXPECT_FALSE(back.GetROIRegion()->region->isVisible(80, 60));
    // Both documents are given the same empty set of active classes, so their feature values are
    // taken under the same selection.
    back.SetActiveClasses({});
    doc.SetActiveClasses({});
    EXPECT_EQ(areas(back), areas(doc));
    BitmapPtr a = doc.GetImage(kSlotLabels), b = back.GetImage(kSlotLabels);
    // Label images are compared byte for byte, 4 bytes per pixel in each row.
    for (int y = 0; y < a->height(); ++y) ASSERT_EQ(std::memcmp(a->row(y), b->row(y), static_cast<size_t>(a->width()) * 4), 0);

    // Saving to its own path replaces only the mask and region items.
    TCompoundDocument before;
    // The image item's bytes are read before the second save so they can be compared after it.
    ASSERT_TRUE(before.open(kModeRead, ddm));
    const auto imageBefore = before.readItem(kItemImage);
    before.close();
    // The second save follows an edit, yet the image item must still read back exactly as before.
    back.OnMergeCell();
    ASSERT_TRUE(back.OnSaveDocument(ddm, error)) << error;
    TCompoundDocument after;
    ASSERT_TRUE(after.open(kModeRead, ddm));
    EXPECT_EQ(after.readItem(kItemImage), imageBefore);
    EXPECT_TRUE(after.exists(kItemForm2));
}

// A failed open must leave the cells, the source image and the user's class untouched; the pointer
// comparisons at the end check that the very same objects are still held.
TEST(DdmDocument, FilesThatCannotBeOpenedLeaveTheDocumentAsItWas) {
    test::SettingsSandbox sandbox;
    const std::string png = writePicture(sandbox.dir());
    CQuadrelDoc doc;
    std::string error;
    ASSERT_TRUE(doc.OnOpenDocument(png, error));
    TCellIdList mine("mine");
    mine.add(doc.GetCells()->records().front().label);
    doc.AddClass(mine);
    const auto cells = doc.GetCells();
    const BitmapPtr image = doc.GetImage(kSlotSource);

    const std::string broken = (sandbox.dir() / "broken.png").string();
    // The file starts with the PNG signature but holds no image after it, so it cannot be decoded.
    std::ofstream(broken) << "\x89PNG\r\n\x1a\n but nothing else";
    EXPECT_FALSE(doc.OnOpenDocument(broken, error));
    EXPECT_FALSE(error.empty());
    // A compound file without a picture inside is no document either.
    const std::string empty = (sandbox.dir() / "empty.ddm").string();
    {
        TCompoundDocument c;
        ASSERT_TRUE(c.open(11, empty));
        const std::string note = (sandbox.dir() / "note").string();
        std::ofstream(note) << "x";
        // The file's only item is kItemForm2; there is no kItemImage for the document to load.
        ASSERT_TRUE(c.storeFile(kItemForm2, note));
    }
    EXPECT_FALSE(doc.OnOpenDocument(empty, error));
    EXPECT_FALSE(doc.OnOpenDocument((sandbox.dir() / "missing.png").string(), error));
    EXPECT_EQ(doc.GetCells(), cells);
    EXPECT_EQ(doc.GetImage(kSlotSource), image);
    EXPECT_TRUE(doc.ClassExists("mine"));
}

TEST(DdmDocument, SaveNeedsALabelImageAndExportFollowsTheExtension) {
    test::SettingsSandbox sandbox;
    CQuadrelDoc doc;
    std::string error;
    // With no picture opened there is no label image, so saving fails, and so does an image
    // export.
    EXPECT_FALSE(doc.OnSaveDocument((sandbox.dir() / "x.ddm").string(), error));
    EXPECT_FALSE(doc.ExportImage(CQuadrelDoc::ExportKind::Image, (sandbox.dir() / "x.png").string(), error));

    ASSERT_TRUE(doc.OnOpenDocument(writePicture(sandbox.dir()), error));
    // The upper-case extension, like image.DDM below, checks that the output format is chosen from
    // the extension whatever its case.
    const std::string mask = (sandbox.dir() / "roi.PNG").string();
    ASSERT_TRUE(doc.ExportImage(CQuadrelDoc::ExportKind::RegionMask, mask, error)) << error;
    BitmapPtr m = openImageFile(mask, error);
    ASSERT_TRUE(m);
    uint32_t px = 0;
    // getPixel fills px; only its low byte is checked: 0 at the corner pixel and 255 at (1, 1).
    m->getPixel(0, 0, px);
    EXPECT_EQ(px & 0xFF, 0u);
    m->getPixel(1, 1, px);
    EXPECT_EQ(px & 0xFF, 255u);

    const std::string labels = (sandbox.dir() / "labels.tif").string();
    // A label export to TIFF must read back with every row equal to the document's label image.
    ASSERT_TRUE(doc.ExportImage(CQuadrelDoc::ExportKind::Labels, labels, error)) << error;
    BitmapPtr l = openImageFile(labels, error);
    ASSERT_TRUE(l);
    BitmapPtr orig = doc.GetImage(kSlotLabels);
    for (int y = 0; y < l->height(); ++y) ASSERT_EQ(std::memcmp(l->row(y), orig->row(y), static_cast<size_t>(l->width()) * 4), 0);

    const std::string asDoc = (sandbox.dir() / "image.DDM").string();
    // An image export to a .DDM path writes a compound document, not a flat picture.
    ASSERT_TRUE(doc.ExportImage(CQuadrelDoc::ExportKind::Image, asDoc, error)) << error;
    EXPECT_TRUE(isDdmDocument(asDoc));
    // An unknown extension and a folder that does not exist must each make the export fail.
    EXPECT_FALSE(doc.ExportImage(CQuadrelDoc::ExportKind::Image, (sandbox.dir() / "x.unknown").string(), error));
    EXPECT_FALSE(doc.ExportImage(CQuadrelDoc::ExportKind::Image, (sandbox.dir() / "no/such/dir/x.png").string(), error));
}

} // namespace
} // namespace quadrel

namespace quadrel {
namespace {

TEST(DdmDocument, TheImageItemIsATiffThatLibtiffsToolReads) {
    // command -v exits non-zero when tiffinfo is not on the path; the test is then skipped rather
    // than failed.
    if (std::system("command -v tiffinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "tiffinfo is missing";
    test::SettingsSandbox sandbox;
    CQuadrelDoc doc;
    std::string error;
    ASSERT_TRUE(doc.OnOpenDocument(writePicture(sandbox.dir()), error));
    const std::string ddm = (sandbox.dir() / "t.ddm").string();
    ASSERT_TRUE(doc.OnSaveDocument(ddm, error)) << error;
    TCompoundDocument c;
    ASSERT_TRUE(c.open(kModeRead, ddm));
    const std::string tif = (sandbox.dir() / "image.tif").string();
    // The image item is extracted to a file of its own so that libtiff's tiffinfo can read it.
    ASSERT_TRUE(c.extractFile(kItemImage, tif));
    const std::string report = (sandbox.dir() / "tiffinfo.txt").string();
    // Output and errors both go to the report file, and a non-zero exit from tiffinfo fails the
    // test.
    ASSERT_EQ(std::system(("tiffinfo " + tif + " > " + report + " 2>&1").c_str()), 0);
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The source bitmap is 32-bit ARGB, yet the stored TIFF must have 3 samples of 8 bits in RGB
    // with Deflate compression, and the 254 dots per inch set by writePicture.
    for (const char* expected : {"Image Width: 160 Image Length: 120", "Resolution: 254, 254 pixels/inch",
                                 "Bits/Sample: 8", "Compression Scheme: Deflate", "Photometric Interpretation: RGB color",
                                 "Samples/Pixel: 3"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

} // namespace
} // namespace quadrel
