// SPDX-License-Identifier: BSD-3-Clause
// Deep pictures in the document: the native plane, its histogram and thresholds, opening a page and
// channel, label images from other programs, and exporting native samples.
#include "document/quadrel_doc.h"

#include "core/progress.h"
#include "core/threshold.h"
#include "document/ddm_layout.h"
#include "platform/tiff_source.h"

#include <filesystem>
#include <set>
#include <unordered_map>

namespace quadrel {

namespace {

// Names the kind of resolution the calibration was read from; an unknown format gets the plain
// word.
const char* resolutionSource(ImageFormat f) {
    switch (f) {
    case ImageFormat::Tiff: return "TIFF resolution";
    case ImageFormat::Png: return "PNG resolution";
    case ImageFormat::Jpeg: return "JPEG resolution";
    case ImageFormat::Bmp: return "BMP resolution";
    case ImageFormat::Unknown: break;
    }
    return "resolution";
}

// The first value is the reciprocal of the pixel size: 0.5 mm per pixel gives 2.0.
TCalibration calibrationFromPixelSize(double millimetresPerPixel) { return TCalibration(1.0 / millimetresPerPixel, 1.0); }

} // namespace

// The first available source wins: a pixel size the caller gives, then one the decoder found in
// the file, then the picture's resolution, and otherwise no calibration, with source "none".
PictureCalibration pictureCalibration(const DecodedImage& image, const std::optional<PixelSize>& pixelSize) {
    PictureCalibration c;
    if (pixelSize) {
        c.x = calibrationFromPixelSize(pixelSize->x);
        c.y = calibrationFromPixelSize(pixelSize->y);
        // A given pixel size with no source of its own is recorded as "given".
        c.source = pixelSize->source.empty() ? "given" : pixelSize->source;
    } else if (image.layout.pixelSize) {
        c.x = calibrationFromPixelSize(image.layout.pixelSize->x);
        c.y = calibrationFromPixelSize(image.layout.pixelSize->y);
        c.source = image.layout.pixelSize->source;
    } else if (image.picture && image.picture->hasResolution()) {
        c.x = calibrationFromResolution(image.picture->horizontalResolution());
        c.y = calibrationFromResolution(image.picture->verticalResolution());
        c.source = resolutionSource(image.layout.format);
    } else {
        c.x = c.y = calibrationFromResolution(std::nullopt);
        c.source = "none";
    }
    return c;
}

// Built once and kept in `m_nativeHistogram`; with a region of interest only the row spans of the
// region, clipped to the plane, are counted, otherwise every sample of the plane.
std::shared_ptr<const NativeHistogram> CQuadrelDoc::GetNativeHistogram() {
    if (!m_nativePlane) return nullptr;
    if (m_nativeHistogram) return m_nativeHistogram;
    auto h = std::make_shared<NativeHistogram>(*m_nativePlane);
    const NativePlane& plane = *m_nativePlane;
    if (m_roiRegion->region) {
        const RowSpans spans = m_roiRegion->region->rowSpans(Rect{0, 0, plane.width(), plane.height()});
        for (const RowSpan& s : spans.spans()) h->addRow(plane, s.y, s.x0, s.x1);
    } else {
        h->addPlane(plane);
    }
    m_nativeHistogram = h;
    return h;
}

void CQuadrelDoc::SetDisplayRange(const DisplayRange& range) {
    // A range whose high is not above its low (or that holds NaN) is ignored, as is any range when
    // there is no native plane.
    if (!m_nativePlane || !(range.high > range.low)) return;
    BitmapPtr old = GetImage(kSlotSource);
    BitmapPtr shown = displayPicture(*m_nativePlane, range);
    if (!shown) return;
    // The new display picture keeps the resolution of the one it replaces.
    if (old && old->hasResolution()) shown->setResolution(old->horizontalResolution(), old->verticalResolution());
    m_displayRange = range;
    // Only the picture on screen changes: the channel slots derived from it go, nothing else.
    for (int slot = kSlotRed; slot <= kSlotSaturation; ++slot) m_images.erase(slot);
    for (int slot = kSlotRed; slot <= kSlotSaturation; ++slot) m_histograms.erase(slot);
    m_images[kSlotSource] = shown;
    releaseDisplayCache();
    UpdateAllViews(nullptr, kHintGeneral);
}

void CQuadrelDoc::automaticThresholdOfPlane() {
    std::shared_ptr<const NativeHistogram> hist = GetNativeHistogram();
    if (!hist) return;
    // Thresholds the native samples, using the histogram that counts only the region of interest
    // when there is one.
    const NativeThresholdResult r = automaticThresholdNative(*m_nativePlane, *hist, settingsPolarity(), settingsMethod());
    installAutomaticThreshold(r.labels, r.level, r.bright, r.status, r.labelStatus);
}

bool CQuadrelDoc::OpenDecoded(const DecodedImage& image, const std::string& name, std::string& error,
                              std::optional<PixelSize> pixelSize) {
    if (!image.picture) {
        error = "no picture";
        return false;
    }
    PictureOrigin origin;
    origin.page = image.page;
    origin.pages = image.layout.pages;
    origin.channel = image.channel;
    origin.channels = image.layout.channels;
    const PictureCalibration cal = pictureCalibration(image, pixelSize);
    const TCalibration& cx = cal.x;
    const TCalibration& cy = cal.y;
    origin.calibrationSource = cal.source;
    // The display range and origin are set before `installOpened`, which receives the picture, its
    // calibration and the native plane.
    m_displayRange = image.displayRange;
    m_origin = origin;
    installOpened(image.picture, cx, cy, nullptr, nullptr, image.plane);
    m_pathName = name;
    return true;
}

DecodeResult CQuadrelDoc::OpenImageFile(const std::string& path, const ImageChoice& choice,
                                        std::optional<PixelSize> pixelSize) {
    DecodedImage image;
    DecodeResult r;
    {
        // Decoding takes the first 40% of the progress and installing the picture the rest.
        ProgressStage stage(0.0, 0.4);
        r = readImageFile(path, choice, image);
    }
    if (!r.ok()) return r;
    progressCheckpoint(0.4);
    ProgressStage analysis(0.4, 1.0);
    std::string error;
    // A failure to install is reported as an unreadable file, with the text `OpenDecoded` gave.
    if (!OpenDecoded(image, path, error, pixelSize)) return {DecodeFailure::Unreadable, error};
    return {};
}

bool CQuadrelDoc::LoadLabelImage(const std::string& path, std::string& error) {
    BitmapPtr source = GetImage(kSlotSource);
    if (!source) {
        error = "there is no image to measure the labels on";
        return false;
    }
    DecodedImage decoded;
    ImageChoice first;
    first.page = 0;
    // Only the first page is decoded; a file with more pages is refused below rather than taken as
    // that page.
    const DecodeResult r = readImageFile(path, first, decoded);
    if (!r.ok()) {
        error = r.failure == DecodeFailure::NeedsChannel ? "a label image has one channel, not " + r.error : r.error;
        return false;
    }
    // The cells of one picture: a stack of label images would be taken as its first page without a word.
    if (decoded.layout.pages > 1) {
        error = "a label image has one page, not " + std::to_string(decoded.layout.pages);
        return false;
    }
    const int w = source->width(), h = source->height();
    const int lw = decoded.picture ? decoded.picture->width() : 0, lh = decoded.picture ? decoded.picture->height() : 0;
    if (lw != w || lh != h) {
        error = "the label image is " + std::to_string(lw) + " x " + std::to_string(lh) + " pixels, the picture " +
                std::to_string(w) + " x " + std::to_string(h);
        return false;
    }
    // Label values come from the samples: the plane of a deep file, the grey levels of an 8-bit one.
    NativePlanePtr plane = decoded.plane;
    // Three sources of label values: the native plane of a deep file as it is, a one-bit
    // single-channel picture as 0 and 1, or an 8-bit grey picture's palette indices.
    if (!plane && decoded.layout.bitsPerSample == 1 && decoded.layout.channels == 1) {
        // A bilevel picture: its white pixels are cell 1 (however the decoder spread the two levels).
        Bitmap& p = *decoded.picture;
        plane = NativePlane::create(w, h, SampleType::UInt8);
        if (!plane) {
            error = "out of memory";
            return false;
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint32_t argb = 0;
                // A pixel that cannot be read is taken as background.
                if (p.getPixel(x, y, argb) != Status::Ok) argb = 0;
                plane->row<uint8_t>(y)[x] = (argb & 0x00FFFFFFu) != 0 ? 1 : 0;
            }
    }
    if (!plane) {
        const Bitmap& p = *decoded.picture;
        // Only an indexed picture whose palette passes `isGreyRamp` is taken; its index bytes are
        // copied as the values.
        if (p.pixelFormat() != PixelFormat::Indexed8 || !isGreyRamp(p.palette(), p.paletteCount())) {
            error = "a label image holds whole numbers in one channel; this one is a colour picture";
            return false;
        }
        plane = NativePlane::create(w, h, SampleType::UInt8);
        if (!plane) {
            error = "out of memory";
            return false;
        }
        for (int y = 0; y < h; ++y) std::copy(p.row(y), p.row(y) + w, plane->row<uint8_t>(y));
    }
    return LoadLabelPlane(plane, error);
}

bool CQuadrelDoc::LoadLabelPlane(const NativePlanePtr& plane, std::string& error) {
    BitmapPtr source = GetImage(kSlotSource);
    if (!source) {
        error = "there is no image to measure the labels on";
        return false;
    }
    const int w = source->width(), h = source->height();
    if (!plane || plane->width() != w || plane->height() != h) {
        error = "the label image is " + std::to_string(plane ? plane->width() : 0) + " x " +
                std::to_string(plane ? plane->height() : 0) + " pixels, the picture " + std::to_string(w) + " x " +
                std::to_string(h);
        return false;
    }
    // Float samples are refused; other sample types are read through `value` as numbers.
    if (plane->type() == SampleType::Float32) {
        error = std::string("a label image holds whole numbers, not ") + sampleTypeName(plane->type()) + " samples";
        return false;
    }
    // Signed label images (as many programs write them) are taken when no value is negative.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (const double v = plane->value(x, y); v < 0) {
                error = "a label image holds whole numbers from 0 (background) up, but this one has " +
                        std::to_string(static_cast<int64_t>(v)) + " at row " + std::to_string(y) + ", column " +
                        std::to_string(x);
                return false;
            }
    Status st = Status::Ok;
    BitmapPtr labels = Bitmap::create(w, h, PixelFormat::Argb32, &st);
    if (!labels) {
        error = "out of memory";
        return false;
    }
    // Values that fit the label numbers keep them, so Id - 4278190080 gives back the value; larger ones are
    // numbered after the largest that fits, in increasing order.
    std::set<uint32_t> large;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto v = static_cast<uint32_t>(plane->value(x, y));
            if (v > kMaxLabelNumber) large.insert(v);
        }
    std::unordered_map<uint32_t, uint32_t> renumber;
    if (!large.empty()) {
        // `used` becomes the largest value that fits the label numbers; the larger values follow
        // it in increasing order.
        uint32_t used = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto v = static_cast<uint32_t>(plane->value(x, y));
                if (v <= kMaxLabelNumber) used = std::max(used, v);
            }
        // Fails when numbering the large values after `used` would go past `kMaxLabelNumber`.
        if (static_cast<uint64_t>(used) + large.size() > kMaxLabelNumber) {
            error = "the label image holds more cells than labels can number";
            return false;
        }
        // If the largest fitting value is 40, two larger values become 41 and 42, in their own
        // order.
        for (uint32_t v : large) renumber[v] = ++used;
    }
    for (int y = 0; y < h; ++y) {
        uint32_t* out = labels->row32(y);
        for (int x = 0; x < w; ++x) {
            auto v = static_cast<uint32_t>(plane->value(x, y));
            if (v > kMaxLabelNumber) v = renumber[v];
            // Background stays 0; every other value goes into the low bits under a full top byte,
            // the form every label pixel of this program has.
            out[x] = v == 0 ? 0u : 0xFF000000u + v;
        }
    }
    InstallLabelImage(labels);
    UpdateAllViews(nullptr, kHintGeneral);
    return true;
}

