// SPDX-License-Identifier: BSD-3-Clause
#include "document/ddm_layout.h"

#include "persistence/class_item.h"
#include "persistence/checksum.h"
#include "persistence/storage_document.h"
#include "overlay/tag_record.h"
#include "platform/codec_tiff.h"
#include "platform/image_file.h"
#include "platform/image_source.h"
#include "platform/replace_file.h"
#include "platform/tiff_source.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <system_error>
#include <new>
#include <thread>
#include <unistd.h>

namespace quadrel {

namespace fs = std::filesystem;

namespace {

// Tries a plain remove first; when that fails and the path is a directory (which a plain remove
// only deletes when empty), removes the whole tree. Errors go into the error code and are dropped,
// so a path that does not exist is no failure.
void removeFile(const std::string& path) {
    std::error_code ec;
    if (!fs::remove(path, ec) && fs::is_directory(path, ec)) fs::remove_all(path, ec);
}

// nullopt when the bitmap carries no resolution at all, so that readTagCalibration is told there
// is none rather than being given a zero for that axis.
std::optional<double> resolutionOf(const Bitmap& b, bool horizontal) {
    if (!b.hasResolution()) return std::nullopt;
    return horizontal ? b.horizontalResolution() : b.verticalResolution();
}

// A fresh temporary file name in the folder; the file itself is created by whoever writes it.
struct Scratch {
    // Empty when mkstemp failed; prepare then writes nothing and store reports the failure with
    // `error`.
    std::string path;
    int error = 0; // why there is none
    // mkstemp creates an empty file under a unique name and opens it; closing the descriptor at
    // once keeps the name reserved on disk, and the writer later reopens that path and overwrites
    // it.
    explicit Scratch(const std::string& folder) {
        std::string templ = folder + "/TFNXXXXXX";
        const int fd = mkstemp(templ.data());
        if (fd >= 0) {
            ::close(fd);
            path = templ;
        } else {
            error = errno;
        }
    }
    // Every temporary file is deleted when its Scratch goes, on any return path of the writer that
    // owns it.
    ~Scratch() {
        if (!path.empty()) removeFile(path);
    }
};

// The checksum and size of a file, read a piece at a time.
bool fileChecksum(const std::string& path, uint32_t& crc, uint64_t& size) {
    // Reads 1 MiB at a time and chains each piece into the running crc by passing the previous
    // value as the seed. An empty file gives crc 0 and size 0 and still returns true; only a read
    // error, seen through ferror rather than the end of file, returns false.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> buffer(size_t{1} << 20);
    crc = 0;
    size = 0;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        crc = crc32c(std::span<const uint8_t>(buffer.data(), n), crc);
        size += n;
    }
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The errno values that say why an item could not be written to its temporary file. Any other value left
// in errno by a failed writer is no reason for it (a thread that could not be started, say, and was done
// without) and is not shown.
bool tellsWhyAWriteFailed(int error) {
    // ENOMEM is tested by store before this, so in practice this picks the disk and size errors
    // that are worth naming with the temporary folder.
    return error == ENOSPC || error == EDQUOT || error == ENOMEM || error == EFBIG || error == EIO;
}

} // namespace

// The root storage's class identifier that marks a document whose items carry checksums; readDdm
// treats a root with it and no checksum item as damaged.
const StorageClassId kChecksummedDocument = {0x3c, 0x0e, 0x5b, 0x91, 0xd2, 0x47, 0x4a, 0x6f,
                                             0x9b, 0x18, 0x7e, 0xc4, 0x25, 0xa0, 0x63, 0xd9};

// The cheap compound-file test comes first; a compound file is a document only when it holds one
// of the two form items, so a compound file of another program is rejected.
bool isDdmDocument(const std::string& path) {
    if (!TCompoundDocument::isCompoundFile(path)) return false;
    TCompoundDocument doc;
    if (!doc.open(kModeRead, path)) return false;
    return doc.exists(kItemForm2) || doc.exists(kItemForm2E);
}

// `out` is reset first, so no field of an earlier read survives into this one.
bool readDdm(const std::string& path, const std::string& tempFolder, DdmContent& out, std::string& error) {
    out = DdmContent{};
    TCompoundDocument doc;
    if (!doc.open(kModeRead, path)) {
        error = doc.lastError();
        return false;
    }
    // A document that carries checksums is verified first: a flipped byte must not become a wrong number.
    // One that says in its root entry that it has them, or lists them, and lacks them is damaged (a
    // directory entry changed by one byte hides the item).
    std::optional<std::vector<uint8_t>> sums = doc.readItem(kItemChecksums);
    // The missing item is caught two ways: by the class identifier on the root, or by a directory
    // entry that exists while its bytes cannot be read.
    if (!sums && (doc.rootStorage().classId() == kChecksummedDocument || doc.exists(kItemChecksums))) {
        error = std::string("damaged document: the item ") + kItemChecksums + " is missing";
        return false;
    }
    if (sums) {
        // Each line is "name crc size", as the writer's checksum lines are built. Only the name
        // and the checksum are used here.
        std::istringstream in(std::string(sums->begin(), sums->end()));
        std::string line;
        while (std::getline(in, line)) {
            const size_t a = line.rfind(' ');
            // Parsed from the right so that names with spaces survive: in "my item 00001a2b 4096",
            // a is the space before 4096, b the space before 00001a2b, and the name is "my item".
            // When a is 0, a - 1 would wrap round to npos and rfind would find the same space
            // again, hence the guard. Lines with fewer than two spaces, such as a trailing empty
            // line, are skipped.
            const size_t b = a == std::string::npos || a == 0 ? std::string::npos : line.rfind(' ', a - 1);
            if (b == std::string::npos) continue;
            const std::string name = line.substr(0, b);
            // Names come from the file: shown only as printable characters.
            std::string shown;
            for (unsigned char ch : name) shown += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
            const unsigned long crc = std::strtoul(line.substr(b + 1, a - b - 1).c_str(), nullptr, 16);
            const std::optional<std::vector<uint8_t>> bytes = doc.readItem(name);
            if (!bytes) {
                error = "damaged document: the item " + shown + " is missing";
                return false;
            }
            // Any listed item that fails ends the read before anything is extracted, so no value
            // is taken from a document that does not match.
            if (crc32c(*bytes) != crc) {
                error = "damaged document: the item " + shown + " does not match its checksum";
                return false;
            }
        }
    }
    // Items are extracted to fixed names in the temporary folder; each is removed before
    // extraction, so that the exists check never sees a file left by an earlier run, and again
    // afterwards.
    const std::string imageFile = tempFolder + "/_image_.tif";
    const std::string labelFile = tempFolder + "/_labelFile_.tif";

    removeFile(imageFile);
    if (doc.extractFile(kItemImage, imageFile) && fs::exists(imageFile)) {
        std::string reason;
        out.image = openImageFile(imageFile, reason);
        // Notes gather as reasons separated by "; ". Here the image alone is fatal, tested just
        // below.
        if (!out.image) out.notes += "the image item cannot be decoded: " + reason + "; ";
    } else {
        out.notes += "the document holds no image item; ";
    }
    removeFile(imageFile);
    if (!out.image) {
        error = "the document holds no image that can be decoded";
        return false;
    }

    // Each axis is read from the same tag bytes, with the decoded picture's resolution on that
    // axis passed along. A document without a tag item gives empty bytes.
    const std::optional<double> dpiX = resolutionOf(*out.image, true), dpiY = resolutionOf(*out.image, false);
    const std::vector<uint8_t> tag = doc.readItem(kItemTag).value_or(std::vector<uint8_t>{});
    const TagCalibrationResult x = readTagCalibration(tag, dpiX);
    const TagCalibrationResult y = readTagCalibration(tag, dpiY);
    out.calibrationX = x.calibration;
    out.calibrationY = y.calibration;
    // Both calls read the same bytes, so one test is enough to note a damaged tag.
    if (x.source == TagCalibrationSource::Unreadable) out.notes += "the tag item is damaged; ";
    // The picture's resolution is replaced by the one the calibration gives, so that the two agree
    // from here on.
    out.image->setResolution(resolutionFromCalibration(out.calibrationX), resolutionFromCalibration(out.calibrationY));

    // The native samples item reuses the image file name. Only page 0 is read, and it is kept only
    // when it decodes and has exactly the picture's width and height; otherwise out.native stays
    // null and the read goes on.
    if (doc.exists(kItemNative)) {
        removeFile(imageFile);
        DecodedImage native;
        ImageChoice first;
        first.page = 0;
        if (doc.extractFile(kItemNative, imageFile) && readImageFile(imageFile, first, native).ok() && native.plane &&
            native.plane->width() == out.image->width() && native.plane->height() == out.image->height())
            out.native = native.plane;
        else
            out.notes += "the native samples item is damaged; ";
        removeFile(imageFile);
    }

    // A mask is kept only when it is ARGB32, the picture's size and passes isLabelImage. Otherwise
    // a warning tells the user the picture is thresholded anew; a document with no mask item gets
    // neither a note nor a warning.
    removeFile(labelFile);
    if (doc.extractFile(kItemMask, labelFile) && fs::exists(labelFile)) {
        std::string reason;
        BitmapPtr labels = openImageFile(labelFile, reason);
        if (labels && labels->pixelFormat() == PixelFormat::Argb32 && labels->width() == out.image->width() &&
            labels->height() == out.image->height() && isLabelImage(*labels)) {
            out.labels = labels;
        } else {
            out.notes += "the mask item is not a label image of the picture's size; ";
            out.warnings.push_back(labels ? "the saved label image is damaged (it is not a label image of the picture's "
                                            "size); the picture was thresholded anew"
                                          : "the saved label image is damaged (" + reason +
                                                "); the picture was thresholded anew");
        }
    } else if (doc.exists(kItemMask)) {
        out.warnings.push_back("the saved label image cannot be read; the picture was thresholded anew");
    }
    removeFile(labelFile);

    // An empty region item counts as none; a damaged one leaves out.roi null with a note.
    if (auto roi = doc.readItem(kItemRoi); roi && !roi->empty()) {
        std::string reason;
        out.roi = Region::fromData(*roi, reason);
        if (!out.roi) out.notes += "the region item is damaged: " + reason + "; ";
    }
    // The classes item is kept as raw bytes, nullopt when absent.
    out.classes = doc.readItem(kItemClasses);
    // The same settings text is parsed three times: cleaning values, the page and channel, and the
    // uncalibrated marker. The marker clears both axes together.
    if (auto settings = doc.readItem(kItemSettings)) {
        const std::string_view text(reinterpret_cast<const char*>(settings->data()), settings->size());
        out.settings = settingsFromText(text);
        out.plane = planeFromSettingsText(text);
        // A document of a picture without calibration stays without; documents that lack the line (all
        // those written before it was) keep the calibration they stored.
        if (!calibratedFromSettingsText(text)) out.calibrationX.calibrated = out.calibrationY.calibrated = false;
    }
    return true;
}

// %.17g prints enough digits for the double to read back unchanged in settingsFromText; the flag
// is written as 0 or 1.
std::string settingsText(const CleaningSettings& s) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "MinimumSize=%.17g\nRemoveBorder=%d\nBorderSize=%d\n", s.minimumSize,
                  s.removeBorder ? 1 : 0, s.borderSize);
    return buf;
}

