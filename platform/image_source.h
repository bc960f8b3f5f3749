// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/bitmap.h"
#include "platform/image_file.h"
#include "platform/native_plane.h"

#include <optional>
#include <span>
#include <string>

namespace quadrel {

// The size of one pixel in millimetres, and where it came from ("OME", "ImageJ", "TIFF resolution", ...).
struct PixelSize {
    double x = 0;
    double y = 0;
    std::string source;
};

// What a picture file holds, read from its header and metadata without decoding the pixels.
struct ImageLayout {
    ImageFormat format = ImageFormat::Unknown;
    int width = 0;
    int height = 0;
    // Pages the user chooses among (a stack's planes; the channels of an OME or ImageJ hyperstack are
    // counted as channels, not pages).
    int pages = 1;
    // Channels the user chooses among: samples per pixel, or the channel planes of a hyperstack.
    int channels = 1;
    SampleType sampleType = SampleType::UInt8;
    int bitsPerSample = 8;
    // An ordinary 8-bit picture (grey, palette, RGB or RGBA) that opens as the colour image it is, with no
    // native plane: every result on it stays what it always was.
    bool ordinaryPicture = true;
    std::string photometric; // "grey", "RGB", "palette", ... for the info table
    std::string container;   // "TIFF", "BigTIFF", "OME-TIFF", "ImageJ TIFF", "PNG", ...
    std::optional<PixelSize> pixelSize; // from the metadata or the resolution; none: uncalibrated
};

// Which page and channel to decode, counted from 0; empty: none chosen.
struct ImageChoice {
    std::optional<int> page;
    std::optional<int> channel;
};

// Why a picture was not decoded.
enum class DecodeFailure {
    None,
    Unreadable,   // damaged, truncated, not a picture, out of memory: `error` says which
    Unsupported,  // a layout this program does not analyse (64-bit samples, say): `error` names it
    NeedsPage,    // several pages and none chosen
    NeedsChannel, // several non-colour channels and none chosen
    BadChoice,    // the page or channel chosen does not exist
};

struct DecodedImage {
    ImageLayout layout;
    int page = 0;
    int channel = -1; // -1: the colour picture, no single channel
    // What the views draw: the picture itself for ordinary pictures, the display mapping of the plane
    // otherwise (8-bit grey).
    BitmapPtr picture;
    // The chosen channel at its own sample type; null for ordinary pictures.
    NativePlanePtr plane;
    DisplayRange displayRange;
};

struct DecodeResult {
    DecodeFailure failure = DecodeFailure::None;
    std::string error;
    bool ok() const { return failure == DecodeFailure::None; }
};

// Reads what a file holds. Only regular files are read (a pipe or a device would block).
DecodeResult probeImageFile(const std::string& path, ImageLayout& layout);

// Decodes the chosen page and channel of a file. Only that page is read from the file, so memory
// follows the page, not the file.
DecodeResult readImageFile(const std::string& path, const ImageChoice& choice, DecodedImage& out);

// The same for a picture held in memory (the bundled sample, standard input).
DecodeResult readImageMemory(std::span<const uint8_t> bytes, const ImageChoice& choice, DecodedImage& out);

} // namespace quadrel
