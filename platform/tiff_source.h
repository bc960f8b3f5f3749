// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/image_source.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tiffio.h>
#include <utility>
#include <vector>

namespace quadrel {

namespace tiff_detail {
struct ErrorSink;
}

// Where the pages and channels of a TIFF file are.
struct TiffPlan {
    ImageLayout layout;
    std::vector<tdir_t> directories; // the directory of each page (full-resolution images only)
    // With channels held as directories (OME and ImageJ hyperstacks): the directory of page p, channel c
    // at p * channels + c. Empty otherwise.
    std::vector<tdir_t> planeDirectory;
    // Where each directory starts (all of them, reduced-resolution ones included), so that a page is found
    // without walking the directories before it.
    std::vector<uint64_t> offsets;
    // Directories libtiff warned about while walking them, with the warning: their pixels are refused.
    std::map<tdir_t, std::string> damaged;
};

// Walks the directories and the metadata of an open TIFF, whose warnings go to `sink`.
DecodeResult planTiff(TIFF* tif, tiff_detail::ErrorSink& sink, TiffPlan& plan);

// Opens the file again with the directory at `offset` as its first one; null when it cannot.
using DirectoryOpener = std::function<TIFF*(uint64_t offset)>;

// Decodes the chosen page and channel. `fileBytes` bounds the picture size a damaged header may claim.
// With `openAt`, `tif` is null and the chosen directory is opened through it straight from the plan's
// offsets (the caller closes what `tif` then holds); otherwise `tif` goes to it with TIFFSetDirectory.
DecodeResult readTiffPlan(TIFF*& tif, tiff_detail::ErrorSink& sink, const TiffPlan& plan, const ImageChoice& choice,
                          uint64_t fileBytes, DecodedImage& out, const DirectoryOpener& openAt = {});

} // namespace quadrel

namespace quadrel {

// Writes a plane as a one-page Deflate TIFF of its own sample type (min-is-black, SampleFormat set), with
// the picture's resolution when it has one.
bool encodePlaneTiff(const NativePlane& plane, const Bitmap* resolutionOf, std::vector<uint8_t>& out,
                     std::string& error);
// The same with the resolution in pixels per inch given, or none.
bool encodePlaneTiff(const NativePlane& plane, std::optional<std::pair<float, float>> resolution,
                     std::vector<uint8_t>& out, std::string& error);

} // namespace quadrel
