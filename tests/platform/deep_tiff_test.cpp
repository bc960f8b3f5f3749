// SPDX-License-Identifier: BSD-3-Clause
// Deep pictures: sample types, layouts, pages, channels and metadata of TIFF and PNG files written here
// with libtiff and libpng, opened into the document and measured. The expected areas and densities come
// from the pictures' own design, not from the code under test.
#include "core/feature_catalog.h"
#include "core/threshold.h"
#include "document/quadrel_doc.h"
#include "platform/codec_png.h"
#include "platform/image_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

namespace quadrel {
namespace {

namespace fs = std::filesystem;

// The picture every fixture holds: two rectangular cells on a background, with values that vary within a
// cell so that sums are not just area x value.
constexpr int kW = 40, kH = 30;
// An axis-aligned rectangle whose bounds include both ends, so its width is x1 - x0 + 1.
struct Cell {
    int x0, y0, x1, y1; // inclusive
    double value;
};
// Cell 0 covers x 5..14 and y 5..12 (10 x 8 = 80 pixels); cell 1 covers x 22..29 and y 15..24 (8 x
// 10 = 80 pixels). The two do not overlap, and both sit inside the 40 x 30 picture.
const Cell kCells[2] = {{5, 5, 14, 12, 0}, {22, 15, 29, 24, 0}};

// Value of pixel (x, y) for a background `bg` and cell levels `a`, `b`; `wobble` varies the cells.
double design(int x, int y, double bg, double a, double b, double wobble) {
    // The first cell that holds the point wins. Inside a cell the value is the cell's level plus
    // 0, 1 or 2 times `wobble`, chosen by (x + 2y) % 3. For example, (5, 5) gives 15 % 3 = 0,
    // which is the bare level, and (6, 5) gives the level plus one wobble.
    for (int i = 0; i < 2; ++i) {
        const Cell& c = kCells[i];
        if (x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1) return (i == 0 ? a : b) + wobble * ((x + 2 * y) % 3);
    }
    return bg;
}

// Indexed like kCells. Each entry holds the cell's pixel count and the sum of its pixel values.
struct Expected {
    int area[2];
    double density[2];
};

// Sums `design` over each cell's rectangle, so the result depends only on the picture's
// definition. Tracing the residues gives 80a + 80 wobble for cell 0 and 80b + 81 wobble for cell
// 1. For the "12-bit in 16" case, cell 0 is 80 * 1200 + 80 * 7 = 96560.
Expected expectedOf(double bg, double a, double b, double wobble) {
    Expected e{};
    for (int i = 0; i < 2; ++i) {
        const Cell& c = kCells[i];
        e.area[i] = (c.x1 - c.x0 + 1) * (c.y1 - c.y0 + 1);
        for (int y = c.y0; y <= c.y1; ++y)
            for (int x = c.x0; x <= c.x1; ++x) e.density[i] += design(x, y, bg, a, b, wobble);
    }
    return e;
}

// How a fixture TIFF is laid out.
struct TiffSpec {
    // The defaults describe one uncompressed page of 16-bit unsigned grey, in contiguous strips,
    // in a classic little-endian file.
    uint16_t bps = 16;
    uint16_t format = SAMPLEFORMAT_UINT;
    uint16_t spp = 1;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    bool planar = false;
    bool tiled = false;
    bool bigtiff = false;
    bool bigEndian = false;
    uint16_t compression = COMPRESSION_NONE;
    int pages = 1;
    std::string description; // on the first page
    // The value of sample s of page p at (x, y).
    std::function<double(int page, int sample, int x, int y)> value;
};

// `index` counts samples from the start of the row or tile buffer, not bytes. The 1-bit case packs
// the most significant bit first and only ever sets bits, so the buffer must be zeroed beforehand.
// Values are written in host order through a cast, with no rounding or clamping. Bit depths not
// listed write nothing.
void putSample(uint8_t* row, const TiffSpec& s, size_t index, double v) {
    switch (s.bps) {
    case 1:
        if (v != 0) row[index / 8] |= static_cast<uint8_t>(0x80u >> (index % 8));
        break;
    case 8:
        if (s.format == SAMPLEFORMAT_INT) reinterpret_cast<int8_t*>(row)[index] = static_cast<int8_t>(v);
        else row[index] = static_cast<uint8_t>(v);
        break;
    case 16:
        if (s.format == SAMPLEFORMAT_INT) reinterpret_cast<int16_t*>(row)[index] = static_cast<int16_t>(v);
        else reinterpret_cast<uint16_t*>(row)[index] = static_cast<uint16_t>(v);
        break;
    case 32:
        if (s.format == SAMPLEFORMAT_IEEEFP) reinterpret_cast<float*>(row)[index] = static_cast<float>(v);
        else if (s.format == SAMPLEFORMAT_INT) reinterpret_cast<int32_t*>(row)[index] = static_cast<int32_t>(v);
        else reinterpret_cast<uint32_t*>(row)[index] = static_cast<uint32_t>(v);
        break;
    // 64-bit samples are always written as doubles, whatever `format` says.
    case 64: reinterpret_cast<double*>(row)[index] = v; break;
    default: break;
    }
}

// Samples are produced in host byte order, and libtiff turns them into the file's order when it
// writes. That is how the big-endian cases get correct data.
void writeTiff(const std::string& path, const TiffSpec& s) {
    // The mode is built from "w", then "8" for BigTIFF, then "b" or "l" for byte order. A tiled
    // little-endian BigTIFF, for example, opens with "w8l".
    std::string mode = "w";
    if (s.bigtiff) mode += "8";
    mode += s.bigEndian ? "b" : "l";
    TIFF* tif = TIFFOpen(path.c_str(), mode.c_str());
    ASSERT_NE(tif, nullptr);
    // Each page is its own directory. Every field is set again for each page because
    // TIFFWriteDirectory starts the next directory empty.
    for (int p = 0; p < s.pages; ++p) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bps);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.spp);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.format);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
        // The page subfile type is marked only when there is more than one page.
        if (s.pages > 1) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        // Only the first directory carries the description, which is where the OME-XML and ImageJ
        // texts of the tests below are placed.
        if (p == 0 && !s.description.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, s.description.c_str());
        const int planes = s.planar ? s.spp : 1;
        const int perPixel = s.planar ? 1 : s.spp;
        // With 16 x 16 tiles, the 40 x 30 picture needs 3 tiles across and 2 down, so 6 tiles per
        // plane. The tiles on the right and bottom reach past the picture.
        if (s.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
            std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
            for (int plane = 0; plane < planes; ++plane)
                for (int ty = 0; ty < kH; ty += 16)
                    for (int tx = 0; tx < kW; tx += 16) {
                        // The tile is cleared for every tile, because 1-bit samples are only ORed
                        // into place.
                        std::fill(tile.begin(), tile.end(), 0);
                        for (int y = 0; y < 16; ++y)
                            for (int x = 0; x < 16; ++x)
                                for (int k = 0; k < perPixel; ++k) {
                                    // Positions past the picture's edge repeat the last column or
                                    // row. The tile at tx = 32 covers x 32..47, so x 40..47 take
                                    // column 39's value.
                                    const int X = std::min(tx + x, kW - 1), Y = std::min(ty + y, kH - 1);
                                    putSample(tile.data(), s, static_cast<size_t>((y * 16 + x) * perPixel + k),
                                              s.value(p, s.planar ? plane : k, X, Y));
                                }
                        // The z coordinate is 0. The last argument picks the sample plane, which
                        // stays 0 for contiguous data.
                        ASSERT_GE(TIFFWriteTile(tif, tile.data(), static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0,
                                                static_cast<uint16_t>(plane)),
                                  0);
                    }
        } else {
            // Seven rows per strip divide the 30 rows into four strips of 7 and one of 2, so
            // strips of unequal size are exercised too.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 7);
            // The row size is queried after the fields are set. For separate planes it covers one
            // sample per pixel.
            std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
            for (int plane = 0; plane < planes; ++plane)
                for (int y = 0; y < kH; ++y) {
                    // The row is cleared for each row, for the same 1-bit reason as the tiles.
                    std::fill(row.begin(), row.end(), 0);
                    for (int x = 0; x < kW; ++x)
                        for (int k = 0; k < perPixel; ++k)
                            putSample(row.data(), s, static_cast<size_t>(x * perPixel + k),
                                      s.value(p, s.planar ? plane : k, x, y));
                    // With separate planes, every row of plane 0 is written before any row of
                    // plane 1.
                    ASSERT_GE(TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(plane)), 0);
                }
        }
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

