// SPDX-License-Identifier: BSD-3-Clause
#include "platform/codec_png.h"
#include "platform/row_watch.h"

#include "platform/codec_limits.h"
#include "platform/decode_paths.h"
#include "platform/png_whole.h"

#include <cerrno>
#include <unistd.h>
#include <algorithm>
#include <new>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <png.h>

namespace quadrel {

namespace {

// Pictures beyond this are refused before anything is allocated.
constexpr uint32_t kMaxSide = 65535;

// Where libpng's bytes come from: memory, or a file read a piece at a time (a large PNG is never held
// whole beside its picture).
struct Reader {
    // In memory mode `bytes` and `pos` are used and fd stays -1. In file mode, fd, fileSize and
    // filePos follow the file, while buffer holds one chunk of which the bytes from `at` to `have`
    // are not yet handed to libpng.
    std::span<const uint8_t> bytes;
    size_t pos = 0;
    int fd = -1;
    uint64_t fileSize = 0;
    uint64_t filePos = 0;
    std::vector<uint8_t> buffer;
    size_t at = 0, have = 0;

    // The byte count the plausibility check weighs the header's pixel count against.
    uint64_t size() const { return fd >= 0 ? fileSize : bytes.size(); }
};

struct ErrorSink {
    // Carries libpng's message from onError to the code after setjmp, which is the only place it
    // can be turned into the caller's error text.
    std::string message;
};

void onError(png_structp png, png_const_charp msg) {
    auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
    if (sink) sink->message = msg ? msg : "damaged PNG";
    // png_longjmp never returns, and libpng requires that an error handler not return to it.
    png_longjmp(png, 1);
}

// Warnings are dropped, and decoding goes on past them.
void onWarning(png_structp, png_const_charp) {}

// Hands libpng exactly n bytes or raises png_error; libpng is never given a short read.
void readData(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->fd < 0) {
        // Written as a comparison against what is left rather than pos + n, so a huge n cannot
        // wrap around and pass.
        if (n > r->bytes.size() - r->pos) png_error(png, "unexpected end of the PNG data");
        std::memcpy(out, r->bytes.data() + r->pos, n);
        r->pos += n;
        return;
    }
    while (n > 0) {
        if (r->at == r->have) {
            // Never past the size the file had when it was opened: the checks on the picture's size used it.
            const uint64_t left = r->fileSize - r->filePos;
            if (left == 0) png_error(png, "unexpected end of the PNG data");
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, r->buffer.size()));
            ssize_t got;
            do {
                // pread with an explicit offset never uses or moves the descriptor's own position;
                // a read interrupted by a signal is retried.
                got = ::pread(r->fd, r->buffer.data(), want, static_cast<off_t>(r->filePos));
            } while (got < 0 && errno == EINTR);
            if (got < 0) png_error(png, "the file cannot be read");
            // Zero bytes before fileSize is reached means the file became shorter after it was
            // opened.
            if (got == 0) png_error(png, "unexpected end of the PNG data");
            r->filePos += static_cast<uint64_t>(got);
            r->at = 0;
            r->have = static_cast<size_t>(got);
        }
        // Copies what the chunk still holds and refills for the rest. With have = 100, at = 90 and
        // n = 30, ten bytes come from this chunk and twenty from the next one.
        const size_t k = std::min(n, r->have - r->at);
        std::memcpy(out, r->buffer.data() + r->at, k);
        r->at += k;
        out += k;
        n -= k;
    }
}

void writeData(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    // The encoder's output grows as libpng writes; flushData has nothing to flush for a vector.
    out->insert(out->end(), data, data + n);
}

void flushData(png_structp) {}

BitmapPtr decodePngFrom(Reader& reader, std::string& error);

} // namespace

bool isPng(std::span<const uint8_t> bytes) {
    // Needs the whole 8-byte PNG signature.
    return bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0;
}

BitmapPtr decodePng(std::span<const uint8_t> bytes, std::string& error) {
    if (!isPng(bytes)) {
        error = "not a PNG file";
        return nullptr;
    }
    // fd stays -1, so readData serves these bytes from memory.
    Reader reader{bytes, 0};
    return decodePngFrom(reader, error);
}

