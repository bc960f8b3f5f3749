// SPDX-License-Identifier: BSD-3-Clause
// TIFF files whose strip or tile arrays hold fewer entries than the picture has strips or tiles. libtiff
// fills the missing entries with zeros and reads those strips from the start of the file, so the header's
// bytes would become pixels; the readers refuse such files instead.
#include "platform/image_source.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace quadrel {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSide = 64;

struct Layout {
    const char* name;
    uint16_t bps;
    uint16_t spp;
    bool planar;
    bool tiled;
};

// A 64 x 64 picture, uncompressed: 20 everywhere but a 10 x 10 square of 200 at (30, 30).
void writePicture(const std::string& path, const Layout& l) {
    TIFF* tif = TIFFOpen(path.c_str(), "wl");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    const int planes = l.planar ? l.spp : 1;
    const int perPixel = l.planar ? 1 : l.spp;
    const size_t sampleBytes = l.bps / 8;
    auto put = [&](uint8_t* at, uint32_t x, uint32_t y) {
        const uint32_t v = x >= 30 && x < 40 && y >= 30 && y < 40 ? 200 : 20;
        if (sampleBytes == 1)
            *at = static_cast<uint8_t>(v);
        else {
            const auto v16 = static_cast<uint16_t>(v * 100);
            std::memcpy(at, &v16, 2);
        }
    };
    if (l.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 32);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 32);
        std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
        for (int plane = 0; plane < planes; ++plane)
            for (uint32_t ty = 0; ty < kSide; ty += 32)
                for (uint32_t tx = 0; tx < kSide; tx += 32) {
                    for (uint32_t y = 0; y < 32; ++y)
                        for (uint32_t x = 0; x < 32; ++x)
                            for (int k = 0; k < perPixel; ++k)
                                put(tile.data() + ((y * 32 + x) * perPixel + k) * sampleBytes, tx + x, ty + y);
                    ASSERT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, static_cast<uint16_t>(plane)), 0);
                }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
        std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
        for (int plane = 0; plane < planes; ++plane)
            for (uint32_t y = 0; y < kSide; ++y) {
                for (uint32_t x = 0; x < kSide; ++x)
                    for (int k = 0; k < perPixel; ++k)
                        put(row.data() + (x * perPixel + k) * sampleBytes, x, y);
                ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane)), 0);
            }
    }
    ASSERT_TRUE(TIFFWriteDirectory(tif));
    TIFFClose(tif);
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

// Sets the count of `tag` in the first directory of a classic little-endian TIFF; false without the tag.
bool setCount(std::vector<uint8_t>& b, uint16_t tag, uint32_t count) {
    const uint32_t ifd = get32(b, 4);
    const unsigned entries = b[ifd] | b[ifd + 1] << 8;
    for (unsigned i = 0; i < entries; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        if ((b[e] | b[e + 1] << 8) != tag) continue;
        for (int k = 0; k < 4; ++k)
            b[e + 4 + static_cast<size_t>(k)] = static_cast<uint8_t>(count >> (8 * k));
        return true;
    }
    return false;
}

class DamagedStrips : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("quadrel-strips-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string path(const std::string& name) const { return (m_dir / name).string(); }
    fs::path m_dir;
};

TEST_F(DamagedStrips, ShortOffsetOrByteCountArraysAreRefused) {
    // The 8-bit layouts go through the colour reader (strips decoded in place, planes, tiles), the 16-bit
    // ones through the sample reader (rows, tiles).
    const Layout layouts[] = {
        {"8-bit grey strips", 8, 1, false, false}, {"8-bit RGB planes", 8, 3, true, false},
        {"8-bit grey tiles", 8, 1, false, true},   {"16-bit grey strips", 16, 1, false, false},
        {"16-bit grey tiles", 16, 1, false, true}, {"16-bit RGB planes", 16, 3, true, false},
    };
    for (const Layout& l : layouts) {
        const std::string file = path("picture.tif");
        writePicture(file, l);
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> good{std::istreambuf_iterator<char>(in), {}};

        // The intact file reads, with the square where it was written.
        ImageChoice choice;
        choice.channel = 0;
        DecodedImage img;
        DecodeResult r = readImageFile(file, choice, img);
        ASSERT_TRUE(r.ok()) << l.name << ": " << r.error;
        if (img.plane) {
            EXPECT_EQ(img.plane->value(35, 35), l.bps == 8 ? 200 : 20000) << l.name;
            EXPECT_EQ(img.plane->value(5, 60), l.bps == 8 ? 20 : 2000) << l.name;
        } else {
            const Bitmap& b = *img.picture;
            auto blue = [&](int x, int y) {
                return b.pixelFormat() == PixelFormat::Indexed8 ? b.palette()[b.row(y)[x]] & 0xFF
                                                                : b.row32(y)[x] & 0xFF;
            };
            EXPECT_EQ(blue(35, 35), 200u) << l.name;
            EXPECT_EQ(blue(5, 60), 20u) << l.name;
        }

        const uint16_t offsets = l.tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
        const uint16_t counts = l.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
        for (const auto& [tag, what] : {std::pair{offsets, "offsets"}, std::pair{counts, "byte counts"}}) {
            // Entries short (one plane of three; three strips of eight, or tiles of four), and only the first.
            for (uint32_t keep : {l.planar ? 8u : 3u, 1u}) {
                std::vector<uint8_t> bad = good;
                ASSERT_TRUE(setCount(bad, tag, keep)) << l.name;
                std::ofstream(file, std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
                const std::string what_ = std::string(l.name) + ", " + what + " kept: " + std::to_string(keep);
                r = readImageFile(file, choice, img);
                EXPECT_EQ(r.failure, DecodeFailure::Unreadable) << what_;
                EXPECT_NE(r.error.find("damaged TIFF"), std::string::npos) << what_ << ": " << r.error;
                r = readImageMemory(bad, choice, img);
                EXPECT_EQ(r.failure, DecodeFailure::Unreadable) << what_;
                // The info table refuses it too, rather than report a range the file does not hold.
                ImageLayout layout;
                r = probeImageFile(file, layout);
                EXPECT_FALSE(r.ok()) << what_;
            }
        }
    }
}

} // namespace
} // namespace quadrel
