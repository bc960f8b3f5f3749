// SPDX-License-Identifier: BSD-3-Clause
// TIFF files as microscopes write them: several pages, several samples per pixel, 1 to 32-bit integer and
// 32-bit float samples, OME and ImageJ metadata. Ordinary 8-bit pictures keep the colour reader they
// always had; everything else is read through libtiff's own scanline and tile reads, one page at a time.
#include "platform/tiff_source.h"

#include "platform/codec_limits.h"
#include "platform/codec_tiff_detail.h"
#include "platform/length_units.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>

namespace quadrel {

using namespace tiff_detail;

namespace {

// One strip or tile buffer never exceeds this (libtiff refuses larger single allocations too).
constexpr uint64_t kMaxBlockBytes = uint64_t{256} << 20;
// A file with more directories than this is not walked further.
constexpr int kMaxDirectories = 1 << 20;

// The fields of one directory that decide how it is read, with the defaults assumed where a tag is
// missing.
struct Directory {
    uint32_t width = 0, height = 0;
    uint16_t bps = 1, spp = 1, sampleFormat = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
    uint16_t extraSamples = 0;
    bool tiled = false;
};

// Width and height stay 0 when their tags are absent. A missing photometric tag is guessed: three
// or more samples count as RGB, fewer as grey.
Directory readDirectory(TIFF* tif) {
    Directory d;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &d.bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &d.spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &d.sampleFormat);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &d.photometric))
        d.photometric = d.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &d.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &d.compression);
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    // Only the count of extra samples is kept; their kinds are not looked at.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds)) d.extraSamples = count;
    d.tiled = TIFFIsTiled(tif) != 0;
    return d;
}

// Any model outside the listed ones is named "other".
const char* photometricName(uint16_t p) {
    switch (p) {
    case PHOTOMETRIC_MINISWHITE: return "grey (min-is-white)";
    case PHOTOMETRIC_MINISBLACK: return "grey";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_MASK: return "mask";
    case PHOTOMETRIC_SEPARATED: return "separated (CMYK)";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    default: return "other";
    }
}

// The sample type a directory's samples are held as, or a reason why they are not analysed.
bool sampleTypeOf(const Directory& d, SampleType& type, std::string& why) {
    // SAMPLEFORMAT_VOID is read as unsigned. Depths of 1, 2 and 4 bits are held as UInt8 and
    // unpacked one sample per byte by copySamples.
    const uint16_t f = d.sampleFormat;
    if (f == SAMPLEFORMAT_UINT || f == SAMPLEFORMAT_VOID) {
        switch (d.bps) {
        case 1:
        case 2:
        case 4:
        case 8: type = SampleType::UInt8; return true;
        case 16: type = SampleType::UInt16; return true;
        case 32: type = SampleType::UInt32; return true;
        default: break;
        }
        why = std::to_string(d.bps) + "-bit unsigned samples are not supported";
        return false;
    }
    // Signed samples are taken at 8, 16 or 32 bits only.
    if (f == SAMPLEFORMAT_INT) {
        if (d.bps == 8) type = SampleType::Int8;
        else if (d.bps == 16) type = SampleType::Int16;
        else if (d.bps == 32) type = SampleType::Int32;
        else {
            why = std::to_string(d.bps) + "-bit signed samples are not supported";
            return false;
        }
        return true;
    }
    if (f == SAMPLEFORMAT_IEEEFP) {
        if (d.bps == 32) {
            type = SampleType::Float32;
            return true;
        }
        why = std::to_string(d.bps) + "-bit floating-point samples are not supported";
        return false;
    }
    // Every format not matched above ends here with this message.
    why = "complex samples are not supported";
    return false;
}

// An 8-bit picture that libtiff's colour reader shows as it is: grey, palette, RGB(A), CMYK, YCbCr.
bool isOrdinaryPicture(const Directory& d) {
    // A depth above 8 bits, or a signed or floating format, sends the directory to the channel
    // reader instead.
    if (d.bps > 8 || (d.sampleFormat != SAMPLEFORMAT_UINT && d.sampleFormat != SAMPLEFORMAT_VOID)) return false;
    switch (d.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        // Grey, or grey with its alpha.
        return d.spp == 1 || (d.spp == 2 && d.extraSamples == 1);
    case PHOTOMETRIC_PALETTE: return d.spp == 1;
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_YCBCR:
    // Exactly three colour samples plus any extra ones are needed. Four samples with one extra
    // pass; four with none do not.
    case PHOTOMETRIC_CIELAB: return d.spp >= 3 && d.spp - d.extraSamples == 3;
    case PHOTOMETRIC_SEPARATED: return d.spp >= 4;
    default: return false;
    }
}