namespace {

BitmapPtr decodePngFrom(Reader& reader, std::string& error) {
    // Plain files are inflated whole; the rest, damaged ones among them, are read by libpng as they stream in.
    if (fastDecoding())
        if (BitmapPtr picture = png_whole::decodePicture({reader.bytes, reader.fd, reader.fileSize})) return picture;
    ErrorSink sink;
    // The sink is passed as the error pointer so that onError can store the message in it.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, onError, onWarning);
    if (!png) {
        error = "out of memory";
        return nullptr;
    }
    png_infop info = png_create_info_struct(png);
    // What the decoding builds lives on the heap, made before the jump point: a longjmp out of libpng
    // then skips no destructor and reads no local changed after setjmp.
    struct State {
        BitmapPtr result;
        std::vector<png_bytep> rows;
        std::string sizeError;
        bool beyondLimits = false; // the error is the limit's whole message
    };
    // The unique_ptr itself is never changed after setjmp, so it stays valid on the jump path and
    // frees any half-built bitmap when the function returns.
    const std::unique_ptr<State> state = std::make_unique<State>();
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        // A refusal by the limits is shown as its full message, unprefixed; anything else is
        // reported as a damaged file.
        error = state->beyondLimits ? state->sizeError
                                    : (sink.message.empty() ? "damaged PNG" : "damaged PNG: " + sink.message);
        return nullptr;
    }
    // Names for the state's members, so that the code below never holds what it builds in plain
    // locals.
    BitmapPtr& result = state->result;
    std::vector<png_bytep>& rows = state->rows;
    png_set_read_fn(png, &reader, readData);
    // Caps each side at 65535 and each ancillary chunk at 64 MiB, so that a chunk's length field
    // cannot demand an allocation of any size.
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(png, 64u << 20);
    // Reads the chunks up to the first image data, which fills in the size, depth and colour type
    // used below.
    png_read_info(png, info);

    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    const int colourType = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    // A few bytes must not make us allocate gigabytes: the size has to fit what the data can hold.
    if (!plausibleImageSize(w, h, reader.size(), state->sizeError)) png_error(png, state->sizeError.c_str());
    // Marked first, so that the jump path shows this message as it stands.
    if (!fitsLimits(w, h, state->sizeError)) {
        state->beyondLimits = true;
        png_error(png, state->sizeError.c_str());
    }

