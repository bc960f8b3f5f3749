// SPDX-License-Identifier: BSD-3-Clause
// Whole-image steps of the analysis on a 4096 x 4096 synthetic cell picture.
#include "core/background.h"
#include "core/cleaning.h"
#include "core/declump.h"
#include "core/image.h"
#include "core/labelling.h"
#include "core/parallel.h"
#include "core/threshold.h"
#include "tools/declump_reference.h"
#include "tools/synthetic.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>

namespace {

using namespace quadrel;

constexpr int kSide = 4096;

const BitmapPtr& picture() {
    static const BitmapPtr p = [] {
        synth::Options o;
        o.width = o.height = kSide;
        const std::vector<uint32_t> px = synth::makeCells(o);
        BitmapPtr b = Bitmap::create(kSide, kSide, PixelFormat::Argb32);
        for (int y = 0; y < kSide; ++y)
            std::memcpy(b->row32(y), px.data() + static_cast<size_t>(y) * kSide, kSide * 4);
        return b;
    }();
    return p;
}

const BitmapPtr& grey() {
    static const BitmapPtr g = deriveChannel(*picture(), kSlotGrey);
    return g;
}

// The thresholded mask before labelling.
BitmapPtr freshMask() {
    const CHistogram h = computeHistogram(*grey());
    CThreshold t;
    t.source = grey();
    t.operation = kOpSet;
    t.minimum = 0;
    t.maximum = automaticLevel(h);
    t.buildLookupTable();
    BitmapPtr m = Bitmap::create(kSide, kSide, PixelFormat::Argb32);
    t.apply(*m);
    clearBorder(*m, 0);
    return m;
}

const BitmapPtr& labels() {
    static const BitmapPtr l = [] {
        BitmapPtr m = freshMask();
        labelMask(*m);
        return m;
    }();
    return l;
}

void setPixels(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSide) * kSide);
}

void BM_ChannelGrey(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(deriveChannel(*picture(), kSlotGrey));
    setPixels(state);
}
BENCHMARK(BM_ChannelGrey)->Unit(benchmark::kMillisecond);

void BM_ChannelHue(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(deriveChannel(*picture(), kSlotHue));
    setPixels(state);
}
BENCHMARK(BM_ChannelHue)->Unit(benchmark::kMillisecond);

void BM_Histogram(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(computeHistogram(*grey()));
    setPixels(state);
}
BENCHMARK(BM_Histogram)->Unit(benchmark::kMillisecond);

// Steps that run on the worker pool take the number of threads as their argument (1 against 2).
void BM_AutomaticThreshold(benchmark::State& state) {
    const ThreadCountOverride threads(static_cast<unsigned>(state.range(0)));
    const CHistogram h = computeHistogram(*grey());
    for (auto _ : state) benchmark::DoNotOptimize(automaticThreshold(grey(), &h, false));
    setPixels(state);
}
BENCHMARK(BM_AutomaticThreshold)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Labelling(benchmark::State& state) {
    const ThreadCountOverride threads(static_cast<unsigned>(state.range(0)));
    const BitmapPtr mask = freshMask();
    for (auto _ : state) {
        state.PauseTiming();
        BitmapPtr m = mask->clone();
        state.ResumeTiming();
        benchmark::DoNotOptimize(labelMask(*m));
    }
    setPixels(state);
}
BENCHMARK(BM_Labelling)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillHoles(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fillHoles(*labels()));
    setPixels(state);
}
BENCHMARK(BM_FillHoles)->Unit(benchmark::kMillisecond);

