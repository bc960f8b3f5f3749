// SPDX-License-Identifier: BSD-3-Clause
#include "platform/codec_tiff.h"
#include "platform/codec_tiff_detail.h"

#include "platform/codec_limits.h"
#include "platform/row_watch.h"
#include "platform/thread_count.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <libdeflate.h>
#include <limits>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <tiffio.h>
#include <unistd.h>
#include <unordered_map>

namespace quadrel {

namespace tiff_detail {

// Single allocations libtiff makes for one strip or tile; larger ones come only from damaged files.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t{256} << 20;
// The RGBA buffer of one block of rows stays below this size.
constexpr uint64_t kMaxBlockBytes = uint64_t{64} << 20;
// Strips of about this many bytes keep the layout friendly to readers.
constexpr uint32_t kStripBytes = 8192;

// Keeps only the first error's text, prefixed with the module name when there is one, and
// truncates it to 511 characters; every later error still sets failed without overwriting that
// message. With no sink the error is only marked handled.
int onTiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* sink = static_cast<ErrorSink*>(user);
    if (sink && !sink->failed) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        sink->message = module && *module ? std::string(module) + ": " + buf : std::string(buf);
    }
    if (sink) sink->failed = true;
    return 1; // handled: nothing goes to stderr
}

// Records only the first warning from TIFFFetchStripThing, and only when damage is still empty;
// stripsIntact later turns that text into the reported error.
int onTiffWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* sink = static_cast<ErrorSink*>(user);
    // libtiff repairs short strip arrays with zeros (offset 0 is the header) or with estimates; the
    // picture it then gives is not the file's, so that warning is damage. The others are harmless.
    if (sink && sink->damage.empty() && module && std::strcmp(module, "TIFFFetchStripThing") == 0) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        sink->damage = buf;
    }
    return 1;
}

// Options that route libtiff's errors to the sink and bound its allocations.
struct Options {
    // Allocated as the object is built and freed by the destructor; copying is deleted so that it
    // is never freed twice.
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    // The sink's address becomes the handlers' user data, so the sink must outlive every TIFF
    // opened with these options, not just the Options object.
    explicit Options(ErrorSink& sink) {
        TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxTiffAllocation);
        TIFFOpenOptionsSetErrorHandlerExtR(opts, onTiffError, &sink);
        TIFFOpenOptionsSetWarningHandlerExtR(opts, onTiffWarning, &sink);
    }
    ~Options() { TIFFOpenOptionsFree(opts); }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
};

// Copies at most what is left after pos and advances pos by that count; a position at or past the
// end gives 0 bytes, which libtiff treats as end of file.
tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    if (n <= 0 || f->pos >= f->size()) return 0;
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), f->size() - f->pos);
    std::memcpy(buf, f->data() + f->pos, static_cast<size_t>(count));
    f->pos += count;
    return static_cast<tmsize_t>(count);
}

// Writing works only when grow points at a vector; read-only memory files refuse with -1. The
// vector is grown to the write's end, so a write after a seek past the end leaves the gap
// value-initialised. A failed allocation becomes -1 rather than an exception crossing libtiff.
tmsize_t memWrite(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    if (!f->grow || n < 0) return -1;
    const uint64_t end = f->pos + static_cast<uint64_t>(n);
    if (end > f->grow->max_size()) return -1;
    try {
        if (end > f->grow->size()) f->grow->resize(static_cast<size_t>(end));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::memcpy(f->grow->data() + f->pos, buf, static_cast<size_t>(n));
    f->pos = end;
    return n;
}

// SEEK_SET, SEEK_CUR and SEEK_END pick the base; a negative offset that would go below zero fails.
// For example, with pos 10 and SEEK_CUR, an offset of -20 returns -1 and leaves pos unchanged.
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    uint64_t base = whence == SEEK_CUR ? f->pos : (whence == SEEK_END ? f->size() : 0);
    const auto delta = static_cast<int64_t>(off);
    if (delta < 0 && static_cast<uint64_t>(-delta) > base) return static_cast<toff_t>(-1);
    const uint64_t target = base + static_cast<uint64_t>(delta);
    // Readers may seek past the end (the next read then gives nothing); writers never need more than 4 GiB.
    if (target > (uint64_t{1} << 32) + f->size()) return static_cast<toff_t>(-1);
    f->pos = target;
    return f->pos;
}

// The memory stays with the caller's MemoryFile, so closing has nothing to release.
int memClose(thandle_t) {
    return 0;
}
toff_t memSize(thandle_t h) {
    return static_cast<MemoryFile*>(h)->size();
}
// Returning 0 tells libtiff there is no mapping, so every access goes through memRead.
int memMap(thandle_t, void**, toff_t*) {
    return 0;
}
void memUnmap(thandle_t, void*, toff_t) {}

// A file read with pread, whose header names another directory as the first one.
struct RedirectedFile {
    // Owned once openFdAt has it: redirectedClose closes it.
    int fd = -1;
    uint64_t pos = 0;
    uint64_t size = 0;
    // The file's own first bytes, with the first-directory offset overwritten; redirectedRead
    // serves these in place of the file's header.
    uint8_t header[16] = {};
    size_t headerBytes = 0; // 8 for classic TIFF, 16 for BigTIFF
};