std::string attribute(const pugi::xml_node& n, const char* name) { return n.attribute(name).as_string(); }

// The text must be decimal, consumed whole, and in 1 to 2^24. "12 " or "0" fail and leave `out`
// unchanged.
bool positiveInt(const std::string& text, int& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v <= 0 || v > (1 << 24)) return false;
    out = static_cast<int>(v);
    return true;
}

// Physical size of a pixel edge from an OME attribute pair; none when absent or in a unit we do not know.
std::optional<double> omeLength(const pugi::xml_node& pixels, const char* value, const char* unit) {
    const pugi::xml_attribute a = pixels.attribute(value);
    if (!a) return std::nullopt;
    char* end = nullptr;
    const std::string text = a.as_string();
    const double v = std::strtod(text.c_str(), &end);
    // The number must fill the whole attribute and be finite and positive.
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v <= 0) return std::nullopt;
    const pugi::xml_attribute u = pixels.attribute(unit);
    // Without a unit attribute, a fixed default unit string is used. An unknown unit gives no
    // length at all.
    const std::optional<double> mm = millimetresPerUnit(u ? u.as_string() : "\xC2\xB5m");
    if (!mm) return std::nullopt;
    return v * *mm;
}

// Stores the directory order of a hyperstack whose channels are separate directories.
void orderPlanes(TiffPlan& plan, int channels, int pages, const std::string& order, int sizeZ) {
    // Strides of C, Z and T in directory order; the first letter after XY varies fastest.
    int stride = 1, strideC = 1, strideZ = 1, strideT = 1;
    // Strides follow the letters after "XY", the first growing fastest. With "XYCZT", 2 channels
    // and sizeZ 3, strideC is 1, strideZ is 2 and strideT is 6. sizeT is the number of pages
    // divided by sizeZ.
    const int sizeT = pages / std::max(sizeZ, 1);
    for (char c : order.substr(2)) {
        if (c == 'C') {
            strideC = stride;
            stride *= channels;
        } else if (c == 'Z') {
            strideZ = stride;
            stride *= sizeZ;
        } else if (c == 'T') {
            strideT = stride;
            stride *= sizeT;
        }
    }
    // There is one entry per channel per page, page-major: entry p*channels+c holds the directory
    // of channel c on page p. Page p splits into z = p % sizeZ and t = p / sizeZ. With the numbers
    // above, page 4 is z 1, t 1, so its channel 1 is directories[1 + 2 + 6] = directories[9].
    plan.planeDirectory.assign(static_cast<size_t>(channels) * static_cast<size_t>(pages), 0);
    for (int p = 0; p < pages; ++p) {
        const int z = p % sizeZ, t = p / sizeZ;
        for (int c = 0; c < channels; ++c)
            plan.planeDirectory[static_cast<size_t>(p) * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                plan.directories[static_cast<size_t>(c * strideC + z * strideZ + t * strideT)];
    }
}

// Gives the value of a hexadecimal digit, or -1 for any other character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ImageJ writes the description in ASCII, with what is not ASCII as \uXXXX ("unit=\u00B5m"): back to UTF-8.
std::string unescapeImageJ(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned code = 0;
        // An escape needs a backslash, a 'u' and four more characters within the text.
        bool escaped = text[i] == '\\' && i + 5 < text.size() && text[i + 1] == 'u';
        for (size_t k = 2; escaped && k < 6; ++k) {
            const int digit = hexDigit(text[i + k]);
            escaped = digit >= 0;
            // A non-digit makes escaped false, which ends the loop; the partial code is then not
            // used.
            code = code * 16 + static_cast<unsigned>(std::max(digit, 0));
        }
        if (!escaped || code == 0 || (code >= 0xD800 && code <= 0xDFFF)) {
            out += text[i];
            continue;
        }
        // Four hex digits reach at most 0xFFFF, so one to three UTF-8 bytes suffice. Code 0xE9
        // becomes 0xC3 0xA9.
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        // This lands on the last hex digit, which the loop's own increment then passes.
        i += 5;
    }
    return out;
}

