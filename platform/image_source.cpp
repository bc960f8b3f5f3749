// SPDX-License-Identifier: BSD-3-Clause
#include "platform/image_source.h"

#include "platform/codec_png.h"
#include "platform/codec_tiff_detail.h"
#include "platform/tiff_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace quadrel {

namespace {

DecodeResult fail(DecodeFailure f, std::string error) { return DecodeResult{f, std::move(error)}; }

// The samples of one colour of an ordinary picture as a plane (0 red, 1 green, 2 blue, 3 alpha).
NativePlanePtr colourPlane(const Bitmap& picture, int channel) {
    NativePlanePtr plane = NativePlane::create(picture.width(), picture.height(), SampleType::UInt8);
    if (!plane) return nullptr;
    const int shift = channel == 0 ? 16 : channel == 1 ? 8 : channel == 2 ? 0 : 24;
    for (int y = 0; y < picture.height(); ++y) {
        uint8_t* out = plane->row<uint8_t>(y);
        for (int x = 0; x < picture.width(); ++x) {
            uint32_t p = picture.pixelFormat() == PixelFormat::Indexed8 ? picture.palette()[picture.row(y)[x]]
                                                                         : picture.row32(y)[x];
            out[x] = static_cast<uint8_t>(p >> shift);
        }
    }
    plane->computeRange();
    return plane;
}

// The page and channel rules for files that hold one ordinary picture (BMP, JPEG, 8-bit PNG).
DecodeResult finishOrdinary(const ImageChoice& choice, DecodedImage& out) {
    ImageLayout& layout = out.layout;
    if (choice.page && *choice.page != 0)
        return fail(DecodeFailure::BadChoice, "there is no page " + std::to_string(*choice.page + 1) + ": the file has 1 page");
    if (!choice.channel || layout.channels <= 1) return {};
    const int channel = *choice.channel;
    if (channel < 0 || channel >= layout.channels)
        return fail(DecodeFailure::BadChoice, "there is no channel " + std::to_string(channel + 1) + ": the file has " +
                                                  std::to_string(layout.channels) + " channels");
    BitmapPtr colour = out.picture;
    out.plane = colourPlane(*colour, channel);
    if (!out.plane) return fail(DecodeFailure::Unreadable, "out of memory for the channel");
    out.channel = channel;
    out.displayRange = defaultDisplayRange(*out.plane);
    out.picture = displayPicture(*out.plane, out.displayRange);
    if (!out.picture) return fail(DecodeFailure::Unreadable, "out of memory for the display picture");
    if (colour->hasResolution()) out.picture->setResolution(colour->horizontalResolution(), colour->verticalResolution());
    return {};
}

// Which file a plan was made from: a file that is changed or replaced no longer matches.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0, changed = 0; // nanoseconds
    bool operator==(const FileIdentity&) const = default;
};

int64_t nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileIdentity identityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The system stamps files with a clock that moves in ticks of a few milliseconds: a file rewritten within
// the tick it was last changed in keeps its times. Only the plan of a file whose last change lies well
// behind is kept, so that any later change shows in its change time.
bool settled(const FileIdentity& id) {
    constexpr int64_t kSettled = 50'000'000; // 50 ms, many ticks
    timespec now{};
    return ::clock_gettime(CLOCK_REALTIME, &now) == 0 && nanoseconds(now) - id.changed >= kSettled;
}

// The plans of the TIFF files read last. Reading the pages of a stack one call at a time (every page of
// `info`, `--page all`, the page chooser) would otherwise walk all its directories for each page.
class PlanCache {
public:
    std::shared_ptr<const TiffPlan> find(const FileIdentity& id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [key, plan] : m_entries)
            if (key == id) return plan;
        return nullptr;
    }
    void keep(const FileIdentity& id, std::shared_ptr<const TiffPlan> plan) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_entries.size() >= kEntries) m_entries.erase(m_entries.begin());
        m_entries.emplace_back(id, std::move(plan));
    }

private:
    static constexpr size_t kEntries = 4;
    std::mutex m_mutex;
    std::vector<std::pair<FileIdentity, std::shared_ptr<const TiffPlan>>> m_entries;
};

PlanCache& planCache() {
    static PlanCache cache;
    return cache;
}

// Reads the chosen page of an open TIFF and closes it, planning the file first. With `id` the plan is kept
// for the next read of that file.
DecodeResult readTiff(TIFF* tif, tiff_detail::ErrorSink& sink, uint64_t bytes, const ImageChoice& choice,
                      const std::optional<FileIdentity>& id, DecodedImage& out) {
    auto plan = std::make_shared<TiffPlan>();
    DecodeResult r = planTiff(tif, sink, *plan);
    if (r.ok() && id && settled(*id)) planCache().keep(*id, plan);
    if (r.ok()) r = readTiffPlan(tif, sink, *plan, choice, bytes, out);
    if (!r.ok()) out.layout = plan->layout; // the caller may still want to know what the file holds
    TIFFClose(tif);
    return r;
}