void BM_OutlineAndTracing(benchmark::State& state) {
    const ThreadCountOverride threads(static_cast<unsigned>(state.range(0)));
    const BitmapPtr kept = keptCellMask(*labels(), {});
    for (auto _ : state) {
        BitmapPtr outline = outlineImage(*kept);
        TSetOfCellBounds bounds;
        traceOutlines(*labels(), *outline, bounds);
        benchmark::DoNotOptimize(bounds);
    }
    setPixels(state);
}
BENCHMARK(BM_OutlineAndTracing)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The outlines as the measurement finds them: band by band from the label image, no outline image.
void BM_KeptOutlines(benchmark::State& state) {
    const ThreadCountOverride threads(static_cast<unsigned>(state.range(0)));
    const std::set<uint32_t> removed{0};
    for (auto _ : state) benchmark::DoNotOptimize(traceKeptOutlines(*labels(), removed));
    setPixels(state);
}
BENCHMARK(BM_KeptOutlines)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Split Touching Cells on the labels of the automatic threshold; the figure to hold it against is
// BM_AutomaticThreshold, which thresholds and labels (BM_DeclumpAgainstThreshold measures both in turns).
// The argument is the number of threads (0: as many as the pool has).
void BM_DeclumpShape(benchmark::State& state) {
    size_t split = 0, parts = 0;
    DeclumpSettings s;
    s.workers = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        const DeclumpResult r = declumpLabels(*labels(), s);
        split = r.splitCells;
        parts = r.newCells;
        benchmark::DoNotOptimize(r.labels);
    }
    state.counters["split"] = static_cast<double>(split);
    state.counters["into"] = static_cast<double>(parts);
    setPixels(state);
}
BENCHMARK(BM_DeclumpShape)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first implementation, kept for the tests, on the same labels.
void BM_DeclumpShapeReference(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(declumpLabelsReference(*labels(), DeclumpSettings{}).labels);
    setPixels(state);
}
BENCHMARK(BM_DeclumpShapeReference)->Unit(benchmark::kMillisecond);

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Declumping against the automatic threshold plus labelling on one thread, in turns within each
// iteration, so that a machine busy with other work weighs on both alike: `ratio` is the declumping's
// CPU time over the threshold's.
void BM_DeclumpAgainstThreshold(benchmark::State& state) {
    const ThreadCountOverride one(1);
    const CHistogram h = computeHistogram(*grey());
    double threshold = 0, declump = 0;
    for (auto _ : state) {
        double t0 = threadSeconds();
        const AutoThresholdResult a = automaticThreshold(grey(), &h, false);
        double t1 = threadSeconds();
        const DeclumpResult d = declumpLabels(*a.labels, DeclumpSettings{});
        double t2 = threadSeconds();
        threshold += t1 - t0;
        declump += t2 - t1;
        benchmark::DoNotOptimize(d.labels);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["threshold_ms"] = 1e3 * threshold / n;
    state.counters["declump_ms"] = 1e3 * declump / n;
    state.counters["ratio"] = declump / threshold;
}
BENCHMARK(BM_DeclumpAgainstThreshold)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_DeclumpIntensity(benchmark::State& state) {
    const ThreadCountOverride threads(static_cast<unsigned>(state.range(0)));
    DeclumpSettings s;
    s.by = DeclumpBy::Intensity;
    s.depth = 20;
    for (auto _ : state) benchmark::DoNotOptimize(declumpLabels(*labels(), s, picture().get()));
    setPixels(state);
}
BENCHMARK(BM_DeclumpIntensity)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The grey picture as 8-bit and 16-bit native samples (the 16-bit ones times 257).
NativePlanePtr greyPlane(SampleType type) {
    NativePlanePtr p = NativePlane::create(kSide, kSide, type);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const uint8_t v = grey()->row(y)[x];
            if (type == SampleType::UInt8)
                p->row<uint8_t>(y)[x] = v;
            else
                p->row<uint16_t>(y)[x] = static_cast<uint16_t>(v * 257);
        }
    p->computeRange();
    return p;
}

// Background subtraction (radius 20) and the local threshold (Sauvola, window 31) of the picture's native
// samples, 8-bit (argument 8) and 16-bit; against BM_AutomaticThreshold, which thresholds and labels.
void BM_SubtractBackground(benchmark::State& state) {
    const NativePlanePtr plane = greyPlane(state.range(0) == 8 ? SampleType::UInt8 : SampleType::UInt16);
    for (auto _ : state) benchmark::DoNotOptimize(subtractBackgroundPlane(*plane, 20, false));
    setPixels(state);
}
BENCHMARK(BM_SubtractBackground)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalThreshold(benchmark::State& state) {
    const NativePlanePtr plane = greyPlane(state.range(0) == 8 ? SampleType::UInt8 : SampleType::UInt16);
    LocalThresholdSettings s;
    s.brightObjects = false;
    for (auto _ : state) benchmark::DoNotOptimize(localThresholdPlane(*plane, s));
    setPixels(state);
}
BENCHMARK(BM_LocalThreshold)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Build the shared inputs before any timing starts.
    labels();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