// The ImageJ description: key=value lines.
std::optional<std::string> imageJValue(const std::string& description, const std::string& key) {
    // The first line beginning with "key=" wins, so "images" never matches "imagesX=". A trailing
    // carriage return is dropped, so CRLF descriptions work too.
    std::istringstream in(description);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, key.size() + 1, key + "=") == 0) return unescapeImageJ(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

// Reads OME or ImageJ metadata of the first directory into the plan. False (with the reason) when the
// metadata does not parse or promises planes the file does not hold.
bool applyMetadata(TIFF* tif, const Directory& first, TiffPlan& plan, std::string& error) {
    const char* desc = nullptr;
    // A missing or null description is not an error: the layout stays as planTiff set it.
    if (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc) || !desc) return true;
    const std::string description(desc);
    const int dirs = static_cast<int>(plan.directories.size());
    ImageLayout& layout = plan.layout;

    const size_t start = description.find_first_not_of(" \t\r\n");
    // Only a description whose first non-blank character is '<' and which contains "<OME" is
    // parsed as OME XML. Any other XML falls through to the ImageJ test.
    const bool looksXml = start != std::string::npos && description[start] == '<';
    if (looksXml && description.find("<OME") != std::string::npos) {
        pugi::xml_document doc;
        // The default parse flags, with doctype parsing turned off.
        const pugi::xml_parse_result r = doc.load_buffer(description.data(), description.size(),
                                                         pugi::parse_default & ~pugi::parse_doctype);
        if (!r) {
            error = std::string("damaged OME-TIFF: the OME description does not parse: ") + r.description();
            return false;
        }
        const pugi::xml_node pixels = doc.document_element().child("Image").child("Pixels");
        if (doc.document_element().name() != std::string("OME") || !pixels) {
            error = "damaged OME-TIFF: the OME description has no image";
            return false;
        }
        layout.container = "OME-TIFF";
        int sizeC = 1, sizeZ = 1, sizeT = 1;
        // All three sizes must be present and valid. A missing one is an error rather than a 1.
        if (!positiveInt(attribute(pixels, "SizeC"), sizeC) || !positiveInt(attribute(pixels, "SizeZ"), sizeZ) ||
            !positiveInt(attribute(pixels, "SizeT"), sizeT)) {
            error = "damaged OME-TIFF: the OME description gives no valid SizeC, SizeZ and SizeT";
            return false;
        }
        std::string order = attribute(pixels, "DimensionOrder");
        // Five letters, "XY" first, with C, Z and T present: the last three must be an arrangement
        // of C, Z and T, such as "XYZCT".
        if (order.size() != 5 || order.compare(0, 2, "XY") != 0 || order.find('C') == std::string::npos ||
            order.find('Z') == std::string::npos || order.find('T') == std::string::npos) {
            error = "damaged OME-TIFF: unknown DimensionOrder '" + order + "'";
            return false;
        }
        // Channels held as samples of one directory count once per directory.
        const int separate = first.spp > 1 ? std::max(1, sizeC / first.spp) : sizeC;
        // The product is taken in 64 bits, so large sizes cannot overflow before they are compared
        // with the directory count.
        const uint64_t planes = uint64_t{static_cast<uint32_t>(separate)} * static_cast<uint32_t>(sizeZ) *
                                static_cast<uint32_t>(sizeT);
        if (planes > static_cast<uint64_t>(dirs)) {
            error = "damaged OME-TIFF: the OME description announces " + std::to_string(planes) +
                    " planes but the file holds " + std::to_string(dirs);
            return false;
        }
        // Further directories belong to further images of the file; the first image is the one read.
        plan.directories.resize(static_cast<size_t>(planes));
        // Channels become directories only when each directory holds one sample. Otherwise every
        // plane is a page, and channels stay the samples planTiff counted.
        if (first.spp == 1 && sizeC > 1) {
            layout.channels = sizeC;
            layout.pages = sizeZ * sizeT;
            // The largest index orderPlanes builds is sizeC*sizeZ*sizeT - 1, the last of the
            // directories just kept.
            orderPlanes(plan, sizeC, layout.pages, order, sizeZ);
        } else {
            layout.pages = static_cast<int>(planes);
        }
        const std::optional<double> px = omeLength(pixels, "PhysicalSizeX", "PhysicalSizeXUnit");
        const std::optional<double> py = omeLength(pixels, "PhysicalSizeY", "PhysicalSizeYUnit");
        // When only one edge is given, the other takes the same value.
        if (px || py) layout.pixelSize = PixelSize{px ? *px : *py, py ? *py : *px, "OME"};
        return true;
    }

    // ImageJ descriptions are known only by beginning exactly with "ImageJ=".
    if (description.compare(0, 7, "ImageJ=") == 0) {
        layout.container = "ImageJ TIFF";
        int images = 1, channels = 1;
        // A malformed value such as "images=abc" falls back to 1 rather than failing.
        if (auto v = imageJValue(description, "images"); v && !positiveInt(*v, images)) images = 1;
        if (images > dirs) {
            error = "the ImageJ description announces " + std::to_string(images) + " images but the file holds " +
                    std::to_string(dirs) + " page" + (dirs == 1 ? "" : "s") +
                    ": stacks written without a directory per image are not read";
            return false;
        }
        // Only single-sample pages with more than one channel are split into channel directories.
        // Otherwise the page count from planTiff stays.
        if (auto v = imageJValue(description, "channels"); v && positiveInt(*v, channels) && channels > 1 &&
                                                           first.spp == 1) {
            if (images % channels != 0) {
                error = "damaged ImageJ TIFF: " + std::to_string(images) + " images do not split into " +
                        std::to_string(channels) + " channels";
                return false;
            }
            // Directories beyond the announced images are dropped.
            plan.directories.resize(static_cast<size_t>(images));
            layout.channels = channels;
            layout.pages = images / channels;
            // ImageJ stores hyperstacks channel first, then slice, then frame.
            orderPlanes(plan, channels, layout.pages, "XYCZT", layout.pages);
        }
        if (auto unit = imageJValue(description, "unit")) {
            float xres = 0, yres = 0;
            const std::optional<double> mm = millimetresPerUnit(*unit);
            // Resolution is in pixels per unit, so a pixel edge is the unit's millimetres divided
            // by it: 2 pixels per 0.001 mm unit gives 0.0005 mm. A Y resolution that is missing or
            // invalid takes the X one.
            if (mm && TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && xres > 0 && std::isfinite(xres)) {
                if (!TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) || !(yres > 0) || !std::isfinite(yres)) yres = xres;
                layout.pixelSize = PixelSize{*mm / xres, *mm / yres, "ImageJ"};
            }
        }
    }
    return true;
}

