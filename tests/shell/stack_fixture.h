// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// A multi-page, multi-channel TIFF for the desktop tests of stacks and channels.

#include <QString>
#include <QTest>
#include <cstdint>
#include <tiffio.h>
#include <vector>

namespace quadrel::test {

// A 16-bit stack of `pages` pages of two channels each; page p holds p + 1 bright squares in channel 1
// and none in channel 2.
inline void writeStack(const QString& path, int pages) {
    TIFF* tif = TIFFOpen(path.toLocal8Bit().constData(), "w");
    QVERIFY(tif);
    const int w = 64, h = 32;
    for (int p = 0; p < pages; ++p) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 2);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        std::vector<uint16_t> row(static_cast<size_t>(w) * 2);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const bool inSquare = y >= 10 && y < 20 && x % 12 >= 2 && x % 12 < 10 && x / 12 <= p;
                row[static_cast<size_t>(x) * 2] = inSquare ? 30000 : 1000;
                row[static_cast<size_t>(x) * 2 + 1] = 500;
            }
            TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
        }
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
}

} // namespace quadrel::test