// A classic little-endian TIFF built by hand, one directory right after the header and the pixel data
// behind it: the data can then be cut short, or the one strip or tile placed anywhere. 16-bit grey.
std::vector<uint8_t> rawTiff(uint32_t w, uint32_t h, bool tiled, uint32_t dataOffsetShift, size_t keepData) {
    // The bytes are assembled in order: header, directory, then pixel data. Every multi-byte field
    // is little-endian to match the "II" mark.
    std::vector<uint8_t> out;
    auto put16 = [&](uint16_t v) { out.push_back(static_cast<uint8_t>(v)); out.push_back(static_cast<uint8_t>(v >> 8)); };
    auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i))); };
    // 16-bit grey, so 2 bytes per pixel. At 40 x 30 that is 2400 bytes.
    const uint32_t dataBytes = w * h * 2;
    // Both branches write exactly nine entries: five shared ones and four for strips or tiles. The
    // count written here must match.
    const uint16_t entries = 9;
    // Header 8 bytes, entry count 2, nine 12-byte entries 108, and next-directory offset 4, which
    // puts the data at 122 when unshifted. A nonzero shift moves only the recorded offset. No
    // padding is added, so the offset then points past the bytes that actually follow.
    const uint32_t dataAt = 8 + 2 + entries * 12 + 4 + dataOffsetShift;
    // "II" marks little-endian byte order, and 42 is the classic TIFF version number.
    out.insert(out.end(), {'I', 'I', 42, 0});
    // The first directory starts right after the 8-byte header.
    put32(8);
    put16(entries);
    // Every entry has a count of 1. A SHORT (type 3) value sits in the first two bytes of the
    // 4-byte value field and is padded with zeros; a LONG (type 4) fills the whole field.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        put16(tag);
        put16(type);
        put32(1);
        if (type == 3) {
            put16(static_cast<uint16_t>(value));
            put16(0);
        } else {
            put32(value);
        }
    };
    // The tags go in ascending order as TIFF requires: width, length, bits per sample 16, no
    // compression, and min-is-black photometric.
    entry(256, 4, w);
    entry(257, 4, h);
    entry(258, 3, 16);
    entry(259, 3, 1);
    entry(262, 3, 1);
    if (tiled) {
        entry(322, 4, w); // one tile as large as the picture
        entry(323, 4, h);
        entry(324, 4, dataAt);
        entry(325, 4, dataBytes);
    } else {
        entry(273, 4, dataAt);
        entry(277, 3, 1);
        entry(278, 4, h);
        entry(279, 4, dataBytes);
    }
    // A zero next-directory offset makes this the only directory.
    put32(0);
    const size_t headerEnd = out.size();
    // Only min(keepData, 2400) bytes of 0x11 follow. Keeping fewer cuts the strip or tile short
    // while the byte count still claims 2400.
    out.resize(headerEnd + std::min<size_t>(keepData, dataBytes), 0x11);
    return out;
}