// Reads with pread at pos, retrying on EINTR, then copies the patched header over any bytes of the
// result that fall inside the first headerBytes of the file. For example, an 8-byte read at pos 4
// of a classic file replaces its first 4 bytes with header[4..7], the redirected offset. Errors
// and end of file pass through as they are.
tmsize_t redirectedRead(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<RedirectedFile*>(h);
    if (n <= 0) return 0;
    ssize_t got;
    do {
        got = ::pread(f->fd, buf, static_cast<size_t>(n), static_cast<off_t>(f->pos));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return got;
    for (uint64_t i = f->pos; i < f->headerBytes && i < f->pos + static_cast<uint64_t>(got); ++i)
        static_cast<uint8_t*>(buf)[i - f->pos] = f->header[i];
    f->pos += static_cast<uint64_t>(got);
    return got;
}

// Opened only in read mode, so every write fails.
tmsize_t redirectedWrite(thandle_t, void*, tmsize_t) {
    return -1;
}

// Unlike memSeek, any position from 0 upward is accepted; reads past the end then get 0 from
// pread.
toff_t redirectedSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<RedirectedFile*>(h);
    const uint64_t base = whence == SEEK_CUR ? f->pos : (whence == SEEK_END ? f->size : 0);
    const auto delta = static_cast<int64_t>(off);
    if (delta < 0 && static_cast<uint64_t>(-delta) > base) return static_cast<toff_t>(-1);
    f->pos = base + static_cast<uint64_t>(delta);
    return f->pos;
}

// Both closes the descriptor and frees the handle, so the handle must not be used afterwards.
int redirectedClose(thandle_t h) {
    auto* f = static_cast<RedirectedFile*>(h);
    const int r = ::close(f->fd);
    delete f;
    return r;
}

toff_t redirectedSize(thandle_t h) {
    return static_cast<RedirectedFile*>(h)->size;
}

// The file must outlive the returned TIFF, since libtiff keeps its address as the client handle.
TIFF* openMemory(MemoryFile& file, const char* mode, ErrorSink& sink) {
    Options options(sink);
    return TIFFClientOpenExt("memory", mode, &file, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap,
                             options.opts);
}

TIFF* openPath(const std::string& path, const char* mode, ErrorSink& sink) {
    Options options(sink);
    return TIFFOpenExt(path.c_str(), mode, options.opts);
}

// The "m" in the mode stops libtiff from memory-mapping the file. Either way the descriptor is
// owned by this call after it returns.
TIFF* openFd(int fd, const std::string& name, ErrorSink& sink) {
    Options options(sink);
    TIFF* tif = TIFFFdOpenExt(fd, name.c_str(), "rm", options.opts);
    // libtiff closes the descriptor with the TIFF, but leaves it open when it cannot open the file.
    if (!tif) ::close(fd);
    return tif;
}

// Opens the file as if its first directory were at directoryOffset, by patching the offset into a
// private copy of the header. The descriptor is owned from here on: every failure path closes it.
TIFF* openFdAt(int fd, const std::string& name, uint64_t directoryOffset, ErrorSink& sink) {
    auto* f = new (std::nothrow) RedirectedFile;
    struct stat st {};
    if (!f || ::fstat(fd, &st) != 0) {
        delete f;
        ::close(fd);
        return nullptr;
    }
    f->fd = fd;
    f->size = static_cast<uint64_t>(st.st_size);
    const ssize_t got = ::pread(fd, f->header, sizeof f->header, 0);
    // Byte 0 'I' means little-endian; otherwise big-endian is assumed. The version 43 sits in byte
    // 2 for little-endian files and byte 3 for big-endian ones, and marks BigTIFF.
    const bool little = got >= 8 && f->header[0] == 'I';
    const bool big = got >= 8 && (little ? f->header[2] : f->header[3]) == 43;
    f->headerBytes = big ? 16 : 8;
    // A header shorter than its format needs, or a classic file asked for an offset its 4-byte
    // field cannot hold, is refused.
    if (got < static_cast<ssize_t>(f->headerBytes) || (!big && directoryOffset > UINT32_MAX)) {
        redirectedClose(f);
        return nullptr;
    }
    // The first directory's offset, in the file's byte order.
    const size_t at = big ? 8 : 4, width = big ? 8 : 4;
    // Little-endian stores the lowest byte first. For example, offset 0x1234 in a classic
    // big-endian file writes 00 00 12 34 at header[4..7].
    for (size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<uint8_t>(directoryOffset >> (8 * i));
        f->header[at + (little ? i : width - 1 - i)] = byte;
    }
    Options options(sink);
    TIFF* tif = TIFFClientOpenExt(name.c_str(), "rm", f, redirectedRead, redirectedWrite, redirectedSeek,
                                  redirectedClose, redirectedSize, memMap, memUnmap, options.opts);
    if (!tif) redirectedClose(f); // libtiff calls the close procedure only for a file it opened
    return tif;
}

// Index of a colour in a file's colour table: the first entry that holds it, or the nearest one for
// colours the table does not hold.
class PaletteIndex {
public:
    // Keeps a reference to the palette, which must outlive this object. A count of 0 maps every
    // colour to index 0.
    PaletteIndex(const Palette& p, int count) : m_palette(p), m_count(count) {}
    // Uses squared RGB distance; alpha is ignored. Ties go to the lower index because only a
    // strictly smaller distance replaces the best, and an exact match stops the search at once.
    uint8_t operator()(uint32_t rgb) {
        auto it = m_cache.find(rgb);
        if (it != m_cache.end()) return it->second;
        int best = 0;
        int64_t bestDistance = std::numeric_limits<int64_t>::max();
        for (int i = 0; i < m_count; ++i) {
            const uint32_t c = m_palette[static_cast<size_t>(i)] & 0xFFFFFF;
            const int64_t dr = static_cast<int64_t>(c >> 16) - (rgb >> 16);
            const int64_t dg = static_cast<int64_t>((c >> 8) & 0xFF) - ((rgb >> 8) & 0xFF);
            const int64_t db = static_cast<int64_t>(c & 0xFF) - (rgb & 0xFF);
            const int64_t dist = dr * dr + dg * dg + db * db;
            if (dist < bestDistance) {
                bestDistance = dist;
                best = i;
                if (dist == 0) break;
            }
        }
        // The cache stops growing at 65536 colours; later colours are searched each time they
        // occur.
        if (m_cache.size() < 65536) m_cache.emplace(rgb, static_cast<uint8_t>(best));
        return static_cast<uint8_t>(best);
    }

private:
    const Palette& m_palette;
    int m_count;
    std::unordered_map<uint32_t, uint8_t> m_cache;
};