// Unpacks samples of `bits` bits (1, 2 or 4), most significant first, starting at sample index `first`
// and taking every `step`-th one.
void unpackBits(const uint8_t* in, int bits, size_t first, size_t step, uint8_t* out, size_t count) {
    // Sample n starts at bit n*bits, counted from the top of each byte. With 2 bits, sample 5
    // starts at bit 10: byte 1, shifted right by 8-2-2 = 4.
    const unsigned mask = (1u << bits) - 1u;
    for (size_t i = 0; i < count; ++i) {
        const size_t bit = (first + i * step) * static_cast<size_t>(bits);
        out[i] = static_cast<uint8_t>((in[bit >> 3] >> (8 - bits - (bit & 7))) & mask);
    }
}

// Copies `count` samples of one channel out of interleaved samples.
void copySamples(const uint8_t* in, int bits, int bytes, size_t first, size_t step, uint8_t* out, size_t count) {
    // Below 8 bits each sample comes out as one byte, and `bytes` is not used.
    if (bits < 8) {
        unpackBits(in, bits, first, step, out, count);
        return;
    }
    const size_t b = static_cast<size_t>(bytes);
    // One channel of contiguous samples is copied as a single block.
    if (step == 1) {
        std::memcpy(out, in + first * b, count * b);
        return;
    }
    for (size_t i = 0; i < count; ++i) std::memcpy(out + i * b, in + (first + i * step) * b, b);
}

DecodeResult fail(DecodeFailure f, std::string error) { return DecodeResult{f, std::move(error)}; }

// libtiff's own message is preferred when the sink caught one.
std::string sinkMessage(const ErrorSink& sink, const char* fallback) {
    return sink.message.empty() ? std::string(fallback) : sink.message;
}

