// SPDX-License-Identifier: BSD-3-Clause
#include "platform/thread_count.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <thread>

namespace quadrel {

namespace {

// Both the environment's value and explicit overrides are capped at this.
constexpr unsigned kMaxThreads = 256;

// Zero means that no override is active.
std::atomic<unsigned> g_override{0};

unsigned defaultThreads() {
    // Worked out once per process, so later changes to QUADREL_THREADS go unseen. A whole positive
    // number such as "8" wins; "0" or "8x" fall through. Next comes the CPU count of the affinity
    // mask, then the hardware count, each kept within 1 to 256.
    static const unsigned threads = [] {
        if (const char* env = std::getenv("QUADREL_THREADS")) {
            unsigned n = 0;
            const char* end = env + std::strlen(env);
            const auto [p, ec] = std::from_chars(env, end, n);
            if (ec == std::errc() && p == end && n >= 1) return std::min(n, kMaxThreads);
        }
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) return std::clamp<unsigned>(CPU_COUNT(&set), 1, kMaxThreads);
        return std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxThreads);
    }();
    return threads;
}

} // namespace

unsigned analysisThreads() {
    const unsigned o = g_override.load(std::memory_order_relaxed);
    return o != 0 ? o : defaultThreads();
}

// The value saved here lets nested overrides restore one another in reverse order.
ThreadCountOverride::ThreadCountOverride(unsigned threads)
    : m_previous(g_override.exchange(std::min(threads, kMaxThreads))) {}

ThreadCountOverride::~ThreadCountOverride() { g_override.store(m_previous); }

} // namespace quadrel