// Each test gets its own temporary directory, named after the process id and the test, so
// concurrent runs and different tests never share files. TearDown removes it.
class DeepFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("quadrel-deep-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string path(const std::string& name) const { return (m_dir / name).string(); }

    // Opens the file, thresholds [lo, hi] and returns the two cells' records (fewer when the cells are
    // not found).
    std::vector<TCellBaseFeature> measure(const std::string& file, const ImageChoice& choice, double lo, double hi) {
        // A fresh document is made for each measurement, so no earlier threshold or cells carry
        // over.
        CQuadrelDoc doc;
        const DecodeResult r = doc.OpenImageFile(file, choice);
        EXPECT_TRUE(r.ok()) << r.error;
        // A failed open returns no records. expectCells then fails on its size assertion instead
        // of indexing an empty vector.
        if (!r.ok()) return {};
        EXPECT_TRUE(doc.ManualThreshold(lo, hi));
        return std::vector<TCellBaseFeature>(doc.GetCells()->begin(), doc.GetCells()->end());
    }

    fs::path m_dir;
};

// Areas must match exactly. Densities are allowed a relative error of 1e-6, plus 1e-9 so that a
// zero expectation still has some tolerance.
void expectCells(const std::vector<TCellBaseFeature>& cells, const Expected& e, const std::string& what) {
    ASSERT_EQ(cells.size(), 2u) << what;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(featureValue(FeatureId::Area, cells[static_cast<size_t>(i)]), e.area[i]) << what;
        EXPECT_NEAR(CellFeatureValues(cells[static_cast<size_t>(i)]).valueDouble(FeatureId::Density), e.density[i],
                    std::abs(e.density[i]) * 1e-6 + 1e-9)
            << what;
    }
}

TEST_F(DeepFiles, SampleTypesAndLayoutsMeasureTheirOwnValues) {
    // Each case sets its thresholds lo..hi to exclude its background and to include every cell
    // value up to a or b plus 2 * wobble. In "16-bit below 256", for example, 200 + 6 = 206 stays
    // under 255.
    struct Case {
        const char* name;
        uint16_t bps, format, spp;
        bool planar, tiled, bigtiff, bigEndian;
        uint16_t compression;
        double bg, a, b, wobble, lo, hi;
        int channel; // -1: none chosen
    };
    const Case cases[] = {
        {"12-bit in 16", 16, SAMPLEFORMAT_UINT, 1, false, false, false, false, COMPRESSION_NONE, 106, 1200, 1653, 7, 600, 4095, -1},
        {"16-bit below 256", 16, SAMPLEFORMAT_UINT, 1, false, false, false, false, COMPRESSION_NONE, 10, 150, 200, 3, 100, 255, -1},
        {"16-bit full range, Deflate", 16, SAMPLEFORMAT_UINT, 1, false, false, false, false, COMPRESSION_ADOBE_DEFLATE, 100, 60000, 65000, 100, 30000, 65535, -1},
        {"16-bit big-endian, LZW", 16, SAMPLEFORMAT_UINT, 1, false, false, false, true, COMPRESSION_LZW, 100, 3000, 4000, 5, 2000, 65535, -1},
        {"16-bit tiled BigTIFF", 16, SAMPLEFORMAT_UINT, 1, false, true, true, false, COMPRESSION_ADOBE_DEFLATE, 50, 900, 1000, 2, 500, 65535, -1},
        {"signed 16-bit", 16, SAMPLEFORMAT_INT, 1, false, false, false, false, COMPRESSION_NONE, -500, 700, 900, 11, 0, 32767, -1},
        {"signed 8-bit", 8, SAMPLEFORMAT_INT, 1, false, false, false, false, COMPRESSION_NONE, -100, 50, 80, 5, 0, 127, -1},
        {"signed 32-bit", 32, SAMPLEFORMAT_INT, 1, false, false, false, false, COMPRESSION_NONE, -200000, 1500000, 2000000, 99, 100000, 2147483647.0, -1},
        {"32-bit unsigned", 32, SAMPLEFORMAT_UINT, 1, false, false, false, false, COMPRESSION_NONE, 1000, 3000000000.0, 4000000000.0, 1000, 1e9, 4294967295.0, -1},
        {"32-bit float", 32, SAMPLEFORMAT_IEEEFP, 1, false, false, false, false, COMPRESSION_NONE, -0.25, 0.5, 0.75, 0.125, 0.1, 10, -1},
        {"16-bit contiguous RGB, channel 2", 16, SAMPLEFORMAT_UINT, 3, false, false, false, false, COMPRESSION_NONE, 20, 2000, 3000, 3, 1000, 65535, 1},
        {"16-bit planar, channel 3", 16, SAMPLEFORMAT_UINT, 3, true, false, false, false, COMPRESSION_ADOBE_DEFLATE, 20, 2000, 3000, 3, 1000, 65535, 2},
        {"16-bit tiled planar, channel 2", 16, SAMPLEFORMAT_UINT, 2, true, true, false, false, COMPRESSION_NONE, 20, 2000, 3000, 3, 1000, 65535, 1},
        {"8-bit two channels, channel 2", 8, SAMPLEFORMAT_UINT, 2, false, false, false, false, COMPRESSION_NONE, 3, 100, 200, 1, 50, 255, 1},
    };
    for (const Case& c : cases) {
        TiffSpec s;
        s.bps = c.bps;
        s.format = c.format;
        s.spp = c.spp;
        s.planar = c.planar;
        s.tiled = c.tiled;
        s.bigtiff = c.bigtiff;
        s.bigEndian = c.bigEndian;
        s.compression = c.compression;
        // RGB photometric goes only with three samples; one or two samples are written as
        // min-is-black.
        s.photometric = c.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        // Other samples hold other pictures: only the chosen one may be measured.
        const int want = std::max(c.channel, 0);
        // The other samples swap the two cells' levels, halve them and drop the wobble. In "16-bit
        // contiguous RGB, channel 2", samples 0 and 2 put 1500 in cell 0. Their cells would still
        // pass the 1000..65535 threshold, but would sum to 120000 where 160240 is expected.
        s.value = [&](int, int sample, int x, int y) {
            return sample == want ? design(x, y, c.bg, c.a, c.b, c.wobble) : design(x, y, c.bg, c.b, c.a, 0) / 2;
        };
        const std::string file = path("case.tif");
        writeTiff(file, s);
        ImageChoice choice;
        // Left untouched when the case chooses no channel, so the choice keeps its default.
        if (c.channel >= 0) choice.channel = c.channel;
        expectCells(measure(file, choice, c.lo, c.hi), expectedOf(c.bg, c.a, c.b, c.wobble), c.name);
    }
}

