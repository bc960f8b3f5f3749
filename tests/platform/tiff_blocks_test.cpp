// SPDX-License-Identifier: BSD-3-Clause
// Deflate and LZW strips and tiles decoded on several threads must give what libtiff's own reader gives: the same
// samples for every layout, byte order and predictor, and for a damaged file the same refusal.
#include "platform/codec_tiff_detail.h"
#include "platform/decode_paths.h"
#include "platform/image_source.h"
#include "platform/thread_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

using namespace quadrel;
namespace fs = std::filesystem;

namespace {

// Entries in the tables below fill these fields by position: name, width, height, bps, spp,
// format, compression, predictor, tiled, separate, bigEndian, rowsPerStrip, photometric.
// Reordering them changes every entry, and an entry that stops early keeps the later defaults.
struct Layout {
    const char* name;
    uint32_t width, height;
    uint16_t bps, spp = 1, format = SAMPLEFORMAT_UINT;
    uint16_t compression = COMPRESSION_ADOBE_DEFLATE, predictor = PREDICTOR_NONE;
    bool tiled = false, separate = false, bigEndian = false;
    uint32_t rowsPerStrip = 5;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
};

std::string tempPath(const std::string& name) {
    // The process id keeps test processes running at the same time from writing the same file.
    return (fs::temp_directory_path() / ("quadrel-tiff-blocks-" + std::to_string(getpid()) + "-" + name)).string();
}

// Smooth steps with noise, so that the predictor has something to take away and wraps around.
uint32_t sampleValue(uint32_t x, uint32_t y, uint32_t c) {
    uint32_t v = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
    v ^= v >> 13;
    // The sum grows fast (y = 10 alone adds 79190), and writeLayout keeps only bps / 8 bytes of
    // it, so 8- and 16-bit samples see many different values.
    return x * 1031u + y * 7919u + c * 40503u + (v & 0xFF);
}

void writeLayout(const std::string& path, const Layout& s) {
    // "wb" and "wl" are libtiff modes for writing big- or little-endian byte order.
    TIFF* tif = TIFFOpen(path.c_str(), s.bigEndian ? "wb" : "wl");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.spp);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
    // An RGB layout with four samples declares the fourth as an associated alpha extra sample.
    if (s.photometric == PHOTOMETRIC_RGB && s.spp == 4) {
        const uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
    if (s.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
    // Separate planes hold one sample per pixel and repeat the image once per sample; contiguous
    // data holds all spp samples in one plane.
    const uint16_t planes = s.separate ? s.spp : 1, perPixel = s.separate ? 1 : s.spp;
    const size_t sampleBytes = s.bps / 8;
    auto fill = [&](uint8_t* out, uint32_t x0, uint32_t y, uint32_t n, uint16_t plane) {
        for (uint32_t x = 0; x < n; ++x)
            for (uint16_t c = 0; c < perPixel; ++c) {
                // In the separate layout the plane index stands in for the channel, so a channel
                // carries the same values in both layouts.
                const uint32_t v = sampleValue(x0 + x, y, s.separate ? plane : c);
                // The first sampleBytes bytes of v's in-memory form are copied into the sample's
                // slot.
                std::memcpy(out + (static_cast<size_t>(x) * perPixel + c) * sampleBytes,
                            reinterpret_cast<const uint8_t*>(&v), sampleBytes);
            }
    };
    if (s.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
        std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
        for (uint16_t p = 0; p < planes; ++p)
            for (uint32_t ty = 0; ty < s.height; ty += 16)
                for (uint32_t tx = 0; tx < s.width; tx += 16) {
                    // Zeroing fills the part of an edge tile beyond the image with zeros. For
                    // example, width 37 gives a third tile column holding 37 − 32 = 5 real
                    // columns.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (uint32_t r = 0; r < 16 && ty + r < s.height; ++r)
                        fill(tile.data() + r * 16 * perPixel * sampleBytes, tx, ty + r, std::min(16u, s.width - tx), p);
                    ASSERT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, p), 0);
                }
    } else {
        // At 5 rows per strip a 23-row image gets 5 strips, the last holding 3 rows.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
        std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(tif)));
        for (uint16_t p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < s.height; ++y) {
                fill(line.data(), 0, y, s.width, p);
                ASSERT_GE(TIFFWriteScanline(tif, line.data(), y, p), 0);
            }
    }
    TIFFClose(tif);
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Outcome {
    DecodeFailure failure = DecodeFailure::None;
    std::string error;
    std::vector<uint8_t> samples;
    std::vector<uint8_t> pixels; // of the picture, for ordinary 8-bit files
    // The defaulted equality compares failure kind, error text, samples and pixels, so the fast
    // path must match even the message.
    bool operator==(const Outcome&) const = default;
};

