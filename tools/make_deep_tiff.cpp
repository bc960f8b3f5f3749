// SPDX-License-Identifier: BSD-3-Clause
// Writes the synthetic cell picture twice, as uncompressed TIFFs the way cameras write them: as 12-bit
// samples in a 16-bit file (grey x 16 plus the low bits of noise) and as the 8-bit grey picture.
// Usage: make_deep_tiff SIZE OUT16.tif OUT8.tif [SEED]
#include "tools/synthetic.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tiffio.h>
#include <vector>

namespace {

bool write(const std::string& path, int size, int bits, const std::vector<uint32_t>& argb) {
    TIFF* tif = TIFFOpen(path.c_str(), "w8");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, size);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, size);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<uint8_t> row(static_cast<size_t>(size) * (bits / 8));
    uint32_t noise = 12345;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const uint32_t p = argb[static_cast<size_t>(y) * size + x];
            const uint32_t grey = ((p >> 16 & 0xFF) * 76 + (p >> 8 & 0xFF) * 149 + (p & 0xFF) * 29) >> 8;
            if (bits == 8) {
                row[static_cast<size_t>(x)] = static_cast<uint8_t>(grey);
            } else {
                noise = noise * 1664525u + 1013904223u;
                reinterpret_cast<uint16_t*>(row.data())[x] = static_cast<uint16_t>(grey * 16 + (noise >> 28));
            }
        }
        if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) < 0) {
            TIFFClose(tif);
            return false;
        }
    }
    TIFFClose(tif);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: make_deep_tiff SIZE OUT16.tif OUT8.tif [SEED]\n");
        return 2;
    }
    quadrel::synth::Options o;
    o.width = o.height = std::atoi(argv[1]);
    if (o.width < 16) return 2;
    if (argc > 4) o.seed = static_cast<uint32_t>(std::atoi(argv[4]));
    const std::vector<uint32_t> picture = quadrel::synth::makeCells(o);
    if (!write(argv[2], o.width, 16, picture) || !write(argv[3], o.width, 8, picture)) {
        std::fprintf(stderr, "make_deep_tiff: cannot write the pictures\n");
        return 1;
    }
    return 0;
}
