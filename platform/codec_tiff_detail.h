#pragma once

// What the TIFF readers of this folder share: libtiff opened with our error sink and allocation bound.
#include "platform/codec_tiff.h"

#include <cstdint>
#include <span>
#include <string>
#include <tiffio.h>
#include <vector>

namespace quadrel::tiff_detail {

// Collects libtiff's first error message; nothing goes to stderr.
struct ErrorSink {
    std::string message;
    bool failed = false;
};

// A TIFF held in memory, readable and writable through libtiff's client interface.
struct MemoryFile {
    std::vector<uint8_t>* grow = nullptr; // when writing
    std::span<const uint8_t> bytes;       // when reading
    uint64_t pos = 0;

    uint64_t size() const { return grow ? grow->size() : bytes.size(); }
    const uint8_t* data() const { return grow ? grow->data() : bytes.data(); }
};

TIFF* openMemory(MemoryFile& file, const char* mode, ErrorSink& sink);
TIFF* openPath(const std::string& path, const char* mode, ErrorSink& sink);
// Reads an open descriptor without mapping it; libtiff closes it with the TIFF.
TIFF* openFd(int fd, const std::string& name, ErrorSink& sink);

// The current directory as the picture it shows, through libtiff's 8-bit RGBA reader: the route of
// ordinary 8-bit pictures.
BitmapPtr decodeOpen(TIFF* tif, ErrorSink& sink, uint64_t dataBytes, CTIFF* state, std::string& error);

} // namespace quadrel::tiff_detail
