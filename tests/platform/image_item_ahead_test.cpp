// SPDX-License-Identifier: BSD-3-Clause
// The image item compressed while the picture decodes must be the item a save would write: the same file,
// byte for byte, for every route the decoders report rows on; and whenever the rows it saw are not the
// picture's (another picture, a partial or repeated decoding, colours changed since), it offers nothing.
#include "platform/codec_png.h"
#include "platform/codec_tiff.h"
#include "platform/image_item_ahead.h"
#include "platform/image_source.h"
#include "platform/row_watch.h"
#include "platform/thread_count.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using namespace quadrel;
namespace fs = std::filesystem;

namespace {

// Pixels with enough structure that the strips neither vanish nor stay raw.
uint32_t pixelAt(int x, int y) {
    const uint32_t v = static_cast<uint32_t>(x * 7 + y * 13 + ((x * y) % 29) * 5);
    return 0xFF000000u | (v & 0xFF) << 16 | ((v >> 1) & 0xFF) << 8 | ((v * 3) & 0xFF);
}

BitmapPtr colourPicture(int w, int h) {
    BitmapPtr b = Bitmap::create(w, h, PixelFormat::Argb32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b->row32(y)[x] = pixelAt(x, y);
    return b;
}

BitmapPtr greyPicture(int w, int h) {
    BitmapPtr b = Bitmap::create(w, h, PixelFormat::Indexed8);
    Palette p{};
    for (uint32_t i = 0; i < 256; ++i) p[i] = 0xFF000000u | i * 0x010101u;
    b->setPalette(p, 256);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b->row(y)[x] = static_cast<uint8_t>(pixelAt(x, y));
    return b;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The item as a save writes it, with the strips made ahead or without them.
std::vector<uint8_t> itemOf(const Bitmap& picture, const PreparedStrips* prepared) {
    const std::string path = (fs::temp_directory_path() / ("quadrel-ahead-" + std::to_string(getpid()) + ".tif")).string();
    CTIFF tiff;
    tiff.m_prepared = prepared;
    EXPECT_TRUE(tiff.writeRGB(path, picture)) << tiff.lastError();
    std::vector<uint8_t> bytes = fileBytes(path);
    std::remove(path.c_str());
    return bytes;
}

std::vector<uint8_t> encodedPng(const Bitmap& b) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(encodePng(b, out, error)) << error;
    return out;
}

std::vector<uint8_t> encodedTiff(const Bitmap& b) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(encodeTiff(b, out, error)) << error;
    return out;
}

TEST(ImageItemAhead, StripsMadeWhileDecodingAreTheSavedItem) {
    const ThreadCountOverride two(2);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    };
    // Widths give one row per strip (wide) and many rows per strip with a short last strip (narrow).
    const Case cases[] = {
        {"colour PNG, wide", encodedPng(*colourPicture(3001, 23))},
        {"colour PNG, narrow", encodedPng(*colourPicture(37, 301))},
        {"grey PNG", encodedPng(*greyPicture(53, 211))},
        {"colour TIFF", encodedTiff(*colourPicture(41, 250))},
        {"grey TIFF", encodedTiff(*greyPicture(2900, 17))},
    };
    for (const Case& c : cases) {
        ImageItemAhead ahead;
        ASSERT_TRUE(ahead.enabled());
        DecodedImage image;
        {
            const RowWatchScope watch(&ahead);
            ASSERT_TRUE(readImageMemory(c.file, ImageChoice{}, image).ok()) << c.name;
        }
        const std::shared_ptr<const PreparedStrips> prepared = ahead.finish(image.picture);
        ASSERT_NE(prepared, nullptr) << c.name;
        const std::vector<uint8_t> now = itemOf(*image.picture, nullptr);
        ASSERT_GT(now.size(), 100u) << c.name;
        EXPECT_TRUE(itemOf(*image.picture, prepared.get()) == now) << c.name << ": the items differ";
    }
}

TEST(ImageItemAhead, OffersNothingUnlessEveryRowOfThePictureWasSeen) {
    const std::vector<uint8_t> png = encodedPng(*colourPicture(64, 300));
    {
        // One thread: nothing is made, nothing offered.
        const ThreadCountOverride one(1);
        ImageItemAhead ahead;
        EXPECT_FALSE(ahead.enabled());
        DecodedImage image;
        const RowWatchScope watch(ahead.enabled() ? &ahead : nullptr);
        ASSERT_TRUE(readImageMemory(png, ImageChoice{}, image).ok());
        EXPECT_EQ(ahead.finish(image.picture), nullptr);
    }
    const ThreadCountOverride two(2);
    {
        // The document shows another picture than the one decoded (a channel, a filter's result).
        ImageItemAhead ahead;
        DecodedImage image;
        {
            const RowWatchScope watch(&ahead);
            ASSERT_TRUE(readImageMemory(png, ImageChoice{}, image).ok());
        }
        EXPECT_EQ(ahead.finish(image.picture->clone()), nullptr);
    }
    {
        // A channel chosen from a colour picture: the display picture is made after decoding.
        ImageItemAhead ahead;
        DecodedImage image;
        ImageChoice choice;
        choice.channel = 1;
        {
            const RowWatchScope watch(&ahead);
            ASSERT_TRUE(readImageMemory(png, choice, image).ok());
        }
        EXPECT_EQ(ahead.finish(image.picture), nullptr);
    }
    {
        // A damaged file: its rows were seen, its end never was.
        std::vector<uint8_t> cut(png.begin(), png.end() - 20);
        ImageItemAhead ahead;
        DecodedImage image;
        {
            const RowWatchScope watch(&ahead);
            EXPECT_FALSE(readImageMemory(cut, ImageChoice{}, image).ok());
        }
        EXPECT_EQ(ahead.finish(image.picture), nullptr);
    }
    {
        // Rows reported by hand: half the picture, then the same picture from the top again.
        BitmapPtr picture = colourPicture(40, 100);
        ImageItemAhead half;
        half.rowsReady(picture, 50);
        EXPECT_EQ(half.finish(picture), nullptr);
        ImageItemAhead again;
        again.rowsReady(picture, 100);
        again.rowsReady(picture, 10);
        EXPECT_EQ(again.finish(picture), nullptr);
        ImageItemAhead whole;
        whole.rowsReady(picture, 60);
        whole.rowsReady(colourPicture(40, 100), 100); // another picture: not this one's rows
        whole.rowsReady(picture, 100);
        const std::shared_ptr<const PreparedStrips> prepared = whole.finish(picture);
        ASSERT_NE(prepared, nullptr);
        EXPECT_TRUE(itemOf(*picture, prepared.get()) == itemOf(*picture, nullptr));
        // Strips offered with another picture are not written for it.
        BitmapPtr other = colourPicture(40, 100);
        other->row32(5)[7] = 0xFF000000u;
        EXPECT_TRUE(itemOf(*other, prepared.get()) == itemOf(*other, nullptr));
    }
    {
        // Colours changed after the rows were seen: the grey table of an indexed picture.
        BitmapPtr picture = greyPicture(40, 100);
        ImageItemAhead ahead;
        ahead.rowsReady(picture, 100);
        Palette inverted{};
        for (uint32_t i = 0; i < 256; ++i) inverted[i] = 0xFF000000u | (255 - i) * 0x010101u;
        picture->setPalette(inverted, 256);
        EXPECT_EQ(ahead.finish(picture), nullptr);
    }
}

} // namespace
