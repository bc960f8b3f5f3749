// SPDX-License-Identifier: BSD-3-Clause
#include "python/array_picture.h"

#include "platform/codec_limits.h"

#include <cstring>

namespace quadrel::python {

namespace {

// The shape joined with " x ", for example "480 x 640 x 3".
std::string sizeText(const ArrayView& a) {
    std::string s;
    for (int i = 0; i < a.ndim; ++i)
        s += (i ? " x " : "") + std::to_string(a.shape[static_cast<size_t>(i)]);
    return s;
}

// The sample type of a 2-D array, or none.
std::optional<SampleType> deepType(const ArrayView& a) {
    // uint8 is missing here because pictureFromArray handles it before this is called; float64 and
    // 64-bit integers give none.
    if (a.kind == 'u' && a.itemsize == 2) return SampleType::UInt16;
    if (a.kind == 'u' && a.itemsize == 4) return SampleType::UInt32;
    if (a.kind == 'i' && a.itemsize == 1) return SampleType::Int8;
    if (a.kind == 'i' && a.itemsize == 2) return SampleType::Int16;
    if (a.kind == 'i' && a.itemsize == 4) return SampleType::Int32;
    if (a.kind == 'f' && a.itemsize == 4) return SampleType::Float32;
    return std::nullopt;
}

// The checks run in order: dimension count, empty axes, the int32 limit of height and width, and
// the 3 x 3 minimum. A 2 x 5 array passes the first three and is refused by the last.
void checkShape(const ArrayView& a) {
    if (a.ndim != 2 && a.ndim != 3)
        throw BadArray("a picture is a 2-D array (height x width) or a height x width x 3 colour array, not " +
                       std::to_string(a.ndim) + "-D");
    for (int i = 0; i < a.ndim; ++i)
        if (a.shape[static_cast<size_t>(i)] == 0) throw BadArray("the array is empty (" + sizeText(a) + ")");
    if (a.shape[0] > INT32_MAX || a.shape[1] > INT32_MAX)
        throw BadArray("the array is too large (" + sizeText(a) + ")");
    // The outer ring of pixels never belongs to a cell, so a smaller picture can hold none.
    if (a.shape[0] < 3 || a.shape[1] < 3)
        throw BadArray("the picture is " + std::to_string(a.shape[0]) + " x " + std::to_string(a.shape[1]) +
                       " pixels; a cell needs at least 3 x 3, as the outer ring of pixels is background");
}

const uint8_t* at(const ArrayView& a, int64_t y, int64_t x, int64_t c = 0) {
    // Strides are in bytes. The channel stride is used only for a 3-D array, so c is ignored for a
    // 2-D one.
    return a.data + y * a.strides[0] + x * a.strides[1] + (a.ndim == 3 ? c * a.strides[2] : 0);
}

// Rows whose samples lie side by side, aligned for their type, can be read in place.
bool rowsContiguous(const ArrayView& a) {
    // An owner is required because the borrowed plane holds it to keep the samples alive. For
    // uint16 rows 640 wide, strides[1] must be 2, and strides[0] at least 1280 and even.
    const auto isz = static_cast<int64_t>(a.itemsize);
    return a.owner && a.strides[1] == isz && a.strides[0] >= a.shape[1] * isz && a.strides[0] % isz == 0 &&
           reinterpret_cast<uintptr_t>(a.data) % static_cast<uintptr_t>(a.itemsize) == 0;
}

NativePlanePtr planeOf(const ArrayView& a, SampleType type) {
    const int w = static_cast<int>(a.shape[1]), h = static_cast<int>(a.shape[0]);
    // Rows that can be read in place are borrowed without a copy. Any other array is copied row by
    // row into a new plane, with a whole-row memcpy when the samples of a row are adjacent and
    // sample by sample otherwise.
    if (rowsContiguous(a)) return NativePlane::borrow(a.data, w, h, type, static_cast<size_t>(a.strides[0]), a.owner);
    Status st = Status::Ok;
    NativePlanePtr plane = NativePlane::create(w, h, type, &st);
    if (!plane) throw std::bad_alloc();
    const size_t isz = static_cast<size_t>(a.itemsize);
    for (int y = 0; y < h; ++y) {
        uint8_t* out = plane->rowBytesAt(y);
        if (a.strides[1] == a.itemsize) {
            std::memcpy(out, at(a, y, 0), plane->rowBytes());
        } else {
            for (int x = 0; x < w; ++x)
                std::memcpy(out + static_cast<size_t>(x) * isz, at(a, y, x), isz);
        }
    }
    return plane;
}

std::string megabytes(uint64_t bytes) {
    // The byte count is rounded up to whole mebibytes: 1 byte reads "1 MB", and 1048577 bytes read
    // "2 MB".
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

} // namespace

void checkArrayLimits(int64_t height, int64_t width, uint64_t maxPixels) {
    if (height <= 0 || width <= 0) return; // an empty array is refused with its own words
    const auto h = static_cast<uint64_t>(height), w = static_cast<uint64_t>(width);
    // Divided, not multiplied: a broadcast array may claim sizes whose product overflows.
    if (h > maxPixels / w)
        throw BadArray("the array has " + std::to_string(height) + " x " + std::to_string(width) +
                       " pixels, more than the limit of " + std::to_string(maxPixels) +
                       " pixels; raise it with max_pixels=N");
    // The pixel check above bounds h * w by maxPixels before it is multiplied by the bytes per
    // pixel.
    const uint64_t needed = h * w * kAnalysisBytesPerPixel;
    const uint64_t available = availableMemory();
    // A reported availability of 0 skips the memory check.
    if (available > 0 && needed > available)
        throw NotEnoughMemory("the array (" + std::to_string(height) + " x " + std::to_string(width) +
                              " pixels) needs about " + megabytes(needed) + " to analyse, but only " +
                              megabytes(available) +
                              " of memory are available; free memory or raise the process's memory limit");
}

// Complex samples and bad shapes are refused first. Then one of three paths runs: a colour uint8
// array becomes an ARGB bitmap, a grey uint8 array a grey bitmap, and any deeper type a native
// plane with a display picture drawn from it.
DecodedImage pictureFromArray(const ArrayView& a) {
    if (a.kind == 'c')
        throw BadArray("complex samples (" + a.dtype + ") are no picture: take their abs() or real part");
    checkShape(a);
    const int w = static_cast<int>(a.shape[1]), h = static_cast<int>(a.shape[0]);
    DecodedImage out;
    ImageLayout& layout = out.layout;
    layout.width = w;
    layout.height = h;
    layout.container = "array";
    Status st = Status::Ok;
    if (a.ndim == 3) {
        // A 3-D array passes only as uint8 with exactly 3 channels.
        if (a.shape[2] != 3 || a.kind != 'u' || a.itemsize != 1)
            throw BadArray("a colour picture is a height x width x 3 uint8 array, not " + sizeText(a) + " " + a.dtype);
        out.picture = Bitmap::create(w, h, PixelFormat::Argb32, &st);
        if (!out.picture) throw std::bad_alloc();
        for (int y = 0; y < h; ++y) {
            uint32_t* row = out.picture->row32(y);
            for (int x = 0; x < w; ++x)
                row[x] =
                    0xFF000000u | uint32_t{*at(a, y, x, 0)} << 16 | uint32_t{*at(a, y, x, 1)} << 8 | *at(a, y, x, 2);
        }
        layout.channels = 3;
        layout.photometric = "RGB";
        return out;
    }
    if (a.kind == 'u' && a.itemsize == 1) {
        // As an 8-bit grey file opens: the grey picture itself, no plane, so every result is the file's.
        out.picture = createGrey8(w, h, &st);
        if (!out.picture) throw std::bad_alloc();
        for (int y = 0; y < h; ++y) {
            uint8_t* row = out.picture->row(y);
            if (a.strides[1] == 1)
                std::memcpy(row, at(a, y, 0), static_cast<size_t>(w));
            else
                for (int x = 0; x < w; ++x)
                    row[x] = *at(a, y, x);
        }
        layout.photometric = "grey";
        return out;
    }
    const std::optional<SampleType> type = deepType(a);
    if (!type) {
        if (a.kind == 'f' && a.itemsize == 8)
            throw BadArray("float64 samples are not analysed: convert them with image.astype(numpy.float32)");
        throw BadArray("a picture has uint8, uint16, int8, int16, uint32 or float32 samples, not " + a.dtype);
    }
    out.plane = planeOf(a, *type);
    if (!out.plane) throw std::bad_alloc();
    // The plane's range is computed before defaultDisplayRange and displayPicture read the plane.
    out.plane->computeRange();
    layout.sampleType = *type;
    layout.bitsPerSample = sampleBytes(*type) * 8;
    layout.ordinaryPicture = false;
    layout.photometric = "grey";
    out.displayRange = defaultDisplayRange(*out.plane);
    out.picture = displayPicture(*out.plane, out.displayRange, &st);
    if (!out.picture) throw std::bad_alloc();
    return out;
}

// Labels must be 2-D, non-empty and unsigned 8, 16 or 32 bits; they are borrowed or copied the
// same way as picture samples.
NativePlanePtr labelsFromArray(const ArrayView& a) {
    if (a.ndim != 2) throw BadArray("labels are a 2-D array of whole numbers, not " + std::to_string(a.ndim) + "-D");
    if (a.shape[0] == 0 || a.shape[1] == 0) throw BadArray("the label array is empty");
    SampleType type;
    if (a.kind == 'u' && a.itemsize == 1)
        type = SampleType::UInt8;
    else if (a.kind == 'u' && a.itemsize == 2)
        type = SampleType::UInt16;
    else if (a.kind == 'u' && a.itemsize == 4)
        type = SampleType::UInt32;
    else
        throw BadArray("labels are unsigned whole numbers of 8, 16 or 32 bits, not " + a.dtype);
    return planeOf(a, type);
}

uint64_t planeChecksum(const NativePlane& plane) {
    // Fletcher-like over 8-byte words: cheap beside the analysis, and any change of a sample shows.
    uint64_t s1 = 0, s2 = 0;
    // Only rowBytes() bytes of each row are summed, so any row padding beyond them does not affect
    // the sum.
    const size_t n = plane.rowBytes();
    for (int y = 0; y < plane.height(); ++y) {
        const uint8_t* r = plane.rowBytesAt(y);
        size_t i = 0;
        // Whole 8-byte words are summed first and leftover bytes one by one. s2 accumulates every
        // running s1, so the order of samples matters, and adding y ties each row's contribution
        // to its position.
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, r + i, 8);
            s1 += w;
            s2 += s1;
        }
        for (; i < n; ++i) {
            s1 += r[i];
            s2 += s1;
        }
        s2 += static_cast<uint64_t>(y);
    }
    return s1 ^ (s2 * 0x9E3779B97F4A7C15ull);
}

} // namespace quadrel::python