// Reads channel `channel` of the current directory into a plane.
DecodeResult readPlane(TIFF* tif, ErrorSink& sink, const Directory& d, int channel, SampleType type,
                       uint64_t fileBytes, NativePlanePtr& out) {
    // The size checks run before anything is allocated.
    std::string sizeError;
    if (!plausibleImageSize(d.width, d.height, fileBytes, sizeError))
        return fail(DecodeFailure::Unreadable, "damaged TIFF: " + sizeError);
    if (!fitsLimits(d.width, d.height, sizeError)) return fail(DecodeFailure::Unreadable, sizeError);
    if (!stripsIntact(tif, sink, sizeError)) return fail(DecodeFailure::Unreadable, sizeError);
    // YCbCr channels can be split only when libtiff's JPEG codec hands back RGB, which
    // JPEGCOLORMODE_RGB asks for.
    if (d.photometric == PHOTOMETRIC_YCBCR) {
        if (d.compression != COMPRESSION_JPEG)
            return fail(DecodeFailure::Unsupported, "YCbCr pictures without JPEG compression cannot be split into channels");
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    Status st = Status::Ok;
    NativePlanePtr plane = NativePlane::create(static_cast<int>(d.width), static_cast<int>(d.height), type, &st);
    if (!plane) return fail(DecodeFailure::Unreadable, "out of memory for a picture of " + std::to_string(d.width) + " x " + std::to_string(d.height) + " pixels");
    plane->setFileBits(d.bps);
    const int bytes = sampleBytes(type);
    // Separate planes are read one sample plane at a time with step 1. Interleaved samples are
    // picked by offset and step: channel 2 of RGB is first 2, step 3, sample 0.
    const bool separate = d.planar == PLANARCONFIG_SEPARATE && d.spp > 1;
    const size_t step = separate ? 1 : d.spp;
    const size_t first = separate ? 0 : static_cast<size_t>(channel);
    const auto sample = static_cast<uint16_t>(separate ? channel : 0);

    if (!d.tiled) {
        const tmsize_t lineBytes = TIFFScanlineSize(tif);
        // The packed bytes a row needs for the samples read, rounded up: 100 pixels of 1-bit
        // samples need 13 bytes.
        const uint64_t needed = (uint64_t{d.width} * step * d.bps + 7) / 8;
        // A scanline shorter than that would be read past by copySamples.
        if (lineBytes <= 0 || static_cast<uint64_t>(lineBytes) < needed || static_cast<uint64_t>(lineBytes) > kMaxBlockBytes)
            return fail(DecodeFailure::Unreadable, "damaged TIFF: " + sinkMessage(sink, "impossible row size"));
        // Deflate and LZW strips are decoded on all threads; the rest, and strips that do not decode
        // exactly, row by row through libtiff.
        uint32_t rps = 0;
        // A missing or zero rows-per-strip means one strip holds the whole image. The value is
        // capped at the height.
        if (!TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps) || rps == 0) rps = d.height;
        rps = std::min(rps, d.height);
        // Strips per plane, rounded up: a height of 100 at 32 rows per strip gives 4, the last
        // holding 4 rows.
        const uint32_t perPlane = (d.height - 1) / rps + 1;
        const uint64_t rowBytes = static_cast<uint64_t>(lineBytes);
        const auto stripRows = [&](uint32_t i) { return std::min(rps, d.height - i * rps); };
        // The threaded path is tried only when the file holds exactly the expected strips. For
        // separate planes, sample k's strips start at k*perPlane. When decodeBlocks declines or
        // fails, it returns false, and the loop below reads every row through libtiff.
        const bool threaded =
            TIFFNumberOfStrips(tif) == perPlane * (separate ? d.spp : 1u) &&
            decodeBlocks(tif, sink, fileBytes, separate ? sample * perPlane : 0, perPlane,
                          [&](uint32_t i) { return rowBytes * stripRows(i); }, rowBytes,
                          [&](uint32_t i, const uint8_t* samples) {
                              const uint32_t y0 = i * rps;
                              for (uint32_t r = 0, rows = stripRows(i); r < rows; ++r)
                                  copySamples(samples + rowBytes * r, d.bps, bytes, first, step,
                                              plane->rowBytesAt(static_cast<int>(y0 + r)), d.width);
                          });
        std::vector<uint8_t> line(static_cast<size_t>(lineBytes));
        for (uint32_t y = 0; !threaded && y < d.height; ++y) {
            // A negative result, or an error the sink caught, stops the read. The row number is
            // added only when libtiff gave no message.
            if (TIFFReadScanline(tif, line.data(), y, sample) < 0 || sink.failed)
                return fail(DecodeFailure::Unreadable,
                            "damaged TIFF: " + sinkMessage(sink, "cannot read row ") +
                                (sink.message.empty() ? std::to_string(y) : ""));
            copySamples(line.data(), d.bps, bytes, first, step, plane->rowBytesAt(static_cast<int>(y)), d.width);
        }
    } else {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        // Edge tiles are stored at full size, so only their part inside the image is copied.
        const tmsize_t tileBytes = TIFFTileSize(tif);
        const uint64_t tileRow = (uint64_t{tw} * step * d.bps + 7) / 8;
        // tileRow is the packed bytes of one tile row for the samples read, and a tile must hold
        // th of them.
        if (tw == 0 || th == 0 || tileBytes <= 0 || static_cast<uint64_t>(tileBytes) > kMaxBlockBytes ||
            static_cast<uint64_t>(tileBytes) < tileRow * th)
            return fail(DecodeFailure::Unreadable, "damaged TIFF: " + sinkMessage(sink, "impossible tile size"));
        // Tiles across and down, rounded up: a width of 1000 with 256-wide tiles gives 4, the last
        // with 232 columns inside.
        const uint32_t across = (d.width - 1) / tw + 1, down = (d.height - 1) / th + 1;
        const uint64_t perPlane = uint64_t{across} * down;
        const auto placeTile = [&](uint32_t tx, uint32_t ty, const uint8_t* samples) {
            const uint32_t cols = std::min(tw, d.width - tx), rows = std::min(th, d.height - ty);
            for (uint32_t r = 0; r < rows; ++r)
                copySamples(samples + static_cast<size_t>(r) * tileRow, d.bps, bytes, first, step,
                            plane->rowBytesAt(static_cast<int>(ty + r)) + static_cast<size_t>(tx) * bytes, cols);
        };
        // Deflate and LZW tiles are decoded on all threads; the rest through libtiff, one tile after the other.
        const bool threaded =
            perPlane * (separate ? d.spp : 1u) == TIFFNumberOfTiles(tif) &&
            decodeBlocks(tif, sink, fileBytes, static_cast<uint32_t>(separate ? sample * perPlane : 0),
                          static_cast<uint32_t>(perPlane), [&](uint32_t) { return static_cast<uint64_t>(tileBytes); },
                          static_cast<uint64_t>(TIFFTileRowSize64(tif)), [&](uint32_t i, const uint8_t* samples) {
                              // Tiles are numbered row by row. With 4 across, tile 5 sits at (tw,
                              // th).
                              placeTile(i % across * tw, i / across * th, samples);
                          });
        // When the threads did the work, nothing is allocated.
        std::vector<uint8_t> tile(static_cast<size_t>(threaded ? 0 : tileBytes));
        for (uint32_t ty = 0; !threaded && ty < d.height; ty += th) {
            for (uint32_t tx = 0; tx < d.width; tx += tw) {
                // For separate planes libtiff picks the tile by sample; for contiguous samples the
                // sample is 0.
                if (TIFFReadTile(tif, tile.data(), tx, ty, 0, sample) < 0 || sink.failed)
                    return fail(DecodeFailure::Unreadable, "damaged TIFF: " + sinkMessage(sink, "cannot read a tile"));
                placeTile(tx, ty, tile.data());
            }
        }
    }
    // An error the sink caught still fails the plane, even when every read succeeded.
    if (sink.failed) return fail(DecodeFailure::Unreadable, "damaged TIFF: " + sink.message);
    // The range is computed only over a complete plane.
    plane->computeRange();
    out = std::move(plane);
    return {};
}

