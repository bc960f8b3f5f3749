// SPDX-License-Identifier: BSD-3-Clause
// Progressive JPEG files whose scans ask for far more work than their pixels: the same scan sent again and
// again ("scan bomb") decodes for minutes on a large picture. Such files are refused with the reason;
// honest progressive files, the most refined ones included, decode as before.
#include "platform/codec_jpeg.h"
#include "platform/decode_paths.h"

#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <string>
#include <vector>

namespace quadrel {
namespace {

constexpr int kSide = 256;

// A textured grey picture as a progressive JPEG written with `script` (component 0 only).
std::vector<uint8_t> progressiveJpeg(const std::vector<jpeg_scan_info>& script) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = kSide;
    cinfo.image_height = kSide;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(kSide);
    while (cinfo.next_scanline < cinfo.image_height) {
        const unsigned y = cinfo.next_scanline;
        for (unsigned x = 0; x < kSide; ++x)
            row[x] = static_cast<uint8_t>((x * 7 + y * 13 + (x * y) % 29) & 0xFF);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> out(mem, mem + size);
    std::free(mem);
    return out;
}

// The file with scan `index` (counted from 0, with the Huffman tables sent just before it) sent `copies`
// times in all.
std::vector<uint8_t> repeatScan(const std::vector<uint8_t>& jpeg, int index, int copies) {
    // Marker segments from the first after SOI; a scan's entropy-coded data runs to the next marker that is
    // neither a stuffed 0xFF nor a restart.
    size_t at = 2, unitStart = 0;
    int scan = -1;
    while (at + 4 <= jpeg.size()) {
        const uint8_t marker = jpeg[at + 1];
        if (marker == 0xD9) break; // EOI
        const size_t length = static_cast<size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
        if (marker == 0xC4 && unitStart == 0) unitStart = at; // tables ahead of a scan belong to it
        size_t end = at + 2 + length;
        if (marker == 0xDA) {
            ++scan;
            while (end + 1 < jpeg.size() &&
                   !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7)))
                ++end;
            const size_t from = unitStart ? unitStart : at;
            if (scan == index) {
                std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
                for (int i = 1; i < copies; ++i)
                    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(from),
                               jpeg.begin() + static_cast<std::ptrdiff_t>(end));
                out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(end), jpeg.end());
                return out;
            }
            unitStart = 0;
        } else if (marker != 0xC4) {
            unitStart = 0;
        }
        at = end;
    }
    ADD_FAILURE() << "no scan " << index;
    return jpeg;
}

TEST(JpegScans, RepeatedScansAreRefusedHonestOnesDecode) {
    // DC first, then the whole AC band at once.
    const std::vector<jpeg_scan_info> plain = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}};
    // Every AC coefficient sent with 5 bits dropped, then refined one bit at a time; the DC the same way.
    std::vector<jpeg_scan_info> refined = {{1, {0}, 0, 0, 0, 5}, {1, {0}, 1, 63, 0, 5}};
    for (int al = 4; al >= 0; --al) {
        refined.push_back({1, {0}, 0, 0, al + 1, al});
        refined.push_back({1, {0}, 1, 63, al + 1, al});
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool refused;
    };
    const std::vector<uint8_t> base = progressiveJpeg(plain);
    const Case cases[] = {
        {"two scans", base, false},
        {"twelve scans of successive approximation", progressiveJpeg(refined), false},
        {"the AC scan sent 40 times", repeatScan(base, 1, 40), true},
        {"the DC scan sent 300 times", repeatScan(base, 0, 300), true},
        {"the AC scan sent twice", repeatScan(base, 1, 2), false},
    };
    for (const Case& c : cases) {
        std::string error;
        const BitmapPtr picture = decodeJpeg(c.file, error);
        if (c.refused) {
            EXPECT_FALSE(picture) << c.name;
            EXPECT_NE(error.find("damaged JPEG: its "), std::string::npos) << c.name << ": " << error;
            EXPECT_NE(error.find("times over"), std::string::npos) << c.name << ": " << error;
        } else {
            ASSERT_TRUE(picture) << c.name << ": " << error;
            EXPECT_EQ(picture->width(), kSide) << c.name;
        }
    }
}

} // namespace
} // namespace quadrel

namespace quadrel {
namespace {

// A colour JPEG with the chroma sampling given (h, v of the first component; the others 1 x 1), or a CMYK
// one written inverted as Adobe writes it.
std::vector<uint8_t> sampledJpeg(int h, int v, bool cmyk, int width, int height) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = cmyk ? 4 : 3;
    cinfo.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    cinfo.comp_info[0].h_samp_factor = h;
    cinfo.comp_info[0].v_samp_factor = v;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(width) * static_cast<size_t>(cinfo.input_components));
    while (cinfo.next_scanline < cinfo.image_height) {
        const unsigned y = cinfo.next_scanline;
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>((i * 7 + y * 13 + (i * y) % 23) & 0xFF);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> out(mem, mem + size);
    std::free(mem);
    return out;
}

} // namespace

TEST(JpegRows, SeveralRowsPerCallGiveTheRowsOfOneAtATime) {
    struct Case {
        const char* name;
        int h, v;
        bool cmyk;
    };
    // Odd heights leave a last call with fewer rows than the decoder makes at once.
    for (const Case c : {Case{"4:2:0", 2, 2, false}, Case{"4:2:2", 2, 1, false}, Case{"4:4:0", 1, 2, false},
                         Case{"4:4:4", 1, 1, false}, Case{"CMYK", 1, 1, true}}) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = sampledJpeg(c.h, c.v, c.cmyk, 53, 37);
        std::string e1, e2;
        BitmapPtr one, several;
        {
            const FastDecodingOverride oneRow(false);
            one = decodeJpeg(bytes, e1);
        }
        several = decodeJpeg(bytes, e2);
        ASSERT_TRUE(one && several) << e1 << e2;
        for (int y = 0; y < one->height(); ++y)
            ASSERT_EQ(std::memcmp(one->row(y), several->row(y), static_cast<size_t>(one->width()) * 4), 0) << y;
    }
}

} // namespace quadrel
