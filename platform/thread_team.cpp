// SPDX-License-Identifier: BSD-3-Clause
#include "platform/thread_team.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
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

} // namespace quadrel