// The resolution of the current directory as the colour reader sets it on its pictures.
void copyResolution(TIFF* tif, Bitmap& bmp) {
    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) &&
        unit != RESUNIT_NONE) {
        // Centimetre resolutions become per inch, so 100 per cm is 254 per inch. A resolution is
        // set only when both values exist, the unit is not none, and both are positive and finite.
        if (unit == RESUNIT_CENTIMETER) {
            xres *= 2.54f;
            yres *= 2.54f;
        }
        if (xres > 0 && yres > 0 && std::isfinite(xres) && std::isfinite(yres)) bmp.setResolution(xres, yres);
    }
}

} // namespace

// Walks every directory once, recording its offset so a page can be reopened directly. It then
// goes back to the first full-resolution directory and reads the layout from it. Metadata may then
// change the pages, channels and directory list.
DecodeResult planTiff(TIFF* tif, ErrorSink& sink, TiffPlan& plan) {
    plan = TiffPlan{};
    ImageLayout& layout = plan.layout;
    layout.format = ImageFormat::Tiff;
    layout.container = TIFFIsBigTIFF(tif) ? "BigTIFF" : "TIFF";
    // Pages are the full-resolution directories; reduced-resolution copies and thumbnails are skipped.
    int index = 0;
    do {
        // The walk stops with an error after 2^20 directories.
        if (index >= kMaxDirectories) return fail(DecodeFailure::Unreadable, "damaged TIFF: too many directories");
        uint32_t subfile = 0;
        TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile);
        // Offsets are kept for every directory, reduced ones included, so a directory index always
        // finds its offset.
        plan.offsets.push_back(TIFFCurrentDirOffset(tif));
        if (!(subfile & FILETYPE_REDUCEDIMAGE)) plan.directories.push_back(static_cast<tdir_t>(index));
        // Damage reported while reading a directory is filed under its index and cleared, so it
        // does not carry over to the next.
        if (!sink.damage.empty()) plan.damaged.emplace(static_cast<tdir_t>(index), sink.damage);
        sink.damage.clear();
        ++index;
    } while (TIFFReadDirectory(tif));
    if (plan.directories.empty()) return fail(DecodeFailure::Unreadable, "damaged TIFF: no full-resolution image");
    if (!TIFFSetDirectory(tif, plan.directories.front()))
        return fail(DecodeFailure::Unreadable, "damaged TIFF: cannot read the first directory");
    const Directory first = readDirectory(tif);
    layout.width = static_cast<int>(std::min<uint32_t>(first.width, INT32_MAX));
    layout.height = static_cast<int>(std::min<uint32_t>(first.height, INT32_MAX));
    layout.pages = static_cast<int>(plan.directories.size());
    layout.channels = first.spp;
    layout.bitsPerSample = first.bps;
    layout.photometric = photometricName(first.photometric);
    std::string why;
    // An unsupported sample type is held as UInt8 for now; readTiffPlan reports it when the page
    // is read.
    if (!sampleTypeOf(first, layout.sampleType, why)) layout.sampleType = SampleType::UInt8;
    std::string error;
    if (!applyMetadata(tif, first, plan, error)) return fail(DecodeFailure::Unreadable, error);
    // When the metadata turned channels into directories, channels no longer equal the sample
    // count, and the file is read channel by channel.
    layout.ordinaryPicture = isOrdinaryPicture(first) && layout.channels == first.spp;
    // A colour picture's samples are its colours, not channels to choose among.
    if (layout.ordinaryPicture) layout.channels = first.photometric == PHOTOMETRIC_PALETTE ? 1 : first.spp - first.extraSamples;
    if (layout.ordinaryPicture && (first.photometric == PHOTOMETRIC_MINISBLACK || first.photometric == PHOTOMETRIC_MINISWHITE))
        layout.channels = 1;
    return {};
}

