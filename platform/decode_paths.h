// SPDX-License-Identifier: BSD-3-Clause
#pragma once

namespace quadrel {

// Whether the decoders take their fast paths: PNG image data inflated whole by libdeflate, the Deflate
// strips and tiles of TIFF files inflated on the analysis threads. Off, every file goes through libpng's
// and libtiff's own readers as before; both give the same pixels. On by default.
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
