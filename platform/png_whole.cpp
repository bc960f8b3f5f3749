// SPDX-License-Identifier: BSD-3-Clause
#include "platform/png_whole.h"

#include "platform/codec_limits.h"
#include "platform/large_buffer.h"
#include "platform/row_watch.h"
#include "platform/thread_team.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace quadrel::png_whole {

namespace {

// The sides libpng is told to accept (png_set_user_limits in codec_png.cpp), and the largest chunk it
// reads (png_set_chunk_malloc_max): beyond them it refuses the file, so this reader declines it.
constexpr uint32_t kMaxSide = 65535;
constexpr uint32_t kMaxChunk = 64u << 20;
// File reads go through a buffer of this size; larger pieces of image data are read straight into place.
constexpr size_t kReadPiece = size_t{1} << 18;

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t bigEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

uint32_t chunkType(const char (&name)[5]) {
    return bigEndian32(reinterpret_cast<const uint8_t*>(name));
}

// Reads the file from its start, in order.
class Reader {
public:
    explicit Reader(const Source& s) : m_source(s) {}

    uint64_t size() const { return m_source.fd >= 0 ? m_source.fileSize : m_source.bytes.size(); }
    uint64_t position() const { return m_pos; }

    // False at the end of the data or when the file cannot be read.
    bool read(uint8_t* out, size_t n) {
        if (n > size() - m_pos) return false;
        if (m_source.fd < 0) {
            std::memcpy(out, m_source.bytes.data() + m_pos, n);
            m_pos += n;
            return true;
        }
        while (n > 0) {
            if (m_at == m_have && n >= kReadPiece) {
                // Large pieces go straight to their place.
                if (!readFile(out, n)) return false;
                return true;
            }
            if (m_at == m_have && !fill()) return false;
            const size_t k = std::min(n, m_have - m_at);
            std::memcpy(out, m_buffer.data() + m_at, k);
            m_at += k;
            m_pos += k;
            out += k;
            n -= k;
        }
        return true;
    }

private:
    bool readFile(uint8_t* out, size_t n) {
        while (n > 0) {
            const ssize_t got = preadSome(out, n);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<size_t>(got);
            m_pos += static_cast<uint64_t>(got);
        }
        return true;
    }

    bool fill() {
        if (m_buffer.empty()) m_buffer.resize(kReadPiece);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadPiece, size() - m_pos));
        m_at = m_have = 0;
        if (want == 0) return false;
        const ssize_t got = preadSome(m_buffer.data(), want);
        if (got <= 0) return false;
        m_have = static_cast<size_t>(got);
        return true;
    }

    ssize_t preadSome(uint8_t* out, size_t n) {
        ssize_t got;
        do {
            got = ::pread(m_source.fd, out, n, static_cast<off_t>(m_pos));
        } while (got < 0 && errno == EINTR);
        return got;
    }

    Source m_source;
    uint64_t m_pos = 0;
    std::vector<uint8_t> m_buffer;
    size_t m_at = 0, m_have = 0;
};

// What the chunks of a plain file say, and its image data gathered.
struct Chunks {
    uint32_t width = 0, height = 0;
    int depth = 0, colourType = 0;
    std::vector<uint32_t> palette; // 0xAARRGGBB
    uint32_t resX = 0, resY = 0;   // pixels per metre, 0 when not given in metres
    LargeBuffer<uint8_t> idat;
    size_t idatBytes = 0;
};