DecodeResult readTiffPlan(TIFF*& tif, ErrorSink& sink, const TiffPlan& plan, const ImageChoice& choice,
                          uint64_t fileBytes, DecodedImage& out, const DirectoryOpener& openAt) {
    const ImageLayout& layout = plan.layout;
    out = DecodedImage{};
    out.layout = layout;
    // Pages and channels are counted from 0 here and shown from 1 in the messages.
    if (!choice.page && layout.pages > 1)
        return fail(DecodeFailure::NeedsPage, std::to_string(layout.pages) + " pages");
    const int page = choice.page.value_or(0);
    if (page < 0 || page >= layout.pages)
        return fail(DecodeFailure::BadChoice, "there is no page " + std::to_string(page + 1) + ": the file has " +
                                                  std::to_string(layout.pages) + " page" + (layout.pages == 1 ? "" : "s"));
    // A single channel needs no choice; the colours of an ordinary picture need none either.
    const bool wantsChannel = choice.channel && layout.channels > 1;
    // Several channels need a choice, unless they are an ordinary picture's colours.
    if (!wantsChannel && !layout.ordinaryPicture && layout.channels > 1)
        return fail(DecodeFailure::NeedsChannel, std::to_string(layout.channels) + " channels");
    const int channel = wantsChannel ? *choice.channel : 0;
    if (wantsChannel && (channel < 0 || channel >= layout.channels))
        return fail(DecodeFailure::BadChoice, "there is no channel " + std::to_string(channel + 1) +
                                                  ": the file has " + std::to_string(layout.channels) + " channels");
    out.page = page;

    // With channels held as directories the plane's directory says which; otherwise the page's does.
    tdir_t dir = plan.directories[static_cast<size_t>(page)];
    int sample = channel;
    // Entries are page-major, as orderPlanes lays them out. Each such directory holds one channel,
    // so its sample is 0.
    if (!plan.planeDirectory.empty()) {
        dir = plan.planeDirectory[static_cast<size_t>(page) * static_cast<size_t>(layout.channels) +
                                  static_cast<size_t>(channel)];
        sample = 0;
    }
    sink.damage.clear();
    if (openAt) {
        // With an opener, the page is opened afresh at its recorded offset and `tif` is replaced
        // through the reference. Offsets and directory indexes are both counted over every
        // directory.
        tif = dir < plan.offsets.size() ? openAt(plan.offsets[dir]) : nullptr;
        if (!tif)
            return fail(DecodeFailure::Unreadable, "damaged TIFF: cannot read page " + std::to_string(page + 1) +
                                                       (sink.message.empty() ? std::string() : ": " + sink.message));
    } else if (!TIFFSetDirectory(tif, dir)) {
        return fail(DecodeFailure::Unreadable, "damaged TIFF: cannot read page " + std::to_string(page + 1));
    }
    // Damage recorded while planning is restored only when opening the page reported none of its
    // own.
    if (const auto it = plan.damaged.find(dir); it != plan.damaged.end() && sink.damage.empty())
        sink.damage = it->second;
    const Directory d = readDirectory(tif);

    // The colour reader is used only when this page is ordinary too; a page unlike the first goes
    // to the channel reader.
    if (layout.ordinaryPicture && !wantsChannel && isOrdinaryPicture(d)) {
        std::string error;
        out.picture = decodeOpen(tif, sink, fileBytes, nullptr, error);
        if (!out.picture) return fail(DecodeFailure::Unreadable, error);
        return {};
    }

    SampleType type = SampleType::UInt8;
    std::string why;
    if (!sampleTypeOf(d, type, why)) return fail(DecodeFailure::Unsupported, "unsupported TIFF: " + why);
    if (d.photometric == PHOTOMETRIC_PALETTE && d.bps > 8)
        return fail(DecodeFailure::Unsupported, "unsupported TIFF: palette pictures of more than 8 bits");
    // A page may have fewer samples per pixel than the first one.
    if (sample >= d.spp)
        return fail(DecodeFailure::Unreadable, "damaged TIFF: page " + std::to_string(page + 1) + " has " +
                                                   std::to_string(d.spp) + " samples per pixel, not " +
                                                   std::to_string(sample + 1));
    DecodeResult r = readPlane(tif, sink, d, sample, type, fileBytes, out.plane);
    if (!r.ok()) return r;
    // -1 marks that no channel was chosen.
    out.channel = wantsChannel ? channel : -1;
    out.displayRange = defaultDisplayRange(*out.plane);
    Status st = Status::Ok;
    out.picture = displayPicture(*out.plane, out.displayRange, &st);
    if (!out.picture) return fail(DecodeFailure::Unreadable, "out of memory for the display picture");
    // The resolution is taken from the directory just read.
    copyResolution(tif, *out.picture);
    return {};
}