// How the samples of a directory map onto the picture's pixels when no colour conversion is needed.
enum class DirectLayout { None, Grey, Rgb, Rgba };

// Pictures whose strips hold the pixels as the picture keeps them, give or take the byte order: 8-bit
// grey, RGB and RGB with associated alpha, top row first. Their strips are decoded straight into the
// picture's rows; everything else goes through libtiff's colour reader.
DirectLayout directLayout(TIFF* tif, const TIFFRGBAImage& img, uint16_t photometric, uint16_t bps, uint16_t spp) {
    // Tiled files, depths other than 8 bits and separate colour planes are left to the colour
    // reader.
    if (TIFFIsTiled(tif) || bps != 8 || !img.isContig) return DirectLayout::None;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    // Signed or floating samples, and any orientation other than top-left, cannot be copied byte
    // for byte.
    if ((sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID) || orientation != ORIENTATION_TOPLEFT)
        return DirectLayout::None;
    if ((photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) && spp == 1)
        return DirectLayout::Grey;
    // Both the tag and the colour reader's own interpretation must be RGB before the samples are
    // copied as RGB.
    if (photometric != PHOTOMETRIC_RGB || img.photometric != PHOTOMETRIC_RGB) return DirectLayout::None;
    if (spp == 3 && img.alpha == 0) return DirectLayout::Rgb;
    // Only associated alpha is copied straight into the pixel; unassociated alpha goes through
    // libtiff's reader.
    if (spp == 4 && img.alpha == EXTRASAMPLE_ASSOCALPHA) return DirectLayout::Rgba;
    return DirectLayout::None;
}

// Decodes every strip into the rows it covers. A strip's samples take less room than its rows of the
// picture, so they are decoded into the end of that room and moved forward row by row into place.
bool readStripsDirect(TIFF* tif, ErrorSink& sink, DirectLayout layout, const BitmapPtr& picture, std::string& error) {
    Bitmap& bmp = *picture;
    const auto width = static_cast<uint64_t>(bmp.width());
    const auto height = static_cast<uint32_t>(bmp.height());
    const auto stride = static_cast<uint64_t>(bmp.stride());
    // Samples read per row against bytes written per row: RGB takes 3 bytes in and 4 out, while
    // grey and RGBA keep their size.
    const uint64_t sampleBytes = width * (layout == DirectLayout::Grey ? 1 : layout == DirectLayout::Rgb ? 3 : 4);
    const uint64_t pixelBytes = width * (layout == DirectLayout::Grey ? 1 : 4);
    uint32_t rps = 0;
    // A missing or zero RowsPerStrip means a single strip holding the whole picture; the clamp
    // below also tames the 2^32 - 1 that files without the tag report.
    if (!TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps) || rps == 0) rps = height;
    rps = std::min(rps, height);
    const auto scanline = static_cast<uint64_t>(TIFFScanlineSize64(tif));
    // The row size libtiff computes must match the layout exactly, and a bitmap row must hold the
    // converted pixels; otherwise the in-place scheme below would read or write the wrong bytes.
    if (scanline != sampleBytes || stride < pixelBytes) {
        error = "damaged TIFF: " + (sink.message.empty() ? std::string("impossible row size") : sink.message);
        return false;
    }
    const uint32_t strips = TIFFNumberOfStrips(tif);
    for (uint32_t start = 0, strip = 0; start < height; start += rps, ++strip) {
        const uint32_t rows = std::min(rps, height - start);
        uint8_t* room = bmp.row(static_cast<int>(start));
        // The last row needs only its pixels, not a full stride, so the room ends at the strip's
        // last pixel. For example, RGB, width 100, stride 400 and 4 rows give roomBytes = 1600 and
        // want = 1200, so the samples start at room + 400. Row r is then read from 400 + 300r and
        // written from 400r, always behind the reader.
        const uint64_t roomBytes = stride * (rows - 1) + pixelBytes;
        const uint64_t want = sampleBytes * rows;
        uint8_t* samples = room + (roomBytes - want);
        // A missing strip, a decode failure or an error reported through the sink during the
        // decode all stop the read, using the sink's first message when there is one.
        if (strip >= strips ||
            TIFFReadEncodedStrip(tif, strip, samples, static_cast<tmsize_t>(want)) < 0 || sink.failed) {
            error = "damaged TIFF: " + (sink.message.empty() ? std::string("cannot decode the pixels") : sink.message);
            return false;
        }
        for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t* in = samples + sampleBytes * r;
            uint8_t* outBytes = room + stride * r;
            if (layout == DirectLayout::Grey) {
                // The 8-bit sample is the table index, for min-is-white as for min-is-black.
                std::memmove(outBytes, in, static_cast<size_t>(sampleBytes));
                continue;
            }
            // Forward and in place: a pixel is written no further than the samples still to be read.
            auto* out = reinterpret_cast<uint32_t*>(outBytes);
            if (layout == DirectLayout::Rgb) {
                for (uint64_t x = 0; x < width; ++x, in += 3)
                    out[x] = 0xFF000000u | static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
            } else {
                for (uint64_t x = 0; x < width; ++x, in += 4)
                    out[x] = static_cast<uint32_t>(in[3]) << 24 | static_cast<uint32_t>(in[0]) << 16 |
                             static_cast<uint32_t>(in[1]) << 8 | in[2];
            }
        }
        // Reports progress after each strip except the last; the caller reports the whole height
        // once every check has passed.
        if (start + rows < height) reportRowsReady(picture, static_cast<int>(start + rows));
    }
    return true;
}

