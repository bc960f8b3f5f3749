// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/codec_tiff.h"
#include "platform/row_watch.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quadrel {

// Compresses a document's image item while its picture is decoded. Decoding leaves the second core idle
// and compressing the item is most of the time a save of a new document takes, so a second thread
// compresses each strip as soon as the decoder reports its rows final, reading them from the picture
// (held until the strips are made, so that a decoding that fails cannot take the rows away). Only the
// first picture reported is taken. With one thread allowed (QUADREL_THREADS=1) it does nothing. The
// strips are byte for byte those CTIFF::writeRGB would make of the same picture.
class ImageItemAhead final : public RowWatch {
public:
    ImageItemAhead();
    ~ImageItemAhead() override;
    ImageItemAhead(const ImageItemAhead&) = delete;
    ImageItemAhead& operator=(const ImageItemAhead&) = delete;

    bool enabled() const { return m_enabled; }
    void rowsReady(const BitmapPtr& picture, int rows) noexcept override;

    // Once decoding is over: the strips, when every row of `picture` was reported while it was decoded
    // and its size and colours are still those it had then; otherwise null (the save compresses).
    std::shared_ptr<const PreparedStrips> finish(const BitmapPtr& picture);

private:
    void work();

    bool m_enabled;
    // What the first report showed.
    BitmapPtr m_picture;
    int m_width = 0, m_height = 0;
    PixelFormat m_format = PixelFormat::Argb32;
    Palette m_palette{};
    int m_paletteCount = 0;
    uint32_t m_rowsPerStrip = 0;
    uint32_t m_stripCount = 0;
    int m_rowsSeen = 0;                         // the decoding thread's
    std::vector<std::vector<uint8_t>> m_strips; // written by the worker, read after it stopped
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_abandon{false};

    std::mutex m_mutex;
    std::condition_variable m_wake;    // the worker: more strips ready, or the end
    std::condition_variable m_drained; // finish: the worker caught up
    uint32_t m_ready = 0;              // strips whose rows are final
    uint32_t m_done = 0;               // strips the worker has been through
    bool m_stop = false;
    std::thread m_worker;
};

} // namespace quadrel
