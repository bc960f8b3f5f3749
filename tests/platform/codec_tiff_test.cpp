// SPDX-License-Identifier: BSD-3-Clause
#include "platform/codec_tiff.h"
#include "platform/thread_count.h"
#include "platform/image_file.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace quadrel;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    // mkdtemp replaces the XXXXXX in place and creates the directory, so each test gets a
    // directory of its own.
    TempDir() {
        std::string t = (fs::temp_directory_path() / "quadrel-tiff-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (fs::path(path) / name).string(); }
    std::string path;
};

// Each pixel is filled from f(x, y), row by row.
BitmapPtr argb(int w, int h, const std::function<uint32_t(int, int)>& f) {
    BitmapPtr b = Bitmap::create(w, h, PixelFormat::Argb32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b->row32(y)[x] = f(x, y);
    return b;
}

// What libtiff itself reads back from a file.
struct Tags {
    // Each field stays 0 when TIFFGetField reports no value for its tag.
    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    uint16_t bps = 0, spp = 0, planar = 0, photometric = 0, compression = 0, unit = 0, predictor = 0;
    float xres = 0, yres = 0;
    std::vector<uint16_t> extra;
};

// The file is read with libtiff directly rather than through CTIFF, so the tests see the tags the
// file really holds. EXPECT is used, not ASSERT, because gtest's ASSERT macros only work in
// functions that return void.
Tags readTags(const std::string& path) {
    Tags t;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr);
    if (!tif) return t;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &t.rowsPerStrip);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bps);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.spp);
    TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &t.planar);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &t.compression);
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &t.unit);
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &t.predictor);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &t.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &t.yres);
    uint16_t n = 0;
    uint16_t* values = nullptr;
    // The extra-samples values point into libtiff's own storage, so they are copied before
    // TIFFClose.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &n, &values)) t.extra.assign(values, values + n);
    TIFFClose(tif);
    return t;
}

// Writes a small file by hand. bits below 8 are packed MSB first.
struct TiffLayout {
    // By default the layout is a 4 by 4, 8-bit grey image in strips of 2 rows.
    uint32_t width = 4, height = 4;
    uint16_t bps = 8, spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
    uint32_t rowsPerStrip = 2; // 0 leaves the tag out
    uint32_t tile = 0;         // tiled with square tiles of this size when non-zero
    bool resolution = false;
    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    std::vector<uint16_t> colormap; // 3 * 2^bps entries for palette files
};

void writeTiff(const std::string& path, const TiffLayout& s,
               const std::function<uint32_t(uint32_t, uint32_t)>& sample) {
    // ASSERT can be used here because the function returns void. A failed open ends only this
    // helper, not the calling test.
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (s.resolution) {
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, s.unit);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, s.xres);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, s.yres);
    }
    if (!s.colormap.empty()) {
        const size_t n = s.colormap.size() / 3;
        // The colour map is held as one vector: the red third, then the green third, then the blue
        // third.
        TIFFSetField(tif, TIFFTAG_COLORMAP, s.colormap.data(), s.colormap.data() + n, s.colormap.data() + 2 * n);
    }
    // Bits are rounded up to whole bytes: 9 pixels at 1 bit take (9 + 7) / 8 = 2 bytes.
    const size_t rowBytes = (static_cast<size_t>(s.width) * s.bps * s.spp + 7) / 8;
    auto packRow = [&](uint32_t y, uint8_t* out, uint32_t x0, uint32_t count) {
        std::fill(out, out + (static_cast<size_t>(count) * s.bps * s.spp + 7) / 8, 0);
        for (uint32_t i = 0; i < count * s.spp; ++i) {
            const uint32_t x = x0 + i / s.spp;
            // Sample i of a pixel takes byte i of sample(x, y), low byte first, so for RGB the red
            // value sits in the low byte. Positions past the image, such as tile padding, are
            // written as 0.
            const uint32_t v = x < s.width && y < s.height ? (sample(x, y) >> (8 * (i % s.spp))) & 0xFF : 0;
            if (s.bps == 8) {
                out[i] = static_cast<uint8_t>(v);
            } else {
                const size_t bit = static_cast<size_t>(i) * s.bps;
                // Sub-byte samples are packed from the top bit down. At 4 bits, sample 1 starts at
                // bit 4 and is shifted by 8 - 4 - 4 = 0 into the low nibble; at 1 bit, sample 7
                // lands in bit 0.
                out[bit / 8] |= static_cast<uint8_t>((v & ((1u << s.bps) - 1)) << (8 - s.bps - bit % 8));
            }
        }
    };
    if (s.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
        std::vector<uint8_t> buf(static_cast<size_t>(TIFFTileSize(tif)));
        const size_t tileRow = (static_cast<size_t>(s.tile) * s.bps * s.spp + 7) / 8;
        for (uint32_t ty = 0; ty < s.height; ty += s.tile)
            for (uint32_t tx = 0; tx < s.width; tx += s.tile) {
                // Every tile packs all of its rows. Rows and columns beyond the image come out as
                // zeros, so the edge tiles are complete.
                for (uint32_t r = 0; r < s.tile; ++r)
                    packRow(ty + r, buf.data() + r * tileRow, tx, s.tile);
                ASSERT_GE(TIFFWriteTile(tif, buf.data(), tx, ty, 0, 0), 0);
            }
    } else {
        // With no RowsPerStrip tag, libtiff picks the strip layout on its own.
        if (s.rowsPerStrip) TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
        std::vector<uint8_t> row(rowBytes);
        for (uint32_t y = 0; y < s.height; ++y) {
            packRow(y, row.data(), 0, s.width);
            ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
        }
    }
    TIFFClose(tif);
}