// The same on all threads, for Deflate and LZW strips (see decodeBlocks): false, with nothing reported, when
// they are not such or do not decode exactly, and readStripsDirect then reads every strip again. Rows are
// reported once all are in place.
bool readStripsThreaded(TIFF* tif, ErrorSink& sink, DirectLayout layout, const BitmapPtr& picture,
                        uint64_t dataBytes) {
    Bitmap& bmp = *picture;
    const auto width = static_cast<uint64_t>(bmp.width());
    const auto height = static_cast<uint32_t>(bmp.height());
    const uint64_t sampleBytes = width * (layout == DirectLayout::Grey ? 1 : layout == DirectLayout::Rgb ? 3 : 4);
    uint32_t rps = 0;
    if (!TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps) || rps == 0) rps = height;
    rps = std::min(rps, height);
    // For example, height 10 with 4 rows per strip gives 3 strips. The file must list exactly that
    // many, or the strips are left to readStripsDirect.
    const uint32_t strips = (height - 1) / rps + 1;
    if (static_cast<uint64_t>(TIFFScanlineSize64(tif)) != sampleBytes || TIFFNumberOfStrips(tif) != strips)
        return false;
    // The last strip may be short: with the numbers above, strip 2 has 10 - 8 = 2 rows.
    const auto rowsOf = [&](uint32_t strip) { return std::min(rps, height - strip * rps); };
    return decodeBlocks(tif, sink, dataBytes, 0, strips, [&](uint32_t i) { return sampleBytes * rowsOf(i); },
                        sampleBytes, [&](uint32_t strip, const uint8_t* samples) {
                            // Here the samples arrive in a separate buffer, so each row is copied
                            // into place rather than moved within the bitmap.
                            for (uint32_t r = 0, rows = rowsOf(strip); r < rows; ++r) {
                                const uint8_t* in = samples + sampleBytes * r;
                                uint8_t* out = bmp.row(static_cast<int>(strip * rps + r));
                                if (layout == DirectLayout::Grey) {
                                    std::memcpy(out, in, static_cast<size_t>(sampleBytes));
                                    continue;
                                }
                                auto* px = reinterpret_cast<uint32_t*>(out);
                                if (layout == DirectLayout::Rgb) {
                                    for (uint64_t x = 0; x < width; ++x, in += 3)
                                        px[x] = 0xFF000000u | static_cast<uint32_t>(in[0]) << 16 |
                                                static_cast<uint32_t>(in[1]) << 8 | in[2];
                                } else {
                                    for (uint64_t x = 0; x < width; ++x, in += 4)
                                        px[x] = static_cast<uint32_t>(in[3]) << 24 | static_cast<uint32_t>(in[0]) << 16 |
                                                static_cast<uint32_t>(in[1]) << 8 | in[2];
                                }
                            }
                        });
}

// Any strip-array repair libtiff warned about fails the read. Otherwise every offset is checked,
// because an offset of 0 points at the header and not at pixel data.
bool stripsIntact(TIFF* tif, const ErrorSink& sink, std::string& error) {
    if (!sink.damage.empty()) {
        // "Incorrect count for "StripOffsets"; tag ignored": the tag is not ignored, it is padded.
        std::string what = sink.damage;
        // Keeps the part before the first ';', dropping libtiff's "tag ignored".
        if (const size_t semi = what.find(';'); semi != std::string::npos) what.resize(semi);
        error = "damaged TIFF: " + what + " (fewer entries than the picture has " +
                (TIFFIsTiled(tif) ? "tiles)" : "strips)");
        return false;
    }
    const bool tiled = TIFFIsTiled(tif) != 0;
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t* offsets = nullptr;
    // libtiff returns the offsets as 64-bit values whatever the file stores.
    if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) || !offsets) {
        error = std::string("damaged TIFF: no ") + (tiled ? "TileOffsets" : "StripOffsets");
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (offsets[i] == 0) {
            error = std::string("damaged TIFF: ") + (tiled ? "tile " : "strip ") + std::to_string(i + 1) + " of " +
                    std::to_string(count) + " has no offset";
            return false;
        }
    return true;
}