bool encodePlaneTiff(const NativePlane& plane, const Bitmap* resolutionOf, std::vector<uint8_t>& out,
                     std::string& error) {
    std::optional<std::pair<float, float>> resolution;
    if (resolutionOf && resolutionOf->hasResolution())
        resolution.emplace(resolutionOf->horizontalResolution(), resolutionOf->verticalResolution());
    return encodePlaneTiff(plane, resolution, out, error);
}

bool encodePlaneTiff(const NativePlane& plane, std::optional<std::pair<float, float>> resolution,
                     std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    ErrorSink sink;
    MemoryFile file;
    file.grow = &out;
    // Above 3 GiB of samples, the file is opened with "w8", libtiff's mode for BigTIFF.
    TIFF* tif = openMemory(file, plane.rowBytes() * static_cast<uint64_t>(plane.height()) > (uint64_t{3} << 30) ? "w8" : "w", sink);
    if (!tif) {
        error = "cannot start a TIFF: " + sink.message;
        return false;
    }
    uint16_t format = SAMPLEFORMAT_UINT;
    // Signed types are written as INT, Float32 as IEEEFP, and everything else as unsigned.
    if (plane.type() == SampleType::Int8 || plane.type() == SampleType::Int16 || plane.type() == SampleType::Int32)
        format = SAMPLEFORMAT_INT;
    if (plane.type() == SampleType::Float32) format = SAMPLEFORMAT_IEEEFP;
    const auto w = static_cast<uint32_t>(plane.width()), h = static_cast<uint32_t>(plane.height());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    // The depth comes from the held sample size, so a plane read from a 1-bit file is written at 8
    // bits.
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(sampleBytes(plane.type()) * 8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (resolution) {
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, resolution->first);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, resolution->second);
    }
    // Strips of about 64 KiB, kept between 1 and h rows: rows of 1000 bytes give 65 rows per
    // strip.
    const auto rowsPerStrip =
        static_cast<uint32_t>(std::clamp<uint64_t>((uint64_t{64} << 10) / std::max<size_t>(plane.rowBytes(), 1), 1, h));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    // The file is in this machine's byte order, so the plane's rows are its samples as they are.
    bool ok = !sink.failed && writeDeflateStrips(tif, h, plane.rowBytes(), rowsPerStrip, [&](uint32_t y, uint8_t* samples) {
        std::memcpy(samples, plane.rowBytesAt(static_cast<int>(y)), plane.rowBytes());
    }, sink);
    // Flushing before closing lets write errors be seen.
    if (ok && !TIFFFlush(tif)) ok = false;
    TIFFClose(tif);
    // On any failure `out` is emptied, so no partial file is returned.
    if (!ok || sink.failed) {
        error = "cannot encode TIFF" + (sink.message.empty() ? std::string() : ": " + sink.message);
        out.clear();
        return false;
    }
    return true;
}

} // namespace quadrel