// Lowers the file-size limit for the scope: writes beyond it fail as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // SIGXFSZ is ignored, so a write past the limit fails with an error instead of ending the
        // process. The destructor restores the limit first and the handler second.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit l = m_old;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int);
};

} // namespace

TEST(CTIFF, WriteRGBSetsTheFixedTagsAndStripsOfAbout8KiB) {
    TempDir dir;
    struct Case {
        int width;
        uint32_t rowsPerStrip;
    };
    // Row size: width x 24 bits in whole 16-bit units.
    for (const Case c : {Case{1, 2048}, Case{1000, 2}, Case{3, 819}, Case{5000, 1}}) {
        BitmapPtr b = argb(c.width, 3, [](int x, int y) { return 0xFF000000u | static_cast<uint32_t>(x * 7 + y); });
        b->setResolution(150.0f, 75.0f);
        const std::string path = dir.file("rgb.tif");
        CTIFF tiff;
        ASSERT_TRUE(tiff.writeRGB(path, *b)) << tiff.lastError();
        const Tags t = readTags(path);
        EXPECT_EQ(t.rowsPerStrip, c.rowsPerStrip) << c.width;
        EXPECT_EQ(t.width, static_cast<uint32_t>(c.width));
        EXPECT_EQ(t.height, 3u);
        EXPECT_EQ(t.bps, 8);
        EXPECT_EQ(t.spp, 3);
        EXPECT_EQ(t.planar, PLANARCONFIG_CONTIG);
        EXPECT_EQ(t.photometric, PHOTOMETRIC_RGB);
        EXPECT_EQ(t.compression, 32946);
        EXPECT_EQ(t.predictor, 1);
        EXPECT_EQ(t.unit, RESUNIT_INCH);
        EXPECT_FLOAT_EQ(t.xres, 150.0f);
        EXPECT_FLOAT_EQ(t.yres, 75.0f);
        EXPECT_TRUE(t.extra.empty());
    }
}

