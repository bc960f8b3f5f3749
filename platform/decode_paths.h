// SPDX-License-Identifier: BSD-3-Clause
#pragma once

namespace quadrel {

// Whether the decoders take their fast paths: PNG image data inflated whole by libdeflate; the Deflate and
// LZW strips and tiles of TIFF files decoded on the analysis threads; JPEG rows read several at a time; the
// range, histogram and display picture of large native planes made in bands on those threads. Off, every
// file goes through libpng's, libtiff's and libjpeg's own readers one row or block at a time as before; both
// give the same pixels. On by default.
bool fastDecoding();

// Sets it for the lifetime of the object (tests and benchmarks compare both paths). Process-wide: create
// it where no picture is being decoded.
class FastDecodingOverride {
public:
    explicit FastDecodingOverride(bool on);
    ~FastDecodingOverride();
    FastDecodingOverride(const FastDecodingOverride&) = delete;
    FastDecodingOverride& operator=(const FastDecodingOverride&) = delete;

private:
    bool m_previous;
};

} // namespace quadrel