// The cells sit at 180 and 200 over a background of 12, all below 256. The automatic level must
// therefore land above 12 and no higher than 180 to separate them.
TEST_F(DeepFiles, AutomaticThresholdRunsOnTheNativeHistogram) {
    // Values all below 256 in a 16-bit file: read as their top byte they would all be 0.
    TiffSpec s;
    s.value = [](int, int, int x, int y) { return design(x, y, 12, 180, 200, 4); };
    writeTiff(path("low.tif"), s);
    CQuadrelDoc doc;
    {
        // The settings are changed before OpenImageFile, the call after which the test expects an
        // automatic level and cells.
        AnalysisSettings settings = doc.settings();
        settings.objectType = 1;
        doc.setSettings(settings);
    }
    ASSERT_TRUE(doc.OpenImageFile(path("low.tif"), {}).ok());
    // The level must exist before it is dereferenced below.
    ASSERT_TRUE(doc.LastAutomaticLevel());
    EXPECT_GT(*doc.LastAutomaticLevel(), 12);
    EXPECT_LE(*doc.LastAutomaticLevel(), 180);
    expectCells(std::vector<TCellBaseFeature>(doc.GetCells()->begin(), doc.GetCells()->end()), expectedOf(12, 180, 200, 4),
                "automatic");
}

// A fixed seed and a linear congruential step give the same 200 histograms on every run, so a
// failing round number can be reproduced.
TEST(AutomaticLevel, BinsGiveTheEightBitLevelOnEightBitHistograms) {
    uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 200; ++round) {
        CHistogram h{};
        // One to three peaks, each centred on 0..255 with a half-width of 1..30. Each peak is
        // clipped to the 256 bins and adds 0..999 per bin.
        const int peaks = 1 + static_cast<int>(next() % 3);
        for (int p = 0; p < peaks; ++p) {
            const int centre = static_cast<int>(next() % 256), width = 1 + static_cast<int>(next() % 30);
            for (int i = std::max(0, centre - width); i <= std::min(255, centre + width); ++i) h[static_cast<size_t>(i)] += next() % 1000;
        }
        const std::vector<double> bins(h.begin(), h.end());
        // The same counts, converted to doubles, must give the same level through
        // automaticLevelBins as through the 8-bit automaticLevel.
        EXPECT_EQ(automaticLevelBins(bins, true), static_cast<size_t>(automaticLevel(h))) << "round " << round;
    }
}

TEST_F(DeepFiles, FloatNaNIsNeverAnObject) {
    TiffSpec s;
    s.bps = 32;
    s.format = SAMPLEFORMAT_IEEEFP;
    // Pixel (7, 7) lies inside cell 0 (x 5..14, y 5..12). The background is 0 and the cells are 1
    // and 2, so the threshold 0.5..10 keeps exactly the cells.
    s.value = [](int, int, int x, int y) { return x == 7 && y == 7 ? std::nan("") : design(x, y, 0, 1, 2, 0); };
    writeTiff(path("nan.tif"), s);
    const std::vector<TCellBaseFeature> cells = measure(path("nan.tif"), {}, 0.5, 10);
    ASSERT_EQ(cells.size(), 2u);
    // Cell 0's 80 pixels minus the NaN pixel leaves 79.
    EXPECT_EQ(cells[0].area, 79u); // the NaN pixel is a hole in the first cell
}

TEST_F(DeepFiles, PagesAreChosenNeverGuessed) {
    TiffSpec s;
    s.pages = 3;
    // Every page gets different levels, 1000(p + 1) and 1500(p + 1), so measuring the wrong page
    // would give the wrong densities.
    s.value = [](int page, int, int x, int y) { return design(x, y, 10, 1000 * (page + 1), 1500 * (page + 1), 1); };
    writeTiff(path("stack.tif"), s);

    DecodedImage img;
    EXPECT_EQ(readImageFile(path("stack.tif"), {}, img).failure, DecodeFailure::NeedsPage);
    ImageChoice beyond;
    // Pages are counted from 0, so 3 is one past the last of three pages. The error must name the
    // count.
    beyond.page = 3;
    const DecodeResult r = readImageFile(path("stack.tif"), beyond, img);
    EXPECT_EQ(r.failure, DecodeFailure::BadChoice);
    EXPECT_NE(r.error.find("3 pages"), std::string::npos) << r.error;

    for (int page = 0; page < 3; ++page) {
        ImageChoice c;
        c.page = page;
        // The threshold of 500 excludes the background of 10 and includes all three pages' cells,
        // which reach up to 4500 + 2.
        expectCells(measure(path("stack.tif"), c, 500, 65535), expectedOf(10, 1000 * (page + 1), 1500 * (page + 1), 1),
                    "page " + std::to_string(page + 1));
    }
}

TEST_F(DeepFiles, SeveralChannelsNeedAChoice) {
    TiffSpec s;
    s.spp = 3;
    s.photometric = PHOTOMETRIC_RGB;
    // Sample k puts 1000 + k in cell 0, so each channel is distinct.
    s.value = [](int, int k, int x, int y) { return design(x, y, 10, 1000 + k, 1500, 1); };
    writeTiff(path("rgb16.tif"), s);
    DecodedImage img;
    DecodeResult r = readImageFile(path("rgb16.tif"), {}, img);
    EXPECT_EQ(r.failure, DecodeFailure::NeedsChannel);
    EXPECT_EQ(r.error, "3 channels");
    ImageChoice fourth;
    // Channels are counted from 0, so 3 is past the three samples.
    fourth.channel = 3;
    EXPECT_EQ(readImageFile(path("rgb16.tif"), fourth, img).failure, DecodeFailure::BadChoice);
}

