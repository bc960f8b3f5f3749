// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <functional>

namespace quadrel {

// Runs body(i, worker) for every i in [0, count) on up to `threads` threads, the calling one among them,
// and returns when all have ended; `worker` (0 .. threads-1) names the thread, so that each keeps its own
// buffers. Indices are handed out in order, one at a time, so a body that takes a lock to read its input
// gets it in about the order of i. The bodies must not throw. Where no further thread can be had the
// calling thread does the rest. For the decoders, which sit below the analysis's own pool.
void runOnThreads(size_t count, unsigned threads, const std::function<void(size_t, unsigned)>& body);

} // namespace quadrel

namespace quadrel {

// Has the pages of [start, start + bytes) made on a thread of its own while the caller goes on, when the
// decoders may use more than one thread: on virtual machines the kernel's clearing of fresh pages costs as
// much as a fifth of a decoding. Only the page tables change, never the contents, so the caller may write
// the memory meanwhile. The destructor waits for the thread.
class PageMaker {
public:
    PageMaker(void* start, size_t bytes);
    ~PageMaker();
    PageMaker(const PageMaker&) = delete;
    PageMaker& operator=(const PageMaker&) = delete;

private:
    struct Thread;
    Thread* m_thread = nullptr;
};

} // namespace quadrel
