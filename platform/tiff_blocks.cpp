// SPDX-License-Identifier: BSD-3-Clause
// Deflate and LZW strips and tiles decoded on all threads. libtiff's handle is not for more than one thread:
// the compressed blocks are read through it one at a time under a lock, and decoded, put back into their
// byte order and undifferenced by whichever thread read them.
#include "platform/codec_tiff_detail.h"

#include "platform/decode_paths.h"
#include "platform/thread_count.h"
#include "platform/thread_team.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <libdeflate.h>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace quadrel::tiff_detail {

namespace {

// One block's decoded bytes never exceed this (the readers refuse larger strips and tiles too).
constexpr uint64_t kMaxDecodedBlock = uint64_t{256} << 20;

// Adds each sample to the one `stride` samples before it, row by row: TIFF's horizontal predictor undone.
template <typename T>
void accumulate(uint8_t* bytes, uint64_t total, uint64_t rowBytes, unsigned stride) {
    const uint64_t perRow = rowBytes / sizeof(T);
    for (uint64_t at = 0; at + rowBytes <= total; at += rowBytes) {
        uint8_t* r = bytes + at; // samples go through memcpy: nothing here assumes alignment
        for (uint64_t i = stride; i < perRow; ++i) {
            T a, b;
            std::memcpy(&a, r + (i - stride) * sizeof(T), sizeof(T));
            std::memcpy(&b, r + i * sizeof(T), sizeof(T));
            b = static_cast<T>(a + b);
            std::memcpy(r + i * sizeof(T), &b, sizeof(T));
        }
    }
}

// The string table of TIFF's LZW. Every string of the table is a run of the block's decoded bytes: the
// prior string followed by the first byte of the one decoded after it, which comes right behind it. So an
// entry is where that run starts and how long it is, and a code is decoded by copying the run. The single
// bytes are runs of `literals`.
struct LzwTable {
    uint32_t offset[4096];
    uint16_t length[4096];
    uint8_t literals[256 + 16];

    LzwTable() {
        for (unsigned i = 0; i < 256; ++i) {
            offset[i] = i;
            length[i] = 1;
            literals[i] = static_cast<uint8_t>(i);
        }
    }
};

// Bytes an LZW block's output buffer holds beyond its decoded size: short runs are copied 16 bytes at a time.
constexpr size_t kLzwSlack = 16;

// TIFF's LZW: codes of 9 to 12 bits, the most significant bit first, the width growing one code before the
// table needs it, 256 clears the table and 257 ends the data. `out` holds `size` + kLzwSlack bytes. True only
// when the codes give exactly `size` bytes before the data or an end code stops them; anything else (a code
// the table does not hold yet, a full table not cleared, more data than the block holds) is left to
// libtiff's own decoder to judge.
bool lzwDecode(const uint8_t* in, size_t inBytes, uint8_t* out, size_t size, LzwTable& t) {
    constexpr unsigned kClear = 256, kEnd = 257, kFirstFree = 258, kMaxWidth = 12, kEntries = 4096;
    if (size > UINT32_MAX) return false;
    size_t pos = 0, at = 0;
    uint64_t bits = 0;
    unsigned have = 0, width = 9, next = kFirstFree;
    bool first = true;
    size_t priorAt = 0, priorLength = 0;
    for (;;) {
        if (have < width) {
            if (at + 4 <= inBytes) {
                bits = bits << 32 | static_cast<uint64_t>(in[at]) << 24 | static_cast<uint64_t>(in[at + 1]) << 16 |
                       static_cast<uint64_t>(in[at + 2]) << 8 | in[at + 3];
                at += 4;
                have += 32;
            } else {
                while (have < width) {
                    if (at == inBytes) return pos == size;
                    bits = bits << 8 | in[at++];
                    have += 8;
                }
            }
        }
        const auto code = static_cast<unsigned>(bits >> (have - width)) & ((1u << width) - 1);
        have -= width;
        if (code == kEnd) return pos == size;
        if (code == kClear) {
            width = 9;
            next = kFirstFree;
            first = true;
            continue;
        }
        if (first) {
            if (code > 255 || pos == size) return false;
            priorAt = pos;
            priorLength = 1;
            out[pos++] = static_cast<uint8_t>(code);
            first = false;
            continue;
        }
        if (code > next || next >= kEntries) return false;
        // The new entry: the prior string and the byte that follows it, the first of this one.
        t.offset[next] = static_cast<uint32_t>(priorAt);
        t.length[next] = static_cast<uint16_t>(priorLength + 1);
        ++next;
        if (next >= (1u << width) - 1 && width < kMaxWidth) ++width;
        const bool literal = code < 256;
        const size_t from = t.offset[code], length = t.length[code];
        if (length > size - pos) return false;
        const uint8_t* source = (literal ? t.literals : out) + from;
        if (length <= kLzwSlack && (literal || from + kLzwSlack <= pos)) {
            std::memcpy(out + pos, source, kLzwSlack); // what lies beyond the string is written over later
        } else if (!literal && from + length > pos) {
            // The entry just made, whose last byte is this string's first: copied forward byte by byte.
            for (size_t k = 0; k < length; ++k) out[pos + k] = out[from + k];
        } else {
            std::memcpy(out + pos, source, length);
        }
        priorAt = pos;
        priorLength = length;
        pos += length;
    }
}

void swapBytes(uint8_t* bytes, uint64_t total, int width) {
    if (width == 2)
        for (uint64_t i = 0; i + 1 < total; i += 2) std::swap(bytes[i], bytes[i + 1]);
    else
        for (uint64_t i = 0; i + 3 < total; i += 4) {
            std::swap(bytes[i], bytes[i + 3]);
            std::swap(bytes[i + 1], bytes[i + 2]);
        }
}

} // namespace

