// SPDX-License-Identifier: BSD-3-Clause
#include "platform/codec_bmp.h"
#include "platform/codec_jpeg.h"
#include "platform/codec_png.h"
#include "platform/codec_tiff.h"
#include "platform/image_file.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <png.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace quadrel;
namespace fs = std::filesystem;

namespace {

// Makes a fresh directory under the system temp directory and deletes it with everything in it
// when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer
        // from data(), not c_str().
        std::string t = (fs::temp_directory_path() / "quadrel-img-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing if removal fails; such a
        // failure is ignored.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Only builds the path inside the directory; nothing is created on disk.
    std::string file(const std::string& name) const { return (fs::path(path) / name).string(); }
    std::string path;
};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, which the
// comparisons below then fail on.
std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fills a new Argb32 bitmap pixel by pixel from f(x, y), writing through row32 so each row's
// stride is respected.
BitmapPtr argb(int w, int h, const std::function<uint32_t(int, int)>& f) {
    BitmapPtr b = Bitmap::create(w, h, PixelFormat::Argb32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b->row32(y)[x] = f(x, y);
    return b;
}

// Appends integers least significant byte first, as BMP headers store them; every call returns the
// builder, so calls chain.
struct Le {
    std::vector<uint8_t> v;
    Le& u8(uint8_t x) {
        v.push_back(x);
        return *this;
    }
    Le& u16(uint16_t x) { return u8(static_cast<uint8_t>(x)).u8(static_cast<uint8_t>(x >> 8)); }
    // Splits into two u16 calls, low half first, so u32(0x11223344) appends 44 33 22 11.
    Le& u32(uint32_t x) { return u16(static_cast<uint16_t>(x)).u16(static_cast<uint16_t>(x >> 16)); }
    Le& bytes(std::initializer_list<uint8_t> b) {
        v.insert(v.end(), b);
        return *this;
    }
};

// A BMP with a 40-byte (or longer) header; extra holds masks or palette, pixels the data.
std::vector<uint8_t> bmpFile(int32_t w, int32_t h, uint16_t bits, uint32_t compression,
                             const std::vector<uint8_t>& extra, const std::vector<uint8_t>& pixels,
                             uint32_t headerSize = 40, int32_t ppm = 0, const std::vector<uint8_t>& headerTail = {}) {
    Le f;
    // The pixel data starts after the 14-byte file header, the info header and the masks or
    // palette: with a 40-byte header and an 8-byte palette the offset is 62.
    const uint32_t offset = 14 + headerSize + static_cast<uint32_t>(extra.size());
    // File header: the BM signature, the total file size, a zero reserved word and the pixel data
    // offset.
    f.u8('B').u8('M').u32(offset + static_cast<uint32_t>(pixels.size())).u32(0).u32(offset);
    // A negative height is stored in two's complement, which marks a top-down picture.
    f.u32(headerSize).u32(static_cast<uint32_t>(w)).u32(static_cast<uint32_t>(h)).u16(1).u16(bits).u32(compression);
    // Image size, the same pixels-per-metre value for both axes, then zero for colours used and
    // colours important.
    f.u32(static_cast<uint32_t>(pixels.size()))
        .u32(static_cast<uint32_t>(ppm))
        .u32(static_cast<uint32_t>(ppm))
        .u32(0)
        .u32(0);
    // Fields of a longer header, such as the version 4 masks, follow the 40 standard bytes; the
    // resize below pads the rest of the declared header with zeros.
    f.v.insert(f.v.end(), headerTail.begin(), headerTail.end());
    // With headerSize 108 and a 16-byte tail the vector holds 70 bytes here and is zero-filled to
    // 122.
    f.v.resize(14 + headerSize, 0);
    f.v.insert(f.v.end(), extra.begin(), extra.end());
    f.v.insert(f.v.end(), pixels.begin(), pixels.end());
    return f.v;
}

// Lowers the file-size limit for the scope: writes beyond it fail as on a full disk.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored before the limit is lowered, so a write past the limit fails with an
    // error instead of the signal ending the test process.
    explicit FileSizeLimit(rlim_t bytes) {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit l = m_old;
        l.rlim_cur = bytes;
        // Only the soft limit changes; the hard limit is kept so the destructor can raise the soft
        // limit back.
        setrlimit(RLIMIT_FSIZE, &l);
    }
    // Restores the old limit before the old signal handler, reversing the order of the
    // constructor.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int);
};

// Records a failed open as a non-fatal expectation carrying the decoder's message.
BitmapPtr openImageFileOk(const std::string& path) {
    std::string error;
    BitmapPtr b = openImageFile(path, error);
    EXPECT_TRUE(b) << error;
    // On failure a 1 x 1 bitmap is returned so a chained ->width() has an object to call and fails
    // only its own check.
    return b ? b : Bitmap::create(1, 1, PixelFormat::Argb32);
}

// Unlike openImageFileOk this returns null on failure, so each caller asserts the result before
// using it.
BitmapPtr decodeOk(const std::vector<uint8_t>& bytes) {
    std::string error;
    BitmapPtr b = decodeImage(bytes, error);
    EXPECT_TRUE(b) << error;
    return b;
}

} // namespace

