// SPDX-License-Identifier: BSD-3-Clause
// PNG image data inflated whole must give what libpng's streaming reader gives: the same samples for every
// layout and filter, and for a damaged file the same refusal with the same message.
#include "platform/codec_png.h"
#include "platform/decode_paths.h"
#include "platform/image_source.h"
#include "platform/png_whole.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <png.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace quadrel;
namespace fs = std::filesystem;

namespace {

// One picture to write: its size, colour type and bit depth, the set of filters libpng may pick
// from, and whether it is interlaced or carries a tRNS chunk.
struct Layout {
    const char* name;
    uint32_t width, height;
    int colourType, depth;
    int filters = PNG_ALL_FILTERS; // libpng's choice among these, row by row
    bool interlaced = false;
    bool transparency = false;
};

// libpng's write callback: appends each block libpng hands over to the vector registered with
// png_set_write_fn, so the whole file ends up in memory.
void pngWrite(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// Samples that every filter predicts differently: noise of a few levels, whose many equal distances try
// the Paeth predictor's ties, over steps that wrap around 255.
uint8_t sampleByte(uint32_t x, uint32_t y, size_t i) {
    // Mixes the column, row and byte index into one word so neighbouring samples differ
    // unpredictably.
    uint32_t v = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ static_cast<uint32_t>(i) * 0xC2B2AE3Du;
    v ^= v >> 15;
    v *= 0x2C1B3C6Du;
    v ^= v >> 12;
    // The noise term gives 0, 3, 6 or 9 and the step term 0, 120 or 240, so every sample lies in
    // 0..249; neighbouring bands differ by 120, which makes the filters' differences wrap modulo
    // 256.
    return static_cast<uint8_t>((v % 4) * 3 + ((x / 4 + y / 3) % 3) * 120);
}

// Encodes `s` with libpng's writer into memory; each row is filled byte by byte with sampleByte,
// so for sub-byte and 16-bit depths the bytes are packed samples as they stand.
std::vector<uint8_t> makePng(const Layout& s) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, pngWrite, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.depth, s.colourType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Limits libpng's per-row choice to `s.filters`, so a single filter bit forces that filter on
    // every row.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, s.filters);
    // A resolution of 10000 by 5000 per metre, so the compared outcome also checks that both paths
    // read pHYs the same way.
    png_set_pHYs(png, info, 10000, 5000, PNG_RESOLUTION_METER);
    if (s.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_color entries[256];
        // A palette of 2^depth entries: 2 for 1-bit, 16 for 4-bit, 256 for 8-bit, so every packed
        // index has an entry.
        const int n = 1 << s.depth;
        for (int i = 0; i < n; ++i)
            entries[i] = {static_cast<png_byte>(i * 7), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 3)};
        png_set_PLTE(png, info, entries, n);
    }
    if (s.transparency) {
        png_color_16 colour{};
        // Palette entry 0 gets alpha 0; for grey and RGB the transparent colour is the all-zero
        // `colour`.
        png_byte alpha[1] = {0};
        if (s.colourType == PNG_COLOR_TYPE_PALETTE)
            png_set_tRNS(png, info, alpha, 1, nullptr);
        else
            png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    png_write_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<uint8_t> image(rowBytes * s.height);
    std::vector<png_bytep> rows(s.height);
    for (uint32_t y = 0; y < s.height; ++y) {
        rows[y] = image.data() + rowBytes * y;
        // The byte offset in the row is passed as both x and i, so sampleByte sees a byte
        // position, not a pixel.
        for (size_t i = 0; i < rowBytes; ++i) rows[y][i] = sampleByte(static_cast<uint32_t>(i), y, i);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// What one decoding gave, in a form two of them compare in.
struct Outcome {
    // Every field takes part in the defaulted comparison, so two outcomes are equal only if
    // failure kind, message, shape, palette, resolution and every byte agree.
    DecodeFailure failure = DecodeFailure::None;
    std::string error;
    int width = 0, height = 0, format = 0, paletteCount = 0;
    Palette palette{};
    float resX = 0, resY = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> plane;

    // Compares members in declaration order; the float resolutions are compared exactly.
    bool operator==(const Outcome&) const = default;
};

// Flattens a result and its image; on failure, or with no picture, only the failure kind and
// message are filled, so two refusals compare by those alone.
Outcome outcomeOf(const DecodeResult& r, const DecodedImage& img) {
    Outcome o;
    o.failure = r.failure;
    o.error = r.error;
    if (!r.ok() || !img.picture) return o;
    const Bitmap& b = *img.picture;
    o.width = b.width();
    o.height = b.height();
    o.format = static_cast<int>(b.pixelFormat());
    o.paletteCount = b.paletteCount();
    o.palette = b.palette();
    o.resX = b.horizontalResolution();
    o.resY = b.verticalResolution();
    // Whole rows, padding included: a picture's padding holds zeros whichever path filled it.
    for (int y = 0; y < b.height(); ++y) o.pixels.insert(o.pixels.end(), b.row(y), b.row(y) + b.stride());
    // A channel plane, when present, is copied row by row over its rowBytes, as the picture is
    // over its stride.
    if (img.plane)
        for (int y = 0; y < img.plane->height(); ++y)
            o.plane.insert(o.plane.end(), img.plane->rowBytesAt(y), img.plane->rowBytesAt(y) + img.plane->rowBytes());
    return o;
}

// Decodes `bytes` from memory with the fast path switched on or off for this call only; the
// override object lives until the function returns.
Outcome fromMemory(const std::vector<uint8_t>& bytes, bool fast, const ImageChoice& choice = {}) {
    const FastDecodingOverride path(fast);
    DecodedImage img;
    const DecodeResult r = decodePngImage(bytes, choice, img);
    return outcomeOf(r, img);
}

// The same decoding through the file reader: the bytes go to a temporary file named after the
// process id, which is closed before reading and removed before the outcome is built.
Outcome fromFile(const std::vector<uint8_t>& bytes, bool fast, const ImageChoice& choice = {}) {
    const std::string path = (fs::temp_directory_path() / ("quadrel-png-whole-" + std::to_string(getpid()) + ".png")).string();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const FastDecodingOverride fastPath(fast);
    DecodedImage img;
    const DecodeResult r = readImageFile(path, choice, img);
    fs::remove(path);
    return outcomeOf(r, img);
}

// The plain decoder of the whole-inflate path, called directly: whether it takes the file at all.
bool takenWhole(const std::vector<uint8_t>& bytes) {
    png_whole::Source source;
    source.bytes = bytes;
    uint32_t rx = 0, ry = 0;
    // Byte 24 is IHDR's bit depth: 8 signature bytes, 4 length, 4 type, then 4 width and 4 height;
    // a shorter file counts as depth 0.
    const int depth = bytes.size() > 24 ? bytes[24] : 0;
    return depth == 16 ? png_whole::decodeDeepChannel(source, 0, rx, ry) != nullptr
                       : png_whole::decodePicture(source) != nullptr;
}

// A PNG put together chunk by chunk, for the damage libpng's writer never makes.
struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// Signature followed by each chunk as length, type, data and a CRC-32 computed over type and data
// but not the length.
std::vector<uint8_t> assemble(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Chunk& c : chunks) {
        put32(out, static_cast<uint32_t>(c.data.size()));
        const size_t typeAt = out.size();
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        put32(out, static_cast<uint32_t>(crc32(0, out.data() + typeAt, static_cast<uInt>(4 + c.data.size()))));
    }
    return out;
}

Chunk header(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType) {
    Chunk c{"IHDR", {}};
    put32(c.data, w);
    put32(c.data, h);
    // Bit depth and colour type, then compression, filter method and interlace all 0.
    c.data.insert(c.data.end(), {depth, colourType, 0, 0, 0});
    return c;
}

// A zlib stream of `raw`; `windowBits` below 15 gives a smaller window, which the "window smaller
// than the rows" case uses.
std::vector<uint8_t> deflated(const std::vector<uint8_t>& raw, int windowBits = 15) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound sizes the buffer so a single Z_FINISH call finishes the stream; total_out then
    // trims it.
    std::vector<uint8_t> out(deflateBound(&z, raw.size()));
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Rows of a w x h RGB picture with the filter bytes given (cycled).
std::vector<uint8_t> rgbRows(uint32_t w, uint32_t h, const std::vector<uint8_t>& filters) {
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < h; ++y) {
        // Each row starts with its filter byte, taken from `filters` in turn, e.g. {0,1,2,3,4}
        // gives row 5 filter 0 again.
        raw.push_back(filters[y % filters.size()]);
        for (uint32_t i = 0; i < 3 * w; ++i) raw.push_back(sampleByte(i, y, i));
    }
    return raw;
}

} // namespace

