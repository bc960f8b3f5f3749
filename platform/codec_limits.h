// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <string>

namespace quadrel {

// Largest picture any decoder builds (4 GiB as 32-bit pixels).
constexpr uint64_t kMaxImagePixels = uint64_t{1} << 30;

// A decoder refuses a picture whose header claims far more pixels than its data could hold, before
// allocating anything: even the best compression of a one-bit picture gives no more than a few thousand
// pixels per byte, and every small picture is allowed whatever its data.
inline bool plausibleImageSize(uint64_t width, uint64_t height, uint64_t dataBytes, std::string& error) {
    if (width == 0 || height == 0) {
        error = "the picture has no pixels";
        return false;
    }
    if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels) {
        error = "the picture is too large";
        return false;
    }
    constexpr uint64_t kAlwaysAllowed = uint64_t{1} << 24;
    constexpr uint64_t kPixelsPerByte = 8192;
    if (width * height > kAlwaysAllowed && width * height / kPixelsPerByte > dataBytes) {
        error = "the picture claims more pixels than its data can hold";
        return false;
    }
    return true;
}

// What the analysis of one picture needs per pixel: the picture, the label image, the masks and outlines.
constexpr uint64_t kAnalysisBytesPerPixel = 9;
// The default largest picture that is decoded at all (16384 x 16384); the command line's --max-pixels and
// the MaxPixels setting raise or lower it.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;

// The limit in force for this process.
uint64_t maxPixels();
void setMaxPixels(uint64_t pixels);

// Bytes this process may still take: the least of the system's available memory, the cgroup's limit less
// its use, and the address-space limit less what is mapped. 0 when none of them can be read.
uint64_t availableMemory();

// Checked before a decoder allocates: a picture above the pixel limit, or one whose analysis would need
// more memory than is available, is refused with a message that says which and how to go beyond it.
bool fitsLimits(uint64_t width, uint64_t height, std::string& error);

} // namespace quadrel
