// SPDX-License-Identifier: BSD-3-Clause
// Stacks of many pages read one page per call, as `info`, `--page all` and the page chooser read them: every
// page must be the file's page of that number, whatever order the pages are asked in, with thumbnails
// between them, after the file has been replaced, and with one damaged page among good ones.
#include "platform/image_source.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace quadrel {
namespace {

namespace fs = std::filesystem;

// A stack whose page p (from 0) is 8 x 8 samples of value p + 1; every `thumbEvery` pages a
// reduced-resolution copy of value 60000 follows, which is no page.
void writeStack(const std::string& path, int pages, uint16_t bps, int thumbEvery, const char* mode = "wl") {
    TIFF* tif = TIFFOpen(path.c_str(), mode);
    ASSERT_NE(tif, nullptr);
    auto directory = [&](uint32_t side, uint32_t value, bool thumb) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, thumb ? FILETYPE_REDUCEDIMAGE : FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
        std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
        // libtiff swaps the bytes of a row in place when it writes the other byte order: a row per write.
        for (uint32_t y = 0; y < side; ++y) {
            for (uint32_t x = 0; x < side; ++x) {
                if (bps == 8)
                    row[x] = static_cast<uint8_t>(value);
                else
                    reinterpret_cast<uint16_t*>(row.data())[x] = static_cast<uint16_t>(value);
            }
            ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
        }
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    };
    for (int p = 0; p < pages; ++p) {
        directory(8, static_cast<uint32_t>(p + 1), false);
        if (thumbEvery > 0 && p % thumbEvery == thumbEvery - 1) directory(4, bps == 8 ? 250 : 60000, true);
    }
    TIFFClose(tif);
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

class ManyPages : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("quadrel-pages-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string path(const std::string& name) const { return (m_dir / name).string(); }

    // The value of page `page` of `file`, or -1 when it does not read.
    static double pageValue(const std::string& file, int page, std::string* error = nullptr) {
        ImageChoice choice;
        choice.page = page;
        DecodedImage img;
        const DecodeResult r = readImageFile(file, choice, img);
        if (!r.ok()) {
            if (error) *error = r.error;
            return -1;
        }
        if (img.plane) return img.plane->value(3, 5);
        return img.picture->palette()[img.picture->row(5)[3]] & 0xFF;
    }
    fs::path m_dir;
};

TEST_F(ManyPages, EveryPageIsItsOwnInAnyOrder) {
    constexpr int kPages = 1200;
    const std::string file = path("stack.tif");
    writeStack(file, kPages, 16, 100);
    ImageLayout layout;
    ASSERT_TRUE(probeImageFile(file, layout).ok());
    EXPECT_EQ(layout.pages, kPages);

    std::vector<int> order(kPages);
    for (int p = 0; p < kPages; ++p)
        order[static_cast<size_t>(p)] = p;
    std::vector<int> backwards(order.rbegin(), order.rend());
    std::vector<int> shuffled = order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    // Every page in order, then a share of them backwards and shuffled.
    backwards.resize(150);
    shuffled.resize(150);
    for (const std::vector<int>* pages : {&order, &backwards, &shuffled})
        for (int p : *pages)
            ASSERT_EQ(pageValue(file, p), p + 1) << "page " << p + 1;

    std::string error;
    EXPECT_EQ(pageValue(file, kPages, &error), -1);
    EXPECT_NE(error.find("the file has 1200 pages"), std::string::npos) << error;

    // Replaced by a shorter stack of 8-bit pages (the colour reader's route): the new file's pages.
    writeStack(file, 30, 8, 7);
    ASSERT_TRUE(probeImageFile(file, layout).ok());
    EXPECT_EQ(layout.pages, 30);
    for (int p : {29, 0, 13, 6, 7})
        EXPECT_EQ(pageValue(file, p), p + 1) << "page " << p + 1;
    EXPECT_EQ(pageValue(file, 30, &error), -1);

    // A BigTIFF in the other byte order takes the same route.
    writeStack(file, 40, 16, 9, "w8b");
    ASSERT_TRUE(probeImageFile(file, layout).ok());
    EXPECT_EQ(layout.pages, 40);
    for (int p : {39, 0, 20, 8, 9})
        EXPECT_EQ(pageValue(file, p), p + 1) << "page " << p + 1;
}

TEST_F(ManyPages, AFileRewrittenAtOnceIsReadAsItIsNow) {
    // Two stacks of the same size whose directories lie elsewhere: pages of 8 x 8 and 4 x 4 samples, in
    // one order and then the other, written one right after the other into the same file.
    const std::string file = path("stack.tif");
    auto write = [&](bool largeFirst, uint16_t base) {
        TIFF* tif = TIFFOpen(file.c_str(), "wl");
        ASSERT_NE(tif, nullptr);
        for (int p = 0; p < 2; ++p) {
            const uint32_t side = (p == 0) == largeFirst ? 8 : 4;
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side);
            for (uint32_t y = 0; y < side; ++y) {
                std::vector<uint16_t> row(side, static_cast<uint16_t>(base + p));
                ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
            }
            ASSERT_TRUE(TIFFWriteDirectory(tif));
        }
        TIFFClose(tif);
    };
    for (int round = 0; round < 20; ++round) {
        const bool largeFirst = round % 2 == 0;
        write(largeFirst, static_cast<uint16_t>(100 * round + 1));
        for (int p : {1, 0}) {
            ImageChoice choice;
            choice.page = p;
            DecodedImage img;
            const DecodeResult r = readImageFile(file, choice, img);
            ASSERT_TRUE(r.ok()) << round << ": " << r.error;
            EXPECT_EQ(img.plane->width(), (p == 0) == largeFirst ? 8 : 4) << round;
            EXPECT_EQ(img.plane->value(1, 1), 100 * round + 1 + p) << round;
        }
    }
}

TEST_F(ManyPages, ADamagedPageFailsAloneFirstAndLater) {
    const std::string file = path("stack.tif");
    writeStack(file, 5, 16, 0);
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    in.close();
    // The third directory's StripOffsets lose an entry.
    uint32_t ifd = get32(b, 4);
    for (int d = 0; d < 2; ++d)
        ifd = get32(b, ifd + 2 + 12 * (b[ifd] | b[ifd + 1] << 8));
    const unsigned entries = b[ifd] | b[ifd + 1] << 8;
    bool found = false;
    for (unsigned i = 0; i < entries; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        if ((b[e] | b[e + 1] << 8) != TIFFTAG_STRIPOFFSETS) continue;
        b[e + 4] = 1;
        found = true;
    }
    ASSERT_TRUE(found);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));

    // Asked first, before any other page, and again after the others.
    for (int round = 0; round < 2; ++round) {
        std::string error;
        EXPECT_EQ(pageValue(file, 2, &error), -1) << round;
        EXPECT_NE(error.find("damaged TIFF"), std::string::npos) << error;
        for (int p : {0, 1, 3, 4})
            EXPECT_EQ(pageValue(file, p), p + 1) << "page " << p + 1;
    }
}

} // namespace
} // namespace quadrel