// The cases show the extension keeps its dot and its case, comes only from the last name component
// ("/a.b/noext" has none), is "." for a trailing dot, and is the last suffix of "x.tar.png";
// lookup ignores case.
TEST(ImageFile, ExtensionsAndEncoderChoice) {
    struct Case {
        const char* path;
        const char* extension;
        const char* encoder; // nullptr: none
    };
    const Case cases[] = {
        {"/a/b/c.tiff", ".tiff", "TIFF"}, {"x.TIF", ".TIF", "TIFF"},    {"x.Jpeg", ".Jpeg", "JPEG"},
        {"x.jfif", ".jfif", "JPEG"},      {"x.dib", ".dib", "BMP"},     {"x.rle", ".rle", "BMP"},
        {"x.png", ".png", "PNG"},         {"x.gif", ".gif", nullptr},   {"/a.b/noext", "", nullptr},
        {"dir/x.", ".", nullptr},         {"x.tar.png", ".png", "PNG"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
        const ImageEncoder* e = findEncoderForExtension(pathExtension(c.path));
        // ASSERT stops the test at the first missing encoder; the check below also guards the
        // dereference.
        if (c.encoder)
            ASSERT_TRUE(e) << c.path;
        else
            EXPECT_FALSE(e) << c.path;
        if (e && c.encoder) {
            EXPECT_EQ(e->formatDescription, c.encoder) << c.path;
        }
    }
    // Exactly four encoders, in the order BMP, JPEG, TIFF, PNG, each with its upper-case filter
    // pattern.
    ASSERT_EQ(imageEncoders().size(), 4u);
    EXPECT_EQ(imageEncoders()[0].filenameExtension, "*.BMP;*.DIB;*.RLE");
    EXPECT_EQ(imageEncoders()[1].filenameExtension, "*.JPG;*.JPEG;*.JPE;*.JFIF");
    EXPECT_EQ(imageEncoders()[2].filenameExtension, "*.TIF;*.TIFF");
    EXPECT_EQ(imageEncoders()[3].filenameExtension, "*.PNG");
}

// Only the .ddm extension, in any case, goes to the route callback; every other save either uses a
// built-in encoder or fails without calling it.
TEST(ImageFile, SaveImageRoutesByExtension) {
    TempDir dir;
    BitmapPtr b = argb(5, 4, [](int x, int y) { return 0xFF000000u | static_cast<uint32_t>(x * 40 + y); });
    std::vector<std::string> routed;
    // Succeeds only for file names containing "ok", so both outcomes of the route can be checked.
    auto route = [&](const Bitmap&, const std::string& path) {
        routed.push_back(path);
        return path.find("ok") != std::string::npos;
    };
    // The document route reports what the store reported.
    EXPECT_TRUE(saveImage(*b, dir.file("ok.DDM"), route));
    EXPECT_FALSE(saveImage(*b, dir.file("fails.ddm"), route));
    EXPECT_EQ(routed.size(), 2u);
    // Without a route a .ddm save fails and writes nothing.
    EXPECT_FALSE(saveImage(*b, dir.file("ok.ddm")));
    EXPECT_FALSE(fs::exists(dir.file("ok.ddm")));

    // A route is passed but TIFF has its own encoder, so the route is not called; routed still
    // holds two paths at the end.
    EXPECT_TRUE(saveImage(*b, dir.file("a.TIFF"), route));
    EXPECT_EQ(detectImageFormat(readAll(dir.file("a.TIFF"))), ImageFormat::Tiff);
    // No extension, an extension without an encoder, and a missing directory all fail before the
    // route would be reached.
    EXPECT_FALSE(saveImage(*b, dir.file("noextension"), route));
    EXPECT_FALSE(fs::exists(dir.file("noextension")));
    EXPECT_FALSE(saveImage(*b, dir.file("a.gif"), route));
    EXPECT_FALSE(saveImage(*b, dir.file("missing/a.png"), route));
    EXPECT_EQ(routed.size(), 2u);
}

// A failed save says why (the system's reason here), and nothing is left at the path. An index past a
// short palette is written as it is, not refused.
TEST(ImageFile, SaveImageSaysWhy) {
    // The palette holds two colours while one pixel uses index 200.
    TempDir dir;
    BitmapPtr b = Bitmap::create(4, 2, PixelFormat::Indexed8);
    Palette pal{};
    pal[0] = 0xFF000000u;
    pal[1] = 0xFFFFFFFFu;
    b->setPalette(pal, 2);
    b->row(1)[3] = 200;
    std::string error;
    // An empty route is passed so the overload taking an error string can be used.
    EXPECT_FALSE(saveImage(*b, dir.file("missing/x.png"), {}, error));
    EXPECT_NE(error.find("x.png"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_TRUE(saveImage(*b, dir.file("x.png"), {}, error)) << error;
    // error still held the previous message, so this shows a successful save clears it.
    EXPECT_TRUE(error.empty()) << error;
}

// Each bitmap is saved and reopened in every format listed, first with a 300 x 150 resolution set,
// then without, and pixels are compared through getPixel so the decoded pixel format may differ
// from the source's.
TEST(ImageFile, EveryEncoderRoundTripsPixelsAndResolution) {
    TempDir dir;
    BitmapPtr opaque = argb(33, 17, [](int x, int y) {
        // Red is x*7, green y*15, blue x^y; at (32, 16), the largest, that gives 224, 240 and 48,
        // so no channel overflows into its neighbour.
        return 0xFF000000u | static_cast<uint32_t>(x * 7) << 16 | static_cast<uint32_t>(y * 15) << 8 |
               static_cast<uint32_t>(x ^ y);
    });
    BitmapPtr translucent =
        argb(9, 8, [](int x, int y) { return (x + y) % 3 == 0 ? 0u : 0xFF000000u + static_cast<uint32_t>(x * 8 + y); });
    BitmapPtr grey = createGrey8(21, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 21; ++x)
            grey->row(y)[x] = static_cast<uint8_t>(x * 12 + y);
    BitmapPtr palette = Bitmap::create(6, 3, PixelFormat::Indexed8);
    Palette pal{};
    for (int i = 0; i < 256; ++i)
        pal[static_cast<size_t>(i)] = 0xFF000000u | static_cast<uint32_t>(i * 0x010307);
    palette->setPalette(pal);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x)
            palette->row(y)[x] = static_cast<uint8_t>(x * 40 + y);

    struct Case {
        const char* file;
        BitmapPtr bitmap;
        bool lossy;
        bool keepsAlpha;
    };
    const Case cases[] = {
        {"o.bmp", opaque, false, true},      {"o.png", opaque, false, true},      {"o.tif", opaque, false, true},
        {"o.jpg", opaque, true, true},       {"t.bmp", translucent, false, true}, {"t.png", translucent, false, true},
        {"t.tif", translucent, false, true}, {"g.bmp", grey, false, true},        {"g.png", grey, false, true},
        {"g.tif", grey, false, true},        {"g.jpg", grey, true, true},         {"p.bmp", palette, false, true},
        {"p.png", palette, false, true},     {"p.tif", palette, false, true},
    };
    // Both passes reuse the same file names, so the second save replaces the first file.
    for (const bool withResolution : {true, false}) {
        for (const Case& c : cases) {
            // Resolution is set on a clone, so the shared case bitmaps stay without one for the
            // second pass.
            BitmapPtr src = c.bitmap->clone();
            if (withResolution) src->setResolution(300.0f, 150.0f);
            const std::string path = dir.file(c.file);
            ASSERT_TRUE(saveImage(*src, path)) << c.file;
            std::string error;
            BitmapPtr back = openImageFile(path, error);
            ASSERT_TRUE(back) << c.file << ": " << error;
            ASSERT_EQ(back->width(), src->width()) << c.file;
            ASSERT_EQ(back->height(), src->height()) << c.file;
            EXPECT_EQ(back->hasResolution(), withResolution) << c.file;
            if (withResolution) {
                EXPECT_NEAR(back->horizontalResolution(), 300.0f, 0.1f) << c.file;
                EXPECT_NEAR(back->verticalResolution(), 150.0f, 0.1f) << c.file;
            }
            for (int y = 0; y < src->height(); ++y)
                for (int x = 0; x < src->width(); ++x) {
                    uint32_t want = 0, got = 0;
                    src->getPixel(x, y, want);
                    back->getPixel(x, y, got);
                    // The JPEG cases compare only the three colour bytes, each within 24 of the
                    // source; alpha is not checked.
                    if (c.lossy) {
                        for (int k = 0; k < 24; k += 8)
                            ASSERT_NEAR(static_cast<int>((want >> k) & 0xFF), static_cast<int>((got >> k) & 0xFF), 24)
                                << c.file << " " << x << "," << y;
                    } else {
                        ASSERT_EQ(got, want) << c.file << " " << x << "," << y;
                    }
                }
        }
    }
}

TEST(ImageFile, BmpVariantsDecode) {
    // Two palette entries in B, G, R, reserved order: black, then white.
    const std::vector<uint8_t> bw = {0, 0, 0, 0, 255, 255, 255, 0};
    {
        // 1 bit, 10 x 2, bottom-up: the first stored row is the bottom one.
        const auto b =
            decodeOk(bmpFile(10, 2, 1, 0, bw, {0b10100000, 0b01000000, 0, 0, 0b11111111, 0b11000000, 0, 0}, 40, 3937));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->pixelFormat(), PixelFormat::Indexed8);
        // Stored bottom-up, the first row's bytes 10100000 01000000 give row 1 the pixels 1 0 1 0
        // 0 0 0 0 0 1, and the second row's bytes give row 0 ten ones; 3937 pixels per metre is
        // about 100 dpi.
        EXPECT_EQ(b->row(1)[0], 1);
        EXPECT_EQ(b->row(1)[1], 0);
        EXPECT_EQ(b->row(1)[9], 1);
        EXPECT_EQ(b->row(0)[9], 1);
        EXPECT_EQ(b->row(0)[8], 1);
        EXPECT_EQ(b->row(0)[7], 1);
        EXPECT_NEAR(b->horizontalResolution(), 100.0f, 0.01f);
    }
    {
        // 24 bits, top-down, 2 x 2 (rows padded to 8 bytes).
        const auto b = decodeOk(bmpFile(2, -2, 24, 0, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}));
        ASSERT_TRUE(b);
        // Pixels are stored blue, green, red, so bytes 1 2 3 become 0xFF030201; each 6-byte row is
        // padded to 8, and zero pixels per metre leaves no resolution.
        EXPECT_EQ(b->row32(0)[0], 0xFF030201u);
        EXPECT_EQ(b->row32(1)[1], 0xFF0C0B0Au);
        EXPECT_FALSE(b->hasResolution());
    }
    {
        // 16 bits with 5-6-5 bit fields.
        Le masks;
        // Red, green and blue masks follow the 40-byte header because compression 3 selects bit
        // fields.
        masks.u32(0xF800).u32(0x07E0).u32(0x001F);
        Le px;
        px.u16(0xF800).u16(0x07E0);
        const auto b = decodeOk(bmpFile(2, 1, 16, 3, masks.v, px.v));
        ASSERT_TRUE(b);
        // A full red field, 0xF800, widens to 0xFF red; 0x07E0 likewise to full green.
        EXPECT_EQ(b->row32(0)[0], 0xFFFF0000u);
        EXPECT_EQ(b->row32(0)[1], 0xFF00FF00u);
    }
    {
        // 16 bits without bit fields: 5-5-5.
        Le px;
        px.u16(0x7C00).u16(0x001F);
        const auto b = decodeOk(bmpFile(2, 1, 16, 0, {}, px.v));
        ASSERT_TRUE(b);
        // Without masks 0x7C00 is the full red field and 0x001F the full blue field.
        EXPECT_EQ(b->row32(0)[0], 0xFFFF0000u);
        EXPECT_EQ(b->row32(0)[1], 0xFF0000FFu);
    }
    {
        // 32 bits plain: the fourth byte is not alpha.
        const auto b = decodeOk(bmpFile(1, 1, 32, 0, {}, {1, 2, 3, 0}));
        ASSERT_TRUE(b);
        // The fourth byte, 0, is ignored and the pixel comes out opaque.
        EXPECT_EQ(b->row32(0)[0], 0xFF030201u);
    }
    {
        // 32 bits with an alpha mask in a version 4 header.
        Le tail;
        // Red, green, blue and alpha masks, in that order, fill the version 4 fields after the
        // standard 40 bytes.
        tail.u32(0x00FF0000).u32(0x0000FF00).u32(0x000000FF).u32(0xFF000000);
        const auto b = decodeOk(bmpFile(1, 1, 32, 3, {}, {1, 2, 3, 0x80}, 108, 0, tail.v));
        ASSERT_TRUE(b);
        // The alpha mask takes the top byte, so 0x80 is kept as alpha.
        EXPECT_EQ(b->row32(0)[0], 0x80030201u);
    }
    {
        // RLE8, 4 x 3: a run, a literal group, a jump, and the end marker.
        std::vector<uint8_t> pal(4 * 256, 0);
        // The bottom row, row 2, is decoded first; its third pixel is never written and stays 0.
        const std::vector<uint8_t> rle = {2, 7, 0, 0,              // bottom row: 7 7, end of line
                                          0, 3, 1, 2, 3, 0, 0, 0,  // literal 1 2 3 (padded), end of line
                                          0, 2, 2, 0, 1, 9, 0, 1}; // jump (2, 0), one 9, end of picture
        const auto b = decodeOk(bmpFile(4, 3, 8, 1, pal, rle));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->row(2)[0], 7);
        EXPECT_EQ(b->row(2)[1], 7);
        EXPECT_EQ(b->row(2)[2], 0);
        EXPECT_EQ(b->row(1)[2], 3);
        EXPECT_EQ(b->row(0)[2], 9);
    }
    {
        // RLE4: a run of alternating nibbles and a literal group.
        std::vector<uint8_t> pal(4 * 16, 0);
        // Run 5 of 0x12 gives 1 2 1 2 1 on the bottom row; the literal of three nibbles A B C
        // fills the top row, then 0 1 ends the picture.
        const std::vector<uint8_t> rle = {5, 0x12, 0, 0, 0, 3, 0xAB, 0xC0, 0, 1};
        const auto b = decodeOk(bmpFile(5, 2, 4, 2, pal, rle));
        ASSERT_TRUE(b);
        const uint8_t row1[] = {1, 2, 1, 2, 1};
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(b->row(1)[x], row1[x]);
        EXPECT_EQ(b->row(0)[0], 0xA);
        EXPECT_EQ(b->row(0)[2], 0xC);
    }
    {
        // A 12-byte core header with a three-byte palette.
        Le f;
        // The file size field is 0 and is still accepted; pixel data starts at 14 + 12 + 6 = 32.
        f.u8('B').u8('M').u32(0).u32(0).u32(14 + 12 + 6);
        f.u32(12).u16(2).u16(1).u16(1).u16(1);
        // Core palette entries are three bytes, blue, green, red: black, then red.
        f.bytes({0, 0, 0, 0, 0, 255});
        // Byte 01000000 makes pixel 1 use index 1; the row is padded to four bytes.
        f.bytes({0b01000000, 0, 0, 0});
        const auto b = decodeOk(f.v);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->palette()[1], 0xFFFF0000u);
        EXPECT_EQ(b->row(0)[1], 1);
    }
}

