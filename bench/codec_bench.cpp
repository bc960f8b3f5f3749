// SPDX-License-Identifier: BSD-3-Clause
// The codec choices measured: PNG decoders on the benchmark picture, and the Deflate level of the document's
// image and mask items. Built and run by bench/codecs.sh; not part of the program.
//
//   codec_bench png PICTURE.png [RUNS]     libpng with its filler and swap transforms (the decoder until now),
//                                          libpng rows widened by hand (the decoder now), libspng
//   codec_bench deflate ITEM.tif...        every strip of each item compressed as zlib level 6 did before and
//                                          as libdeflate does at levels 1 to 9: time and size
#include <libdeflate.h>
#include <png.h>
#include <spng.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Processor time of the calling thread alone, in seconds, so work elsewhere on a busy machine
// stays out of the CPU column.
double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Steady clock in seconds from its own epoch; only the difference of two readings means anything.
double wallNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Cursor for the libpng read callback: the whole file in memory and the offset of the next unread
// byte, which never passes the vector's size.
struct Reader {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};

// The test subtracts pos from the size instead of adding n to pos, so a huge n cannot wrap; a
// short file raises png_error, which jumps back to the decoder's setjmp and makes it return false.
void readData(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (n > r->bytes->size() - r->pos) png_error(png, "unexpected end");
    std::memcpy(out, r->bytes->data() + r->pos, n);
    r->pos += n;
}

// Decodes an 8-bit RGB or RGBA PNG into 0xAARRGGBB pixels.
bool libpngTransforms(const std::vector<uint8_t>& bytes, std::vector<uint32_t>& out, uint32_t& w, uint32_t& h) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Every png_error after this point lands here with a nonzero result; the structs are freed and
    // the decode reports failure.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    Reader r{&bytes, 0};
    png_set_read_fn(png, &r, readData);
    png_read_info(png, info);
    w = png_get_image_width(png, info);
    h = png_get_image_height(png, info);
    // Filler appends an opaque alpha byte to RGB rows and bgr puts the bytes in B,G,R,A order,
    // which read as a uint32 on a little-endian machine is 0xAARRGGBB; RGBA input keeps its own
    // alpha.
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    png_read_update_info(png, info);
    // Rows land straight in out at y*w pixels, so out must already hold w*h elements; png() sizes
    // it from the IHDR before the call.
    for (uint32_t y = 0; y < h; ++y) png_read_row(png, reinterpret_cast<png_bytep>(out.data() + size_t{y} * w), nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Turns w packed 8-bit pixels at the start of row into w 0xAARRGGBB words in place; the row needs
// room for 4*w bytes, and any channel count other than 4 is read as RGB.
void widen(uint8_t* row, uint32_t w, int channels) {
    auto* out = reinterpret_cast<uint32_t*>(row);
    // RGBA pixel x is read from and written to the same four bytes, all read before the store, so
    // a forward pass is enough.
    if (channels == 4) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* in = row + size_t{x} * 4;
            out[x] = uint32_t{in[3]} << 24 | uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
        }
    } else {
        // RGB grows from 3 to 4 bytes a pixel, so the pass runs from the last pixel down: the
        // store for pixel x covers bytes 4x to 4x+3, all at or past 3x, which belong to pixels
        // already read; with w=4, pixel 3 reads bytes 9-11 and writes 12-15 first.
        for (uint32_t x = w; x-- > 0;) {
            const uint8_t* in = row + size_t{x} * 3;
            out[x] = 0xFF000000u | uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
        }
    }
}

// libpng without transforms: each row arrives packed in its own destination row and widen expands
// it there.
bool libpngRows(const std::vector<uint8_t>& bytes, std::vector<uint32_t>& out, uint32_t& w, uint32_t& h) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    Reader r{&bytes, 0};
    png_set_read_fn(png, &r, readData);
    png_read_info(png, info);
    w = png_get_image_width(png, info);
    h = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    png_read_update_info(png, info);
    for (uint32_t y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint8_t*>(out.data() + size_t{y} * w);
        png_read_row(png, row, nullptr);
        widen(row, w, channels);
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// The same scheme with libspng: progressive decoding in the file's own format hands out rows one
// at a time, each decoded into its destination row and widened.
bool libspngRows(const std::vector<uint8_t>& bytes, std::vector<uint32_t>& out, uint32_t& w, uint32_t& h) {
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx) return false;
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    spng_ihdr ihdr{};
    // Any nonzero code skips decoding and the loop, so the context is freed and false returned.
    int e = spng_get_ihdr(ctx, &ihdr);
    const int channels = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4 : 3;
    w = ihdr.width;
    h = ihdr.height;
    if (!e) e = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
    spng_row_info row{};
    while (!e) {
        e = spng_get_row_info(ctx, &row);
        if (e) break;
        auto* dst = reinterpret_cast<uint8_t*>(out.data() + size_t{row.row_num} * w);
        // The last row returns SPNG_EOI while still filling dst, so it is widened too; only that
        // code counts as success below.
        e = spng_decode_row(ctx, dst, size_t{w} * channels);
        if (!e || e == SPNG_EOI) widen(dst, w, channels);
    }
    spng_ctx_free(ctx);
    return e == SPNG_EOI;
}

