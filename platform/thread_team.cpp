// SPDX-License-Identifier: BSD-3-Clause
#include "platform/thread_team.h"

#include "platform/thread_count.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <atomic>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quadrel {

void runOnThreads(size_t count, unsigned threads, const std::function<void(size_t, unsigned)>& body) {
    std::atomic<size_t> next{0};
    auto work = [&](unsigned worker) {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) body(i, worker);
    };
    const size_t helpers = std::min<size_t>(threads > 1 ? threads - 1 : 0, count > 1 ? count - 1 : 0);
    std::vector<std::thread> team;
    team.reserve(helpers);
    for (size_t k = 0; k < helpers; ++k) {
        try {
            team.emplace_back(work, static_cast<unsigned>(k + 1));
        } catch (const std::system_error&) {
            break; // no more threads to be had: those started and this one share the work
        }
    }
    work(0u);
    for (std::thread& t : team) t.join();
}

struct PageMaker::Thread {
    std::thread thread;
};

PageMaker::PageMaker(void* start, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr size_t kWorthIt = size_t{8} << 20;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if (bytes < kWorthIt || analysisThreads() < 2 || reinterpret_cast<uintptr_t>(start) % page != 0) return;
    m_thread = new (std::nothrow) Thread;
    if (!m_thread) return;
    try {
        // Advice only: where the kernel does not know it, the pages are made when first written, as always.
        m_thread->thread = std::thread([start, bytes] { madvise(start, bytes, MADV_POPULATE_WRITE); });
    } catch (const std::system_error&) {
        delete m_thread;
        m_thread = nullptr;
    }
#else
    (void)start;
    (void)bytes;
#endif
}

PageMaker::~PageMaker() {
    if (!m_thread) return;
    m_thread->thread.join();
    delete m_thread;
}

} // namespace quadrel