TEST(ImageFile, DamagedFilesFailWithAReason) {
    std::string error;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    // The huge RLE case holds only an end-of-picture code, so its dimensions alone must lead to
    // the refusal; the 0 x 5 and 7-bit cases are refused from the header.
    const Case cases[] = {
        {"bmp cut short", bmpFile(100, 100, 24, 0, {}, std::vector<uint8_t>(100, 0)), "cut short"},
        {"bmp huge rle", bmpFile(30000, 30000, 8, 1, std::vector<uint8_t>(1024, 0), {0, 1}), "more pixels"},
        {"bmp bad depth", bmpFile(1, 1, 7, 0, {}, {0, 0, 0, 0}), "bit depth"},
        {"bmp no pixels", bmpFile(0, 5, 24, 0, {}, {}), "no pixels"},
        {"bmp missing masks", bmpFile(1, 1, 16, 3, {}, {0, 0, 0, 0}, 40), "masks"},
        {"unknown", {'G', 'I', 'F', '8', '9', 'a'}, "unknown image format"},
        {"compound file", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, "unknown image format"},
        {"empty", {}, "unknown image format"},
    };
    for (const Case& c : cases) {
        error.clear();
        EXPECT_FALSE(decodeImage(c.bytes, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }

    // Every encoder's output cut at several points fails cleanly or decodes at the right size.
    BitmapPtr b =
        argb(64, 48, [](int x, int y) { return 0xFF000000u | static_cast<uint32_t>(x * 3 + y * 5) * 0x010101u; });
    for (const ImageEncoder& e : imageEncoders()) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(e.encode(*b, bytes, error)) << e.formatDescription;
        // Cuts after 8 bytes, after a third, and 5 bytes before the end; a cut file may either
        // decode at full width or fail with a message, never fail silently.
        for (size_t cut : {size_t{8}, bytes.size() / 3, bytes.size() - 5}) {
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            error.clear();
            BitmapPtr r = decodeImage(part, error);
            if (r) {
                EXPECT_EQ(r->width(), 64) << e.formatDescription << " cut " << cut;
            } else {
                EXPECT_FALSE(error.empty()) << e.formatDescription << " cut " << cut;
            }
        }
    }
    error.clear();
    // A missing file must also report why it failed.
    EXPECT_FALSE(openImageFile("/nonexistent/x.png", error));
    EXPECT_FALSE(error.empty());
}

TEST(ImageFile, JpegResolutionFromJfifOrExif) {
    BitmapPtr b = argb(8, 8, [](int x, int y) { return 0xFF000000u | static_cast<uint32_t>(x * 30 + y); });
    std::string error;
    std::vector<uint8_t> plain;
    ASSERT_TRUE(encodeJpeg(*b, plain, error));
    // The JFIF segment follows SOI: units at offset 13, X density at 14, Y density at 16 (big-endian).
    ASSERT_EQ(plain[6], 'J');
    // Writes the units byte and the big-endian X and Y densities into a copy of the encoder's own
    // JFIF segment.
    auto withJfif = [&](uint8_t unit, uint16_t x, uint16_t y) {
        std::vector<uint8_t> v = plain;
        v[13] = unit;
        v[14] = static_cast<uint8_t>(x >> 8);
        v[15] = static_cast<uint8_t>(x);
        v[16] = static_cast<uint8_t>(y >> 8);
        v[17] = static_cast<uint8_t>(y);
        return v;
    };
    // An EXIF block (big-endian TIFF layout) with XResolution, YResolution and ResolutionUnit.
    auto withExif = [](std::vector<uint8_t> v, uint32_t xres, uint32_t yres, uint16_t unit) {
        // Big-endian TIFF header: byte order MM, 42, the first directory at offset 8, and a count
        // of three entries.
        std::vector<uint8_t> t = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 3};
        auto be16 = [&](uint16_t x) {
            t.push_back(static_cast<uint8_t>(x >> 8));
            t.push_back(static_cast<uint8_t>(x));
        };
        auto be32 = [&](uint32_t x) {
            be16(static_cast<uint16_t>(x >> 16));
            be16(static_cast<uint16_t>(x));
        };
        // The rational values start after the 8-byte header, the 2-byte count, three 12-byte
        // entries and the 4-byte next-directory offset: 50.
        const uint32_t data = 8 + 2 + 3 * 12 + 4;
        // Tag, type 5 (rational), count 1, and the offset of the value; the Y value sits 8 bytes
        // later.
        be16(0x011A), be16(5), be32(1), be32(data);
        be16(0x011B), be16(5), be32(1), be32(data + 8);
        // A short value fits in the entry itself, so the unit sits in the first two bytes of the
        // value field.
        be16(0x0128), be16(3), be32(1), be16(unit), be16(0);
        be32(0);
        be32(xres), be32(1), be32(yres), be32(1);
        // APP1 marker, a length filled in below, and the Exif identifier with its two zero bytes.
        std::vector<uint8_t> seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
        seg.insert(seg.end(), t.begin(), t.end());
        // The segment length counts its own two length bytes and the payload but not the two
        // marker bytes.
        const size_t len = seg.size() - 2;
        seg[2] = static_cast<uint8_t>(len >> 8);
        seg[3] = static_cast<uint8_t>(len);
        // Inserted straight after SOI, ahead of the JFIF segment.
        v.insert(v.begin() + 2, seg.begin(), seg.end());
        return v;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        float x, y; // 0: no resolution
    };
    // Dots per cm are scaled by 2.54 (100 gives 254); EXIF is used only when JFIF gives aspect
    // ratio alone, and an EXIF unit of 1 gives no resolution.
    const Case cases[] = {
        {"no density", withJfif(0, 1, 1), 0, 0},
        {"dpi", withJfif(1, 300, 200), 300, 200},
        {"dots per cm", withJfif(2, 100, 50), 254, 127},
        {"aspect only, exif in inches", withExif(withJfif(0, 1, 1), 72, 144, 2), 72, 144},
        {"aspect only, exif in cm", withExif(withJfif(0, 1, 1), 100, 100, 3), 254, 254},
        {"jfif wins over exif", withExif(withJfif(1, 600, 600), 72, 72, 2), 600, 600},
        {"exif without unit meaning", withExif(withJfif(0, 1, 1), 72, 72, 1), 0, 0},
    };
    for (const Case& c : cases) {
        error.clear();
        BitmapPtr r = decodeJpeg(c.bytes, error);
        ASSERT_TRUE(r) << c.name << ": " << error;
        EXPECT_EQ(r->hasResolution(), c.x > 0) << c.name;
        if (c.x > 0) {
            EXPECT_NEAR(r->horizontalResolution(), c.x, 0.01f) << c.name;
            EXPECT_NEAR(r->verticalResolution(), c.y, 0.01f) << c.name;
        }
    }
}

