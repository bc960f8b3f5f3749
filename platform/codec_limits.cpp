// SPDX-License-Identifier: BSD-3-Clause
#include "platform/codec_limits.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

namespace quadrel {

namespace {

// Read by maxPixels on every decode and written by setMaxPixels, so it is atomic: a change from
// one thread and a check on another never race.
std::atomic<uint64_t> g_maxPixels{kDefaultMaxPixels};

// The first number of a file such as /sys/fs/cgroup/memory.max; 0 when absent or "max".
uint64_t numberIn(const char* path) {
    std::ifstream in(path);
    uint64_t v = 0;
    // A missing file fails the open, and the text "max" fails the number read; either way 0 comes
    // back, which availableMemory treats as "no figure known".
    return in >> v ? v : 0;
}

// A figure in megabytes or gigabytes for messages.
std::string size(uint64_t bytes) {
    char buf[64];
    // At and above 1 GiB the figure is shown in GB with one decimal, below it in whole MB: 1.5 ×
    // 2^30 bytes gives "1.5 GB", 300 × 2^20 bytes gives "300 MB".
    if (bytes >= (uint64_t{1} << 30))
        std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / (1 << 30));
    else
        std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(bytes) / (1 << 20));
    return buf;
}

} // namespace

uint64_t maxPixels() { return g_maxPixels.load(); }
// A limit of 0 would refuse every picture, so it is raised to 1.
void setMaxPixels(uint64_t pixels) { g_maxPixels.store(std::max<uint64_t>(pixels, 1)); }

uint64_t availableMemory() {
    uint64_t best = 0;
    auto consider = [&](uint64_t v) {
        // Keeps the smallest positive figure seen; 0 stands for "unknown" and never wins.
        if (v > 0) best = best == 0 ? v : std::min(best, v);
    };
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    while (meminfo >> key >> kb >> unit)
        if (key == "MemAvailable:") {
            consider(kb * 1024);
            break;
        }
    // cgroup v2: the group's limit less what it already uses.
    const uint64_t limit = numberIn("/sys/fs/cgroup/memory.max"), used = numberIn("/sys/fs/cgroup/memory.current");
    // When the group already uses its whole limit, 1 rather than 0 is considered, so the memory
    // check refuses the picture instead of skipping itself.
    if (limit > 0) consider(limit > used ? limit - used : 1);
    // ulimit -v: the address space left.
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        uint64_t mapped = 0;
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        // The first field of statm is the mapped size in pages, taken here as 4096 bytes each.
        if (statm >> pages) mapped = pages * 4096;
        consider(rl.rlim_cur > mapped ? rl.rlim_cur - mapped : 1);
    }
    return best;
}

bool fitsLimits(uint64_t width, uint64_t height, std::string& error) {
    const uint64_t pixels = width * height;
    if (pixels > maxPixels()) {
        error = "the picture has " + std::to_string(pixels) + " pixels (" + std::to_string(width) + " x " +
                std::to_string(height) + "), more than the limit of " + std::to_string(maxPixels()) +
                " pixels; raise it with --max-pixels N or the MaxPixels setting";
        return false;
    }
    const uint64_t needed = pixels * kAnalysisBytesPerPixel;
    const uint64_t available = availableMemory();
    // With nothing readable the memory check is skipped. At the default limit, 16384 × 16384
    // pixels need 2^28 × 9 bytes, about 2.3 GB.
    if (available > 0 && needed > available) {
        error = "the picture (" + std::to_string(width) + " x " + std::to_string(height) + " pixels) needs about " +
                size(needed) + " to analyse, but only " + size(available) +
                " of memory are available; free memory or raise the process's memory limit";
        return false;
    }
    return true;
}

} // namespace quadrel
