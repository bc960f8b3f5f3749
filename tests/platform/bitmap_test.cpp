// SPDX-License-Identifier: BSD-3-Clause
#include "platform/bitmap.h"
#include "platform/large_buffer.h"

#include <gtest/gtest.h>

namespace quadrel {
namespace {

TEST(Bitmap, CreationGivesZeroedPaddedRows) {
    BitmapPtr b = Bitmap::create(3, 2, PixelFormat::Indexed8);
    ASSERT_TRUE(b);
    // Rows are padded to a multiple of 4 bytes: 3 Indexed8 pixels take 3 bytes and are padded to
    // 4. Five Argb32 pixels take 20 bytes, which need no padding.
    EXPECT_EQ(b->stride(), 4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(b->row(y)[x], 0);
    BitmapPtr c = Bitmap::create(5, 1, PixelFormat::Argb32);
    EXPECT_EQ(c->stride(), 20);
    EXPECT_FALSE(c->hasResolution());

    Status st = Status::Ok;
    EXPECT_FALSE(Bitmap::create(0, 5, PixelFormat::Argb32, &st));
    EXPECT_EQ(st, Status::InvalidParameter);
    // The same status variable is reused here. Only the zero width and the overflow below have
    // their status checked.
    EXPECT_FALSE(Bitmap::create(5, 5, PixelFormat::Undefined, &st));
    // A row of 2^30 pixels at 4 bytes each is 2^32 bytes. It is reported as ValueOverflow, and no
    // allocation is attempted.
    EXPECT_FALSE(Bitmap::create(1 << 30, 4, PixelFormat::Argb32, &st));
    EXPECT_EQ(st, Status::ValueOverflow);
}

TEST(LargeBuffer, BlocksOfAnySizeAreZeroWritableAndCopied) {
    // Small blocks come from the heap, large ones are mapped afresh on a huge-page boundary; both start
    // as zeros and hold what is written up to their last byte.
    for (size_t n : {size_t{2}, size_t{4096}, (size_t{2} << 20) - 1, size_t{2} << 20, (size_t{3} << 20) + 1}) {
        LargeBuffer<uint8_t> b(n);
        ASSERT_NE(b.data(), nullptr) << n;
        size_t nonZero = 0;
        // Sampling every 4093rd byte, plus the last byte, checks the zero fill without reading
        // every byte of the large blocks.
        for (size_t i = 0; i < n; i += 4093) nonZero += b[i] != 0;
        EXPECT_EQ(nonZero + (b[n - 1] != 0), 0u) << n;
        b[0] = 1;
        b[n - 1] = 2;
        const LargeBuffer<uint8_t> copy(b);
        EXPECT_EQ(copy[0], 1) << n;
        EXPECT_EQ(copy[n - 1], 2) << n;
        LargeBuffer<uint8_t> moved(std::move(b));
        EXPECT_EQ(moved[n - 1], 2) << n;
        // A moved-from buffer holds no data, so the same memory is never released twice.
        EXPECT_EQ(b.data(), nullptr) << n;
    }
}

TEST(Bitmap, LockedViewsOverRectanglesAndFormats) {
    BitmapPtr b = Bitmap::create(4, 3, PixelFormat::Argb32);
    // Rect is x, y, width, height: the view is 2 by 2, and its pixel (1, 1) is pixel (2, 2) of the
    // bitmap.
    const Rect r{1, 1, 2, 2};
    {
        CBitmapDataPtr d = CBitmapData::lock(b, LockWrite, PixelFormat::Argb32, &r);
        ASSERT_TRUE(d->ok());
        EXPECT_EQ(d->width(), 2u);
        EXPECT_EQ(d->height(), 2u);
        d->row32(1)[1] = 0xFF123456u;
        // A second lock while the first is held is refused and remembered.
        CBitmapDataPtr again = CBitmapData::lock(b, LockRead, PixelFormat::Argb32);
        // The refused view does not throw. It carries the status, and the bitmap keeps it as its
        // last status.
        EXPECT_EQ(again->status(), Status::WrongState);
    }
    EXPECT_EQ(b->row32(2)[2], 0xFF123456u);
    // takeLastStatus reads and clears: the second call finds Ok again.
    EXPECT_EQ(b->takeLastStatus(), Status::WrongState);
    EXPECT_EQ(b->takeLastStatus(), Status::Ok);

    // Released views unlock: a new lock succeeds.
    EXPECT_TRUE(CBitmapData::lock(b, LockRead, PixelFormat::Argb32)->ok());
    // This rectangle reaches x 5 and y 4, past the 4 by 3 bitmap, so the lock is refused.
    const Rect outside{3, 2, 2, 2};
    EXPECT_EQ(CBitmapData::lock(b, LockRead, PixelFormat::Argb32, &outside)->status(), Status::InvalidParameter);

    // An 8-bit image reads as colour through its table, but cannot be written as colour.
    BitmapPtr g = createGrey8(2, 2);
    g->row(1)[0] = 0x40;
    {
        CBitmapDataPtr d = CBitmapData::lock(g, LockRead, PixelFormat::Argb32);
        ASSERT_TRUE(d->ok());
        // The grey table turns index 0x40 into the opaque grey 0xFF404040.
        EXPECT_EQ(d->row32(1)[0], 0xFF404040u);
    }
    EXPECT_EQ(CBitmapData::lock(g, LockWrite, PixelFormat::Argb32)->status(), Status::InvalidParameter);

    // 32-bit RGB written through an ARGB view keeps its pixels opaque.
    BitmapPtr rgb = Bitmap::create(1, 1, PixelFormat::Rgb32);
    CBitmapData::lock(rgb, LockWrite, PixelFormat::Argb32)->row32(0)[0] = 0x00ABCDEFu;
    uint32_t px = 0;
    EXPECT_EQ(rgb->getPixel(0, 0, px), Status::Ok);
    // The alpha byte 0 written through the view reads back as 0xFF.
    EXPECT_EQ(px, 0xFFABCDEFu);
}

TEST(Bitmap, PaletteResolutionPixelsAndClone) {
    BitmapPtr g = createGrey8(2, 1);
    EXPECT_TRUE(isGreyRamp(g->palette()));
    EXPECT_EQ(g->palette()[255], 0xFFFFFFFFu);
    g->setPaletteEntry(1, 0xFFFF0000u);
    // A single changed entry is enough for the table to stop counting as a grey ramp.
    EXPECT_FALSE(isGreyRamp(g->palette()));
    g->row(0)[1] = 1;
    uint32_t px = 0;
    g->getPixel(1, 0, px);
    EXPECT_EQ(px, 0xFFFF0000u);
    // An indexed image takes no colour through setPixel, and x 2 lies past its width of 2.
    EXPECT_EQ(g->setPixel(0, 0, 0xFF000000u), Status::InvalidParameter);
    EXPECT_EQ(g->getPixel(2, 0, px), Status::InvalidParameter);

    EXPECT_EQ(g->setResolution(-1.0f, 72.0f), Status::InvalidParameter);
    EXPECT_EQ(g->setResolution(254.0f, 127.0f), Status::Ok);
    // The clone copies the resolution, the palette and the pixels; writing to it leaves the
    // original's pixels unchanged.
    BitmapPtr c = g->clone();
    EXPECT_TRUE(c->hasResolution());
    EXPECT_FLOAT_EQ(c->verticalResolution(), 127.0f);
    EXPECT_EQ(c->palette()[1], 0xFFFF0000u);
    c->row(0)[0] = 9;
    EXPECT_EQ(g->row(0)[0], 0);
}

TEST(Bitmap, ClearBorderOnTinyAndOrdinaryImages) {
    // At sizes 1 and 2 every pixel lies on the border. At size 5 an inner 3 by 3 block keeps its
    // zeros.
    for (int s : {1, 2, 5}) {
        BitmapPtr b = Bitmap::create(s, s, PixelFormat::Argb32);
        clearBorder(*b, 0xFF00FF00u);
        for (int y = 0; y < s; ++y)
            for (int x = 0; x < s; ++x) {
                const bool ring = x == 0 || y == 0 || x == s - 1 || y == s - 1;
                EXPECT_EQ(b->row32(y)[x], ring ? 0xFF00FF00u : 0u) << s << ":" << x << "," << y;
            }
    }
    BitmapPtr g = createGrey8(3, 3);
    // On an indexed image the colour argument is written as the index 7.
    clearBorder(*g, 7);
    EXPECT_EQ(g->row(0)[1], 7);
    EXPECT_EQ(g->row(1)[1], 0);
}

} // namespace
} // namespace quadrel
