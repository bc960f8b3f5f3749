// SPDX-License-Identifier: BSD-3-Clause
#include "cli/image_input.h"

#include "cli/analysis.h"
#include "cli/output_file.h"

#include "platform/codec_limits.h"
#include "platform/codec_png.h"
#include "platform/image_file.h"
#include "platform/private_folder.h"
#include "resources/sample_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace quadrel::cli {

// An empty path decodes the bundled PNG from memory with the same choice. A failure there reports
// the decoder's own error, while a file's failure goes through decodeMessage.
DecodedImage loadPicture(const std::string& path, const ImageChoice& choice) {
    DecodedImage image;
    if (path.empty()) {
        const DecodeResult r = readImageMemory(sampleImagePng(), choice, image);
        if (!r.ok()) throw std::runtime_error("the bundled sample cannot be decoded: " + r.error);
        return image;
    }
    const DecodeResult r = readImageFile(path, choice, image);
    if (!r.ok()) throw std::runtime_error(decodeMessage(r));
    return image;
}

std::string pictureName(const std::string& path) {
    return path.empty() ? "sample" : path;
}

namespace {

// How a compound document (a .ddm) begins.
constexpr uint8_t kCompoundMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// The first bytes pass when any decoder recognises a format in them or when they begin with the
// compound-document header. Fewer than 8 bytes always pass.
bool startsLikeInput(const uint8_t* bytes, size_t n) {
    if (n < sizeof kCompoundMagic) return true; // too short to judge: the decoders say what is wrong
    return detectImageFormat(std::span<const uint8_t>(bytes, n)) != ImageFormat::Unknown ||
           std::equal(bytes, bytes + sizeof kCompoundMagic, kCompoundMagic);
}

} // namespace

// Stale folders are swept and signal cleanup is installed before the folder exists, so there is no
// moment when it is created but not yet covered.
StdinCopy::StdinCopy() {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
    removeStalePrivateFolders(base);
    // Named as the private folders are (quadrel-PID-...), so the sweep knows whose it is.
    std::string templ = base + "/quadrel-" + std::to_string(::getpid()) + "-stdin-XXXXXX";
    installOutputCleanup();
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("cannot keep standard input: " + std::string(std::strerror(errno)));
    m_folder = templ;
    m_path = m_folder + "/stdin";
    removeOnSignal(m_folder);
    removeOnSignal(m_path);
    // A constructor that throws never reaches its destructor, so the half-made copy is removed
    // here before the exception is rethrown.
    try {
        copy();
    } catch (...) {
        remove();
        throw;
    }
}

StdinCopy::~StdinCopy() {
    remove();
}

void StdinCopy::remove() {
    std::error_code ec;
    // Errors are swallowed through ec, so removal never throws, including from the destructor.
    std::filesystem::remove_all(m_folder, ec);
    keepOnSignal(m_path);
    keepOnSignal(m_folder);
}

void StdinCopy::copy() {
    auto fail = [](const std::string& why) { return std::runtime_error("cannot keep standard input: " + why); };
    // The "x" mode creates the file exclusively, so opening fails instead of writing into a file
    // that already exists.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(m_path.c_str(), "wbx"), std::fclose);
    if (!out) throw fail(std::strerror(errno));
    // The largest file a picture within the pixel limit can be: four 32-bit samples a pixel, uncompressed,
    // twice over for a document's label image and other items, and a megabyte for headers.
    const uint64_t bound = std::min(kMaxImageFileBytes, maxPixels() * 32 + (uint64_t{1} << 20));
    char buf[65536];
    uint64_t total = 0;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
        // Only the first chunk is checked against the known starts.
        if (total == 0 && !startsLikeInput(reinterpret_cast<const uint8_t*>(buf), n))
            throw std::runtime_error("-: standard input holds no picture or document this program reads");
        total += n;
        // The limit is checked before the write, so a chunk that goes past it is never written.
        if (total > bound)
            throw std::runtime_error("-: standard input holds more than " + std::to_string(bound) +
                                     " bytes, more than a picture within the pixel limit can take (--max-pixels)");
        if (std::fwrite(buf, 1, n, out.get()) != n) throw fail(std::strerror(errno));
    }
    // fread returns 0 both at end of file and on error; ferror tells the two apart.
    if (std::ferror(stdin))
        throw std::runtime_error("-: cannot read standard input: " + std::string(std::strerror(errno)));
    // Ownership is released first so the unique_ptr does not close the file a second time. fclose
    // also reports failures of buffered writes.
    if (std::fclose(out.release()) != 0) throw fail(std::strerror(errno));
}

} // namespace quadrel::cli