TEST(CTIFF, CompressionModes) {
    TempDir dir;
    BitmapPtr b = argb(20, 20, [](int x, int y) {
        return 0xFF000000u | static_cast<uint32_t>(x * 10) << 8 | static_cast<uint32_t>(y);
    });
    struct Case {
        int mode;
        uint16_t compression;
        uint16_t photometric;
        uint32_t rowsPerStrip;
    };
    // For None and LZW, each row is 20 pixels times 3 bytes, or 60 bytes, and 8192 / 60 gives 136
    // rows. JPEG writes YCbCr in strips of 16 rows instead.
    for (const Case c : {Case{CTIFF::None, COMPRESSION_NONE, PHOTOMETRIC_RGB, 136},
                         Case{CTIFF::LZW, COMPRESSION_LZW, PHOTOMETRIC_RGB, 136},
                         Case{CTIFF::JPEG, COMPRESSION_JPEG, PHOTOMETRIC_YCBCR, 16}}) {
        CTIFF tiff;
        tiff.m_mode = c.mode;
        const std::string path = dir.file("m.tif");
        ASSERT_TRUE(tiff.writeRGB(path, *b)) << c.mode;
        const Tags t = readTags(path);
        EXPECT_EQ(t.compression, c.compression) << c.mode;
        EXPECT_EQ(t.photometric, c.photometric) << c.mode;
        EXPECT_EQ(t.rowsPerStrip, c.rowsPerStrip) << c.mode;
        BitmapPtr back = tiff.read(path);
        ASSERT_TRUE(back) << tiff.lastError();
        // JPEG is lossy, so only its successful decode is checked.
        if (c.mode != CTIFF::JPEG) {
            EXPECT_EQ(back->row32(7)[9], b->row32(7)[9]);
        }
    }
}

TEST(CTIFF, LabelImageRoundTripsThroughAssociatedAlpha) {
    TempDir dir;
    // Label values 0xFF000000 + n, background 0.
    BitmapPtr labels =
        argb(37, 9, [](int x, int y) { return (x + y) % 3 ? 0xFF000000u + static_cast<uint32_t>(x * 100 + y) : 0u; });
    const std::string path = dir.file("mask.tif");
    CTIFF tiff;
    ASSERT_TRUE(tiff.writeRGBA(path, *labels));
    const Tags t = readTags(path);
    EXPECT_EQ(t.spp, 4);
    EXPECT_EQ(t.extra, std::vector<uint16_t>{EXTRASAMPLE_ASSOCALPHA});
    // Each row is 37 pixels times 4 bytes, or 148 bytes, and 8192 / 148 gives 55 rows per strip.
    EXPECT_EQ(t.rowsPerStrip, 8192u / (37u * 4u));
    EXPECT_EQ(t.compression, 32946);
    BitmapPtr back = tiff.read(path);
    ASSERT_TRUE(back) << tiff.lastError();
    ASSERT_EQ(back->pixelFormat(), PixelFormat::Argb32);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 37; ++x)
            ASSERT_EQ(back->row32(y)[x], labels->row32(y)[x]) << x << "," << y;
    // After read, the reader holds the header values of the file it last read.
    EXPECT_EQ(tiff.m_width, 37);
    EXPECT_EQ(tiff.m_height, 9);
    EXPECT_EQ(tiff.m_samplesPerPixel, 4);
    EXPECT_EQ(tiff.m_compression, 32946);
}

TEST(CTIFF, ResolutionIsReadInInchesAndMissingResolutionStaysUnknown) {
    TempDir dir;
    auto zero = [](uint32_t, uint32_t) { return 0u; };
    struct Case {
        const char* name;
        bool resolution;
        uint16_t unit;
        float value;
        float expected; // 0 when the bitmap must have none
        float expectedAccessor;
    };
    // A centimetre value of 100 is 254 per inch. With no unit, the bitmap gets no resolution, but
    // the accessors return kDefaultTiffResolution. Each case writes yres as half of xres.
    const Case cases[] = {
        {"centimetre", true, RESUNIT_CENTIMETER, 100.0f, 254.0f, 254.0f},
        {"inch", true, RESUNIT_INCH, 300.0f, 300.0f, 300.0f},
        {"no unit", true, RESUNIT_NONE, 1.0f, 0.0f, kDefaultTiffResolution},
        {"missing", false, RESUNIT_INCH, 0.0f, 0.0f, kDefaultTiffResolution},
    };
    for (const Case& c : cases) {
        TiffLayout s;
        s.resolution = c.resolution;
        s.unit = c.unit;
        s.xres = c.value;
        s.yres = c.value / 2;
        const std::string path = dir.file("res.tif");
        writeTiff(path, s, zero);
        CTIFF tiff;
        BitmapPtr b = tiff.read(path);
        ASSERT_TRUE(b) << c.name << ": " << tiff.lastError();
        EXPECT_EQ(b->hasResolution(), c.expected > 0) << c.name;
        if (c.expected > 0) {
            EXPECT_NEAR(b->horizontalResolution(), c.expected, 1e-3) << c.name;
            EXPECT_NEAR(b->verticalResolution(), c.expected / 2, 1e-3) << c.name;
        }
        EXPECT_NEAR(tiff.resolutionX(path), c.expectedAccessor, 1e-3) << c.name;
        // Without a resolution, the Y accessor returns the default unhalved, since the default is
        // not taken from the file.
        EXPECT_NEAR(tiff.resolutionY(path), c.expected > 0 ? c.expectedAccessor / 2 : c.expectedAccessor, 1e-3)
            << c.name;
    }
    CTIFF tiff;
    EXPECT_FLOAT_EQ(tiff.resolutionX(dir.file("missing.tif")), kDefaultTiffResolution);
}