// Builds OME-XML for a 40 x 30 uint16 image with the given sizes and dimension order. `extra` is
// inserted as attributes of the Pixels element.
std::string omeDescription(int c, int z, int t, const std::string& order, const std::string& extra) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\">"
           "<Image ID=\"Image:0\"><Pixels ID=\"Pixels:0\" DimensionOrder=\"" +
           order + "\" Type=\"uint16\" SizeX=\"40\" SizeY=\"30\" SizeC=\"" + std::to_string(c) + "\" SizeZ=\"" +
           std::to_string(z) + "\" SizeT=\"" + std::to_string(t) + "\" " + extra +
           "><TiffData/></Pixels></Image></OME>";
}

TEST_F(DeepFiles, OmeChannelsAndPagesFollowTheDimensionOrder) {
    // Three channels and two z planes as six directories in the order XYZCT: z varies fastest.
    TiffSpec s;
    s.pages = 6;
    s.description = omeDescription(3, 2, 1, "XYZCT", "PhysicalSizeX=\"0.65\" PhysicalSizeY=\"0.8\"");
    s.value = [](int dir, int, int x, int y) {
        // In XYZCT order z varies fastest, so directory d holds z = d % 2 and channel d / 2.
        const int z = dir % 2, c = dir / 2;
        return design(x, y, 10, 1000 + 100 * c + 10 * z, 2000, 0);
    };
    writeTiff(path("ome.tif"), s);

    ImageLayout layout;
    ASSERT_TRUE(probeImageFile(path("ome.tif"), layout).ok());
    EXPECT_EQ(layout.container, "OME-TIFF");
    EXPECT_EQ(layout.channels, 3);
    // `pages` counts the 2 z planes, not the 6 directories.
    EXPECT_EQ(layout.pages, 2);
    ASSERT_TRUE(layout.pixelSize);
    // A physical size of 0.65 is reported as 0.65e-3, so the probe's pixel size is in millimetres.
    EXPECT_DOUBLE_EQ(layout.pixelSize->x, 0.65e-3);
    EXPECT_DOUBLE_EQ(layout.pixelSize->y, 0.8e-3);

    DecodedImage img;
    EXPECT_EQ(readImageFile(path("ome.tif"), {}, img).failure, DecodeFailure::NeedsPage);
    ImageChoice c;
    c.page = 1;
    c.channel = 2;
    ASSERT_TRUE(readImageFile(path("ome.tif"), c, img).ok());
    // Page 1 with channel 2 is directory 2 * 2 + 1 = 5. Pixel (6, 6) is inside cell 0, which has
    // no wobble here, so it reads 1000 + 100 * 2 + 10 * 1 = 1210.
    EXPECT_EQ(img.plane->value(6, 6), 1000 + 200 + 10);

    CQuadrelDoc doc;
    ASSERT_TRUE(doc.OpenImageFile(path("ome.tif"), c).ok());
    // One pixel per 0.65e-3 mm is about 1538.46 pixels per millimetre.
    EXPECT_DOUBLE_EQ(doc.m_calibrationX->pixelsPerBaseUnit(), 1.0 / 0.65e-3);
    EXPECT_EQ(doc.GetPictureOrigin().calibrationSource, "OME");
    EXPECT_EQ(doc.GetPictureOrigin().channel, 2);
    EXPECT_EQ(doc.GetPictureOrigin().page, 1);
}

TEST_F(DeepFiles, ImageJUnitsAsImageJWritesThem) {
    // ImageJ and the writers that follow it keep the description ASCII: "µm" is written \u00B5m.
    const struct {
        const char* unit;
        double millimetres; // per unit; 0: no calibration
    } cases[] = {{"micron", 1e-3},          {"\\u00B5m", 1e-3}, {"\\u00b5m", 1e-3}, {"\xC2\xB5m", 1e-3},
                 {"nm", 1e-6},              {"pixel", 0},       {"\\u00B5", 0},    {"\\u00zzm", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        TiffSpec s;
        s.description = std::string("ImageJ=1.54f\nimages=1\nunit=") + c.unit + "\n";
        s.value = [](int, int, int x, int y) { return design(x, y, 10, 1000, 2000, 0); };
        writeTiff(path("unit.tif"), s);
        TIFF* tif = TIFFOpen(path("unit.tif").c_str(), "r+");
        ASSERT_NE(tif, nullptr);
        // At 2 pixels per unit, one pixel is half a unit. For "micron" that is 0.5e-3 mm.
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 2.0f);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 2.0f);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
        // The edited directory is written again so the resolution tags reach the file.
        TIFFRewriteDirectory(tif);
        TIFFClose(tif);
        ImageLayout layout;
        ASSERT_TRUE(probeImageFile(path("unit.tif"), layout).ok());
        if (c.millimetres == 0) {
            // Only an ImageJ-sourced size is ruled out here. A pixel size from another source may
            // still be present.
            EXPECT_FALSE(layout.pixelSize && layout.pixelSize->source == "ImageJ");
        } else {
            ASSERT_TRUE(layout.pixelSize);
            EXPECT_NEAR(layout.pixelSize->x, c.millimetres / 2, 1e-12);
        }
    }
}