// Every layout is encoded under each single filter and under all filters; every decoding path must
// match the reference with the fast path off.
TEST(PngWholeInflate, EveryLayoutAndFilterGivesLibpngsSamples) {
    const std::vector<Layout> layouts = {
        {"RGB", 37, 9, PNG_COLOR_TYPE_RGB, 8},
        {"RGB one pixel wide", 1, 5, PNG_COLOR_TYPE_RGB, 8},
        {"RGBA", 17, 6, PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"grey, width a multiple of 4", 16, 7, PNG_COLOR_TYPE_GRAY, 8},
        {"grey, padded rows", 13, 7, PNG_COLOR_TYPE_GRAY, 8},
        {"grey 1-bit", 19, 5, PNG_COLOR_TYPE_GRAY, 1},
        {"grey 2-bit", 11, 5, PNG_COLOR_TYPE_GRAY, 2},
        {"grey 4-bit", 9, 5, PNG_COLOR_TYPE_GRAY, 4},
        {"grey 16-bit", 10, 6, PNG_COLOR_TYPE_GRAY, 16},
        {"grey with alpha 16-bit", 7, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        {"RGB 16-bit", 9, 5, PNG_COLOR_TYPE_RGB, 16},
        {"RGBA 16-bit", 6, 5, PNG_COLOR_TYPE_RGB_ALPHA, 16},
        {"palette 1-bit", 21, 4, PNG_COLOR_TYPE_PALETTE, 1},
        {"palette 2-bit", 10, 4, PNG_COLOR_TYPE_PALETTE, 2},
        {"palette 4-bit", 9, 4, PNG_COLOR_TYPE_PALETTE, 4},
        {"palette 8-bit", 15, 4, PNG_COLOR_TYPE_PALETTE, 8},
        // Left to libpng: they must come out as they always did.
        {"grey with alpha", 8, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"RGB interlaced", 13, 11, PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS, true},
        {"grey 16-bit interlaced", 13, 11, PNG_COLOR_TYPE_GRAY, 16, PNG_ALL_FILTERS, true},
        {"RGB with a transparent colour", 9, 6, PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS, false, true},
        {"palette with transparency", 9, 6, PNG_COLOR_TYPE_PALETTE, 8, PNG_ALL_FILTERS, false, true},
    };
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                           PNG_ALL_FILTERS};
    for (Layout layout : layouts) {
        for (int f : filters) {
            layout.filters = f;
            SCOPED_TRACE(std::string(layout.name) + ", filters " + std::to_string(f));
            const std::vector<uint8_t> bytes = makePng(layout);
            // 16-bit pictures are taken by the reader of channels (takenWhole asks that one for them).
            EXPECT_EQ(takenWhole(bytes), !layout.interlaced && !layout.transparency &&
                                             !(layout.colourType == PNG_COLOR_TYPE_GRAY_ALPHA && layout.depth == 8));
            // 16-bit RGB and RGBA are compared one channel at a time over three channels; every
            // other layout as one image.
            const int channels = layout.depth == 16 && (layout.colourType & PNG_COLOR_MASK_COLOR) ? 3 : 1;
            for (int channel = 0; channel < channels; ++channel) {
                ImageChoice choice;
                if (channels > 1) choice.channel = channel;
                const Outcome before = fromMemory(bytes, false, choice);
                // The reference refuses interlaced 16-bit files as unreadable; everything else
                // must decode.
                ASSERT_EQ(before.failure, layout.interlaced && layout.depth == 16 ? DecodeFailure::Unreadable
                                                                                  : DecodeFailure::None)
                    << before.error;
                EXPECT_TRUE(fromMemory(bytes, true, choice) == before);
                EXPECT_TRUE(fromFile(bytes, true, choice) == before);
            }
            // The plain decoder on its own, 16-bit pictures included (reduced to 8 bits there).
            std::string e1, e2;
            BitmapPtr a, b;
            {
                const FastDecodingOverride path(false);
                a = decodePng(bytes, e1);
            }
            b = decodePng(bytes, e2);
            // Both paths must succeed together or fail together, with the same message.
            ASSERT_EQ(!a, !b);
            EXPECT_EQ(e1, e2);
            if (a) {
                DecodedImage ia, ib;
                ia.picture = a;
                ib.picture = b;
                // A default DecodeResult is passed, so only the two bitmaps are compared.
                EXPECT_TRUE(outcomeOf({}, ia) == outcomeOf({}, ib));
            }
        }
    }
}

