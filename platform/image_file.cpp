// SPDX-License-Identifier: BSD-3-Clause
#include "platform/image_file.h"

#include "platform/codec_bmp.h"
#include "platform/codec_jpeg.h"
#include "platform/codec_png.h"
#include "platform/codec_tiff.h"
#include "platform/replace_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace quadrel {

namespace {

// Compares two strings byte by byte, folding only ASCII 'a' to 'z' to upper case; other bytes must
// match exactly and strings of different length never match, so ".jpg" equals ".JPG" but ".jpg"
// never equals ".jpeg".
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char ca = a[i], cb = b[i];
        if (ca >= 'a' && ca <= 'z') ca = static_cast<char>(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z') cb = static_cast<char>(cb - 'a' + 'A');
        if (ca != cb) return false;
    }
    return true;
}

// Fixes the quality at kDefaultJpegQuality so that the JPEG encoder has the EncodeFunction
// signature and can sit in the encoder table.
bool encodeJpegDefault(const Bitmap& b, std::vector<uint8_t>& out, std::string& error) {
    return encodeJpeg(b, out, error, kDefaultJpegQuality);
}

} // namespace

// The signatures are tried in a fixed order and the first that matches decides; data matching none
// is Unknown.
ImageFormat detectImageFormat(std::span<const uint8_t> bytes) {
    if (isPng(bytes)) return ImageFormat::Png;
    if (isJpeg(bytes)) return ImageFormat::Jpeg;
    if (isTiff(bytes)) return ImageFormat::Tiff;
    if (isBmp(bytes)) return ImageFormat::Bmp;
    return ImageFormat::Unknown;
}

// Unknown falls out of the switch to the shared failure below, which is the only place this
// function writes `error` itself.
BitmapPtr decodeImage(std::span<const uint8_t> bytes, std::string& error) {
    switch (detectImageFormat(bytes)) {
    case ImageFormat::Png:
        return decodePng(bytes, error);
    case ImageFormat::Jpeg:
        return decodeJpeg(bytes, error);
    case ImageFormat::Tiff:
        return decodeTiff(bytes, error);
    case ImageFormat::Bmp:
        return decodeBmp(bytes, error);
    case ImageFormat::Unknown:
        break;
    }
    error = "unknown image format";
    return nullptr;
}

BitmapPtr openImageFile(const std::string& path, std::string& error) {
    // Opening at the end with std::ios::ate lets tellg give the size before any memory is taken.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot open " + path;
        return nullptr;
    }
    const std::streamoff size = in.tellg();
    // tellg is negative when the size cannot be told; anything above kMaxImageFileBytes (2 GiB) is
    // refused before the buffer is allocated.
    if (size < 0 || static_cast<uint64_t>(size) > kMaxImageFileBytes) {
        error = "the file is too large to be a picture: " + path;
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    // A failed allocation is reported as a reason instead of escaping as an exception.
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        error = "not enough memory to read " + path;
        return nullptr;
    }
    // The stream still stands at the end because of ate, so it must go back to the start before
    // reading.
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        error = "cannot read " + path;
        return nullptr;
    }
    return decodeImage(bytes, error);
}

const std::vector<ImageEncoder>& imageEncoders() {
    // Built once on first use. The order matters, because findEncoderForExtension returns the
    // first encoder whose patterns match.
    static const std::vector<ImageEncoder> encoders = {
        {"BMP", "*.BMP;*.DIB;*.RLE", "image/bmp", encodeBmp},
        {"JPEG", "*.JPG;*.JPEG;*.JPE;*.JFIF", "image/jpeg", encodeJpegDefault},
        {"TIFF", "*.TIF;*.TIFF", "image/tiff", encodeTiff},
        {"PNG", "*.PNG", "image/png", encodePng},
    };
    return encoders;
}

std::string pathExtension(std::string_view path) {
    // Only '/' divides folders, and the dot is searched within the file name alone: "dir.v2/file"
    // gives "", "a.tar.gz" gives ".gz" and ".hidden" gives ".hidden".
    const size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    return std::string(name.substr(dot));
}

const ImageEncoder* findEncoderForExtension(std::string_view extension) {
    if (extension.empty()) return nullptr;
    for (const ImageEncoder& e : imageEncoders()) {
        std::string_view patterns = e.filenameExtension;
        // Each ";"-separated pattern is reduced to its extension, so "*.JPE" gives ".JPE"; an
        // empty pattern gives an empty extension and is skipped.
        while (!patterns.empty()) {
            const size_t semi = patterns.find(';');
            const std::string_view pattern = patterns.substr(0, semi);
            patterns = semi == std::string_view::npos ? std::string_view() : patterns.substr(semi + 1);
            const std::string ext = pathExtension(pattern);
            if (!ext.empty() && equalsNoCase(ext, extension)) return &e;
        }
    }
    return nullptr;
}

namespace {

bool writeAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Partial writes continue from `done`, and EINTR retries. A write of zero bytes counts as
        // failure so that the loop cannot spin.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool writeFileReplacing(const std::string& requested, std::span<const uint8_t> bytes, std::string& error) {
    ReplacementFile file;
    std::string why;
    // Short-circuiting keeps the order: bytes are written only into an opened replacement, and the
    // commit runs only once every byte is written. A failure in writeAll leaves `why` empty, so
    // errno gives the reason.
    if (!file.open(requested, why) || !writeAll(file.fd(), bytes) || !file.commit(why)) {
        // The replacement's reasons begin with what failed ("cannot write in its folder: ...").
        if (why.empty()) why = std::string("cannot write: ") + std::strerror(errno);
        error = requested + ": " + why;
        return false;
    }
    return true;
}

bool saveWithEncoder(const Bitmap& bitmap, const std::string& path, const ImageEncoder& encoder, std::string& error) {
    std::vector<uint8_t> bytes;
    // When the encoder refuses the picture, its own reason stays in `error` and nothing is
    // written.
    if (!encoder.encode(bitmap, bytes, error)) return false;
    return writeFileReplacing(path, bytes, error);
}

bool saveImage(const Bitmap& bitmap, const std::string& path, const DocumentImageRoute& documentRoute,
               std::string& error) {
    // Cleared first, so a return with no matching encoder or a failed document route leaves
    // `error` empty.
    error.clear();
    const std::string ext = pathExtension(path);
    // ".ddm" is checked before the encoder table; without a route, the result is false.
    if (equalsNoCase(ext, ".ddm")) return documentRoute ? documentRoute(bitmap, path) : false;
    const ImageEncoder* encoder = findEncoderForExtension(ext);
    if (!encoder) return false;
    return saveWithEncoder(bitmap, path, *encoder, error);
}

bool saveImage(const Bitmap& bitmap, const std::string& path, const DocumentImageRoute& documentRoute) {
    std::string error;
    return saveImage(bitmap, path, documentRoute, error);
}

} // namespace quadrel