TEST_F(DeepFiles, ImageJPixelSizeAndHyperstackChannels) {
    TiffSpec s;
    s.pages = 4;
    // Four directories holding 2 channels by 2 slices. The unit is the micron.
    s.description = "ImageJ=1.54f\nimages=4\nchannels=2\nslices=2\nhyperstack=true\nunit=micron\n";
    s.value = [](int dir, int, int x, int y) { return design(x, y, 10, 1000 + dir, 2000, 0); };
    writeTiff(path("ij.tif"), s);
    // ImageJ writes its pixel size as the resolution in pixels per unit, without a TIFF unit.
    TIFF* tif = TIFFOpen(path("ij.tif").c_str(), "r+");
    ASSERT_NE(tif, nullptr);
    // 1 / 0.65 pixels per micron is a pixel of 0.65 µm. It is stored as a float, hence the 1e-9
    // tolerance below.
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1 / 0.65f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1 / 0.65f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    TIFFRewriteDirectory(tif);
    TIFFClose(tif);

    ImageLayout layout;
    ASSERT_TRUE(probeImageFile(path("ij.tif"), layout).ok());
    EXPECT_EQ(layout.channels, 2);
    EXPECT_EQ(layout.pages, 2);
    ASSERT_TRUE(layout.pixelSize);
    EXPECT_NEAR(layout.pixelSize->x, 0.65e-3, 1e-9);
    EXPECT_EQ(layout.pixelSize->source, "ImageJ");
    // Channels vary fastest: page 2, channel 1 is the third directory.
    ImageChoice c;
    c.page = 1;
    c.channel = 0;
    DecodedImage img;
    ASSERT_TRUE(readImageFile(path("ij.tif"), c, img).ok());
    // Channel 0 of page 1 is directory 1 * 2 + 0 = 2, whose cell 0 level is 1000 + 2.
    EXPECT_EQ(img.plane->value(6, 6), 1002);
}

TEST_F(DeepFiles, DamagedAndLyingFilesAreRefusedWithTheirCause) {
    TiffSpec plain;
    plain.value = [](int, int, int x, int y) { return design(x, y, 10, 1000, 2000, 0); };

    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* message; // a part of the reason
    };
    const Case cases[] = {
        {"truncated strip",
         [&](const std::string& f) {
             // The strip's data stops 100 bytes short of the 2400 its byte count claims.
             const std::vector<uint8_t> b = rawTiff(kW, kH, false, 0, kW * kH * 2 - 100);
             std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
         },
         "damaged TIFF"},
        {"a tile outside the file",
         [&](const std::string& f) {
             // The tile's offset is moved 1 MiB past the end of a file of about 2.5 KB.
             const std::vector<uint8_t> b = rawTiff(kW, kH, true, 1u << 20, kW * kH * 2);
             std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
         },
         "damaged TIFF"},
        {"OME description that does not parse",
         [&](const std::string& f) {
             TiffSpec s = plain;
             // The XML is cut off inside an element.
             s.description = "<?xml version=\"1.0\"?><OME><Image><Pixels SizeC=\"2\"";
             writeTiff(f, s);
         },
         "does not parse"},
        {"OME promising more planes than the file holds",
         [&](const std::string& f) {
             TiffSpec s = plain;
             // 2 channels x 5 z x 1 t announces 10 planes, while only one directory is written.
             s.description = omeDescription(2, 5, 1, "XYCZT", "");
             writeTiff(f, s);
         },
         "announces 10 planes"},
        {"ImageJ promising more images than the file holds",
         [&](const std::string& f) {
             TiffSpec s = plain;
             // Five images are announced, but the file holds one page.
             s.description = "ImageJ=1.54f\nimages=5\nslices=5\n";
             writeTiff(f, s);
         },
         "announces 5 images"},
        {"64-bit float samples",
         [&](const std::string& f) {
             TiffSpec s = plain;
             s.bps = 64;
             s.format = SAMPLEFORMAT_IEEEFP;
             writeTiff(f, s);
         },
         "64-bit floating-point"},
        {"a page of 2^31 pixels",
         [&](const std::string& f) {
             TIFF* tif = TIFFOpen(f.c_str(), "w");
             // 65536 x 32768 = 2^31 pixels. Only row 0 is written. The empty expected message
             // matches any error, so only a nonempty refusal is required.
             TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 65536);
             TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 32768);
             TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
             TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
             TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
             TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
             std::vector<uint16_t> row(65536, 7);
             TIFFWriteScanline(tif, row.data(), 0, 0); // one row of data for a 2^31-pixel page
             TIFFClose(tif);
         },
         ""},
        {"samples per pixel that lie",
         [&](const std::string& f) {
             writeTiff(f, plain);
             TIFF* tif = TIFFOpen(f.c_str(), "r+");
             // The directory now claims 4 samples per pixel, while the strips hold the bytes of 1.
             TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
             TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
             TIFFRewriteDirectory(tif);
             TIFFClose(tif);
         },
         ""},
    };
    for (const Case& c : cases) {
        const std::string file = path("bad.tif");
        // Each case starts with no file, so nothing from the previous case remains.
        fs::remove(file);
        c.make(file);
        CQuadrelDoc doc;
        // Opening a file that does not exist must be refused as Unreadable before the real case is
        // opened.
        ASSERT_TRUE(doc.OpenImageFile(path("none.tif"), {}).failure == DecodeFailure::Unreadable);
        ImageChoice choice;
        // Choosing channel 0 means a file read as having several samples is refused for its
        // damage, not for lack of a channel choice.
        choice.channel = 0;
        const DecodeResult r = doc.OpenImageFile(file, choice);
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_FALSE(r.error.empty()) << c.name;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << c.name << ": " << r.error;
        // A refused open leaves no image in the source slot.
        EXPECT_FALSE(doc.GetImage(kSlotSource)) << c.name;
    }
}