TEST(CTIFF, GreyAndPaletteFilesBecomeIndexedBitmapsWithTheirTables) {
    TempDir dir;
    {
        // 1-bit min-is-white: entry 0 white, entry 1 black.
        TiffLayout s;
        s.width = 9;
        s.height = 3;
        s.bps = 1;
        s.photometric = PHOTOMETRIC_MINISWHITE;
        // Odd columns hold 1, so in row 1 the pixel at 7 is 1 and the pixel at 8 is 0.
        writeTiff(dir.file("w1.tif"), s, [](uint32_t x, uint32_t) { return x % 2; });
        CTIFF tiff;
        BitmapPtr b = tiff.read(dir.file("w1.tif"));
        ASSERT_TRUE(b) << tiff.lastError();
        ASSERT_EQ(b->pixelFormat(), PixelFormat::Indexed8);
        EXPECT_EQ(b->paletteCount(), 2);
        EXPECT_EQ(b->palette()[0], 0xFFFFFFFFu);
        EXPECT_EQ(b->palette()[1], 0xFF000000u);
        EXPECT_EQ(b->row(1)[0], 0);
        EXPECT_EQ(b->row(1)[7], 1);
        EXPECT_EQ(b->row(1)[8], 0);
    }
    {
        // 8-bit min-is-black: the grey ramp, pixel values kept.
        TiffLayout s;
        s.width = 16;
        s.height = 16;
        writeTiff(dir.file("g8.tif"), s, [](uint32_t x, uint32_t y) { return y * 16 + x; });
        CTIFF tiff;
        BitmapPtr b = tiff.read(dir.file("g8.tif"));
        ASSERT_TRUE(b);
        EXPECT_TRUE(isGreyRamp(b->palette(), b->paletteCount()));
        EXPECT_EQ(b->row(15)[15], 255);
        // Each value is its own index: row 3, column 5 holds 3 * 16 + 5 = 53.
        EXPECT_EQ(b->row(3)[5], 53);
    }
    {
        // 4-bit grey: libtiff's grey steps (17 apart) differ from the table's (16 apart); each value keeps
        // its own index.
        TiffLayout s;
        s.width = 16;
        s.height = 1;
        s.bps = 4;
        writeTiff(dir.file("g4.tif"), s, [](uint32_t x, uint32_t) { return x; });
        CTIFF tiff;
        BitmapPtr b = tiff.read(dir.file("g4.tif"));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->paletteCount(), 16);
        EXPECT_EQ(b->palette()[1], 0xFF101010u);
        EXPECT_EQ(b->palette()[15], 0xFFFFFFFFu);
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(b->row(0)[x], x);
    }
    {
        TiffLayout s;
        s.width = 4;
        s.height = 1;
        s.bps = 2;
        s.photometric = PHOTOMETRIC_PALETTE;
        // Each 16-bit entry keeps only its high byte. Entry 2, with red 0x1234, green 0x5600 and
        // blue 0x9A00, becomes 0xFF12569A, and entry 0 becomes pure red.
        s.colormap = {0xFFFF, 0x0000, 0x1234, 0x8000, /*g*/ 0x0000, 0xFFFF, 0x5600, 0x8000, /*b*/ 0, 0, 0x9A00, 0x8000};
        // The samples 3 - x store the indices 3, 2, 1 and 0 from left to right.
        writeTiff(dir.file("p2.tif"), s, [](uint32_t x, uint32_t) { return 3 - x; });
        CTIFF tiff;
        BitmapPtr b = tiff.read(dir.file("p2.tif"));
        ASSERT_TRUE(b) << tiff.lastError();
        EXPECT_EQ(b->paletteCount(), 4);
        EXPECT_EQ(b->palette()[0], 0xFFFF0000u);
        EXPECT_EQ(b->palette()[2], 0xFF12569Au);
        EXPECT_EQ(b->row(0)[0], 3);
        EXPECT_EQ(b->row(0)[1], 2);
        EXPECT_EQ(b->row(0)[3], 0);
    }
}

