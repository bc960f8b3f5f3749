#include "platform/image_item_ahead.h"

#include "platform/codec_tiff_detail.h"
#include "platform/thread_count.h"

#include <algorithm>
#include <libdeflate.h>
#include <system_error>

namespace quadrel {

namespace {
// Samples waiting for the worker stay below this; beyond it the decoding thread compresses a strip itself.
// Decoding is faster than compressing: with room to run ahead, the decoding ends first and the worker
// finishes beside the analysis, whose steps do not all keep both cores busy.
constexpr size_t kQueueBytes = size_t{64} << 20;
} // namespace

ImageItemAhead::ImageItemAhead() : m_enabled(analysisThreads() > 1) {}

ImageItemAhead::~ImageItemAhead() {
    stopWorker();
    if (m_own) libdeflate_free_compressor(m_own);
}

void ImageItemAhead::stopWorker() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

void ImageItemAhead::work() {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(tiff_detail::kDeflateLevel);
    if (!compressor) m_failed = true;
    std::vector<uint8_t> out;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) break;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            m_queuedBytes -= job.raw.size();
        }
        if (compressor && !m_failed && !compressJob(compressor, job, out)) m_failed = true;
        {
            std::lock_guard lock(m_mutex);
            --m_pending;
        }
        m_drained.notify_all();
    }
    if (compressor) libdeflate_free_compressor(compressor);
}

bool ImageItemAhead::compressJob(libdeflate_compressor* compressor, const Job& job, std::vector<uint8_t>& scratch) {
    // Compressed into room for the worst case, kept at its own size: thousands of strips are held.
    if (!tiff_detail::compressStrip(compressor, job.raw.data(), job.raw.size(), scratch)) return false;
    try {
        m_strips[job.index].assign(scratch.begin(), scratch.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ImageItemAhead::compressInline(const Job& job) {
    if (!m_own) m_own = libdeflate_alloc_compressor(tiff_detail::kDeflateLevel);
    return m_own && compressJob(m_own, job, m_ownScratch);
}

void ImageItemAhead::rowsReady(const Bitmap& picture, int rows) noexcept {
    if (!m_enabled || m_failed || rows <= 0) return;
    try {
        if (!m_picture) {
            if (picture.width() <= 0 || picture.height() <= 0) return;
            m_picture = &picture;
            m_width = picture.width();
            m_height = picture.height();
            m_format = picture.pixelFormat();
            m_palette = picture.palette();
            m_paletteCount = picture.paletteCount();
            m_rowsPerStrip = tiff_detail::itemRowsPerStrip(static_cast<uint32_t>(m_width), false);
            m_stripCount = (static_cast<uint32_t>(m_height) - 1) / m_rowsPerStrip + 1;
            m_strips.resize(m_stripCount);
            m_worker = std::thread([this] { work(); });
        } else if (&picture != m_picture) {
            return; // another picture decoded in the same scope: not the one this item is made of
        }
        if (rows < m_rowsSeen || picture.width() != m_width || picture.height() != m_height) {
            // The same address filled again from the top: a second decoding, not the rest of the first.
            m_failed = true;
            return;
        }
        m_rowsSeen = std::min(rows, m_height);
        const size_t rowBytes = static_cast<size_t>(m_width) * 3;
        while (m_nextStrip < m_stripCount) {
            const uint32_t y0 = m_nextStrip * m_rowsPerStrip;
            const uint32_t count = std::min(m_rowsPerStrip, static_cast<uint32_t>(m_height) - y0);
            if (y0 + count > static_cast<uint32_t>(m_rowsSeen)) break;
            Job job;
            job.index = m_nextStrip++;
            job.raw.resize(rowBytes * count);
            for (uint32_t r = 0; r < count; ++r)
                tiff_detail::rowSamples(picture, static_cast<int>(y0 + r), false, job.raw.data() + rowBytes * r);
            std::unique_lock lock(m_mutex);
            if (m_queuedBytes + job.raw.size() > kQueueBytes) {
                lock.unlock();
                if (!compressInline(job)) {
                    m_failed = true;
                    return;
                }
                continue;
            }
            m_queuedBytes += job.raw.size();
            ++m_pending;
            m_queue.push_back(std::move(job));
            lock.unlock();
            m_wake.notify_one();
        }
    } catch (...) {
        // No memory or no thread: the save compresses the item as it always did.
        m_failed = true;
    }
}

std::shared_ptr<const PreparedStrips> ImageItemAhead::finish(const BitmapPtr& picture) {
    if (!m_picture) return nullptr;
    {
        std::unique_lock lock(m_mutex);
        m_drained.wait(lock, [&] { return m_pending == 0; });
    }
    stopWorker();
    if (m_failed || !picture || picture.get() != m_picture || m_nextStrip != m_stripCount ||
        m_rowsSeen != m_height || picture->width() != m_width || picture->height() != m_height ||
        picture->pixelFormat() != m_format || picture->paletteCount() != m_paletteCount ||
        picture->palette() != m_palette)
        return nullptr;
    auto out = std::make_shared<PreparedStrips>();
    out->picture = picture;
    out->rowsPerStrip = m_rowsPerStrip;
    out->strips = std::move(m_strips);
    m_picture = nullptr;
    return out;
}

} // namespace quadrel