TEST_F(DeepFiles, NativeSamplesSurviveExportSaveAndReopen) {
    TiffSpec s;
    // Values reach 50000 + 18, well above 8 bits, and the threshold of 20000 excludes the
    // background of 300.
    s.value = [](int, int, int x, int y) { return design(x, y, 300, 40000, 50000, 9); };
    writeTiff(path("in.tif"), s);
    CQuadrelDoc doc;
    ASSERT_TRUE(doc.OpenImageFile(path("in.tif"), {}).ok());
    ASSERT_TRUE(doc.ManualThreshold(20000, 65535));
    const Expected e = expectedOf(300, 40000, 50000, 9);

    // The image exports its samples, not their display.
    std::string error;
    ASSERT_TRUE(doc.ExportImage(CQuadrelDoc::ExportKind::Image, path("out.tif"), error)) << error;
    EXPECT_FALSE(doc.ExportImage(CQuadrelDoc::ExportKind::Image, path("out.png"), error));
    DecodedImage back;
    ASSERT_TRUE(readImageFile(path("out.tif"), {}, back).ok());
    ASSERT_TRUE(back.plane);
    // The export must keep the 16-bit type and every pixel's exact value.
    ASSERT_EQ(back.plane->type(), SampleType::UInt16);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) ASSERT_EQ(back.plane->value(x, y), design(x, y, 300, 40000, 50000, 9));

    // Integer labels go out and come back as the same cells with the same numbers.
    ASSERT_TRUE(doc.ExportImage(CQuadrelDoc::ExportKind::LabelsInteger, path("labels.tif"), error)) << error;
    CQuadrelDoc other;
    ASSERT_TRUE(other.OpenImageFile(path("in.tif"), {}).ok());
    // No pixel reaches 65000 (the maximum is 50018), so this document starts with no cells. Any
    // cells it has afterwards come from the label image.
    ASSERT_TRUE(other.ManualThreshold(65000, 65535)); // no cells of its own
    EXPECT_EQ(other.GetCells()->size(), 0u);
    ASSERT_TRUE(other.LoadLabelImage(path("labels.tif"), error)) << error;
    ASSERT_EQ(other.GetCells()->size(), 2u);
    // Labels are compared position by position, so both documents must list the cells in the same
    // order.
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ((*other.GetCells())[i].label, (*doc.GetCells())[i].label);
    expectCells(std::vector<TCellBaseFeature>(other.GetCells()->begin(), other.GetCells()->end()), e, "labels");

    // A saved analysis keeps the samples: reopened, it measures the same densities.
    ASSERT_TRUE(doc.OnSaveDocument(path("a.ddm"), error)) << error;
    CQuadrelDoc reopened;
    ASSERT_TRUE(reopened.OnOpenDocument(path("a.ddm"), error)) << error;
    // The reopened analysis must have its native plane back, not just a display picture.
    ASSERT_TRUE(reopened.GetNativePlane());
    expectCells(std::vector<TCellBaseFeature>(reopened.GetCells()->begin(), reopened.GetCells()->end()), e, "reopened");
}

TEST_F(DeepFiles, LabelImagesMustFitAndHoldWholeNumbers) {
    TiffSpec s;
    s.value = [](int, int, int x, int y) { return design(x, y, 300, 40000, 50000, 9); };
    writeTiff(path("in.tif"), s);
    TiffSpec f = s;
    f.bps = 32;
    f.format = SAMPLEFORMAT_IEEEFP;
    writeTiff(path("float.tif"), f);
    CQuadrelDoc doc;
    ASSERT_TRUE(doc.OpenImageFile(path("in.tif"), {}).ok());
    const size_t before = doc.GetCells()->size();
    std::string error;
    // A float label image is refused, the error names the float32 type, and the cells already
    // measured stay as they were.
    EXPECT_FALSE(doc.LoadLabelImage(path("float.tif"), error));
    EXPECT_NE(error.find("float32"), std::string::npos) << error;
    EXPECT_EQ(doc.GetCells()->size(), before);

    // A stack of label images is not taken as its first page without a word.
    TiffSpec stack = s;
    stack.pages = 2;
    writeTiff(path("stack.tif"), stack);
    EXPECT_FALSE(doc.LoadLabelImage(path("stack.tif"), error));
    EXPECT_EQ(error, "a label image has one page, not 2");
    EXPECT_EQ(doc.GetCells()->size(), before);

    // A bilevel label image is one cell, 1, where it is white.
    TiffSpec bilevel;
    bilevel.bps = 1;
    // A 20 x 20 square (x 10..29, y 5..24) is set, which is 400 pixels.
    bilevel.value = [](int, int, int x, int y) { return x >= 10 && x < 30 && y >= 5 && y < 25 ? 1.0 : 0.0; };
    writeTiff(path("bilevel.tif"), bilevel);
    ASSERT_TRUE(doc.LoadLabelImage(path("bilevel.tif"), error)) << error;
    ASSERT_EQ(doc.GetCells()->size(), 1u);
    const TCellBaseFeature& cell = *doc.GetCells()->begin();
    // The expected label is 0xFF000000 plus the file's value of 1, as for the 32-bit labels below.
    EXPECT_EQ(cell.label, 0xFF000001u);
    EXPECT_EQ(cell.area, 400u);

    // Signed 32-bit labels, as many programs write them, with a cell on the picture's edge: every pixel of
    // it counts. A negative label is refused with its place.
    TiffSpec signed32;
    signed32.bps = 32;
    signed32.format = SAMPLEFORMAT_INT;
    // Label 7 covers x 0..5 and y 0..3, which is 24 pixels starting at column 0. Label 70000,
    // which does not fit in 16 bits, covers x 20..24 and y 20..21, which is 10 pixels.
    signed32.value = [](int, int, int x, int y) { return x < 6 && y < 4 ? 7.0 : (x >= 20 && x < 25 && y >= 20 && y < 22 ? 70000.0 : 0.0); };
    writeTiff(path("int32.tif"), signed32);
    ASSERT_TRUE(doc.LoadLabelImage(path("int32.tif"), error)) << error;
    ASSERT_EQ(doc.GetCells()->size(), 2u);
    EXPECT_EQ(doc.GetCells()->find(0xFF000007u)->area, 24u);
    EXPECT_EQ(doc.GetCells()->find(0xFF000007u)->xMin, 0u);
    EXPECT_EQ(doc.GetCells()->find(0xFF000000u + 70000u)->area, 10u);
    // A single -5 at x = 3, y = 2 must be reported by row and then column. The loaded cells stay
    // at two.
    signed32.value = [](int, int, int x, int y) { return x == 3 && y == 2 ? -5.0 : 1.0; };
    writeTiff(path("negative.tif"), signed32);
    EXPECT_FALSE(doc.LoadLabelImage(path("negative.tif"), error));
    EXPECT_NE(error.find("-5 at row 2, column 3"), std::string::npos) << error;
    EXPECT_EQ(doc.GetCells()->size(), 2u);
}