TEST(CTIFF, TiledFilesAndFilesWithoutRowsPerStripDecodeEveryPixel) {
    TempDir dir;
    // Red is the low byte, green the next byte, and blue comes from x ^ y.
    auto colour = [](uint32_t x, uint32_t y) { return (x * 5) | (y * 3) << 8 | ((x ^ y) & 0xFF) << 16; };
    struct Case {
        const char* name;
        uint32_t tile, rowsPerStrip;
    };
    // A 40 by 35 image does not divide into 16-pixel tiles, so the edge tiles carry padding that
    // must not reach the picture.
    for (const Case c : {Case{"tiled", 16, 0}, Case{"no RowsPerStrip", 0, 0}, Case{"strips", 0, 7}}) {
        TiffLayout s;
        s.width = 40;
        s.height = 35;
        s.spp = 3;
        s.photometric = PHOTOMETRIC_RGB;
        s.tile = c.tile;
        s.rowsPerStrip = c.rowsPerStrip;
        const std::string path = dir.file("t.tif");
        writeTiff(path, s, colour);
        CTIFF tiff;
        BitmapPtr b = tiff.read(path);
        ASSERT_TRUE(b) << c.name << ": " << tiff.lastError();
        ASSERT_EQ(b->width(), 40);
        ASSERT_EQ(b->height(), 35);
        for (uint32_t y = 0; y < 35; ++y)
            for (uint32_t x = 0; x < 40; ++x) {
                const uint32_t v = colour(x, y);
                // The first sample, taken from the low byte, is red; it moves to bits 16 to 23 of
                // the 0xAARRGGBB pixel.
                const uint32_t expected = 0xFF000000u | (v & 0xFF) << 16 | (v & 0xFF00) | (v >> 16 & 0xFF);
                ASSERT_EQ(b->row32(static_cast<int>(y))[x], expected) << c.name << " " << x << "," << y;
            }
    }
}

TEST(CTIFF, DamagedFilesGiveNoBitmap) {
    TempDir dir;
    BitmapPtr b = argb(300, 200, [](int x, int y) { return 0xFF000000u | static_cast<uint32_t>(x * 31 + y * 17); });
    CTIFF writer;
    writer.m_mode = CTIFF::LZW;
    const std::string path = dir.file("good.tif");
    ASSERT_TRUE(writer.writeRGB(path, *b));
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The intact file must decode from memory, so the failures below come from the damage alone.
    ASSERT_TRUE(CTIFF().readMemory(bytes));

    // Cut in the middle of the strips: a partial picture would be worse than none.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    CTIFF reader;
    EXPECT_FALSE(reader.readMemory(cut));
    EXPECT_FALSE(reader.lastError().empty());

    // Scrambled strip data.
    std::vector<uint8_t> scrambled = bytes;
    for (size_t i = 200; i < scrambled.size() / 2; i += 3)
        scrambled[i] ^= 0x5A;
    (void)CTIFF().readMemory(scrambled); // must not crash; whether it decodes depends on where the damage falls

    EXPECT_FALSE(CTIFF().read(dir.file("absent.tif")));
    // These four bytes are a little-endian header with no IFD offset after them.
    EXPECT_FALSE(CTIFF().readMemory(std::vector<uint8_t>{'I', 'I', 42, 0}));
}

