#pragma once

#include "platform/codec_tiff.h"
#include "platform/row_watch.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct libdeflate_compressor;

namespace quadrel {

// Compresses a document's image item while its picture is decoded. Decoding leaves the second core idle
// and compressing the item is most of the time a save of a new document takes, so the decoding thread
// hands over each strip's samples as soon as its rows are final and a second thread compresses them;
// when that thread falls far behind, the decoding thread compresses a strip itself rather than queue more.
// Only the first picture reported is taken. With one thread allowed (QUADREL_THREADS=1) it does nothing.
// The strips are byte for byte those CTIFF::writeRGB would make of the same picture.
class ImageItemAhead final : public RowWatch {
public:
    ImageItemAhead();
    ~ImageItemAhead() override;
    ImageItemAhead(const ImageItemAhead&) = delete;
    ImageItemAhead& operator=(const ImageItemAhead&) = delete;

    bool enabled() const { return m_enabled; }
    void rowsReady(const Bitmap& picture, int rows) noexcept override;

    // Once decoding is over: the strips, when every row of `picture` was reported while it was decoded
    // and its size and colours are still those it had then; otherwise null (the save compresses).
    std::shared_ptr<const PreparedStrips> finish(const BitmapPtr& picture);

private:
    struct Job {
        uint32_t index = 0;
        std::vector<uint8_t> raw;
    };
    void work();
    void stopWorker();
    bool compressJob(libdeflate_compressor* compressor, const Job& job, std::vector<uint8_t>& scratch);
    bool compressInline(const Job& job);

    bool m_enabled;
    // What the first report showed; the address is compared, never followed, once the report returns.
    const Bitmap* m_picture = nullptr;
    int m_width = 0, m_height = 0;
    PixelFormat m_format = PixelFormat::Argb32;
    Palette m_palette{};
    int m_paletteCount = 0;
    uint32_t m_rowsPerStrip = 0;
    uint32_t m_stripCount = 0;
    uint32_t m_nextStrip = 0; // the first strip not yet handed over
    int m_rowsSeen = 0;
    std::vector<std::vector<uint8_t>> m_strips; // each written by one thread, read after the worker stopped
    libdeflate_compressor* m_own = nullptr;    // the decoding thread's, when it helps
    std::vector<uint8_t> m_ownScratch;
    std::atomic<bool> m_failed{false};

    std::mutex m_mutex;
    std::condition_variable m_wake;    // the worker: a job or the end
    std::condition_variable m_drained; // finish: every job done
    std::deque<Job> m_queue;
    size_t m_queuedBytes = 0;
    size_t m_pending = 0; // jobs queued or being compressed
    bool m_stop = false;
    std::thread m_worker;
};

} // namespace quadrel
