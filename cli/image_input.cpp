#include "cli/image_input.h"

#include "cli/analysis.h"

#include "platform/codec_png.h"
#include "platform/image_file.h"
#include "resources/sample_image.h"

#include <stdexcept>

namespace quadrel::cli {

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

std::string pictureName(const std::string& path) { return path.empty() ? "sample" : path; }

} // namespace quadrel::cli