TEST(CTIFF, HugeClaimedSizeIsRefusedBeforeAllocating) {
    TempDir dir;
    TiffLayout s;
    s.width = 8;
    s.height = 8;
    s.bps = 1;
    s.rowsPerStrip = 8;
    const std::string path = dir.file("huge.tif");
    writeTiff(path, s, [](uint32_t, uint32_t) { return 0u; });
    // Patch ImageWidth and ImageLength to 30000 each: a few hundred bytes claiming 900 million pixels.
    std::vector<uint8_t> b;
    {
        std::ifstream in(path, std::ios::binary);
        b.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(b[0], 'I');
    // Values are read little-endian. The IFD offset is the 32-bit value at byte 4.
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
    const size_t ifd = u16(4) | u16(6) << 16;
    int patched = 0;
    for (size_t i = 0; i < u16(ifd); ++i) {
        // Each IFD entry is 12 bytes, after the 2-byte count, and its value starts 8 bytes in.
        // Tags 256 and 257 are ImageWidth and ImageLength. A LONG value also has its upper two
        // bytes cleared.
        const size_t e = ifd + 2 + 12 * i;
        if (u16(e) == 256 || u16(e) == 257) {
            const uint16_t type = static_cast<uint16_t>(u16(e + 2));
            b[e + 8] = 30000 & 0xFF;
            b[e + 9] = 30000 >> 8;
            if (type == TIFF_LONG) b[e + 10] = b[e + 11] = 0;
            ++patched;
        }
    }
    ASSERT_EQ(patched, 2);
    CTIFF tiff;
    EXPECT_FALSE(tiff.readMemory(b));
    EXPECT_NE(tiff.lastError().find("more pixels"), std::string::npos) << tiff.lastError();
    // The width is recorded before the allocation is refused, so the error comes from the size
    // check and not from a failed allocation.
    EXPECT_EQ(tiff.m_width, 30000);
}

TEST(CTIFF, WriteFailuresAreReported) {
    TempDir dir;
    BitmapPtr b = argb(500, 500, [](int x, int y) { return 0xFF000000u | static_cast<uint32_t>(x ^ y); });
    CTIFF tiff;
    // Opening a file in a folder that does not exist fails at once, before any strip is written.
    EXPECT_FALSE(tiff.writeRGB(dir.file("missing-folder/x.tif"), *b));
    EXPECT_FALSE(tiff.lastError().empty());
    // A file-size limit makes the disk look full part way through the strips.
    tiff.m_mode = CTIFF::None;
    {
        FileSizeLimit limit(64 * 1024);
        EXPECT_FALSE(tiff.writeRGB(dir.file("short.tif"), *b));
        EXPECT_FALSE(tiff.writeRGBA(dir.file("short.tif"), *b));
    }
    // With the limit lifted again, the same writer succeeds, so the failures came from the limit
    // alone.
    EXPECT_TRUE(tiff.writeRGB(dir.file("full.tif"), *b));
}

namespace {

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The whole picture as libtiff's own colour reader gives it, as 0xAARRGGBB, top row first.
std::vector<uint32_t> libtiffPixels(const std::string& path, uint32_t& w, uint32_t& h) {
    // The pixels come back empty when the file cannot be opened or decoded. The TIFFGet macros
    // unpack libtiff's raster words so the order comes out as 0xAARRGGBB.
    std::vector<uint32_t> out;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return out;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1)) {
        out.reserve(raster.size());
        for (uint32_t p : raster) out.push_back(TIFFGetA(p) << 24 | TIFFGetR(p) << 16 | TIFFGetG(p) << 8 | TIFFGetB(p));
    }
    TIFFClose(tif);
    return out;
}

} // namespace