// Reads the chosen page of a TIFF file planned before, going straight to its directory.
DecodeResult readPlannedTiff(int fd, const std::string& path, const TiffPlan& plan, uint64_t bytes,
                             const ImageChoice& choice, DecodedImage& out) {
    tiff_detail::ErrorSink sink;
    TIFF* tif = nullptr;
    bool fdUsed = false;
    const DecodeResult r = readTiffPlan(tif, sink, plan, choice, bytes, out, [&](uint64_t offset) {
        fdUsed = true;
        return tiff_detail::openFdAt(fd, path, offset, sink); // closes fd, also on failure
    });
    if (tif) TIFFClose(tif);
    if (!fdUsed) ::close(fd);
    if (!r.ok()) out.layout = plan.layout;
    return r;
}

} // namespace

DecodeResult readImageMemory(std::span<const uint8_t> bytes, const ImageChoice& choice, DecodedImage& out) {
    out = DecodedImage{};
    const ImageFormat format = detectImageFormat(bytes);
    if (format == ImageFormat::Tiff) {
        tiff_detail::ErrorSink sink;
        tiff_detail::MemoryFile file;
        file.bytes = bytes;
        TIFF* tif = tiff_detail::openMemory(file, "rm", sink);
        if (!tif) return fail(DecodeFailure::Unreadable, "damaged TIFF" + (sink.message.empty() ? "" : ": " + sink.message));
        return readTiff(tif, sink, bytes.size(), choice, std::nullopt, out);
    }
    if (format == ImageFormat::Png) {
        const DecodeResult r = decodePngImage(bytes, choice, out);
        // An 8-bit PNG is an ordinary picture: a chosen channel is split from its colours.
        if (!r.ok() || out.plane) return r;
        return finishOrdinary(choice, out);
    }
    std::string error;
    out.picture = decodeImage(bytes, error);
    if (!out.picture) return fail(DecodeFailure::Unreadable, error);
    ImageLayout& layout = out.layout;
    layout.format = format;
    layout.container = format == ImageFormat::Jpeg ? "JPEG" : "BMP";
    layout.width = out.picture->width();
    layout.height = out.picture->height();
    const bool grey = out.picture->pixelFormat() == PixelFormat::Indexed8 && isGreyRamp(out.picture->palette(), out.picture->paletteCount());
    layout.channels = grey || out.picture->pixelFormat() == PixelFormat::Indexed8 ? 1 : 3;
    layout.photometric = grey ? "grey" : (out.picture->pixelFormat() == PixelFormat::Indexed8 ? "palette" : "RGB");
    return finishOrdinary(choice, out);
}

DecodeResult readImageFile(const std::string& path, const ImageChoice& choice, DecodedImage& out) {
    out = DecodedImage{};
    // O_NONBLOCK: opening a pipe must not wait for a writer; only regular files are read at all.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(DecodeFailure::Unreadable, std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool dir = S_ISDIR(st.st_mode);
        ::close(fd);
        return fail(DecodeFailure::Unreadable, dir ? "is a directory" : "not a regular file");
    }
    uint8_t head[8] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got >= 4 && isTiff(std::span<const uint8_t>(head, static_cast<size_t>(got)))) {
        // TIFF files are read from the file, a page at a time: a large BigTIFF needs no more memory than
        // the page chosen.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const FileIdentity id = identityOf(st);
        if (const std::shared_ptr<const TiffPlan> plan = planCache().find(id))
            return readPlannedTiff(fd, path, *plan, static_cast<uint64_t>(st.st_size), choice, out);
        tiff_detail::ErrorSink sink;
        TIFF* tif = tiff_detail::openFd(fd, path, sink); // closes fd, also on failure
        if (!tif) return fail(DecodeFailure::Unreadable, "damaged TIFF" + (sink.message.empty() ? "" : ": " + sink.message));
        return readTiff(tif, sink, static_cast<uint64_t>(st.st_size), choice, id, out);
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxImageFileBytes) {
        ::close(fd);
        return fail(DecodeFailure::Unreadable, "the file is too large to be a picture");
    }
    if (got >= 8 && isPng(std::span<const uint8_t>(head, static_cast<size_t>(got)))) {
        // Read a piece at a time: the file's bytes are never held whole beside the picture.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const DecodeResult r = decodePngFile(fd, static_cast<uint64_t>(st.st_size), choice, out);
        ::close(fd);
        if (!r.ok() || out.plane) return r;
        return finishOrdinary(choice, out);
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return fail(DecodeFailure::Unreadable, "out of memory");
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            return fail(DecodeFailure::Unreadable, n == 0 ? "the file ended while it was read" : std::string("cannot read: ") + std::strerror(e));
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return readImageMemory(bytes, choice, out);
}

DecodeResult probeImageFile(const std::string& path, ImageLayout& layout) {
    // Asking for page 1 and channel 1 reads what the file holds without refusing a stack; only that
    // page is decoded.
    DecodedImage img;
    ImageChoice first;
    first.page = 0;
    first.channel = 0;
    DecodeResult r = readImageFile(path, first, img);
    layout = img.layout;
    return r;
}

} // namespace quadrel