// A 16-bit PNG through libpng, grey or RGB.
void writePng16(const std::string& path, bool rgb, const std::function<uint16_t(int, int, int)>& value) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    // A 40 x 30 image with 16-bit samples, no interlacing, and libpng's default compression and
    // filtering.
    png_set_IHDR(png, info, kW, kH, 16, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const int channels = rgb ? 3 : 1;
    std::vector<uint8_t> row(static_cast<size_t>(kW * channels * 2));
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x)
            for (int k = 0; k < channels; ++k) {
                const uint16_t v = value(k, x, y);
                // PNG stores 16-bit samples with the high byte first, so each value is split by
                // hand.
                row[static_cast<size_t>((x * channels + k) * 2)] = static_cast<uint8_t>(v >> 8); // big-endian
                row[static_cast<size_t>((x * channels + k) * 2 + 1)] = static_cast<uint8_t>(v);
            }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

TEST_F(DeepFiles, SixteenBitPngsKeepTheirSixteenBits) {
    // The same values as the "12-bit in 16" TIFF case, so the expected cells and threshold carry
    // over.
    writePng16(path("grey.png"), false, [](int, int x, int y) { return static_cast<uint16_t>(design(x, y, 106, 1200, 1653, 7)); });
    expectCells(measure(path("grey.png"), {}, 600, 4095), expectedOf(106, 1200, 1653, 7), "grey PNG");

    // Only green (k = 1) holds the cells. Red and blue are a flat 9, so an RGB PNG without a
    // channel choice must ask for one.
    writePng16(path("rgb.png"), true, [](int k, int x, int y) {
        return static_cast<uint16_t>(k == 1 ? design(x, y, 5, 300, 400, 1) : 9);
    });
    DecodedImage img;
    EXPECT_EQ(readImageFile(path("rgb.png"), {}, img).failure, DecodeFailure::NeedsChannel);
    ImageChoice green;
    green.channel = 1;
    expectCells(measure(path("rgb.png"), green, 200, 65535), expectedOf(5, 300, 400, 1), "green of an RGB PNG");
}

TEST_F(DeepFiles, AChannelOfAnEightBitColourPngIsThatChannel) {
    // Green carries the cells; red and blue a flat level that would shift the grey of the colours.
    BitmapPtr rgb = Bitmap::create(kW, kH, PixelFormat::Argb32);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            rgb->row32(y)[x] = 0xFF090009u | static_cast<uint32_t>(design(x, y, 12, 180, 200, 4)) << 8;
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(encodePng(*rgb, bytes, error)) << error;
    std::ofstream(path("rgb8.png"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                            static_cast<std::streamsize>(bytes.size()));
    ImageChoice green;
    green.channel = 1;
    // The threshold of 100..255 excludes the green background of 12.
    expectCells(measure(path("rgb8.png"), green, 100, 255), expectedOf(12, 180, 200, 4), "green of an 8-bit RGB PNG");
    ImageChoice fourth;
    // Index 3 is past red, green and blue and must be refused as a bad choice.
    fourth.channel = 3;
    DecodedImage img;
    EXPECT_EQ(readImageFile(path("rgb8.png"), fourth, img).failure, DecodeFailure::BadChoice);
}

TEST_F(DeepFiles, OrdinaryEightBitPagesOpenAsThePictureTheyAre) {
    // An 8-bit grey stack: each page is an ordinary grey picture, with no plane, as a one-page file is.
    TiffSpec s;
    s.bps = 8;
    s.pages = 2;
    // Page 1's cell 0 is 20 + 30 = 50, matching the single-page file written next.
    s.value = [](int page, int, int x, int y) { return design(x, y, 200, 20 + page * 30, 40, 0); };
    writeTiff(path("stack8.tif"), s);
    TiffSpec one = s;
    one.pages = 1;
    one.value = [](int, int, int x, int y) { return design(x, y, 200, 50, 40, 0); };
    writeTiff(path("page2.tif"), one);

    CQuadrelDoc fromStack, single;
    ImageChoice second;
    second.page = 1;
    ASSERT_TRUE(fromStack.OpenImageFile(path("stack8.tif"), second).ok());
    ASSERT_TRUE(single.OpenImageFile(path("page2.tif"), {}).ok());
    // An 8-bit page opened from a stack must have no native plane, just as a one-page 8-bit file
    // has none.
    EXPECT_FALSE(fromStack.GetNativePlane());
    ASSERT_EQ(fromStack.GetCells()->size(), single.GetCells()->size());
    // Every feature from kFirstFeature through featureCount() must match, cell by cell, between
    // the page from the stack and the one-page file.
    for (size_t i = 0; i < single.GetCells()->size(); ++i)
        for (int32_t f = kFirstFeature; f <= featureCount(); ++f)
            EXPECT_EQ(featureValue(TFeature(f), (*fromStack.GetCells())[i]), featureValue(TFeature(f), (*single.GetCells())[i]));
}

} // namespace
} // namespace quadrel