Outcome decodeWith(const std::string& path, bool fast, unsigned threads, int channel) {
    // Both overrides last until the function returns, setting the decode path and thread count
    // that readImageFile sees.
    const FastDecodingOverride pathChoice(fast);
    const ThreadCountOverride count(threads);
    ImageChoice choice;
    // A negative channel leaves ImageChoice's default untouched.
    if (channel >= 0) choice.channel = channel;
    DecodedImage img;
    const DecodeResult r = readImageFile(path, choice, img);
    Outcome o{r.failure, r.error, {}, {}};
    if (r.ok() && img.plane)
        for (int y = 0; y < img.plane->height(); ++y)
            o.samples.insert(o.samples.end(), img.plane->rowBytesAt(y), img.plane->rowBytesAt(y) + img.plane->rowBytes());
    if (r.ok() && img.picture && !img.plane) {
        const Bitmap& b = *img.picture;
        for (int y = 0; y < b.height(); ++y)
            o.pixels.insert(o.pixels.end(), b.row(y), b.row(y) + static_cast<size_t>(b.width()) * bytesPerPixel(b.pixelFormat()));
    }
    return o;
}

// Whether the strips or tiles of the file's first directory are taken by the threaded decoder at all.
bool decodedOnThreads(const std::string& path) {
    const ThreadCountOverride two(2); // LZW is left to libtiff on a single thread
    tiff_detail::ErrorSink sink;
    TIFF* tif = tiff_detail::openPath(path, "r", sink);
    if (!tif) return false;
    const uint32_t blocks = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const uint64_t size = TIFFIsTiled(tif) ? static_cast<uint64_t>(TIFFTileSize64(tif)) : 0;
    uint32_t rps = 0, h = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    const uint64_t rowBytes = TIFFIsTiled(tif) ? static_cast<uint64_t>(TIFFTileRowSize64(tif))
                                               : static_cast<uint64_t>(TIFFScanlineSize64(tif));
    // For strips this is the strips of one plane, (h − 1) / rps + 1: 23 rows at 5 per strip give
    // 22 / 5 + 1 = 5. For tiles it is every tile, so the min keeps them all.
    const uint32_t perPlane = TIFFIsTiled(tif) ? blocks : (h - 1) / rps + 1;
    const bool taken = tiff_detail::decodeBlocks(
        tif, sink, fs::file_size(path), 0, std::min(blocks, perPlane),
        [&](uint32_t i) { return size ? size : rowBytes * std::min(rps, h - i * rps); }, rowBytes,
        [](uint32_t, const uint8_t*) {});
    TIFFClose(tif);
    return taken;
}

} // namespace