bool CQuadrelDoc::exportNative(ExportKind kind, const std::string& path, std::string& error) {
    BitmapPtr source = GetImage(kSlotSource);
    NativePlanePtr plane;
    if (kind == ExportKind::Image) {
        plane = m_nativePlane;
    } else {
        // The label image is made from the working label numbers; when it cannot be made, the
        // message tells a missing label image from a lack of memory.
        BitmapPtr labels = labelImageKeeping(workingLabelNumbers());
        if (!labels) {
            error = GetImage(kSlotLabels) ? "out of memory" : "there is no label image";
            return false;
        }
        // The largest label number picks the sample type: up to 65535 fits 16 bits, so a largest
        // number of 70000 gives a 32-bit plane.
        uint32_t largest = 0;
        for (int y = 0; y < labels->height(); ++y)
            for (int x = 0; x < labels->width(); ++x) largest = std::max(largest, labels->row32(y)[x] & 0x00FFFFFFu);
        plane = NativePlane::create(labels->width(), labels->height(),
                                    largest <= 0xFFFF ? SampleType::UInt16 : SampleType::UInt32);
        if (!plane) {
            error = "out of memory";
            return false;
        }
        for (int y = 0; y < labels->height(); ++y) {
            const uint32_t* in = labels->row32(y);
            for (int x = 0; x < labels->width(); ++x) {
                // Removing the top byte gives back the label number; background stays 0.
                const uint32_t v = in[x] == 0 ? 0 : in[x] - 0xFF000000u;
                if (plane->type() == SampleType::UInt16)
                    plane->row<uint16_t>(y)[x] = static_cast<uint16_t>(v);
                else
                    plane->row<uint32_t>(y)[x] = v;
            }
        }
    }
    std::string ext = pathExtension(path);
    // The extension is compared in lower case, so ".TIF" is accepted.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".tif" && ext != ".tiff") {
        error = kind == ExportKind::Image
                    ? std::string("the samples of a ") + sampleTypeName(plane->type()) +
                          " picture are written only as TIFF (.tif): other formats would keep only the display"
                    : "integer label images are written as TIFF (.tif)";
        return false;
    }
    std::vector<uint8_t> bytes;
    // The display picture goes to the encoder with the samples; the file is replaced only after
    // encoding has succeeded.
    if (!encodePlaneTiff(*plane, source.get(), bytes, error)) return false;
    return writeFileReplacing(path, bytes, error);
}

} // namespace quadrel