// Reads the whole picture of an open TIFF; the caller closes it.
BitmapPtr decodeOpen(TIFF* tif, ErrorSink& sink, uint64_t dataBytes, CTIFF* state, std::string& error) {
    uint32_t width = 0, height = 0;
    uint16_t bps = 1, photometric = 0, spp = 1, compression = 1;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // The header values reach the state before any check, so a caller can still see them after a
    // failed read; dimensions are capped at INT32_MAX to fit int.
    if (state) {
        state->m_height = static_cast<int>(std::min<uint32_t>(height, INT32_MAX));
        state->m_width = static_cast<int>(std::min<uint32_t>(width, INT32_MAX));
        state->m_bitsPerSample = bps;
        state->m_photometric = photometric;
        state->m_samplesPerPixel = spp;
        state->m_compression = compression;
    }
    // dataBytes is the whole file's size, the basis for judging whether width and height can be
    // real.
    if (!plausibleImageSize(width, height, dataBytes, error)) {
        error = "damaged TIFF: " + error;
        return nullptr;
    }
    if (!fitsLimits(width, height, error)) return nullptr;
    if (!stripsIntact(tif, sink, error)) return nullptr;
    char emsg[1024] = "";
    if (!TIFFRGBAImageOK(tif, emsg)) {
        error = std::string("unsupported TIFF: ") + emsg;
        return nullptr;
    }
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) {
        error = std::string("unsupported TIFF: ") + emsg;
        return nullptr;
    }
    // Ends the colour reader on every return below, including the failures.
    struct EndGuard {
        TIFFRGBAImage* img;
        ~EndGuard() { TIFFRGBAImageEnd(img); }
    } endGuard{&img};
    img.req_orientation = ORIENTATION_TOPLEFT;

    // Grey and palette pictures become 8-bit indexed bitmaps; every other kind becomes 32-bit
    // ARGB.
    const bool indexed = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK ||
                         photometric == PHOTOMETRIC_PALETTE;
    Status st = Status::Ok;
    BitmapPtr bmp = Bitmap::create(static_cast<int>(width), static_cast<int>(height),
                                   indexed ? PixelFormat::Indexed8 : PixelFormat::Argb32, &st);
    if (!bmp) {
        error = std::string("cannot create the picture: ") + statusText(st);
        return nullptr;
    }

    // Resolution: only when the file gives one in inches or centimetres.
    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    // Both resolutions must be present and the unit not RESUNIT_NONE; for example, 118.11 pixels
    // per centimetre becomes 300 pixels per inch. Zero, negative or non-finite values leave the
    // bitmap's resolution unset.
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) &&
        unit != RESUNIT_NONE) {
        if (unit == RESUNIT_CENTIMETER) {
            xres *= 2.54f;
            yres *= 2.54f;
        }
        if (xres > 0 && yres > 0 && std::isfinite(xres) && std::isfinite(yres)) bmp->setResolution(xres, yres);
    }

    int n = 0;
    if (indexed) {
        n = bps >= 8 ? 256 : 1 << bps;
        const auto step = static_cast<uint8_t>(256 / n); // 8-bit arithmetic, as the table always had
        Palette pal{};
        if (photometric == PHOTOMETRIC_PALETTE) {
            uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            // The 16-bit table values keep their high byte only. A file without a colour map keeps
            // the all-zero table.
            if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) && r && g && b) {
                // libtiff holds 2^BitsPerSample entries; only the first n are used.
                for (int i = 0; i < n; ++i)
                    pal[static_cast<size_t>(i)] = 0xFF000000u | static_cast<uint32_t>(r[i] >> 8) << 16 |
                                                  static_cast<uint32_t>(g[i] >> 8) << 8 | (b[i] >> 8);
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const int level = photometric == PHOTOMETRIC_MINISBLACK ? i : n - 1 - i;
                const auto grey = static_cast<uint8_t>(level * step);
                pal[static_cast<size_t>(i)] = 0xFF000000u + grey * 0x010101u;
            }
            pal[static_cast<size_t>(photometric == PHOTOMETRIC_MINISBLACK ? n - 1 : 0)] = 0xFFFFFFFFu;
        }
        bmp->setPalette(pal, n);
    }

    if (const DirectLayout direct = directLayout(tif, img, photometric, bps, spp); direct != DirectLayout::None) {
        // The threaded reader is tried first; only when it declines does readStripsDirect decode
        // every strip again.
        if (!readStripsThreaded(tif, sink, direct, bmp, dataBytes) && !readStripsDirect(tif, sink, direct, bmp, error))
            return nullptr;
        if (sink.failed) {
            error = "damaged TIFF: " + sink.message;
            return nullptr;
        }
        reportRowsReady(bmp, bmp->height());
        return bmp;
    }

    // Rows come in blocks of one strip or one tile row, never more than the picture has (a file without
    // RowsPerStrip claims 2^32 - 1) and never more than the block buffer allows.
    uint32_t block = height;
    if (TIFFIsTiled(tif)) {
        uint32_t tileLength = 0;
        if (TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) && tileLength > 0) block = tileLength;
    } else {
        uint32_t rps = 0;
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps) && rps > 0) block = rps;
    }
    block = std::min(block, height);
    const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
    block =
        static_cast<uint32_t>(std::clamp<uint64_t>(std::min<uint64_t>(block, kMaxBlockBytes / rowBytes), 1, height));
    std::vector<uint32_t> raster;
    try {
        raster.resize(static_cast<size_t>(width) * block);
    } catch (const std::bad_alloc&) {
        error = "not enough memory for the TIFF block buffer";
        return nullptr;
    }
    // n is 0 for ARGB pictures, but the index is used only on the indexed branch.
    PaletteIndex index(bmp->palette(), n);
    const bool grey = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
    // A file stored bottom row first comes back from libtiff turned over within each block of rows it was
    // asked for: the block's rows belong at the mirrored place of the picture.
    const bool upsideDown = img.orientation == ORIENTATION_BOTLEFT || img.orientation == ORIENTATION_BOTRIGHT ||
                            img.orientation == ORIENTATION_LEFTBOT || img.orientation == ORIENTATION_RIGHTBOT;
    for (uint32_t start = 0; start < height; start += block) {
        const uint32_t rows = std::min(block, height - start);
        // Each call asks libtiff for rows start to start + rows - 1 of the picture.
        img.row_offset = static_cast<int>(start);
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, raster.data(), width, rows) || sink.failed) {
            error = "damaged TIFF: " + (sink.message.empty() ? std::string("cannot decode the pixels") : sink.message);
            return nullptr;
        }
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t* src = raster.data() + static_cast<size_t>(r) * width;
            // For example, height 10 with 4-row blocks puts the first block at rows 6 to 9 and the
            // last block, of 2 rows, at rows 0 and 1.
            const int y = static_cast<int>(upsideDown ? height - start - rows + r : start + r);
            if (grey) {
                // libtiff spreads the sample values over 0..255; the sample itself is the index, so 2- and
                // 4-bit files keep their levels although their grey steps differ from the table's ramp.
                uint8_t* dst = bmp->row(y);
                for (uint32_t x = 0; x < width; ++x) {
                    const uint32_t v = TIFFGetR(src[x]);
                    const uint32_t level = photometric == PHOTOMETRIC_MINISWHITE ? 255 - v : v;
                    // Rounds the 0..255 value to the nearest of the n levels. For example, with n
                    // = 4, v = 170 gives (510 + 127) / 255 = 2.
                    dst[x] = static_cast<uint8_t>((level * static_cast<uint32_t>(n - 1) + 127) / 255);
                }
            } else if (indexed) {
                uint8_t* dst = bmp->row(y);
                for (uint32_t x = 0; x < width; ++x) {
                    const uint32_t p = src[x];
                    // Palette pictures come back as colours, which are turned into indices through
                    // the nearest palette entry.
                    dst[x] = index(TIFFGetR(p) << 16 | TIFFGetG(p) << 8 | TIFFGetB(p));
                }
            } else {
                uint32_t* dst = bmp->row32(y);
                for (uint32_t x = 0; x < width; ++x) {
                    const uint32_t p = src[x];
                    dst[x] = TIFFGetA(p) << 24 | TIFFGetR(p) << 16 | TIFFGetG(p) << 8 | TIFFGetB(p);
                }
            }
        }
    }
    // Catches errors libtiff reported through the sink even though the reads themselves succeeded.
    if (sink.failed) {
        error = "damaged TIFF: " + sink.message;
        return nullptr;
    }
    return bmp;
}

