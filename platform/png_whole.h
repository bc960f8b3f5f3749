// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// PNG decoding with the whole image stream inflated at once: the IDAT chunks are gathered, inflated by
// libdeflate into a buffer of the exact size the header gives, and unfiltered here. It takes only plain
// files (every chunk whole with its checksum right, in the order the format sets, not interlaced, no
// transparency chunk, nothing libpng would warn about in what is read); for everything else, damaged
// files included, it declines and the caller decodes with libpng, whose streaming reader and messages
// stay as they are. The pixels are those libpng gives with the transforms codec_png.cpp asks of it.
#include "platform/bitmap.h"
#include "platform/native_plane.h"

#include <cstdint>
#include <span>

namespace quadrel::png_whole {

// The file's bytes: in memory, or an open descriptor read from its start up to `fileSize` bytes.
struct Source {
    std::span<const uint8_t> bytes;
    int fd = -1;
    uint64_t fileSize = 0;
};

// Grey and palette pictures of up to 8 bits (and grey of 16, reduced to its high byte) as 8-bit indexed
// bitmaps, 8-bit RGB and RGBA as 32-bit ARGB, with the resolution of the pHYs chunk. Null when the file
// is not one this reader takes or its memory is not to be had; the caller then uses libpng.
BitmapPtr decodePicture(const Source& source);

// Channel `channel` of a 16-bit picture as a native plane, and the pHYs resolution in pixels per metre (0
// when none). Null as above.
NativePlanePtr decodeDeepChannel(const Source& source, int channel, uint32_t& resX, uint32_t& resY);

} // namespace quadrel::png_whole