// A negative channel writes no channel lines, so planeFromSettingsText leaves DdmPlane's channel
// fields at their defaults.
std::string planeSettingsText(const DdmPlane& p) {
    std::string text = "Page=" + std::to_string(p.page) + "\nPages=" + std::to_string(p.pages) + "\n";
    if (p.channel >= 0) text += "Channel=" + std::to_string(p.channel) + "\nChannels=" + std::to_string(p.channels) + "\n";
    return text;
}

// Lines are "key=value" with the whole value a decimal long; any other line is skipped, and a
// later duplicate key overrides an earlier one.
std::optional<DdmPlane> planeFromSettingsText(std::string_view text) {
    std::optional<long> page, pages, channel, channels;
    while (!text.empty()) {
        // A last line without a newline makes find return npos; min turns that into the text's
        // end, and the second min keeps remove_prefix from going past the end.
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string line(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        char* stop = nullptr;
        // errno is reset so that an out-of-range number (ERANGE) can be told apart and skipped.
        errno = 0;
        const long v = std::strtol(value.c_str(), &stop, 10);
        if (value.empty() || *stop != '\0' || errno != 0) continue;
        if (key == "Page") page = v;
        else if (key == "Pages") pages = v;
        else if (key == "Channel") channel = v;
        else if (key == "Channels") channels = v;
    }
    // The bound keeps every value within int before the casts below. Example: "Page=2\nPages=3"
    // gives page 2 of 3; "Page=3\nPages=3" or "Pages=0" gives nullopt.
    constexpr long kMost = 1'000'000;
    if (!page || !pages || *pages < 1 || *pages > kMost || *page < 0 || *page >= *pages) return std::nullopt;
    DdmPlane plane;
    plane.page = static_cast<int>(*page);
    plane.pages = static_cast<int>(*pages);
    // Channel and Channels must come as a pair: "Channel=1" alone makes the whole plane nullopt.
    if (channel || channels) {
        if (!channel || !channels || *channels < 1 || *channels > kMost || *channel < 0 || *channel >= *channels)
            return std::nullopt;
        plane.channel = static_cast<int>(*channel);
        plane.channels = static_cast<int>(*channels);
    }
    return plane;
}

// The marker counts only at the start of the text or right after a newline, so the same characters
// inside another line's value do not. The search restarts one character past each hit; text
// without the marker counts as calibrated.
bool calibratedFromSettingsText(std::string_view text) {
    for (size_t at = 0; (at = text.find(kUncalibratedLine, at)) != std::string_view::npos; ++at)
        if (at == 0 || text[at - 1] == '\n') return false;
    return true;
}

// Starts from the program's default cleaning settings, so any key that is missing or unreadable
// keeps its default.
CleaningSettings settingsFromText(std::string_view text) {
    CleaningSettings s = AnalysisSettings{}.cleaning;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string line(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        char* stop = nullptr;
        // Every value is read as a double, so "RemoveBorder=1" and "BorderSize=5" both parse;
        // non-finite values are skipped.
        const double v = std::strtod(value.c_str(), &stop);
        if (value.empty() || *stop != '\0' || !std::isfinite(v)) continue;
        if (key == "MinimumSize") s.minimumSize = v;
        else if (key == "RemoveBorder") s.removeBorder = v != 0;
        else if (key == "BorderSize" && v >= 0 && v <= 1e6) s.borderSize = static_cast<int32_t>(v);
    }
    return s;
}

// Zero pixels are background. Any other pixel must be fully opaque with a non-zero label in the
// low 24 bits: 0xFF000005 passes, 0x80000005 and 0xFF000000 fail. A label on the first or last row
// or column fails too, so an image one or two pixels wide with any label fails, while an all-zero
// image passes.
bool isLabelImage(const Bitmap& labels) {
    if (labels.pixelFormat() != PixelFormat::Argb32) return false;
    const int w = labels.width(), h = labels.height();
    for (int y = 0; y < h; ++y) {
        const uint32_t* row = labels.row32(y);
        const bool ring = y == 0 || y == h - 1;
        for (int x = 0; x < w; ++x) {
            const uint32_t v = row[x];
            if (v == 0) continue;
            if ((v >> 24) != 0xFF || (v & 0x00FFFFFFu) == 0 || ring || x == 0 || x == w - 1) return false;
        }
    }
    return true;
}

// Only the picture is set; without labels, writeDdmItems accepts this only when the save's
// newDocument is true.
bool writeDdmImage(const std::string& path, const Bitmap& image, const std::string& tempFolder, std::string& error) {
    DdmSave save;
    save.image = &image;
    return writeDdm(path, save, tempFolder, error);
}

namespace {

// Only the label image may be saved into an existing document; the picture alone is allowed only
// when a new document is made.
bool writeDdmItems(const std::string& path, const DdmSave& save, const std::string& tempFolder, std::string& error) {
    if (!save.labels && !(save.newDocument && save.image)) {
        error = "there is no label image to save";
        return false;
    }
    TCompoundDocument doc;
    // A new document starts empty and replaces the file; an existing one keeps its other items.
    const uint32_t mode = save.newDocument ? (kModeRead | kModeWrite | kModeTruncate)
                                           : (kModeRead | kModeWrite | kModeAppend);
    if (!doc.open(mode, path)) {
        error = doc.lastError();
        return false;
    }
    TStorageDocumentEx& root = doc.rootStorage();
    // Owns the temporary files of every item, so that each is removed when the function returns,
    // whether it stored them or failed.
    std::vector<std::unique_ptr<Scratch>> files;
    // The checksums of the items written now, taken from their files as they are stored (uncompressed).
    std::map<std::string, std::pair<uint32_t, uint64_t>> written;
    // An item is written to its file and summed (prepared), then stored; items are stored in a fixed order.
    struct Prepared {
        std::string file;
        std::pair<uint32_t, uint64_t> sum;
        bool ok = false;
        int error = 0; // the reason a write gave, when it failed
    };
    // Called only on this thread, before the picture thread starts, so `files` is never changed
    // from two threads.
    auto scratch = [&](Prepared& p) {
        files.push_back(std::make_unique<Scratch>(tempFolder));
        p.file = files.back()->path;
        p.error = files.back()->error;
    };
    // Never throws: the picture's items are prepared on a thread of their own.
    auto prepare = [](Prepared& p, auto&& writeTo) noexcept {
        if (p.file.empty()) return;
        try {
            errno = 0;
            p.ok = writeTo(p.file) && fileChecksum(p.file, p.sum.first, p.sum.second);
            if (!p.ok) p.error = errno;
        } catch (const std::bad_alloc&) {
            p.ok = false;
            p.error = ENOMEM;
        } catch (const std::exception&) {
            p.ok = false;
        }
    };
    // Example: a write that failed with ENOSPC gives "cannot prepare the <item> item in the
    // temporary folder <folder>: " and the error's text. The sum is recorded before storing; on a
    // failed store the whole save is reverted anyway.
    auto store = [&](const char* item, const Prepared& p) -> bool {
        if (!p.ok) {
            error = std::string("cannot prepare the ") + item + " item";
            if (p.error == ENOMEM)
                error += ": out of memory";
            else if (tellsWhyAWriteFailed(p.error))
                error += " in the temporary folder " + tempFolder + ": " + writeErrorText(p.error);
            return false;
        }
        written[item] = p.sum;
        if (!root.storeFile(item, kContentStream, false, p.file)) {
            error = root.lastError().empty() ? std::string("cannot store the ") + item + " item" : root.lastError();
            return false;
        }
        return true;
    };
    // The one-thread path for the small items: make the file, write and sum it, then store it.
    auto stage = [&](const char* item, auto&& writeTo) -> bool {
        Prepared p;
        scratch(p);
        prepare(p, writeTo);
        return store(item, p);
    };
    bool ok = true;
    Prepared imageItem, nativeItem, maskItem;
    std::function<void()> writePicture;
    if (save.newDocument) {
        // A new document gets the form item first; isDdmDocument looks for it.
        ok = stage(kItemForm2, [](const std::string& f) {
            std::ofstream(f, std::ios::binary) << "Quadrel analysis document\n";
            return true;
        });
        if (ok && save.image) {
            // The picture is written with the calibration's resolution (when it is a valid one) as it is,
            // not copied to carry it.
            const Bitmap& image = *save.image;
            // Example: a 300 dpi picture saved without labels keeps 300; saved with labels and a
            // calibration that gives 150 on both axes, it is written at 150. A calibration with a
            // zero on either axis leaves the picture's own resolution.
            std::optional<std::pair<float, float>> dpi;
            if (image.hasResolution()) dpi.emplace(image.horizontalResolution(), image.verticalResolution());
            if (save.labels || !image.hasResolution()) {
                const float x = resolutionFromCalibration(save.calibrationX);
                const float y = resolutionFromCalibration(save.calibrationY);
                if (x > 0.0f && y > 0.0f) dpi.emplace(x, y);
            }
            // The temporary files are made here, before any thread starts, for the reason given at
            // scratch.
            scratch(imageItem);
            if (save.native) scratch(nativeItem);
            // Captures the items by reference: the caller must join the thread, or run this
            // inline, before reading them. The native samples are written only after the image
            // succeeded.
            writePicture = [&save, &image, dpi, &imageItem, &nativeItem, &prepare] {
                prepare(imageItem, [&](const std::string& f) {
                    CTIFF tiff;
                    if (dpi) tiff.m_resolution = dpi;
                    tiff.m_prepared = save.preparedImage;
                    return tiff.writeRGB(f, image);
                });
                if (imageItem.ok && save.native)
                    prepare(nativeItem, [&](const std::string& f) {
                        std::vector<uint8_t> bytes;
                        std::string why;
                        // Encodes the plane in memory, then writes the bytes over the temporary
                        // file.
                        return encodePlaneTiff(*save.native, dpi, bytes, why) && writeFileReplacing(f, bytes, why);
                    });
            };
        }
    }
    if (ok) {
        // The picture's items and the label image's are written side by side: one is mostly writing a file,
        // the other compressing.
        if (save.labels) scratch(maskItem);
        std::thread picture;
        // A second thread is worth starting only when there are both the picture's items and a
        // label image to overlap.
        if (writePicture && save.labels) {
            try {
                picture = std::thread(writePicture);
            } catch (const std::exception&) {
                // No second thread: this one writes the picture's items first.
            }
        }
        // No thread was started, or it could not be: the picture's items are written here, before
        // the mask.
        if (writePicture && !picture.joinable()) writePicture();
        if (save.labels) {
            prepare(maskItem, [&](const std::string& f) {
                CTIFF tiff;
                tiff.m_keptLabels = save.keptLabels;
                return tiff.writeRGBA(f, *save.labels);
            });
        }
        // The join comes before any store, so the root storage is only ever used from this thread.
        if (picture.joinable()) picture.join();
        // Items are stored in a fixed order (image, native, mask), whichever finished writing
        // first.
        if (writePicture) ok = store(kItemImage, imageItem) && (!save.native || store(kItemNative, nativeItem));
        if (save.labels) ok = ok && store(kItemMask, maskItem);
    }
    if (ok && save.settings) {
        ok = stage(kItemSettings, [&](const std::string& f) {
            std::ofstream out(f, std::ios::binary);
            out << settingsText(*save.settings);
            if (save.plane) out << planeSettingsText(*save.plane);
            // The marker is written only when neither axis is calibrated; readDdm then clears
            // both.
            if (!save.calibrationX.calibrated && !save.calibrationY.calibrated) out << kUncalibratedLine;
            return static_cast<bool>(out.flush());
        });
    }
    if (ok && save.roi) {
        ok = stage(kItemRoi, [&](const std::string& f) {
            const std::vector<uint8_t> bytes = save.roi->data();
            std::ofstream out(f, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            return static_cast<bool>(out);
        });
    }
    if (ok && save.classes) {
        ok = stage(kItemClasses, [&](const std::string& f) {
            std::ofstream out(f, std::ios::binary);
            out.write(reinterpret_cast<const char*>(save.classes->data()),
                      static_cast<std::streamsize>(save.classes->size()));
            return static_cast<bool>(out);
        });
    }
    if (!ok) {
        // Nothing is committed: the storage is reverted, and the temporary files go with `files`.
        root.revert();
        return false;
    }
    // Last, the checksums of everything the document now holds.
    if (ok) {
        std::string sums;
        // One line per stream item except the checksum item itself. Items written now reuse the
        // sum of their file; items kept from an existing document are read back and summed, and
        // one that cannot be read is left out, so readDdm does not check it.
        for (const auto& [name, item] : root.table()) {
            if (name == kItemChecksums || item->kind != kContentStream) continue;
            std::pair<uint32_t, uint64_t> sum;
            if (auto w = written.find(name); w != written.end()) {
                sum = w->second;
            } else {
                const std::optional<std::vector<uint8_t>> bytes = root.readItem(name);
                if (!bytes) continue;
                sum = {crc32c(*bytes), bytes->size()};
            }
            char line[64];
            // Example: an item of 4096 bytes whose checksum is 0x1a2b gives its name followed by "
            // 00001a2b 4096", the form readDdm splits from the right.
            std::snprintf(line, sizeof line, " %08x %llu\n", sum.first, static_cast<unsigned long long>(sum.second));
            sums += name + line;
        }
        ok = stage(kItemChecksums, [&](const std::string& f) {
            std::ofstream out(f, std::ios::binary);
            out << sums;
            return static_cast<bool>(out.flush());
        });
        if (!ok) {
            root.revert();
            return false;
        }
    }
    // The record that the document has checksums, where a damaged entry of their item cannot take it
    // along. A class identifier that another program gave the file stays.
    if (root.classId() == StorageClassId{} || root.classId() == kChecksummedDocument)
        root.setClassId(kChecksummedDocument);
    // Only the commit makes this call's items part of the file.
    if (!root.commit()) {
        error = root.lastError().empty() ? "the document could not be written" : root.lastError();
        return false;
    }
    return true;
}

} // namespace

// Running out of memory becomes an error message. A system_error becomes one only when it is a
// resource that cannot be had now or a lack of memory; any other system_error, and any other
// exception, reaches the caller.
bool writeDdm(const std::string& path, const DdmSave& save, const std::string& tempFolder, std::string& error) {
    try {
        return writeDdmItems(path, save, tempFolder, error);
    } catch (const std::bad_alloc&) {
        error = path + ": cannot write: out of memory";
    } catch (const std::system_error& e) {
        // A thread or a buffer the system would not give.
        if (e.code() != std::errc::resource_unavailable_try_again && e.code() != std::errc::not_enough_memory) throw;
        error = path + ": cannot write: out of memory";
    }
    return false;
}

} // namespace quadrel
