// SPDX-License-Identifier: BSD-3-Clause
// Pictures as the analysis opens them: pages, channels, sample types, OME and ImageJ metadata. Every file
// must either fail with a reason or give a picture (and a plane, for deep ones) of the size it claims.
// The first byte chooses the page and channel asked for.
#include "platform/image_source.h"

#include <cstdint>
#include <cstdlib>

using namespace quadrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ImageChoice choice;
    if (data[0] & 0x80) choice.page = (data[0] >> 4) & 0x7;
    if (data[0] & 0x08) choice.channel = data[0] & 0x7;
    DecodedImage img;
    const DecodeResult r = readImageMemory({data + 1, size - 1}, choice, img);
    if (!r.ok()) {
        if (r.error.empty()) std::abort();
        return 0;
    }
    if (!img.picture || img.picture->width() <= 0 || img.picture->height() <= 0) std::abort();
    if (img.plane && (img.plane->width() != img.picture->width() || img.plane->height() != img.picture->height()))
        std::abort();
    volatile uint8_t sink = img.picture->row(img.picture->height() - 1)[0];
    if (img.plane) sink = img.plane->rowBytesAt(img.plane->height() - 1)[img.plane->rowBytes() - 1];
    (void)sink;
    return 0;
}
