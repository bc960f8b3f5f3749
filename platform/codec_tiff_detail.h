// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// What the TIFF readers of this folder share: libtiff opened with our error sink and allocation bound.
#include "platform/codec_tiff.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <tiffio.h>
#include <vector>

struct libdeflate_compressor;

namespace quadrel::tiff_detail {

// Collects libtiff's first error message, and the first warning that means the pixels would be read wrong;
// nothing goes to stderr.
struct ErrorSink {
    std::string message;
    bool failed = false;
    std::string damage; // set while a directory is read; whoever reads the next one clears it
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
// The same, with the directory at `directoryOffset` read as the file's first: libtiff finds a directory
// by number only by walking the directories before it. Null (and fd closed) when it cannot.
TIFF* openFdAt(int fd, const std::string& name, uint64_t directoryOffset, ErrorSink& sink);

// The Deflate level of the strips this program writes: chosen by measurement (see the README's table), the
// size of level 6 within a few percent at a fraction of its time.
constexpr int kDeflateLevel = 2;

// Rows per strip of the 8-bit RGB (alpha false) or RGBA files the document items are written as: strips
// of about 8 KiB.
uint32_t itemRowsPerStrip(uint32_t width, bool alpha);

// One row of the bitmap as 8-bit RGB or RGBA samples; with keptLabels, label pixels it does not hold as 0.
void rowSamples(const Bitmap& b, int y, bool alpha, uint8_t* out, const std::vector<bool>* keptLabels = nullptr);

// Compresses one strip as the items' Deflate strips are (zlib stream, kDeflateLevel). False when it
// cannot (no memory).
bool compressStrip(libdeflate_compressor* compressor, const uint8_t* raw, size_t bytes, std::vector<uint8_t>& out);

// Fills row y of the picture being written, as the file's samples.
using RowFill = std::function<void(uint32_t y, uint8_t* out)>;

// Writes the rows of the current directory, whose tags are set (Compression Deflate), as strips of
// rowsPerStrip rows compressed with libdeflate at kDeflateLevel, on the threads QUADREL_THREADS allows.
// `fill` is called from those threads. False when a strip cannot be compressed or written.
bool writeDeflateStrips(TIFF* tif, uint32_t height, uint64_t rowBytes, uint32_t rowsPerStrip, const RowFill& fill,
                        ErrorSink& sink);

// False, with the reason, when the current directory's strips or tiles cannot all be found: libtiff warned
// that an offset or byte-count array is short (it fills the rest with zeros and reads those strips from the
// file's header), or an offset is 0.
bool stripsIntact(TIFF* tif, const ErrorSink& sink, std::string& error);

// Receives the decoded bytes of one strip or tile, as TIFFReadEncodedStrip or TIFFReadEncodedTile gives
// them; called from several threads at once, for different blocks.
using BlockSink = std::function<void(uint32_t block, const uint8_t* bytes)>;

// Decodes the strips (or tiles) first .. first + count - 1 of the current directory on the analysis threads
// and hands each to `place`: `decodedBytes(i)` is the decoded size of the i-th of them, `rowBytes` the bytes
// of one of its rows. Only Deflate and LZW blocks (LZW where there is more than one thread) that need
// nothing but decoding, their byte order and the integer horizontal predictor are taken; false, with `sink` as it was, when the directory is not such or a
// block does not decode exactly (the caller then reads it through libtiff, which says what is wrong). What
// `place` wrote before a false return is to be written again.
bool decodeBlocks(TIFF* tif, ErrorSink& sink, uint64_t fileBytes, uint32_t first, uint32_t count,
                   const std::function<uint64_t(uint32_t)>& decodedBytes, uint64_t rowBytes, const BlockSink& place);

// The current directory as the picture it shows, through libtiff's 8-bit RGBA reader: the route of
// ordinary 8-bit pictures.
BitmapPtr decodeOpen(TIFF* tif, ErrorSink& sink, uint64_t dataBytes, CTIFF* state, std::string& error);

} // namespace quadrel::tiff_detail
