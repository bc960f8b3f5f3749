// SPDX-License-Identifier: BSD-3-Clause
// The decoders' fast paths against the readers they replace, on whole files as quadrel-cli opens them
// (readImageFile). Built by bench/CMakeLists.txt and run by bench/decode.sh; not part of the program.
//
//   decode_bench [--runs N] [--threads LIST] [--cpu] FILE...
//
// For each file and each thread count of LIST (default "1,2"), N paired runs (default 10): the readers as
// before (libpng's streaming reader, libtiff's scanline and tile reads) and the fast paths, one right after
// the other, in alternating order. Prints the median wall time of each (with --cpu the processor time of the
// calling thread) and their ratio, how far each raised
// the process's peak resident memory (VmHWM, reset before every decoding; the first pair's pictures are held
// meanwhile), and checks that both give the same samples bit for bit (exit status 1 when they do not).
#include "platform/decode_paths.h"
#include "platform/image_source.h"
#include "platform/thread_count.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace quadrel;

namespace {

bool g_threadTime = false;

// Wall time, or with --cpu the processor time of the calling thread (user and system): on a machine busy
// with other work the latter says what the decoding thread itself did.
double now() {
    if (g_threadTime) {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Every sample the analysis reads: the plane when there is one, else the picture's pixels and table.
bool sameSamples(const DecodedImage& a, const DecodedImage& b) {
    if (a.plane || b.plane) {
        if (!a.plane || !b.plane || a.plane->width() != b.plane->width() || a.plane->height() != b.plane->height() ||
            a.plane->type() != b.plane->type())
            return false;
        for (int y = 0; y < a.plane->height(); ++y)
            if (std::memcmp(a.plane->rowBytesAt(y), b.plane->rowBytesAt(y), a.plane->rowBytes()) != 0) return false;
    }
    const Bitmap& p = *a.picture;
    const Bitmap& q = *b.picture;
    if (p.width() != q.width() || p.height() != q.height() || p.pixelFormat() != q.pixelFormat() ||
        p.palette() != q.palette() || p.paletteCount() != q.paletteCount() ||
        p.horizontalResolution() != q.horizontalResolution() || p.verticalResolution() != q.verticalResolution())
        return false;
    const size_t bytes = static_cast<size_t>(p.width()) * static_cast<size_t>(bytesPerPixel(p.pixelFormat()));
    for (int y = 0; y < p.height(); ++y)
        if (std::memcmp(p.row(y), q.row(y), bytes) != 0) return false;
    return true;
}

// The peak resident memory of the process since the last reset, in bytes (0 where it cannot be read).
uint64_t peakMemory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

bool decode(const std::string& path, bool fast, DecodedImage& out, double& seconds, uint64_t& peak) {
    const FastDecodingOverride path_(fast);
    ImageChoice choice;
    resetPeakMemory();
    const uint64_t base = peakMemory();
    const double t0 = now();
    const DecodeResult r = readImageFile(path, choice, out);
    seconds = now() - t0;
    const uint64_t top = peakMemory();
    peak = top > base ? top - base : 0;
    if (!r.ok()) std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error.c_str());
    return r.ok();
}

} // namespace

int main(int argc, char** argv) {
    int runs = 10;
    std::vector<unsigned> threads{1, 2};
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--cpu") {
            g_threadTime = true;
        } else if (a == "--threads" && i + 1 < argc) {
            threads.clear();
            std::stringstream list(argv[++i]);
            for (std::string t; std::getline(list, t, ',');) threads.push_back(static_cast<unsigned>(std::stoul(t)));
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: decode_bench [--runs N] [--threads LIST] [--cpu] FILE...\n");
        return 2;
    }
    bool identical = true;
    std::printf("| file | threads | before (median of %d) | fast path | fast / before | peak memory added, before / fast | same samples |\n", runs);
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const std::string& file : files) {
        for (unsigned t : threads) {
            const ThreadCountOverride count(t);
            std::vector<double> before, after;
            uint64_t peakBefore = 0, peakAfter = 0; // the largest growth of the peak memory over the runs
            bool same = true;
            for (int r = 0; r < runs; ++r) {
                // Alternating order, so neither path always runs first; only the first pair is kept for the
                // comparison, so that every later decoding starts with the same memory in use.
                const bool fastFirst = r % 2 == 1;
                DecodedImage kept[2];
                for (int k = 0; k < 2; ++k) {
                    const bool fast = (k == 0) == fastFirst;
                    DecodedImage img;
                    double seconds = 0;
                    uint64_t peak = 0;
                    if (!decode(file, fast, img, seconds, peak)) return 1;
                    (fast ? after : before).push_back(seconds);
                    (fast ? peakAfter : peakBefore) = std::max(fast ? peakAfter : peakBefore, peak);
                    if (r == 0) kept[fast ? 1 : 0] = std::move(img);
                }
                if (r == 0) same = sameSamples(kept[0], kept[1]);
            }
            identical = identical && same;
            const double mb = median(before), ma = median(after);
            const std::string name = file.substr(file.find_last_of('/') + 1);
            std::printf("| %s | %u | %.3f s | %.3f s | %.2f | %.0f / %.0f MB | %s |\n", name.c_str(), t, mb, ma, ma / mb,
                        static_cast<double>(peakBefore) / 1e6, static_cast<double>(peakAfter) / 1e6, same ? "yes" : "NO");
            std::fflush(stdout);
        }
    }
    return identical ? 0 : 1;
}