TEST(CTIFF, DocumentItemsAreStandardDeflateStripsTheSameOnAnyNumberOfThreads) {
    TempDir dir;
    struct Case {
        int width, height;
        bool alpha;
    };
    // One strip for all rows, strips with a short last one, one row per strip; RGB and RGBA.
    for (const Case c : {Case{1, 5, false}, Case{1000, 7, false}, Case{5000, 3, false}, Case{37, 300, true},
                         Case{3000, 4, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + (c.alpha ? " RGBA" : " RGB"));
        // The seed starts afresh for each case, so each case's picture is the same on every run
        // and for every thread count.
        uint32_t seed = 12345;
        BitmapPtr b = argb(c.width, c.height, [&](int x, int y) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t noise = (seed >> 8) & 0x3F3F3F;
            if (!c.alpha) return 0xFF000000u | noise | static_cast<uint32_t>(x + y) << 16;
            return (x + y) % 5 ? 0xFF000000u + static_cast<uint32_t>(x / 7 + y * 3) : 0u; // labels
        });
        b->setResolution(300.0f, 300.0f);
        std::vector<uint8_t> first;
        for (const unsigned threads : {1u, 2u, 3u}) {
            // The override sets the worker count for this scope. The file bytes must not depend on
            // it.
            ThreadCountOverride count(threads);
            const std::string path = dir.file("item" + std::to_string(threads) + ".tif");
            CTIFF tiff;
            ASSERT_TRUE(c.alpha ? tiff.writeRGBA(path, *b) : tiff.writeRGB(path, *b)) << tiff.lastError();
            if (first.empty()) first = fileBytes(path);
            else EXPECT_EQ(fileBytes(path), first) << threads << " threads";
        }
        const std::string path = dir.file("item1.tif");
        // libtiff's own reader shows the pixels that were written.
        uint32_t w = 0, h = 0;
        const std::vector<uint32_t> seen = libtiffPixels(path, w, h);
        ASSERT_EQ(seen.size(), static_cast<size_t>(c.width) * c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                ASSERT_EQ(seen[static_cast<size_t>(y) * w + x], b->row32(y)[x]) << x << "," << y;
        // Every strip is a zlib stream of its rows' samples on its own, as any Deflate reader expects.
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint32_t rps = 0;
        TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        const size_t channels = c.alpha ? 4 : 3;
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
            std::vector<uint8_t> raw(static_cast<size_t>(TIFFRawStripSize(tif, s)));
            ASSERT_EQ(TIFFReadRawStrip(tif, s, raw.data(), static_cast<tmsize_t>(raw.size())),
                      static_cast<tmsize_t>(raw.size()));
            // Rows in strip s are min(rps, height - s * rps): with 7 rows and rps 2, strip 3 holds
            // 1 row.
            const uint32_t rows = std::min<uint32_t>(rps, static_cast<uint32_t>(c.height) - s * rps);
            // The buffer is one byte larger than the expected samples. If uncompress returns
            // exactly one byte short of it, the strip held exactly its rows' samples, no more and
            // no fewer.
            std::vector<uint8_t> samples(static_cast<size_t>(c.width) * channels * rows + 1);
            uLongf n = samples.size();
            ASSERT_EQ(uncompress(samples.data(), &n, raw.data(), raw.size()), Z_OK) << "strip " << s;
            ASSERT_EQ(n, samples.size() - 1) << "strip " << s;
            const uint32_t p = b->row32(static_cast<int>(s * rps + rows - 1))[c.width - 1];
            // Samples are stored red first, so the red byte of the strip's last pixel sits
            // channels bytes before the end.
            EXPECT_EQ(samples[n - channels], static_cast<uint8_t>(p >> 16)) << "strip " << s;
        }
        TIFFClose(tif);
    }
}

namespace {

struct StripLayout {
    const char* name;
    uint32_t width, height;
    uint16_t photometric, spp;
    // The fourth sample is marked as associated or unassociated alpha.
    uint16_t extra;       // EXTRASAMPLE_* of the fourth sample, when spp is 4
    uint16_t compression;
    uint32_t rowsPerStrip; // 0 leaves the tag out
    uint16_t orientation;
};

void writeStrips(const std::string& path, const StripLayout& s) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, s.orientation);
    if (s.spp == 4) {
        const uint16_t extra[1] = {s.extra};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (s.rowsPerStrip) TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
    std::vector<uint8_t> row(static_cast<size_t>(s.width) * s.spp);
    for (uint32_t y = 0; y < s.height; ++y) {
        // The pattern mixes i and y, so neighbouring samples and rows differ and a shift between
        // them would show.
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>((i * 37 + y * 101 + (i * y) % 13) & 0xFF);
        ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
    }
    TIFFClose(tif);
}

} // namespace