    // 8-bit RGB and RGBA, the pictures cameras and scripts write, are read as the file's own samples and
    // turned into BGRA here: libpng's filler and swap transforms cost as much as the whole inflate.
    const bool rawColour = depth == 8 && (colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGB_ALPHA) &&
                           !png_get_valid(png, info, PNG_INFO_tRNS) &&
                           png_get_interlace_type(png, info) == PNG_INTERLACE_NONE;
    // Grey and palette pictures without transparency become Indexed8. paletteCount stays 256 for
    // grey, which uses the full grey table.
    bool indexed = false;
    Palette palette{};
    int paletteCount = 256;
    // 16-bit grey is cut to 8 bits, and 1-, 2- and 4-bit grey is widened to 8, so that each byte
    // is an index into the grey table.
    if (colourType == PNG_COLOR_TYPE_GRAY && !png_get_valid(png, info, PNG_INFO_tRNS)) {
        indexed = true;
        if (depth == 16) png_set_strip_16(png);
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        palette = greyPalette();
    } else if (colourType == PNG_COLOR_TYPE_PALETTE && !png_get_valid(png, info, PNG_INFO_tRNS)) {
        indexed = true;
        // Packing spreads 1-, 2- and 4-bit indices to one byte each, without changing their
        // values.
        if (depth < 8) png_set_packing(png);
        png_colorp entries = nullptr;
        int n = 0;
        png_get_PLTE(png, info, &entries, &n);
        // At most 256 entries are kept, each stored as opaque 0xFFRRGGBB because this branch only
        // runs without tRNS.
        paletteCount = std::min(n, 256);
        for (int i = 0; i < paletteCount; ++i)
            palette[static_cast<size_t>(i)] = 0xFF000000u | static_cast<uint32_t>(entries[i].red) << 16 |
                                              static_cast<uint32_t>(entries[i].green) << 8 | entries[i].blue;
    } else if (!rawColour) {
        // Everything else as 8-bit BGRA, which is 0xAARRGGBB in memory.
        if (depth == 16) png_set_strip_16(png);
        // This branch gets palette or grey pictures with transparency, grey with alpha, 16-bit or
        // interlaced colour, and 8-bit RGB with tRNS. The transforms turn all of them into R, G, B
        // and alpha, with the filler adding an opaque alpha where the file has none, and bgr then
        // swaps to B, G, R, A.
        if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
        if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
        if (colourType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        png_set_bgr(png);
    }
    // Lets png_read_row and png_read_image hand back whole deinterlaced rows when the file is
    // interlaced.
    png_set_interlace_handling(png);
    // Must follow the transforms, so that libpng's row size reflects them.
    png_read_update_info(png, info);

    Status st = Status::Ok;
    result = Bitmap::create(static_cast<int>(w), static_cast<int>(h),
                            indexed ? PixelFormat::Indexed8 : PixelFormat::Argb32, &st);
    // png_error jumps to the setjmp above, where result is freed with the state.
    if (!result) png_error(png, "not enough memory for the picture");
    if (indexed) result->setPalette(palette, paletteCount);
    if (rawColour) {
        // Each row is read into the start of its own bitmap row and widened in place: from the right for
        // RGB, so that no sample is overwritten before it is read.
        const bool alpha = colourType == PNG_COLOR_TYPE_RGB_ALPHA;
        for (png_uint_32 y = 0; y < h; ++y) {
            uint8_t* row = result->row(static_cast<int>(y));
            // The file's row is 3w or 4w bytes, and it fits in the bitmap row, which holds 4w.
            png_read_row(png, row, nullptr);
            uint32_t* out = result->row32(static_cast<int>(y));
            if (alpha) {
                for (png_uint_32 x = 0; x < w; ++x) {
                    const uint8_t* in = row + static_cast<size_t>(x) * 4;
                    out[x] = static_cast<uint32_t>(in[3]) << 24 | static_cast<uint32_t>(in[0]) << 16 |
                             static_cast<uint32_t>(in[1]) << 8 | in[2];
                }
            } else {
                // Pixel x is read from bytes 3x to 3x+2 and written to bytes 4x to 4x+3. The bytes
                // it overwrites belong only to pixels right of x, which were already converted, so
                // the loop has to run from the right.
                for (png_uint_32 x = w; x-- > 0;) {
                    const uint8_t* in = row + static_cast<size_t>(x) * 3;
                    out[x] = 0xFF000000u | static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 |
                             in[2];
                }
            }
            // Publishes the count of rows decoded so far after each row, but not after the last
            // one.
            if (y + 1 < h) reportRowsReady(result, static_cast<int>(y + 1));
        }
    } else if (png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) {
        for (png_uint_32 y = 0; y < h; ++y) {
            png_read_row(png, result->row(static_cast<int>(y)), nullptr);
            if (y + 1 < h) reportRowsReady(result, static_cast<int>(y + 1));
        }
    } else {
        // In an interlaced file each pass revisits rows, so libpng is given every bitmap row at
        // once and fills them in place; no partial rows are reported on this path.
        rows.resize(h);
        for (png_uint_32 y = 0; y < h; ++y)
            rows[y] = result->row(static_cast<int>(y));
        png_read_image(png, rows.data());
    }
    // Reads the chunks after the image data and checks them, so a fault there still fails the
    // decode; a pHYs chunk placed after the data is found here.
    png_read_end(png, nullptr);
    // The last row counts as final only once the file's end has been read without fault.
    reportRowsReady(result, static_cast<int>(h));

    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    // pHYs gives pixels per metre, and × 0.0254 turns that into dots per inch: 3780 becomes
    // 96.012. An unknown unit, which only gives an aspect ratio, is ignored.
    if (png_get_pHYs(png, info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER && resX > 0 && resY > 0)
        result->setResolution(static_cast<float>(resX * 0.0254), static_cast<float>(resY * 0.0254));
    png_destroy_read_struct(&png, &info, nullptr);
    // Moves the bitmap out of the state before the state is freed on return.
    return std::move(result);
}

} // namespace

bool encodePng(const Bitmap& bitmap, std::vector<uint8_t>& out, std::string& error) {
    ErrorSink sink;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onError, onWarning);
    if (!png) {
        error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    const int w = bitmap.width(), h = bitmap.height();
    // On the heap and made before the jump point, like the decoder's state.
    const std::unique_ptr<std::vector<png_byte>> rowHolder = std::make_unique<std::vector<png_byte>>();
    std::vector<png_byte>& row = *rowHolder;
    out.clear();
    // The row buffer and out are not locals changed after setjmp, so the jump path can rely on
    // them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "cannot encode PNG: " + sink.message;
        return false;
    }
    png_set_write_fn(png, &out, writeData, flushData);
    const bool indexed = bitmap.pixelFormat() == PixelFormat::Indexed8;
    // An Argb32 bitmap is written with alpha only when some pixel's top byte is not 0xFF; the scan
    // stops at the first such pixel. Any other non-indexed format counts as opaque.
    bool opaque = true;
    if (!indexed && bitmap.pixelFormat() == PixelFormat::Argb32) {
        for (int y = 0; y < h && opaque; ++y)
            for (int x = 0; x < w; ++x)
                if ((bitmap.row32(y)[x] >> 24) != 0xFF) {
                    opaque = false;
                    break;
                }
    }
    const int colourType = indexed ? PNG_COLOR_TYPE_PALETTE : (opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (indexed) {
        png_color entries[256];
        png_byte alpha[256];
        // A bitmap with no palette count writes all 256 table entries.
        const int n = bitmap.paletteCount() > 0 ? bitmap.paletteCount() : 256;
        bool anyAlpha = false;
        for (int i = 0; i < n; ++i) {
            const uint32_t c = bitmap.palette()[static_cast<size_t>(i)];
            entries[i] = {static_cast<png_byte>(c >> 16), static_cast<png_byte>(c >> 8), static_cast<png_byte>(c)};
            // Each entry's alpha comes from its top byte, and tRNS is written only when some entry
            // is not fully opaque.
            alpha[i] = static_cast<png_byte>(c >> 24);
            anyAlpha |= alpha[i] != 0xFF;
        }
        png_set_PLTE(png, info, entries, n);
        if (anyAlpha) png_set_tRNS(png, info, alpha, n, nullptr);
    }
    if (bitmap.hasResolution()) {
        // Dots per inch are converted back to pixels per metre: 96 becomes 3780.
        png_set_pHYs(png, info, static_cast<png_uint_32>(std::lround(bitmap.horizontalResolution() / 0.0254)),
                     static_cast<png_uint_32>(std::lround(bitmap.verticalResolution() / 0.0254)), PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    const size_t channels = indexed ? 1 : (opaque ? 3 : 4);
    row.resize(static_cast<size_t>(w) * channels);
    for (int y = 0; y < h; ++y) {
        if (indexed) {
            std::memcpy(row.data(), bitmap.row(y), static_cast<size_t>(w));
        } else {
            const uint32_t* in = bitmap.row32(y);
            for (int x = 0; x < w; ++x) {
                const uint32_t p = in[x];
                png_byte* o = row.data() + static_cast<size_t>(x) * channels;
                // The file wants R, G, B and then A, so each 0xAARRGGBB pixel is unpacked from the
                // top byte down.
                o[0] = static_cast<png_byte>(p >> 16);
                o[1] = static_cast<png_byte>(p >> 8);
                o[2] = static_cast<png_byte>(p);
                if (channels == 4) o[3] = static_cast<png_byte>(p >> 24);
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace quadrel

namespace quadrel {

namespace {

// Everything the 16-bit reader touches after setjmp lives here, created before it: a longjmp out of
// libpng then skips no destructor.
struct DeepPngState {
    // The reader is moved in, so readData's pointer stays fixed while libpng runs.
    ErrorSink sink;
    Reader reader;
    std::string sizeError;
    std::vector<uint16_t> line;
    NativePlanePtr plane;
    std::string failure;
    png_uint_32 resX = 0, resY = 0;
};

// Reads the 16-bit samples of channel `channel` (0-based) into st.plane; false with st.failure set.
bool readDeepPng(png_structp png, png_infop info, DeepPngState& st, int channel) {
    // A png_error raised while reading the rows jumps here. A half-filled plane is dropped so that
    // it is never shown.
    if (setjmp(png_jmpbuf(png))) {
        st.failure = st.sink.message.empty() ? "damaged PNG" : "damaged PNG: " + st.sink.message;
        st.plane.reset();
        return false;
    }
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    const int colourType = png_get_color_type(png, info);
    // Grey gives 1 sample, grey with alpha 2, RGB 3 and RGBA 4. The channel is taken at that
    // stride: channel 2 of RGBA is at x × 4 + 2.
    const int samples = (colourType & PNG_COLOR_MASK_COLOR ? 3 : 1) + (colourType & PNG_COLOR_MASK_ALPHA ? 1 : 0);
    // Rows are read one at a time without interlace handling, so only plain row order is read.
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
        st.failure = "unsupported PNG: interlaced 16-bit pictures";
        return false;
    }
    if (!plausibleImageSize(w, h, st.reader.size(), st.sizeError)) png_error(png, st.sizeError.c_str());
    // A refusal by the limits returns without jumping, with its message kept as it stands.
    if (!fitsLimits(w, h, st.sizeError)) {
        st.failure = st.sizeError;
        return false;
    }
    png_set_swap(png); // samples in the machine's byte order
    png_read_update_info(png, info);
    st.plane = NativePlane::create(static_cast<int>(w), static_cast<int>(h), SampleType::UInt16);
    if (!st.plane) png_error(png, "not enough memory for the picture");
    st.plane->setFileBits(16);
    // One row of every sample of the file, of which a single channel is kept.
    st.line.resize(static_cast<size_t>(w) * static_cast<size_t>(samples));
    for (png_uint_32 y = 0; y < h; ++y) {
        png_read_row(png, reinterpret_cast<png_bytep>(st.line.data()), nullptr);
        uint16_t* out = st.plane->row<uint16_t>(static_cast<int>(y));
        for (png_uint_32 x = 0; x < w; ++x) out[x] = st.line[static_cast<size_t>(x) * samples + channel];
    }
    png_read_end(png, nullptr);
    int unit = 0;
    // Only a resolution in pixels per metre is kept; otherwise both values are cleared.
    if (!png_get_pHYs(png, info, &st.resX, &st.resY, &unit) || unit != PNG_RESOLUTION_METER) st.resX = st.resY = 0;
    return true;
}

} // namespace

namespace {

DecodeResult finishDeepPng(DeepPngState& st, ImageLayout& layout, int channel, DecodedImage& out);

// `header` holds the file's first 33 bytes, `reader` the whole file from its start.
DecodeResult decodePngImageFrom(std::span<const uint8_t> header, Reader& reader, const ImageChoice& choice,
                                DecodedImage& out) {
    // Cleared first, so a failure never leaves a previous picture in out.
    out = DecodedImage{};
    ImageLayout& layout = out.layout;
    layout.format = ImageFormat::Png;
    layout.container = "PNG";
    // A PNG has a single page, index 0.
    if (choice.page && *choice.page != 0)
        return {DecodeFailure::BadChoice, "there is no page " + std::to_string(*choice.page + 1) + ": the file has 1 page"};
    // The header alone says whether this is a 16-bit picture.
    if (header.size() < 33 || !isPng(header)) return {DecodeFailure::Unreadable, "not a PNG file"};
    // Byte 24 is the IHDR bit depth and byte 25 its colour type: 8 signature bytes, plus 8 of
    // chunk length and type, plus 4 each of width and height.
    const int depth = header[24], colourType = header[25];
    if (depth != 16) {
        std::string error;
        out.picture = decodePngFrom(reader, error);
        if (!out.picture) return {DecodeFailure::Unreadable, error};
        // An Indexed8 result from a colour type other than palette can only come from the grey
        // branch.
        const bool grey = out.picture->pixelFormat() == PixelFormat::Indexed8 && colourType != PNG_COLOR_TYPE_PALETTE;
        layout.width = out.picture->width();
        layout.height = out.picture->height();
        layout.bitsPerSample = depth;
        layout.channels = grey || colourType == PNG_COLOR_TYPE_PALETTE || colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 1 : 3;
        layout.photometric = colourType == PNG_COLOR_TYPE_PALETTE ? "palette" : (layout.channels == 1 ? "grey" : "RGB");
        return {};
    }
    // A 16-bit picture is read as one channel into a plane of 16-bit samples, with a display
    // picture made from it.
    layout.ordinaryPicture = false;
    layout.sampleType = SampleType::UInt16;
    layout.bitsPerSample = 16;
    layout.channels = colourType & PNG_COLOR_MASK_COLOR ? 3 : 1;
    layout.photometric = layout.channels == 3 ? "RGB" : "grey";
    // Colour needs the caller to name a channel; an alpha channel is never offered as one.
    if (layout.channels > 1 && !choice.channel) return {DecodeFailure::NeedsChannel, "3 channels"};
    const int channel = layout.channels > 1 ? *choice.channel : 0;
    // Messages number channels from 1, while the choice counts from 0.
    if (channel < 0 || channel >= layout.channels)
        return {DecodeFailure::BadChoice, "there is no channel " + std::to_string(channel + 1) + ": the file has " +
                                              std::to_string(layout.channels) + " channels"};

    // Held on the heap: what a longjmp leaves behind must not be an automatic object modified after setjmp.
    auto state = std::make_unique<DeepPngState>();
    DeepPngState& st = *state;
    // When the fast path yields a plane, libpng is never set up.
    if (fastDecoding())
        st.plane = png_whole::decodeDeepChannel({reader.bytes, reader.fd, reader.fileSize}, channel, st.resX, st.resY);
    if (st.plane) return finishDeepPng(st, layout, channel, out);
    st.reader = std::move(reader);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st.sink, onError, onWarning);
    if (!png) return {DecodeFailure::Unreadable, "out of memory"};
    png_infop info = png_create_info_struct(png);
    // A missing info struct, or an error inside png_read_info, both lead to the else branch.
    if (info && !setjmp(png_jmpbuf(png))) {
        png_set_read_fn(png, &st.reader, readData);
        png_set_user_limits(png, kMaxSide, kMaxSide);
        png_set_chunk_malloc_max(png, 64u << 20);
        png_read_info(png, info);
        // No libpng call follows this one: its own jump buffer is gone when it returns.
        readDeepPng(png, info, st, channel);
    } else if (st.failure.empty()) {
        // Reached when png_read_info raised an error or the info struct could not be made; a
        // failure readDeepPng already set is kept.
        st.failure = st.sink.message.empty() ? "damaged PNG" : "damaged PNG: " + st.sink.message;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    // A refusal by the limits leaves no plane but its own message, which is returned in place of
    // the generic one.
    if (!st.plane || !st.failure.empty())
        return {DecodeFailure::Unreadable, st.failure.empty() ? "damaged PNG" : st.failure};
    return finishDeepPng(st, layout, channel, out);
}

// The plane read, with its range, display picture and resolution.
DecodeResult finishDeepPng(DeepPngState& st, ImageLayout& layout, int channel, DecodedImage& out) {
    out.plane = st.plane;
    out.plane->computeRange();
    layout.width = out.plane->width();
    layout.height = out.plane->height();
    // -1 marks a single-channel file, where no channel was chosen.
    out.channel = layout.channels > 1 ? channel : -1;
    out.displayRange = defaultDisplayRange(*out.plane);
    // The 8-bit picture for display is made from the plane through the default display range.
    out.picture = displayPicture(*out.plane, out.displayRange);
    if (!out.picture) return {DecodeFailure::Unreadable, "out of memory for the display picture"};
    if (st.resX > 0 && st.resY > 0)
        out.picture->setResolution(static_cast<float>(st.resX * 0.0254), static_cast<float>(st.resY * 0.0254));
    return {};
}

} // namespace

DecodeResult decodePngImage(std::span<const uint8_t> bytes, const ImageChoice& choice, DecodedImage& out) {
    // In memory the whole file is also its own header.
    Reader reader{bytes, 0};
    return decodePngImageFrom(bytes, reader, choice, out);
}

DecodeResult decodePngFile(int fd, uint64_t size, const ImageChoice& choice, DecodedImage& out) {
    // The signature (8 bytes) plus the IHDR chunk (25 bytes). A shorter read reaches
    // decodePngImageFrom as a short header, which is then reported as not a PNG file.
    uint8_t header[33] = {};
    ssize_t got;
    do {
        got = ::pread(fd, header, sizeof header, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return {DecodeFailure::Unreadable, std::string("cannot read: ") + std::strerror(errno)};
    Reader reader;
    reader.fd = fd;
    reader.fileSize = size;
    try {
        // At most 256 KiB per refill, and at least one byte, even for an empty file.
        reader.buffer.resize(static_cast<size_t>(std::min<uint64_t>(size, uint64_t{1} << 18)) + 1);
    } catch (const std::bad_alloc&) {
        return {DecodeFailure::Unreadable, "out of memory"};
    }
    return decodePngImageFrom(std::span<const uint8_t>(header, static_cast<size_t>(got)), reader, choice, out);
}

} // namespace quadrel
