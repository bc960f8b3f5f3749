// SPDX-License-Identifier: BSD-3-Clause
// The image and mask items of a document: standard Deflate TIFFs that libtiff itself reads back, the same
// items in the same order as before, and documents of the earlier writer still open.
#include "tests/document/doc_fixture.h"

#include "document/ddm_layout.h"
#include "persistence/storage_document.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quadrel {
namespace {

namespace fs = std::filesystem;

// A document of 160 x 160 pixels with 6 cells, saved by the writer that compressed its items with zlib.
const std::string kOlderDocument = std::string(QUADREL_TEST_DATA) + "/older-writer.ddm";

struct Item {
    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    uint16_t spp = 0, compression = 0, predictor = 0, photometric = 0;
    std::vector<uint16_t> extra;
    std::vector<uint32_t> pixels; // 0xAARRGGBB as libtiff's own reader gives them, top row first
};

Item readItem(const std::string& ddm, const char* name, const fs::path& dir) {
    Item item;
    fs::create_directories(dir);
    const std::string file = (dir / (std::string(name) + ".tif")).string();
    TCompoundDocument doc;
    EXPECT_TRUE(doc.open(kModeRead, ddm));
    EXPECT_TRUE(doc.extractFile(name, file)) << name;
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    EXPECT_NE(tif, nullptr) << name;
    if (!tif) return item;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &item.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &item.height);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &item.rowsPerStrip);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &item.spp);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &item.compression);
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &item.predictor);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &item.photometric);
    uint16_t n = 0;
    uint16_t* kinds = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &n, &kinds)) item.extra.assign(kinds, kinds + n);
    std::vector<uint32_t> raster(static_cast<size_t>(item.width) * item.height);
    EXPECT_TRUE(TIFFReadRGBAImageOriented(tif, item.width, item.height, raster.data(), ORIENTATION_TOPLEFT, 1)) << name;
    for (uint32_t p : raster) item.pixels.push_back(TIFFGetA(p) << 24 | TIFFGetR(p) << 16 | TIFFGetG(p) << 8 | TIFFGetB(p));
    TIFFClose(tif);
    return item;
}

std::vector<uint32_t> pixelsOf(const Bitmap& b) {
    std::vector<uint32_t> out;
    for (int y = 0; y < b.height(); ++y) out.insert(out.end(), b.row32(y), b.row32(y) + b.width());
    return out;
}

std::vector<std::string> itemNames(const std::string& ddm) {
    TCompoundDocument doc;
    EXPECT_TRUE(doc.open(kModeRead, ddm));
    std::vector<std::string> names;
    for (const auto& [name, item] : doc.rootStorage().table()) names.push_back(name);
    return names;
}

TEST(DdmItems, DocumentsOfTheEarlierWriterOpenAndSaveAgainAsStandardDeflateTiffs) {
    test::SettingsSandbox sandbox;
    std::string error;
    CQuadrelDoc older;
    ASSERT_TRUE(older.OnOpenDocument(kOlderDocument, error)) << error;
    ASSERT_TRUE(older.GetImage(kSlotLabels));
    EXPECT_EQ(older.GetCells()->size(), 6u);

    const std::string saved = (sandbox.dir() / "saved.ddm").string();
    ASSERT_TRUE(older.OnSaveDocument(saved, error)) << error;
    EXPECT_EQ(itemNames(saved), itemNames(kOlderDocument));

    // Both items read through libtiff alone: the same pixels as the document, the same tags as before.
    for (const char* name : {kItemImage, kItemMask}) {
        SCOPED_TRACE(name);
        const bool mask = std::string(name) == kItemMask;
        const Item before = readItem(kOlderDocument, name, sandbox.dir() / "before");
        const Item after = readItem(saved, name, sandbox.dir());
        EXPECT_EQ(after.compression, 32946);
        EXPECT_EQ(after.predictor, 1);
        EXPECT_EQ(after.photometric, PHOTOMETRIC_RGB);
        EXPECT_EQ(after.spp, mask ? 4 : 3);
        EXPECT_EQ(after.extra, mask ? std::vector<uint16_t>{EXTRASAMPLE_ASSOCALPHA} : std::vector<uint16_t>{});
        EXPECT_EQ(after.rowsPerStrip, before.rowsPerStrip);
        EXPECT_EQ(after.pixels, before.pixels);
    }
    const Item labels = readItem(saved, kItemMask, sandbox.dir());
    EXPECT_EQ(labels.pixels, pixelsOf(*older.GetImage(kSlotLabels)));
    const Item image = readItem(saved, kItemImage, sandbox.dir());
    EXPECT_EQ(image.pixels, pixelsOf(*older.GetImage(kSlotSource)));

    // Reopened, the new document measures what the old one did.
    CQuadrelDoc back;
    ASSERT_TRUE(back.OnOpenDocument(saved, error)) << error;
    older.SetActiveClasses({});
    back.SetActiveClasses({});
    ASSERT_EQ(back.GetCells()->size(), older.GetCells()->size());
    const FeatureValueTable& was = *older.GetFeatureValues();
    const FeatureValueTable& is = *back.GetFeatureValues();
    ASSERT_EQ(is.size(), was.size());
    for (const auto& [feature, values] : was) {
        ASSERT_TRUE(is.count(feature));
        EXPECT_EQ(*is.at(feature), *values) << "feature " << feature.id();
    }
}

} // namespace
} // namespace quadrel