bool decodeBlocks(TIFF* tif, ErrorSink& sink, uint64_t fileBytes, uint32_t first, uint32_t count,
                   const std::function<uint64_t(uint32_t)>& decodedBytes, uint64_t rowBytes, const BlockSink& place) {
    if (!fastDecoding() || count == 0) return false;
    uint16_t compression = COMPRESSION_NONE, predictor = PREDICTOR_NONE, fill = FILLORDER_MSB2LSB, bps = 1, spp = 1,
             planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const bool lzw = compression == COMPRESSION_LZW;
    if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE && !lzw) return false;
    // On one thread the LZW reader here is no faster than libtiff's (0.97 to 1.26 of its time): it is worth
    // taking only where the blocks are shared out.
    if (lzw && analysisThreads() < 2) return false;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    // Whatever libtiff would do beyond inflating, byte order and the integer predictor stays with libtiff.
    if (fill != FILLORDER_MSB2LSB || (predictor != PREDICTOR_NONE && predictor != PREDICTOR_HORIZONTAL)) return false;
    if (bps != 1 && bps != 2 && bps != 4 && bps != 8 && bps != 16 && bps != 32) return false;
    const bool differenced = predictor == PREDICTOR_HORIZONTAL;
    if (differenced && (bps < 8 || format == SAMPLEFORMAT_IEEEFP)) return false;
    const unsigned perPixel = planar == PLANARCONFIG_SEPARATE ? 1u : spp;
    const uint64_t sampleSize = bps >= 8 ? bps / 8u : 1u;
    if (rowBytes == 0 || (bps >= 8 && rowBytes % (sampleSize * perPixel) != 0)) return false;
    const bool swapped = TIFFIsByteSwapped(tif) != 0 && bps > 8;
    const bool tiled = TIFFIsTiled(tif) != 0;
    // The sizes are checked before anything is allocated for them.
    std::vector<uint64_t> storedBytes;
    try {
        storedBytes.resize(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t stored = TIFFGetStrileByteCount(tif, first + i);
        const uint64_t decoded = decodedBytes(i);
        if (stored < 2 || stored > fileBytes || decoded == 0 || decoded > kMaxDecodedBlock || decoded % rowBytes != 0)
            return false;
        storedBytes[i] = stored;
    }

    struct Scratch {
        libdeflate_decompressor* inflater = nullptr;
        std::unique_ptr<LzwTable> table;
        std::vector<uint8_t> in, out;
        ~Scratch() {
            if (inflater) libdeflate_free_decompressor(inflater);
        }
    };
    const unsigned threads = std::clamp<unsigned>(analysisThreads(), 1, count);
    std::unique_ptr<Scratch[]> scratch(new (std::nothrow) Scratch[threads]);
    if (!scratch) return false;
    const ErrorSink before = sink;
    std::mutex readLock;
    std::atomic<bool> failed{false};
    runOnThreads(count, threads, [&](size_t k, unsigned worker) {
        if (failed.load(std::memory_order_relaxed)) return;
        Scratch& s = scratch[worker];
        const auto block = static_cast<uint32_t>(k);
        const uint64_t stored = storedBytes[block];
        const uint64_t decoded = decodedBytes(block);
        try {
            if (lzw && !s.table) s.table = std::make_unique<LzwTable>();
            if (!lzw && !s.inflater) s.inflater = libdeflate_alloc_decompressor();
            if (s.in.size() < stored) s.in.resize(static_cast<size_t>(stored));
            if (s.out.size() < decoded + kLzwSlack) s.out.resize(static_cast<size_t>(decoded + kLzwSlack));
        } catch (const std::bad_alloc&) {
            failed = true;
            return;
        }
        if (!lzw && !s.inflater) {
            failed = true;
            return;
        }
        {
            const std::lock_guard lock(readLock);
            const tmsize_t got = tiled ? TIFFReadRawTile(tif, first + block, s.in.data(), static_cast<tmsize_t>(stored))
                                       : TIFFReadRawStrip(tif, first + block, s.in.data(), static_cast<tmsize_t>(stored));
            if (got != static_cast<tmsize_t>(stored) || sink.failed) {
                failed = true;
                return;
            }
        }
        if (lzw) {
            // Files of libtiff before 5.0 wrote codes least significant bit first; libtiff tells them by
            // their first bytes and reads them itself.
            if ((s.in[0] == 0 && (s.in[1] & 1)) ||
                !lzwDecode(s.in.data(), static_cast<size_t>(stored), s.out.data(), static_cast<size_t>(decoded), *s.table)) {
                failed = true;
                return;
            }
        } else {
            // zlib holds a stream to the window its header declares, libdeflate to 32 KiB: a smaller window
            // is taken only when it covers the whole block, so that no distance can reach beyond it.
            const unsigned windowBits = (s.in[0] >> 4) + 8u;
            if ((s.in[0] & 0x0F) != 8 || windowBits > 15 || (windowBits < 15 && decoded > (uint64_t{1} << windowBits))) {
                failed = true;
                return;
            }
            // Data after the stream's end is passed over, as libtiff does.
            size_t used = 0;
            if (libdeflate_zlib_decompress_ex(s.inflater, s.in.data(), static_cast<size_t>(stored), s.out.data(),
                                              static_cast<size_t>(decoded), &used, nullptr) != LIBDEFLATE_SUCCESS) {
                failed = true;
                return;
            }
        }
        if (swapped) swapBytes(s.out.data(), decoded, bps / 8);
        if (differenced) {
            if (bps == 8) accumulate<uint8_t>(s.out.data(), decoded, rowBytes, perPixel);
            else if (bps == 16) accumulate<uint16_t>(s.out.data(), decoded, rowBytes, perPixel);
            else accumulate<uint32_t>(s.out.data(), decoded, rowBytes, perPixel);
        }
        place(block, s.out.data());
    });
    if (failed) {
        // libtiff's own reader starts afresh and says what is wrong, if anything is.
        sink = before;
        return false;
    }
    return true;
}

} // namespace quadrel::tiff_detail