// An RGB row is rounded up to an even byte count: width 5 needs 15 bytes and is counted as 16,
// giving 8192 / 16 = 512 rows. For RGBA, width 1000 gives 4000 bytes and 2 rows. There is always
// at least one row.
uint32_t itemRowsPerStrip(uint32_t width, bool alpha) {
    // RGB rows are counted in whole 16-bit units, RGBA rows in bytes.
    const uint64_t rowSize = alpha ? uint64_t{width} * 4 : (uint64_t{width} * 24 + 15) / 16 * 2;
    return static_cast<uint32_t>(std::max<uint64_t>(1, kStripBytes / std::max<uint64_t>(rowSize, 1)));
}

// Produces zlib-wrapped Deflate output. It fails when the buffer for the bound cannot be had, or
// when the compressor returns 0 because the output did not fit.
bool compressStrip(libdeflate_compressor* compressor, const uint8_t* raw, size_t bytes, std::vector<uint8_t>& out) {
    try {
        out.resize(libdeflate_zlib_compress_bound(compressor, bytes));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t n = libdeflate_zlib_compress(compressor, raw, bytes, out.data(), out.size());
    out.resize(n);
    return n != 0;
}

// Writes R, G, B and, with alpha, A for each pixel. Rgb32 pixels are forced opaque, and indexed
// pixels go through the palette. With keptLabels, any nonzero pixel whose low 24 bits index a
// false entry becomes 0, so the vector must cover every such value the picture holds.
void rowSamples(const Bitmap& b, int y, bool alpha, uint8_t* out, const std::vector<bool>* keptLabels) {
    const int w = b.width();
    const uint32_t opaque = b.pixelFormat() == PixelFormat::Rgb32 ? 0xFF000000u : 0;
    const bool indexed = b.pixelFormat() == PixelFormat::Indexed8;
    const uint8_t* in8 = b.row(y);
    const uint32_t* in32 = b.row32(y);
    for (int x = 0; x < w; ++x) {
        uint32_t p = (indexed ? b.palette()[in8[x]] : in32[x]) | opaque;
        if (keptLabels && p != 0 && !(*keptLabels)[p & 0x00FFFFFFu]) p = 0;
        out[0] = static_cast<uint8_t>(p >> 16);
        out[1] = static_cast<uint8_t>(p >> 8);
        out[2] = static_cast<uint8_t>(p);
        if (alpha) {
            out[3] = static_cast<uint8_t>(p >> 24);
            out += 4;
        } else {
            out += 3;
        }
    }
}

bool writeDeflateStrips(TIFF* tif, uint32_t height, uint64_t rowBytes, uint32_t rowsPerStrip, const RowFill& fill,
                        ErrorSink& sink) {
    // Empty input is refused before any strip is counted, which keeps the division below away from
    // zero.
    if (height == 0 || rowBytes == 0 || rowsPerStrip == 0) return false;
    rowsPerStrip = std::min(rowsPerStrip, height);
    const uint32_t strips = (height - 1) / rowsPerStrip + 1;
    const uint64_t stripBytes = rowBytes * rowsPerStrip;
    // Each worker compresses a run of strips of about a megabyte per round; the strips then go to
    // libtiff in order, so the file is the same whatever the number of threads.
    const auto perWorker = static_cast<uint32_t>(std::clamp<uint64_t>((uint64_t{1} << 20) / stripBytes, 1, strips));
    const unsigned workers = std::clamp<unsigned>(analysisThreads(), 1, (strips - 1) / perWorker + 1);
    struct Worker {
        libdeflate_compressor* compressor = nullptr;
        std::vector<uint8_t> raw;
        std::vector<std::vector<uint8_t>> out;
        bool failed = false;
        ~Worker() {
            if (compressor) libdeflate_free_compressor(compressor);
        }
    };
    // Everything that fails before libtiff writes is a lack of memory: errno says so to the caller (the
    // workers' own errno stays on their threads).
    auto noMemory = [] {
        errno = ENOMEM;
        return false;
    };
    // Each worker keeps its compressor, its raw strip buffer and one output buffer per strip of
    // its share across rounds; the destructor frees the compressor.
    std::vector<Worker> pool(workers);
    try {
        for (Worker& w : pool) {
            w.compressor = libdeflate_alloc_compressor(kDeflateLevel);
            if (!w.compressor) return noMemory();
            w.raw.resize(static_cast<size_t>(stripBytes));
            w.out.resize(perWorker);
        }
    } catch (const std::bad_alloc&) {
        return noMemory();
    }
    // Fills and compresses the strips from first to first + count - 1. Failures set the worker's
    // flag instead of throwing, because this runs on its own thread.
    auto compress = [&](Worker& w, uint32_t first, uint32_t count) noexcept {
        try {
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t y0 = (first + i) * rowsPerStrip;
                const uint32_t rows = std::min(rowsPerStrip, height - y0);
                for (uint32_t r = 0; r < rows; ++r) fill(y0 + r, w.raw.data() + rowBytes * r);
                if (!compressStrip(w.compressor, w.raw.data(), static_cast<size_t>(rowBytes * rows), w.out[i])) {
                    w.failed = true;
                    return;
                }
            }
        } catch (const std::bad_alloc&) {
            w.failed = true;
        }
    };
    for (uint32_t base = 0; base < strips;) {
        std::vector<std::thread> threads;
        std::vector<std::pair<uint32_t, uint32_t>> share(workers, {0, 0});
        // Shares are consecutive runs, so worker k's strips follow worker k - 1's; in a short last
        // round the later workers get a count of 0.
        for (unsigned k = 0; k < workers && base < strips; ++k) {
            const uint32_t count = std::min(perWorker, strips - base);
            share[k] = {base, count};
            base += count;
        }
        try {
            // Worker 0's share stays on this thread; std::ref is needed because std::thread would
            // otherwise copy the Worker.
            for (unsigned k = 1; k < workers; ++k)
                if (share[k].second > 0) threads.emplace_back(compress, std::ref(pool[k]), share[k].first, share[k].second);
        } catch (const std::system_error&) {
            // No second thread to be had: this one does the work.
            for (unsigned k = 1 + static_cast<unsigned>(threads.size()); k < workers; ++k) {
                compress(pool[k], share[k].first, share[k].second);
            }
        }
        compress(pool[0], share[0].first, share[0].second);
        // All workers of the round must finish before any strip is written, because the writes
        // below read their output buffers.
        for (std::thread& t : threads) t.join();
        // Writing worker by worker, and each share in its own order, hands libtiff the strips in
        // strip-number order.
        for (unsigned k = 0; k < workers; ++k) {
            Worker& w = pool[k];
            if (w.failed) return noMemory();
            for (uint32_t i = 0; i < share[k].second; ++i) {
                std::vector<uint8_t>& o = w.out[i];
                if (TIFFWriteRawStrip(tif, share[k].first + i, o.data(), static_cast<tmsize_t>(o.size())) < 0 ||
                    sink.failed)
                    return false;
            }
        }
    }
    return true;
}

} // namespace tiff_detail

