// SPDX-License-Identifier: BSD-3-Clause
#include "platform/image_item_ahead.h"

#include "platform/codec_tiff_detail.h"
#include "platform/thread_count.h"

#include <algorithm>
#include <libdeflate.h>

namespace quadrel {

// Disabled when only one analysis thread is allowed; rowsReady then returns at once and finish
// returns null.
ImageItemAhead::ImageItemAhead() : m_enabled(analysisThreads() > 1) {}

ImageItemAhead::~ImageItemAhead() {
    // Set outside the lock so that the worker stops within a batch; m_stop is set under the lock
    // so that the wait predicate sees it. The join comes before any member the worker uses is
    // destroyed.
    m_abandon = true;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

void ImageItemAhead::work() {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(tiff_detail::kDeflateLevel);
    // A failed allocation here only sets m_failed. The loop still runs and advances `next` without
    // compressing, so m_done reaches m_ready and finish does not wait forever.
    if (!compressor) m_failed = true;
    const size_t rowBytes = static_cast<size_t>(m_width) * 3;
    std::vector<uint8_t> raw, out;
    try {
        raw.resize(rowBytes * m_rowsPerStrip);
    } catch (const std::bad_alloc&) {
        m_failed = true;
    }
    uint32_t next = 0;
    for (;;) {
        uint32_t ready;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || m_ready > next; });
            // After a stop, strips already marked ready are still worked through before the loop
            // exits, unless m_abandon cuts the batch short.
            if (m_ready <= next) break; // stopped, nothing left
            ready = m_ready;
        }
        for (; next < ready && !m_abandon; ++next) {
            if (m_failed) continue;
            const uint32_t y0 = next * m_rowsPerStrip;
            // The last strip may be short: with height 100 and 32 rows per strip, strip 3 starts
            // at row 96 and has 4 rows.
            const uint32_t count = std::min(m_rowsPerStrip, static_cast<uint32_t>(m_height) - y0);
            for (uint32_t r = 0; r < count; ++r)
                tiff_detail::rowSamples(*m_picture, static_cast<int>(y0 + r), false, raw.data() + rowBytes * r);
            // Compressed into room for the worst case, kept at its own size: thousands of strips are held.
            try {
                if (!tiff_detail::compressStrip(compressor, raw.data(), rowBytes * count, out))
                    m_failed = true;
                else
                    m_strips[next].assign(out.begin(), out.end());
            } catch (const std::bad_alloc&) {
                m_failed = true;
            }
        }
        {
            std::lock_guard lock(m_mutex);
            // Published under the lock before m_drained is notified, so finish sees the new count
            // when it wakes.
            m_done = next;
        }
        m_drained.notify_all();
        if (m_abandon) break;
    }
    if (compressor) libdeflate_free_compressor(compressor);
}

void ImageItemAhead::rowsReady(const BitmapPtr& picture, int rows) noexcept {
    if (!m_enabled || m_failed || rows <= 0 || !picture) return;
    try {
        if (!m_picture) {
            if (picture->width() <= 0 || picture->height() <= 0) return;
            m_picture = picture;
            m_width = picture->width();
            m_height = picture->height();
            m_format = picture->pixelFormat();
            m_palette = picture->palette();
            m_paletteCount = picture->paletteCount();
            m_rowsPerStrip = tiff_detail::itemRowsPerStrip(static_cast<uint32_t>(m_width), false);
            // Rounds up: with height 100 and 32 rows per strip, 99 / 32 + 1 = 4 strips.
            m_stripCount = (static_cast<uint32_t>(m_height) - 1) / m_rowsPerStrip + 1;
            m_strips.resize(m_stripCount);
            // The worker starts only after m_strips is sized, so its indexes are always in range.
            m_worker = std::thread([this] { work(); });
        } else if (picture.get() != m_picture.get()) {
            return; // another picture decoded in the same scope: not the one this item is made of
        }
        // Fewer rows than before, or a changed size, means decoding has started again.
        if (rows < m_rowsSeen || picture->width() != m_width || picture->height() != m_height) {
            // Filled again from the top: a second decoding, not the rest of the first.
            m_failed = true;
            return;
        }
        m_rowsSeen = std::min(rows, m_height);
        // Only whole strips count until the last row arrives, which also frees the short final
        // strip. With 70 rows seen and 32 rows per strip, 2 strips are ready.
        const uint32_t ready = m_rowsSeen == m_height ? m_stripCount
                                                      : static_cast<uint32_t>(m_rowsSeen) / m_rowsPerStrip;
        {
            // The rows written before this lock are what the worker reads after taking it.
            std::lock_guard lock(m_mutex);
            if (ready <= m_ready) return;
            m_ready = ready;
        }
        m_wake.notify_one();
    } catch (...) {
        // No memory or no thread: the save compresses the item as it always did.
        m_failed = true;
    }
}

std::shared_ptr<const PreparedStrips> ImageItemAhead::finish(const BitmapPtr& picture) {
    if (!m_picture) return nullptr;
    {
        std::unique_lock lock(m_mutex);
        // Waits for the worker to reach every ready strip; if no worker was ever started, it does
        // not wait.
        m_drained.wait(lock, [&] { return !m_worker.joinable() || m_done >= m_ready; });
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable()) m_worker.join();
    // Moving the picture out releases it and makes a second call to finish return null at its
    // first check.
    const BitmapPtr held = std::move(m_picture);
    // Any difference from what the first report recorded means the strips may not match this
    // picture.
    if (m_failed || !picture || picture.get() != held.get() || m_done != m_stripCount || m_rowsSeen != m_height ||
        picture->width() != m_width || picture->height() != m_height || picture->pixelFormat() != m_format ||
        picture->paletteCount() != m_paletteCount || picture->palette() != m_palette)
        return nullptr;
    auto out = std::make_shared<PreparedStrips>();
    out->picture = picture;
    out->rowsPerStrip = m_rowsPerStrip;
    out->strips = std::move(m_strips);
    return out;
}

} // namespace quadrel