bool validHeader(int depth, int colourType) {
    switch (colourType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

int channelsOf(int colourType) {
    return (colourType == 3 ? 1 : (colourType & 2 ? 3 : 1)) + (colourType & 4 ? 1 : 0);
}

// Bytes of the samples of one row, without the filter byte.
uint64_t rowBytesOf(const Chunks& c) {
    return (uint64_t{c.width} * static_cast<uint64_t>(channelsOf(c.colourType)) * static_cast<uint64_t>(c.depth) + 7) / 8;
}

// Reads every chunk up to IEND. `outputBytes` is what the decoded picture will take, for the memory check;
// `wanted` says whether the header is one the caller decodes. False to decline.
template <typename Wanted>
bool readChunks(Reader& in, Chunks& c, const Wanted& wanted, uint64_t outputBytesPerPixel) {
    uint8_t signature[8];
    if (!in.read(signature, 8) || std::memcmp(signature, kSignature, 8) != 0) return false;
    bool haveHeader = false, havePalette = false, havePhys = false, inImageData = false, imageDataDone = false;
    std::vector<uint8_t> data;
    for (;;) {
        uint8_t head[8];
        if (!in.read(head, 8)) return false;
        const uint32_t length = bigEndian32(head), type = bigEndian32(head + 4);
        if (length > kMaxChunk) return false;
        for (int i = 4; i < 8; ++i) {
            const uint8_t b = head[i];
            if (!((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))) return false;
        }
        const bool critical = (head[4] & 0x20) == 0;
        uint32_t crc = libdeflate_crc32(0, head + 4, 4);
        if (!haveHeader && type != chunkType("IHDR")) return false;
        if (type == chunkType("IDAT")) {
            if (imageDataDone || (c.colourType == 3 && !havePalette)) return false;
            if (!inImageData) {
                inImageData = true;
                // Room for all the image data the rest of the file could hold; only what is written is
                // ever touched.
                const uint64_t capacity = in.size() - in.position();
                const uint64_t pixels = uint64_t{c.width} * c.height;
                const uint64_t rawBytes = (rowBytesOf(c) + 1) * c.height;
                const uint64_t available = availableMemory();
                if (available > 0 && capacity + rawBytes + pixels * outputBytesPerPixel > available) return false;
                try {
                    c.idat = LargeBuffer<uint8_t>(static_cast<size_t>(capacity));
                } catch (const std::bad_alloc&) {
                    return false;
                }
            }
            if (length > c.idat.size() - c.idatBytes) return false;
            uint8_t* at = c.idat.data() + c.idatBytes;
            if (!in.read(at, length)) return false;
            crc = libdeflate_crc32(crc, at, length);
            c.idatBytes += length;
        } else {
            if (inImageData) {
                inImageData = false;
                imageDataDone = true;
            }
            // Only the chunks whose contents matter are kept; the others are checked and passed over.
            const bool keep = type == chunkType("IHDR") || type == chunkType("PLTE") || type == chunkType("pHYs");
            if (keep) {
                data.resize(length);
                if (!in.read(data.data(), length)) return false;
                crc = libdeflate_crc32(crc, data.data(), length);
            } else {
                uint8_t piece[4096];
                for (uint32_t left = length; left > 0;) {
                    const uint32_t k = std::min<uint32_t>(left, sizeof piece);
                    if (!in.read(piece, k)) return false;
                    crc = libdeflate_crc32(crc, piece, k);
                    left -= k;
                }
            }
        }
        uint8_t stored[4];
        if (!in.read(stored, 4) || bigEndian32(stored) != crc) return false;

        if (type == chunkType("IHDR")) {
            if (haveHeader || length != 13) return false;
            haveHeader = true;
            c.width = bigEndian32(data.data());
            c.height = bigEndian32(data.data() + 4);
            c.depth = data[8];
            c.colourType = data[9];
            // Compression and filter method 0, not interlaced.
            if (data[10] != 0 || data[11] != 0 || data[12] != 0) return false;
            if (c.width == 0 || c.height == 0 || c.width > kMaxSide || c.height > kMaxSide) return false;
            if (!validHeader(c.depth, c.colourType) || !wanted(c.depth, c.colourType)) return false;
            // The size checks come before anything the picture's size decides is allocated; their messages
            // are libpng's route's to give.
            std::string error;
            if (!plausibleImageSize(c.width, c.height, in.size(), error) || !fitsLimits(c.width, c.height, error))
                return false;
        } else if (type == chunkType("PLTE")) {
            if (c.colourType != 3 || havePalette || inImageData || imageDataDone || length == 0 || length % 3 != 0 ||
                length / 3 > (1u << c.depth))
                return false;
            havePalette = true;
            for (uint32_t i = 0; i < length / 3; ++i)
                c.palette.push_back(0xFF000000u | static_cast<uint32_t>(data[3 * i]) << 16 |
                                    static_cast<uint32_t>(data[3 * i + 1]) << 8 | data[3 * i + 2]);
        } else if (type == chunkType("pHYs")) {
            if (havePhys || imageDataDone || length != 9) return false;
            havePhys = true;
            if (data[8] == 1) {
                c.resX = bigEndian32(data.data());
                c.resY = bigEndian32(data.data() + 4);
            }
        } else if (type == chunkType("IEND")) {
            return length == 0 && imageDataDone;
        } else if (type == chunkType("tRNS")) {
            return false; // transparency goes through libpng's transforms
        } else if (critical && type != chunkType("IDAT")) {
            return false;
        }
    }
}

// Undoes the filter of one row: `raw` as stored, `prior` the previous row unfiltered (zeros for the
// first), `out` this row unfiltered; `n` bytes, `bpp` bytes per complete pixel (at least 1).
void unfilterRow(uint8_t filter, const uint8_t* raw, const uint8_t* prior, uint8_t* out, size_t n, size_t bpp) {
    switch (filter) {
    case 0: std::memcpy(out, raw, n); break;
    case 1:
        for (size_t i = 0; i < bpp && i < n; ++i) out[i] = raw[i];
        for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(raw[i] + out[i - bpp]);
        break;
    case 2:
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(raw[i] + prior[i]);
        break;
    case 3:
        for (size_t i = 0; i < bpp && i < n; ++i) out[i] = static_cast<uint8_t>(raw[i] + (prior[i] >> 1));
        for (size_t i = bpp; i < n; ++i)
            out[i] = static_cast<uint8_t>(raw[i] + ((static_cast<unsigned>(out[i - bpp]) + prior[i]) >> 1));
        break;
    default:
        for (size_t i = 0; i < bpp && i < n; ++i) out[i] = static_cast<uint8_t>(raw[i] + prior[i]);
        for (size_t i = bpp; i < n; ++i) {
            const int a = out[i - bpp], b = prior[i], c = prior[i - bpp];
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
            out[i] = static_cast<uint8_t>(raw[i] + predicted);
        }
        break;
    }
}

// Inflates the gathered image data into `raw` (exactly `rawBytes`), checks every row's filter and hands
// each unfiltered row to `row(y, samples)`. False when the data is not exactly the picture's rows.
template <typename RowFn>
bool inflateRows(const Chunks& c, uint8_t* raw, uint64_t rawBytes, const RowFn& row) {
    // zlib holds a stream to the window its header declares, libdeflate to 32 KiB: a smaller window is
    // taken only when it covers all the rows (as libpng's writer chooses it for small pictures), so that no
    // distance can reach beyond it. A stream with data after its end, which libpng warns about, is left to it.
    if (c.idatBytes < 2) return false;
    const unsigned windowBits = (c.idat[0] >> 4) + 8u;
    if (windowBits > 15 || (windowBits < 15 && rawBytes > (uint64_t{1} << windowBits))) return false;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d) return false;
    size_t used = 0;
    const libdeflate_result r = libdeflate_zlib_decompress_ex(d, c.idat.data(), c.idatBytes, raw,
                                                              static_cast<size_t>(rawBytes), &used, nullptr);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS || used != c.idatBytes) return false;
    const size_t n = static_cast<size_t>(rowBytesOf(c));
    const size_t stride = n + 1;
    for (uint32_t y = 0; y < c.height; ++y)
        if (raw[stride * y] > 4) return false;
    const size_t bpp = std::max<size_t>(1, static_cast<size_t>(channelsOf(c.colourType) * c.depth / 8));
    std::vector<uint8_t> rows;
    try {
        rows.assign(2 * n, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint8_t* prior = rows.data();
    uint8_t* current = rows.data() + n;
    for (uint32_t y = 0; y < c.height; ++y) {
        const uint8_t* stored = raw + stride * y;
        unfilterRow(stored[0], stored + 1, prior, current, n, bpp);
        row(y, current);
        std::swap(prior, current);
    }
    return true;
}

// Where the rows are inflated to: the end of the picture's own memory when they fit there (each
// picture row is written only after its stored row was unfiltered, and never reaches the next stored
// row), else a buffer of their own.
struct RawPlace {
    LargeBuffer<uint8_t> own;
    uint8_t* at = nullptr;
};

bool placeRaw(RawPlace& place, uint8_t* picture, uint64_t pictureBytes, uint64_t rawBytes, bool fitsInPicture) {
    if (fitsInPicture) {
        place.at = picture + (pictureBytes - rawBytes);
        return true;
    }
    try {
        place.own = LargeBuffer<uint8_t>(static_cast<size_t>(rawBytes));
    } catch (const std::bad_alloc&) {
        return false;
    }
    place.at = place.own.data();
    return true;
}

} // namespace

BitmapPtr decodePicture(const Source& source) {
    Reader file(source);
    Chunks c;
    const auto wanted = [](int depth, int colourType) {
        return colourType == 0 || colourType == 3 || ((colourType == 2 || colourType == 6) && depth == 8);
    };
    // The colour pictures take 4 bytes per pixel, the others 1.
    if (!readChunks(file, c, wanted, 4)) return nullptr;
    const bool indexed = c.colourType == 0 || c.colourType == 3;
    Status st = Status::Ok;
    BitmapPtr picture;
    try {
        picture = Bitmap::create(static_cast<int>(c.width), static_cast<int>(c.height),
                                 indexed ? PixelFormat::Indexed8 : PixelFormat::Argb32, &st);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!picture) return nullptr;
    if (c.colourType == 3) {
        Palette palette{};
        std::copy(c.palette.begin(), c.palette.end(), palette.begin());
        picture->setPalette(palette, static_cast<int>(c.palette.size()));
    } else if (indexed) {
        picture->setPalette(greyPalette(), 256);
    }

    const uint64_t rowBytes = rowBytesOf(c);
    const uint64_t rawBytes = (rowBytes + 1) * c.height;
    const auto stride = static_cast<uint64_t>(picture->stride());
    const uint64_t pictureBytes = stride * c.height;
    RawPlace place;
    if (!placeRaw(place, picture->row(0), pictureBytes, rawBytes, stride >= rowBytes + 1)) return nullptr;
    // The picture's pages are made on another core while this one inflates into them.
    const PageMaker pages(picture->row(0), static_cast<size_t>(pictureBytes));

    const uint32_t w = c.width, h = c.height;
    const int depth = c.depth;
    Bitmap& bmp = *picture;
    const size_t pixelBytes = indexed ? w : size_t{w} * 4;
    const auto convert = [&](uint32_t y, const uint8_t* in) {
        uint8_t* out = bmp.row(static_cast<int>(y));
        if (c.colourType == 2) {
            auto* o = reinterpret_cast<uint32_t*>(out);
            for (uint32_t x = 0; x < w; ++x, in += 3)
                o[x] = 0xFF000000u | static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
        } else if (c.colourType == 6) {
            auto* o = reinterpret_cast<uint32_t*>(out);
            for (uint32_t x = 0; x < w; ++x, in += 4)
                o[x] = static_cast<uint32_t>(in[3]) << 24 | static_cast<uint32_t>(in[0]) << 16 |
                       static_cast<uint32_t>(in[1]) << 8 | in[2];
        } else if (depth == 8) {
            std::memcpy(out, in, w);
        } else if (depth == 16) {
            // The high byte of each sample, as libpng's strip_16 keeps it.
            for (uint32_t x = 0; x < w; ++x) out[x] = in[2 * x];
        } else {
            // Packed samples, first pixel in the high bits. Grey levels are spread over 0..255 as libpng's
            // expand_gray_1_2_4_to_8 does; palette indices stay as they are.
            const unsigned perByte = 8u / static_cast<unsigned>(depth), mask = (1u << depth) - 1;
            const unsigned scale = c.colourType == 0 ? 255u / mask : 1u;
            for (uint32_t x = 0; x < w; ++x) {
                const unsigned shift = 8 - static_cast<unsigned>(depth) * (x % perByte + 1);
                out[x] = static_cast<uint8_t>(((in[x / perByte] >> shift) & mask) * scale);
            }
        }
        // The padding of a row holds no stored samples.
        if (stride > pixelBytes) std::memset(out + pixelBytes, 0, static_cast<size_t>(stride - pixelBytes));
        if (y + 1 < h) reportRowsReady(picture, static_cast<int>(y + 1));
    };
    if (!inflateRows(c, place.at, rawBytes, convert)) return nullptr;
    reportRowsReady(picture, static_cast<int>(h));
    if (c.resX > 0 && c.resY > 0)
        picture->setResolution(static_cast<float>(c.resX * 0.0254), static_cast<float>(c.resY * 0.0254));
    return picture;
}

NativePlanePtr decodeDeepChannel(const Source& source, int channel, uint32_t& resX, uint32_t& resY) {
    Reader file(source);
    Chunks c;
    const auto wanted = [](int depth, int colourType) { return depth == 16 && colourType != 3; };
    if (!readChunks(file, c, wanted, 2)) return nullptr;
    const int samples = channelsOf(c.colourType);
    if (channel < 0 || channel >= samples) return nullptr;
    NativePlanePtr plane;
    try {
        plane = NativePlane::create(static_cast<int>(c.width), static_cast<int>(c.height), SampleType::UInt16);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!plane) return nullptr;
    plane->setFileBits(16);
    const uint64_t rawBytes = (rowBytesOf(c) + 1) * c.height;
    RawPlace place;
    if (!placeRaw(place, nullptr, 0, rawBytes, false)) return nullptr;
    const uint32_t w = c.width;
    const size_t step = static_cast<size_t>(samples) * 2;
    const auto convert = [&](uint32_t y, const uint8_t* in) {
        uint16_t* out = plane->row<uint16_t>(static_cast<int>(y));
        in += static_cast<size_t>(channel) * 2;
        for (uint32_t x = 0; x < w; ++x, in += step) out[x] = static_cast<uint16_t>(in[0] << 8 | in[1]);
    };
    if (!inflateRows(c, place.at, rawBytes, convert)) return nullptr;
    resX = c.resX;
    resY = c.resY;
    return plane;
}

} // namespace quadrel::png_whole