using namespace tiff_detail;

// Checks the byte-order mark and the 42 (classic) or 43 (BigTIFF) version in its byte order: II
// 42/43 0, or MM 0 42/43.
bool isTiff(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return false;
    const bool le = bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0;
    const bool be = bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43);
    return le || be;
}

// Always writes 8-bit RGB or RGBA, alpha associated. The compression follows m_mode, and the
// resolution comes from m_resolution when it is set, otherwise from the bitmap. The error text is
// left in m_error.
bool CTIFF::write(const std::string& path, const Bitmap& bitmap, bool alpha) {
    m_error.clear();
    ErrorSink sink;
    TIFF* tif = openPath(path, "w", sink);
    if (!tif) {
        m_error = "cannot create " + path + (sink.message.empty() ? "" : ": " + sink.message);
        return false;
    }
    const auto w = static_cast<uint32_t>(bitmap.width());
    const auto h = static_cast<uint32_t>(bitmap.height());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, alpha ? 4 : 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    if (alpha) {
        const uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, m_resolution ? m_resolution->first : bitmap.horizontalResolution());
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, m_resolution ? m_resolution->second : bitmap.verticalResolution());
    uint32_t rowsPerStrip = itemRowsPerStrip(w, alpha);
    switch (m_mode) {
    case LZW:
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE);
        break;
    // JPEG applies only without alpha; an RGBA picture in this mode falls through with no
    // compression set. JPEGCOLORMODE_RGB makes libtiff take RGB rows and store YCbCr. Each strip
    // holds 16 rows.
    case JPEG:
        if (!alpha) {
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
            TIFFSetField(tif, TIFFTAG_JPEGQUALITY, m_jpegQuality);
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
            rowsPerStrip = 16;
        }
        break;
    case Deflate:
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE);
        break;
    default:
        break;
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    const size_t rowBytes = static_cast<size_t>(w) * (alpha ? 4 : 3);
    bool ok = !sink.failed;
    // Needed only to check that the prepared strips match the layout about to be written.
    const uint32_t strips = (h - 1) / rowsPerStrip + 1;
    // The prepared strips are used only for RGB output of this very bitmap object, with the same
    // rows per strip and the same strip count; any mismatch compresses afresh.
    if (m_mode == Deflate && !alpha && m_prepared && m_prepared->picture.get() == &bitmap &&
        m_prepared->rowsPerStrip == rowsPerStrip && m_prepared->strips.size() == strips) {
        // Compressed while the picture was decoded, from the same rows.
        for (uint32_t i = 0; ok && i < strips; ++i) {
            const std::vector<uint8_t>& o = m_prepared->strips[i];
            if (TIFFWriteRawStrip(tif, i, const_cast<uint8_t*>(o.data()), static_cast<tmsize_t>(o.size())) < 0 ||
                sink.failed)
                ok = false;
        }
    } else if (m_mode == Deflate) {
        // The strips are compressed here, with libdeflate, and handed to libtiff as they are.
        ok = ok && writeDeflateStrips(tif, h, rowBytes, rowsPerStrip, [&](uint32_t y, uint8_t* out) {
            // The kept labels filter the samples only in RGBA output.
            rowSamples(bitmap, static_cast<int>(y), alpha, out, alpha ? m_keptLabels : nullptr);
        }, sink);
    } else {
        std::vector<uint8_t> row(rowBytes);
        // The other modes hand libtiff one row at a time and let it compress; the loop stops at
        // the first failed row.
        for (uint32_t y = 0; ok && y < h; ++y) {
            rowSamples(bitmap, static_cast<int>(y), alpha, row.data(), alpha ? m_keptLabels : nullptr);
            if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) ok = false;
        }
    }
    // A full disk shows only when the last strips go out: the flush counts as part of the write.
    if (ok && !TIFFFlush(tif)) ok = false;
    TIFFClose(tif);
    // Checked after the close too, since libtiff may report an error while closing.
    if (ok && sink.failed) ok = false;
    if (!ok) m_error = "cannot write " + path + (sink.message.empty() ? "" : ": " + sink.message);
    return ok;
}

bool CTIFF::writeRGB(const std::string& path, const Bitmap& bitmap) {
    return write(path, bitmap, false);
}
bool CTIFF::writeRGBA(const std::string& path, const Bitmap& bitmap) {
    return write(path, bitmap, true);
}

// The file's size feeds decodeOpen's size check; a file whose size cannot be read counts as one
// that cannot be opened.
BitmapPtr CTIFF::read(const std::string& path) {
    m_error.clear();
    ErrorSink sink;
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    TIFF* tif = ec ? nullptr : openPath(path, "r", sink);
    if (!tif) {
        m_error = "cannot open " + path + (sink.message.empty() ? "" : ": " + sink.message);
        return nullptr;
    }
    BitmapPtr bmp = decodeOpen(tif, sink, size, this, m_error);
    TIFFClose(tif);
    return bmp;
}