int png(const char* path, int runs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // 33 bytes are the PNG signature (8) plus the whole IHDR chunk (4 length, 4 type, 13 data, 4
    // CRC), enough for the width and height read below.
    if (bytes.size() < 33) return 1;
    using Decoder = std::function<bool(const std::vector<uint8_t>&, std::vector<uint32_t>&, uint32_t&, uint32_t&)>;
    const std::pair<const char*, Decoder> decoders[] = {
        {"libpng, filler and swap transforms", libpngTransforms},
        {"libpng, rows widened by the decoder", libpngRows},
        {"libspng, rows widened by the decoder", libspngRows},
    };
    std::vector<uint32_t> reference;
    std::printf("%-40s %12s %12s\n", "PNG decoder", "CPU median", "wall median");
    for (const auto& [name, decode] : decoders) {
        std::vector<double> cpu, wall;
        std::vector<uint32_t> pixels;
        for (int i = 0; i < runs; ++i) {
            // The picture's memory is touched before the clock starts, as the program's zeroed bitmap is.
            auto be32 = [&](size_t at) {
                return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
            };
            // Width and height are the first two big-endian IHDR fields, at offsets 16 and 20.
            uint32_t w = be32(16), h = be32(20);
            pixels.assign(size_t{w} * h, 0);
            const double c0 = cpuNow(), w0 = wallNow();
            if (!decode(bytes, pixels, w, h)) {
                std::fprintf(stderr, "%s: cannot decode %s\n", name, path);
                return 1;
            }
            cpu.push_back(cpuNow() - c0);
            wall.push_back(wallNow() - w0);
        }
        // The first decoder in the table sets the reference from its last run; each later one must
        // match it pixel for pixel.
        if (reference.empty()) reference = pixels;
        else if (pixels != reference) {
            std::fprintf(stderr, "%s decodes other pixels\n", name);
            return 1;
        }
        std::sort(cpu.begin(), cpu.end());
        std::sort(wall.begin(), wall.end());
        // Index size/2 is the median for odd counts and the upper middle value for even ones:
        // index 2 of 5, index 3 of 6.
        std::printf("%-40s %11.3fs %11.3fs\n", name, cpu[cpu.size() / 2], wall[wall.size() / 2]);
    }
    return 0;
}

int deflate(int count, char** paths) {
    std::printf("%-12s %-16s %12s %14s\n", "item", "compressor", "CPU time", "bytes");
    for (int a = 0; a < count; ++a) {
        TIFF* tif = TIFFOpen(paths[a], "r");
        if (!tif) return 1;
        uint32_t h = 0, rps = 0;
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        // Without the tag the default row count can far exceed the height, so it is clamped to h,
        // giving one strip.
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        rps = std::min(rps, h);
        const auto line = static_cast<size_t>(TIFFScanlineSize(tif));
        std::vector<uint8_t> raw(line * h);
        for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(tif, raw.data() + line * y, y, 0);
        TIFFClose(tif);
        // One output buffer serves every strip: twice the largest strip plus 1024 bytes, well
        // beyond Deflate's worst-case growth.
        std::vector<uint8_t> out(line * rps * 2 + 1024);
        const std::string name = std::strrchr(paths[a], '/') ? std::strrchr(paths[a], '/') + 1 : paths[a];
        // Compresses each strip in order and sums the sizes; the last strip keeps the remaining h
        // - y rows, so h=1000 with rps=256 gives 256, 256, 256 and 232 rows.
        auto strips = [&](const std::function<size_t(const uint8_t*, size_t)>& compress) {
            size_t total = 0;
            for (uint32_t y = 0; y < h; y += rps) total += compress(raw.data() + line * y, line * std::min(rps, h - y));
            return total;
        };
        double c0 = cpuNow();
        // compress2 writes a zlib stream, the same framing as libdeflate_zlib_compress, so the
        // sizes compare directly.
        size_t bytes = strips([&](const uint8_t* in, size_t n) {
            uLongf size = out.size();
            compress2(out.data(), &size, in, n, 6);
            return static_cast<size_t>(size);
        });
        std::printf("%-12s %-16s %11.3fs %14zu\n", name.c_str(), "zlib 6", cpuNow() - c0, bytes);
        for (int level = 1; level <= 9; ++level) {
            // The compressor is built before the clock starts, so only compression is timed.
            libdeflate_compressor* c = libdeflate_alloc_compressor(level);
            c0 = cpuNow();
            bytes = strips([&](const uint8_t* in, size_t n) { return libdeflate_zlib_compress(c, in, n, out.data(), out.size()); });
            std::printf("%-12s libdeflate %-5d %11.3fs %14zu\n", name.c_str(), level, cpuNow() - c0, bytes);
            libdeflate_free_compressor(c);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "png") == 0) return png(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
    if (argc >= 3 && std::strcmp(argv[1], "deflate") == 0) return deflate(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: codec_bench png PICTURE.png [RUNS] | codec_bench deflate ITEM.tif...\n");
    return 2;
}