// Hand-built damage: each case states whether libpng decodes it, and the fast paths must give the
// same outcome, message included.
TEST(PngWholeInflate, DamagedFilesAreRefusedAsLibpngRefusesThem) {
    const uint32_t w = 23, h = 17;
    const std::vector<uint8_t> rows = rgbRows(w, h, {0, 1, 2, 3, 4});
    const std::vector<uint8_t> stream = deflated(rows);
    const std::vector<uint8_t> half1(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
    const std::vector<uint8_t> half2(stream.begin() + static_cast<long>(stream.size() / 2), stream.end());
    // A 9-byte pHYs body: two 4-byte big-endian counts and a unit byte, placed only in the plain
    // case.
    Chunk phys{"pHYs", {0, 0, 0x27, 0x10, 0, 0, 0x13, 0x88, 1}};
    const Chunk end{"IEND", {}};
    auto withData = [&](std::vector<uint8_t> data) { return Chunk{"IDAT", std::move(data)}; };
    std::vector<uint8_t> rowsBadFilter = rows;
    // A row is 1 filter byte plus 3 * 23 = 69 samples, 70 bytes; offset 70 * 9 = 630 is the filter
    // byte of row 9, and 5 lies outside the filter types 0..4.
    rowsBadFilter[(3 * w + 1) * 9] = 5;
    std::vector<uint8_t> rowsShort(rows.begin(), rows.end() - 1);
    std::vector<uint8_t> rowsLong = rows;
    rowsLong.push_back(0);
    std::vector<uint8_t> badAdler = stream;
    // Flips a bit in the last byte of the stream, which is part of the Adler-32 trailer.
    badAdler.back() ^= 1;
    std::vector<uint8_t> trailing = stream;
    trailing.insert(trailing.end(), {1, 2, 3});

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool libpngDecodes; // what libpng makes of it
    };
    std::vector<Case> cases = {
        {"plain", assemble({header(w, h, 8, 2), phys, withData(stream), end}), true},
        {"image data in two chunks", assemble({header(w, h, 8, 2), withData(half1), withData(half2), end}), true},
        {"an ancillary chunk between the image data chunks",
         assemble({header(w, h, 8, 2), withData(half1), Chunk{"tEXt", {'a', 0, 'b'}}, withData(half2), end}), false},
        {"a filter type that does not exist", assemble({header(w, h, 8, 2), withData(deflated(rowsBadFilter)), end}),
         false},
        {"one byte short", assemble({header(w, h, 8, 2), withData(deflated(rowsShort)), end}), false},
        {"one byte too many", assemble({header(w, h, 8, 2), withData(deflated(rowsLong)), end}), true},
        {"a wrong Adler-32", assemble({header(w, h, 8, 2), withData(badAdler), end}), false},
        {"bytes after the stream", assemble({header(w, h, 8, 2), withData(trailing), end}), true},
        {"a window smaller than the rows", assemble({header(w, h, 8, 2), withData(deflated(rows, 9)), end}), true},
        {"no IEND", assemble({header(w, h, 8, 2), withData(stream)}), false},
        {"no image data", assemble({header(w, h, 8, 2), end}), false},
        {"an unknown critical chunk", assemble({header(w, h, 8, 2), Chunk{"QUAD", {1}}, withData(stream), end}), false},
        {"a palette picture without a palette", assemble({header(w, h, 8, 3), withData(stream), end}), false},
        {"a header of 4-bit RGB samples", assemble({header(w, h, 4, 2), withData(stream), end}), false},
        {"zero width", assemble({header(0, h, 8, 2), withData(stream), end}), false},
        {"wider than libpng allows", assemble({header(70000, 1, 8, 2), withData(stream), end}), false},
        {"more pixels than the data can hold", assemble({header(60000, 60000, 8, 2), withData(stream), end}), false},
    };
    // A wrong checksum in each chunk, the image data's included.
    const std::vector<uint8_t> plain = cases.front().bytes;
    // Offsets in the plain file: 29 is IHDR's first CRC byte (8 signature + 8 length and type + 13
    // data), 50 is pHYs's first CRC byte after IHDR's 25 bytes, size - 13 is the last CRC byte of
    // IDAT ahead of IEND's 12 bytes, and size - 1 is IEND's last CRC byte.
    for (size_t at : {size_t{8 + 8 + 13}, size_t{8 + 25 + 8 + 9}, plain.size() - 13, plain.size() - 1}) {
        std::vector<uint8_t> b = plain;
        b[at] ^= 0x40;
        // Only the damaged pHYs CRC still decodes under libpng; the other three are refusals.
        cases.push_back({"a wrong checksum", b, at == 8 + 25 + 8 + 9}); // libpng passes over a bad pHYs
    }
    // Cut short everywhere.
    for (size_t n = 0; n < plain.size(); n += 7)
        cases.push_back({"cut short", std::vector<uint8_t>(plain.begin(), plain.begin() + static_cast<long>(n)), false});

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.bytes.size()) + " bytes)");
        const Outcome before = fromMemory(c.bytes, false);
        EXPECT_EQ(before.failure == DecodeFailure::None, c.libpngDecodes) << before.error;
        if (before.failure != DecodeFailure::None) {
            // Anything the reference refuses must also be refused by the whole-inflate decoder
            // itself.
            EXPECT_FALSE(takenWhole(c.bytes));
            // 33 bytes hold the signature and the whole IHDR chunk; only from there on must the
            // message begin with "damaged PNG".
            if (c.bytes.size() >= 33) {
                EXPECT_EQ(before.error.rfind("damaged PNG", 0), 0u) << before.error;
            }
        }
        EXPECT_TRUE(fromMemory(c.bytes, true) == before) << fromMemory(c.bytes, true).error << " / " << before.error;
        // The file route is compared with the fast path on and off, rather than with the memory
        // outcome.
        EXPECT_TRUE(fromFile(c.bytes, true) == fromFile(c.bytes, false));
    }
    // The undamaged file, by contrast, must be taken whole.
    EXPECT_TRUE(takenWhole(plain));
}