BitmapPtr CTIFF::readMemory(std::span<const uint8_t> bytes) {
    m_error.clear();
    ErrorSink sink;
    // The bytes stay with the caller; the MemoryFile only views them and lives until the TIFF is
    // closed.
    MemoryFile file;
    file.bytes = bytes;
    TIFF* tif = openMemory(file, "rm", sink);
    if (!tif) {
        m_error = "not a readable TIFF" + (sink.message.empty() ? "" : ": " + sink.message);
        return nullptr;
    }
    BitmapPtr bmp = decodeOpen(tif, sink, bytes.size(), this, m_error);
    TIFFClose(tif);
    return bmp;
}

// Gives kDefaultTiffResolution when the file cannot be opened, has no such tag, gives no unit, or
// holds a zero, negative or non-finite value; centimetres become inches. Errors in the sink are
// dropped.
float CTIFF::resolution(const std::string& path, bool vertical) {
    float value = kDefaultTiffResolution;
    ErrorSink sink;
    TIFF* tif = openPath(path, "r", sink);
    if (!tif) return value;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit); // a missing unit counts as inch
    float res = 0;
    if (TIFFGetField(tif, vertical ? TIFFTAG_YRESOLUTION : TIFFTAG_XRESOLUTION, &res) && unit != RESUNIT_NONE) {
        if (unit == RESUNIT_CENTIMETER) res *= 2.54f;
        if (res > 0 && std::isfinite(res)) value = res;
    }
    TIFFClose(tif);
    return value;
}

float CTIFF::resolutionX(const std::string& path) {
    return resolution(path, false);
}
float CTIFF::resolutionY(const std::string& path) {
    return resolution(path, true);
}

BitmapPtr decodeTiff(std::span<const uint8_t> bytes, std::string& error) {
    // The magic is checked before anything is handed to libtiff, so other data gets a plain error
    // rather than libtiff's message.
    if (!isTiff(bytes)) {
        error = "not a TIFF file";
        return nullptr;
    }
    CTIFF tiff;
    BitmapPtr bmp = tiff.readMemory(bytes);
    if (!bmp) error = tiff.lastError();
    return bmp;
}

// Unlike CTIFF::write, this writes only LZW. Indexed pictures keep their 8-bit indices; ARGB
// pictures gain an unassociated alpha channel only when some pixel is not fully opaque. On failure
// out is left empty.
bool encodeTiff(const Bitmap& bitmap, std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    ErrorSink sink;
    MemoryFile file;
    file.grow = &out;
    TIFF* tif = openMemory(file, "w", sink);
    if (!tif) {
        error = "cannot start a TIFF: " + sink.message;
        return false;
    }
    const auto w = static_cast<uint32_t>(bitmap.width());
    const auto h = static_cast<uint32_t>(bitmap.height());
    const bool indexed = bitmap.pixelFormat() == PixelFormat::Indexed8;
    const bool grey = indexed && isGreyRamp(bitmap.palette(), 256);
    bool alpha = false;
    // Only Argb32 can carry alpha; the scan stops at the first pixel whose alpha is not 255.
    if (bitmap.pixelFormat() == PixelFormat::Argb32)
        for (uint32_t y = 0; y < h && !alpha; ++y)
            for (uint32_t x = 0; x < w; ++x)
                if ((bitmap.row32(static_cast<int>(y))[x] >> 24) != 0xFF) {
                    alpha = true;
                    break;
                }
    const uint16_t spp = indexed ? 1 : (alpha ? 4 : 3);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Indexed pictures whose palette is a grey ramp become min-is-black grey; other indexed
    // pictures become palette pictures.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 grey ? PHOTOMETRIC_MINISBLACK : (indexed ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_RGB));
    if (alpha) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    std::vector<uint16_t> cmap;
    if (indexed && !grey) {
        cmap.assign(3 * 256, 0);
        // Multiplying by 257 spreads 0..255 over 0..65535, so 255 becomes 65535 and the high byte
        // that decodeOpen keeps is the original value.
        for (size_t i = 0; i < 256; ++i) {
            const uint32_t c = bitmap.palette()[i];
            cmap[i] = static_cast<uint16_t>(((c >> 16) & 0xFF) * 257);
            cmap[256 + i] = static_cast<uint16_t>(((c >> 8) & 0xFF) * 257);
            cmap[512 + i] = static_cast<uint16_t>((c & 0xFF) * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, cmap.data(), cmap.data() + 256, cmap.data() + 512);
    }
    // The resolution tags are written only when the bitmap has a resolution, always in inches.
    if (bitmap.hasResolution()) {
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, bitmap.horizontalResolution());
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, bitmap.verticalResolution());
    }
    const uint64_t rowSize = uint64_t{w} * spp;
    // For example, RGB at width 1000 gives rowSize 3000 and 8192 / 3000 = 2 rows per strip; rows
    // wider than 8192 bytes get one row each.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(std::max<uint64_t>(1, kStripBytes / rowSize)));
    std::vector<uint8_t> row(static_cast<size_t>(rowSize));
    bool ok = !sink.failed;
    for (uint32_t y = 0; ok && y < h; ++y) {
        if (indexed)
            std::memcpy(row.data(), bitmap.row(static_cast<int>(y)), w);
        else
            rowSamples(bitmap, static_cast<int>(y), alpha, row.data());
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) ok = false;
    }
    // The flush is part of the write, so running out of space in the vector shows as a failure
    // before the close.
    if (ok && !TIFFFlush(tif)) ok = false;
    TIFFClose(tif);
    if (!ok || sink.failed) {
        error = "cannot encode TIFF" + (sink.message.empty() ? std::string() : ": " + sink.message);
        out.clear();
        return false;
    }
    return true;
}

} // namespace quadrel