TEST(CTIFF, PicturesDecodeAsLibtiffsColourReaderShowsThem) {
    // Grey, RGB and associated-alpha strips go straight into the picture's rows; alpha that is not
    // premultiplied and other orientations go through the colour reader. Both must show what it shows.
    const StripLayout cases[] = {
        {"grey, odd width, short last strip", 5, 10, PHOTOMETRIC_MINISBLACK, 1, 0, COMPRESSION_NONE, 3, ORIENTATION_TOPLEFT},
        {"min-is-white", 7, 9, PHOTOMETRIC_MINISWHITE, 1, 0, COMPRESSION_ADOBE_DEFLATE, 2, ORIENTATION_TOPLEFT},
        {"grey, one strip", 13, 6, PHOTOMETRIC_MINISBLACK, 1, 0, COMPRESSION_LZW, 0, ORIENTATION_TOPLEFT},
        {"RGB, row strips", 9, 8, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_NONE, 1, ORIENTATION_TOPLEFT},
        {"RGB, LZW", 13, 10, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_LZW, 3, ORIENTATION_TOPLEFT},
        {"RGB, one Deflate strip", 31, 17, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_ADOBE_DEFLATE, 0, ORIENTATION_TOPLEFT},
        {"RGB, one pixel wide", 1, 5, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_PACKBITS, 2, ORIENTATION_TOPLEFT},
        {"RGBA associated", 11, 9, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_PACKBITS, 4, ORIENTATION_TOPLEFT},
        {"RGBA unassociated", 11, 9, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_NONE, 4, ORIENTATION_TOPLEFT},
        {"RGB bottom-up", 6, 7, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_NONE, 2, ORIENTATION_BOTLEFT},
    };
    TempDir dir;
    for (const StripLayout& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("strips.tif");
        writeStrips(path, c);
        uint32_t w = 0, h = 0;
        const std::vector<uint32_t> seen = libtiffPixels(path, w, h);
        ASSERT_EQ(seen.size(), static_cast<size_t>(c.width) * c.height);
        CTIFF tiff;
        BitmapPtr b = tiff.read(path);
        ASSERT_TRUE(b) << tiff.lastError();
        // Grey files become Indexed8, with the sample as the index. Files with 3 or 4 samples
        // become Argb32.
        const bool grey = c.spp == 1;
        ASSERT_EQ(b->pixelFormat(), grey ? PixelFormat::Indexed8 : PixelFormat::Argb32);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t want = seen[static_cast<size_t>(y) * w + x];
                if (grey) {
                    // The index is the sample; the reader shows it spread over the grey levels.
                    const uint32_t level = want & 0xFF;
                    // The colour reader shows min-is-white samples inverted, so the index expected
                    // is 255 minus the shown level.
                    ASSERT_EQ(b->row(static_cast<int>(y))[x], c.photometric == PHOTOMETRIC_MINISWHITE ? 255 - level : level)
                        << x << "," << y;
                } else {
                    ASSERT_EQ(b->row32(static_cast<int>(y))[x], want) << x << "," << y;
                }
            }
    }
}

TEST(CTIFF, ADamagedStripIsAnErrorNotAPicture) {
    TempDir dir;
    const StripLayout layouts[] = {
        {"RGB Deflate", 64, 40, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_ADOBE_DEFLATE, 8, ORIENTATION_TOPLEFT},
        {"grey", 64, 40, PHOTOMETRIC_MINISBLACK, 1, 0, COMPRESSION_NONE, 8, ORIENTATION_TOPLEFT},
    };
    for (const StripLayout& c : layouts) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("cut.tif");
        writeStrips(path, c);
        // The third strip starts with bytes that are no zlib stream; the tags stay readable.
        std::vector<uint8_t> bytes = fileBytes(path);
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        const uint64_t* offsets = nullptr;
        // The tag is read back through libtiff to find where strip 2 starts in the file.
        ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets));
        const uint64_t at = offsets[2];
        TIFFClose(tif);
        // Six bytes of 0xFF at the start of strip 2 cannot begin a zlib stream, and the tags in
        // the IFD stay untouched.
        std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 6, 0xFF);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        CTIFF tiff;
        BitmapPtr b = tiff.read(path);
        if (c.compression == COMPRESSION_NONE) {
            // Raw samples cannot be told from damage: the picture shows the bytes.
            ASSERT_TRUE(b) << tiff.lastError();
            // With 8 rows per strip, strip 2 starts at row 16, so its first sample shows the 0xFF
            // written there.
            EXPECT_EQ(b->row(16)[0], 0xFF);
        } else {
            EXPECT_FALSE(b);
            // The error message must begin with the prefix "damaged TIFF: ".
            EXPECT_EQ(tiff.lastError().rfind("damaged TIFF: ", 0), 0u) << tiff.lastError();
        }
    }
}