TEST(ImageFile, GreyJpegDecodesToIndexedWithTheGreyTable) {
    BitmapPtr g = createGrey8(16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            g->row(y)[x] = 128;
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(encodeJpeg(*g, bytes, error));
    BitmapPtr r = decodeJpeg(bytes, error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->pixelFormat(), PixelFormat::Indexed8);
    EXPECT_TRUE(isGreyRamp(r->palette(), r->paletteCount()));
    // Lossy coding may move the uniform 128 a little, so a difference of 2 is allowed.
    EXPECT_NEAR(r->row(8)[8], 128, 2);
}

// The first save must fail under the file-size limit and leave the old file untouched; later saves
// keep the file's permissions, write through a symbolic link, and leave no other file in the
// directory.
TEST(ImageFile, SavingReplacesAnExistingFileOnlyWhenTheWriteSucceeds) {
    TempDir dir;
    const std::string path = dir.file("keep.png");
    { std::ofstream(path) << "old content"; }
    // Mode 0640, so a save that kept the default mode would be noticed.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Widely spread values keep the PNG far larger than the 4096-byte limit below.
    BitmapPtr big =
        argb(400, 400, [](int x, int y) { return 0xFF000000u | static_cast<uint32_t>(x * 7919 + y * 104729); });
    {
        // The disk "fills up" part way: the old file stays as it was and nothing is left beside it.
        FileSizeLimit limit(4096);
        // The limit lives in this block, so it is lifted before the file is read and saved again.
        EXPECT_FALSE(saveImage(*big, path));
    }
    // The old bytes are unchanged.
    EXPECT_EQ(readAll(path), std::vector<uint8_t>({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}));
    BitmapPtr b = argb(3, 3, [](int, int) { return 0xFF102030u; });
    ASSERT_TRUE(saveImage(*b, path));
    EXPECT_EQ(detectImageFormat(readAll(path)), ImageFormat::Png);
    // The file keeps its permissions.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Saving through a link replaces the file it points to and keeps the link.
    const std::string link = dir.file("link.png");
    // The link points to keep.png, which now holds the 3 x 3 picture.
    fs::create_symlink(path, link);
    ASSERT_TRUE(saveImage(*big, link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(openImageFileOk(path)->width(), 400);
    size_t files = 0;
    // Only keep.png and link.png may remain; any temporary file left by the failed or successful
    // saves would raise the count.
    for (const auto& e : fs::directory_iterator(dir.path)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 2u);
}

namespace {

// Describes one 8-bit PNG for makePng to write and for the test to predict pixel by pixel.
struct PngLayout {
    const char* name;
    uint32_t width, height;
    int colourType;
    bool interlaced;
    bool transparentColour; // a tRNS chunk naming the colour of pixel (0, 0)
};

// libpng's write callback: appends each block to the vector given to png_set_write_fn.
void pngWrite(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// Sample c of pixel (x, y).
uint8_t pngSample(uint32_t x, uint32_t y, int c) { return static_cast<uint8_t>(x * 29 + y * 71 + c * 97 + (x * y) % 7); }

// Builds the PNG in memory with libpng itself, so the decoder is checked against files it did not
// write.
std::vector<uint8_t> makePng(const PngLayout& s) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, pngWrite, nullptr);
    png_set_IHDR(png, info, s.width, s.height, 8, s.colourType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // 10000 and 5000 pixels per metre are 254 and 127 dpi.
    png_set_pHYs(png, info, 10000, 5000, PNG_RESOLUTION_METER);
    // Pixel (0, 0) gets its own colour as the transparent one, so at least that pixel must decode
    // with alpha 0.
    if (s.transparentColour) {
        png_color_16 colour{};
        colour.red = pngSample(0, 0, 0);
        colour.green = pngSample(0, 0, 1);
        colour.blue = pngSample(0, 0, 2);
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    png_write_info(png, info);
    // Taken from the written header: 3 for RGB, 4 for RGBA, 2 for grey with alpha.
    const int channels = png_get_channels(png, info);
    // Pixel data is held in one block, with a row pointer into it for each line.
    std::vector<uint8_t> image(static_cast<size_t>(s.width) * s.height * channels);
    std::vector<png_bytep> rows(s.height);
    for (uint32_t y = 0; y < s.height; ++y) {
        rows[y] = image.data() + static_cast<size_t>(y) * s.width * channels;
        for (uint32_t x = 0; x < s.width; ++x)
            for (int c = 0; c < channels; ++c) rows[y][static_cast<size_t>(x) * channels + c] = pngSample(x, y, c);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

} // namespace

TEST(ImageFile, EightBitColourPngsDecodeToTheirSamplesWithTheirResolution) {
    // Plain RGB and RGBA rows are widened by the decoder itself; interlaced pictures, a transparent
    // colour and grey with alpha go through libpng's transforms. Every one gives its own samples.
    const PngLayout cases[] = {
        {"RGB", 37, 5, PNG_COLOR_TYPE_RGB, false, false},
        {"RGB one pixel wide", 1, 3, PNG_COLOR_TYPE_RGB, false, false},
        {"RGBA", 17, 4, PNG_COLOR_TYPE_RGB_ALPHA, false, false},
        {"RGB interlaced", 13, 11, PNG_COLOR_TYPE_RGB, true, false},
        {"RGB with a transparent colour", 9, 6, PNG_COLOR_TYPE_RGB, false, true},
        {"grey with alpha", 8, 3, PNG_COLOR_TYPE_GRAY_ALPHA, false, false},
    };
    for (const PngLayout& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = makePng(c);
        std::string error;
        BitmapPtr b = decodePng(bytes, error);
        ASSERT_TRUE(b) << error;
        ASSERT_EQ(b->pixelFormat(), PixelFormat::Argb32);
        ASSERT_EQ(b->width(), static_cast<int>(c.width));
        ASSERT_EQ(b->height(), static_cast<int>(c.height));
        // The pHYs values from makePng, converted from pixels per metre to dpi.
        EXPECT_NEAR(b->horizontalResolution(), 254.0f, 1e-3);
        EXPECT_NEAR(b->verticalResolution(), 127.0f, 1e-3);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                uint32_t want;
                if (c.colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
                    const uint32_t g = pngSample(x, y, 0);
                    // Grey is copied to all three colour bytes and sample 1 becomes alpha; at (0,
                    // 0) grey is 0 and alpha 97, giving 0x61000000.
                    want = static_cast<uint32_t>(pngSample(x, y, 1)) << 24 | g * 0x010101u;
                } else {
                    want = static_cast<uint32_t>(pngSample(x, y, 0)) << 16 | static_cast<uint32_t>(pngSample(x, y, 1)) << 8 |
                           pngSample(x, y, 2);
                    uint32_t alpha = c.colourType == PNG_COLOR_TYPE_RGB_ALPHA ? pngSample(x, y, 3) : 0xFF;
                    // Every pixel whose colour equals that of pixel (0, 0), not only that pixel,
                    // must turn transparent.
                    if (c.transparentColour && want == (static_cast<uint32_t>(pngSample(0, 0, 0)) << 16 |
                                                        static_cast<uint32_t>(pngSample(0, 0, 1)) << 8 | pngSample(0, 0, 2)))
                        alpha = 0;
                    want |= alpha << 24;
                }
                ASSERT_EQ(b->row32(static_cast<int>(y))[x], want) << x << "," << y;
            }
        // Cut short inside the pixel data: an error, never a partial picture.
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() * 2 / 3));
        EXPECT_FALSE(decodePng(cut, error));
        // rfind from position 0 checks that the message starts with "damaged PNG".
        EXPECT_EQ(error.rfind("damaged PNG", 0), 0u) << error;
    }
}