TEST(TiffBlocks, ThreadedInflateGivesLibtiffsSamples) {
    const std::vector<Layout> layouts = {
        {"16-bit strips", 37, 23, 16},
        {"16-bit strips, predictor", 37, 23, 16, 1, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
        {"16-bit strips, big-endian, predictor", 37, 23, 16, 1, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
         PREDICTOR_HORIZONTAL, false, false, true},
        {"16-bit tiles, edge tiles, old Deflate code", 37, 23, 16, 1, SAMPLEFORMAT_UINT, COMPRESSION_DEFLATE,
         PREDICTOR_NONE, true},
        {"16-bit tiles, big-endian, predictor", 37, 23, 16, 1, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
         PREDICTOR_HORIZONTAL, true, false, true},
        {"8-bit signed, predictor", 29, 11, 8, 1, SAMPLEFORMAT_INT, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
        {"32-bit, big-endian, predictor", 19, 13, 32, 1, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
         PREDICTOR_HORIZONTAL, false, false, true},
        {"float, big-endian", 19, 13, 32, 1, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, false,
         false, true},
        {"3 channels contiguous, predictor", 21, 9, 16, 3, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
         PREDICTOR_HORIZONTAL},
        {"3 channels as planes, tiles, predictor", 21, 19, 16, 3, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
         PREDICTOR_HORIZONTAL, true, true},
        {"one strip", 40, 6, 16, 1, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, false, false, false,
         100},
        {"LZW, predictor", 37, 23, 16, 1, SAMPLEFORMAT_UINT, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        {"LZW tiles, big-endian", 37, 23, 16, 1, SAMPLEFORMAT_UINT, COMPRESSION_LZW, PREDICTOR_NONE, true, false, true},
        {"LZW 8-bit, strips long enough to fill the table", 300, 40, 8, 1, SAMPLEFORMAT_UINT, COMPRESSION_LZW,
         PREDICTOR_NONE, false, false, false, 40},
        {"8-bit grey picture", 37, 23, 8, 1, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
        {"8-bit RGB picture, LZW", 37, 23, 8, 3, SAMPLEFORMAT_UINT, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, false, false,
         false, 4, PHOTOMETRIC_RGB},
        {"8-bit RGBA picture, Deflate", 37, 23, 8, 4, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, false,
         false, false, 4, PHOTOMETRIC_RGB},
        // Left to libtiff.
        {"float predictor", 19, 13, 32, 1, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_FLOATINGPOINT},
    };
    const std::string path = tempPath("layouts.tif");
    for (const Layout& s : layouts) {
        SCOPED_TRACE(s.name);
        writeLayout(path, s);
        // Every layout except the floating-point predictor is expected to go to the threaded
        // decoder.
        EXPECT_EQ(decodedOnThreads(path), s.predictor != PREDICTOR_FLOATINGPOINT);
        // The colours of a picture are one choice, not channels.
        const int choices = s.photometric == PHOTOMETRIC_RGB ? 1 : s.spp;
        for (int channel = 0; channel < choices; ++channel) {
            const int choice = choices > 1 ? channel : -1;
            // The reference is the slow path on one thread, and it must succeed for the comparison
            // to mean anything.
            const Outcome before = decodeWith(path, false, 1, choice);
            ASSERT_TRUE(before.failure == DecodeFailure::None) << before.error;
            // The fast path at 1, 2 and 3 threads must match the reference exactly.
            for (unsigned threads : {1u, 2u, 3u}) EXPECT_TRUE(decodeWith(path, true, threads, choice) == before) << threads;
        }
    }
    fs::remove(path);
}

TEST(TiffBlocks, DamagedStripsAreRefusedAsLibtiffRefusesThem) {
    const std::string good = tempPath("good.tif"), bad = tempPath("bad.tif");
    for (const uint16_t compression : {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZW})
    for (const bool tiled : {false, true}) {
        SCOPED_TRACE(std::string(tiled ? "tiles" : "strips") + (compression == COMPRESSION_LZW ? ", LZW" : ", Deflate"));
        // At 5 rows per strip, 37 rows give 8 strips, and 16 × 16 tiles over 40 × 37 give 3 × 3 =
        // 9, so block 2 exists in every variant.
        writeLayout(good, {"damage", 40, 37, 16, 1, SAMPLEFORMAT_UINT, compression, PREDICTOR_HORIZONTAL, tiled});
        const std::vector<uint8_t> bytes = readBytes(good);
        uint64_t offset = 0, count = 0;
        {
            TIFF* tif = TIFFOpen(good.c_str(), "r");
            ASSERT_TRUE(tif);
            // Block 2's offset and byte count are read from the good file, so each damage falls
            // inside that block's compressed data.
            offset = TIFFGetStrileOffset(tif, 2);
            count = TIFFGetStrileByteCount(tif, 2);
            TIFFClose(tif);
        }
        // The block must be long enough for its first byte, middle byte, last byte and the
        // one-third cut to fall at different places.
        ASSERT_GT(count, 8u);
        struct Damage {
            const char* name;
            std::vector<uint8_t> bytes;
        };
        std::vector<Damage> damages;
        auto with = [&](const char* name, auto change) {
            // Each damaged copy starts from the untouched bytes, so damages never stack.
            std::vector<uint8_t> b = bytes;
            change(b);
            damages.push_back({name, b});
        };
        with("a block's stream broken", [&](std::vector<uint8_t>& b) { b[offset + count / 2] ^= 0x55; });
        with("a block's first byte changed", [&](std::vector<uint8_t>& b) { b[offset] = 0x77; });
        with("a block's last byte changed", [&](std::vector<uint8_t>& b) { b[offset + count - 1] ^= 1; });
        with("a block's stream cut", [&](std::vector<uint8_t>& b) {
            // Everything from one third of the block to its end is zeroed.
            std::fill(b.begin() + static_cast<long>(offset + count / 3), b.begin() + static_cast<long>(offset + count), 0);
        });
        for (const Damage& d : damages) {
            SCOPED_TRACE(d.name);
            writeBytes(bad, d.bytes);
            // Whatever the slow path reports, failure or not, is the reference that the threaded
            // decoder must reproduce.
            const Outcome before = decodeWith(bad, false, 1, -1);
            for (unsigned threads : {1u, 2u})
                EXPECT_TRUE(decodeWith(bad, true, threads, -1) == before) << decodeWith(bad, true, threads, -1).error
                                                                          << " / " << before.error;
        }
        // Cut short anywhere in the blocks.
        for (size_t keep = bytes.size() / 5; keep < bytes.size(); keep += bytes.size() / 7) {
            writeBytes(bad, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(keep)));
            // The reference is recomputed for each cut length, since libtiff may refuse some
            // lengths and read others.
            const Outcome before = decodeWith(bad, false, 1, -1);
            EXPECT_TRUE(decodeWith(bad, true, 2, -1) == before) << keep;
        }
    }
    fs::remove(good);
    fs::remove(bad);
}

TEST(TiffBlocks, RangeHistogramAndDisplayOfLargePlanesDoNotDependOnThreads) {
    // Large enough to be split into bands; signed types try the display table's offset.
    for (const SampleType type : {SampleType::UInt16, SampleType::Int16, SampleType::Int8, SampleType::Float32}) {
        SCOPED_TRACE(sampleTypeName(type));
        NativePlanePtr plane = NativePlane::create(1100, 1000, type);
        ASSERT_TRUE(plane);
        for (int y = 0; y < plane->height(); ++y)
            for (int x = 0; x < plane->width(); ++x) {
                const uint32_t v = sampleValue(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0);
                uint8_t* at = plane->rowBytesAt(y) + static_cast<size_t>(x) * static_cast<size_t>(sampleBytes(type));
                if (type == SampleType::Float32) {
                    // Every pixel whose x + y is a multiple of 97 is NaN; the rest spread from
                    // −1000.5 to 3998.5, which exercises both the range and the NaN count.
                    const float f = (x + y) % 97 == 0 ? std::nanf("") : static_cast<float>(v % 5000) - 1000.5f;
                    std::memcpy(at, &f, 4);
                } else {
                    std::memcpy(at, &v, static_cast<size_t>(sampleBytes(type)));
                }
            }
        struct Seen {
            double low, high, min, max;
            uint64_t nans;
            std::vector<uint8_t> shown;
            bool operator==(const Seen&) const = default;
        };
        auto look = [&](unsigned threads) {
            const ThreadCountOverride count(threads);
            // The range is recomputed on each call under the current thread count.
            plane->computeRange();
            const DisplayRange r = defaultDisplayRange(*plane);
            BitmapPtr shown = displayPicture(*plane, r);
            Seen s{r.low, r.high, plane->minimum(), plane->maximum(), plane->nanCount(), {}};
            // width bytes are copied per row, one byte per pixel of the display picture.
            for (int y = 0; y < shown->height(); ++y) s.shown.insert(s.shown.end(), shown->row(y), shown->row(y) + shown->width());
            // The mapping itself: the range's ends black and white, a sample below it black.
            for (int y = 0; y < plane->height(); y += 37)
                for (int x = 0; x < plane->width(); x += 41) {
                    const double v = plane->value(x, y);
                    // For example, v = r.low maps to 0 and v = r.high to 255; values outside the
                    // range clamp and NaN shows as 0. The 0.5 tolerance allows rounding to the
                    // nearest level.
                    const double want = std::isnan(v) ? 0 : std::clamp((v - r.low) * 255.0 / (r.high - r.low), 0.0, 255.0);
                    EXPECT_NEAR(shown->row(y)[x], want, 0.5 + 1e-9) << x << "," << y;
                }
            return s;
        };
        const Seen one = look(1);
        // Three and then two threads must give exactly what one thread gave.
        EXPECT_TRUE(look(3) == one);
        EXPECT_TRUE(look(2) == one);
        // As before: one band, every level computed pixel by pixel.
        const FastDecodingOverride before(false);
        // The override lasts to the end of this loop body, so this look runs the slow path.
        EXPECT_TRUE(look(2) == one);
    }
}
