// SPDX-License-Identifier: BSD-3-Clause
// Counts the cells of the bundled sample through the installed library.
#if __cplusplus < 202002L
#error "Quadrel::core must pass its C++20 requirement on"
#endif
#include <quadrel/document/quadrel_doc.h>
#include <quadrel/platform/codec_png.h>
#include <quadrel/resources/sample_image.h>

#include <cstdio>

int main() {
    std::string error;
    quadrel::BitmapPtr picture = quadrel::decodePng(quadrel::sampleImagePng(), error);
    quadrel::CQuadrelDoc doc;
    if (!picture || !doc.OpenPicture(picture, "sample", error)) {
        std::fprintf(stderr, "consumer: %s\n", error.c_str());
        return 1;
    }
    std::printf("cells %zu\n", doc.WorkingCells().size());
    return 0;
}
