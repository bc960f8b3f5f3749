// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/image_source.h"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace quadrel::python {

// A numpy array as the buffer protocol describes it, without Python types, so the conversions below are
// plain C++.
struct ArrayView {
    const uint8_t* data = nullptr;
    int ndim = 0;
    std::array<int64_t, 3> shape{};
    std::array<int64_t, 3> strides{}; // in bytes, may be negative
    char kind = 0;                    // 'u', 'i', 'f', 'c', 'b', ...
    int itemsize = 0;
    std::string dtype; // "uint16", "complex64", ... for messages
    // Keeps the array alive while a plane borrows its samples; null: never borrow.
    std::shared_ptr<const void> owner;
};

// An array that is no picture: the message says why, for Python's ValueError.
class BadArray : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// An array whose analysis needs more memory than the system can give: Python's MemoryError, with why.
class NotEnoughMemory : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checked before anything of the array is copied or allocated, as quadrel-cli checks a file's header: more
// pixels than maxPixels is a BadArray, an analysis that needs more memory than is available NotEnoughMemory.
void checkArrayLimits(int64_t height, int64_t width, uint64_t maxPixels);

// The picture an array stands for, opened as a file of the same samples opens: 2-D uint8 as an 8-bit grey
// picture (no plane), H x W x 3 uint8 as colour, 2-D uint16, int16, int8, uint32 and float32 as a native
// plane with its display picture. A deep array whose rows lie one after the other in memory (each row
// contiguous, any distance between rows) is borrowed, not copied. Throws BadArray.
DecodedImage pictureFromArray(const ArrayView& a);

// Label samples (unsigned integers of 8, 16 or 32 bits, 0 background) for CQuadrelDoc::LoadLabelPlane.
NativePlanePtr labelsFromArray(const ArrayView& a);

// A checksum of a plane's samples: a borrowed array that changed after the analysis is not saved as if it
// had not.
uint64_t planeChecksum(const NativePlane& plane);

} // namespace quadrel::python
