// SPDX-License-Identifier: BSD-3-Clause
// Figures for the measurement pass: every feature of every cell of a large synthetic picture, and of
// one large disc, whose outline makes the farthest-pair search the part that matters.

#include "core/feature_catalog.h"
#include "core/features.h"
#include "core/feret.h"
#include "core/image.h"
#include "core/labelling.h"
#include "core/measurement.h"
#include "core/parallel.h"
#include "core/statistics.h"
#include "core/threshold.h"
#include "tools/synthetic.h"

#include <benchmark/benchmark.h>
#include <memory>

using namespace quadrel;

namespace {

// The source picture gives the colours and grey levels measured; the label image, of the same
// size, says which cell each pixel belongs to.
struct Scene {
    BitmapPtr source;
    BitmapPtr labels;
};

// Every pixel darker than grey level 128 becomes a set mask pixel, then labelMask numbers the
// connected cells in place, so the labels are ready before any benchmark measures them.
Scene syntheticScene(int width, int height) {
    const auto pixels = synth::makeCells({.width = width, .height = height});
    Scene s{Bitmap::create(width, height, PixelFormat::Argb32), Bitmap::create(width, height, PixelFormat::Argb32)};
    for (int y = 0; y < height; ++y) {
        uint32_t* src = s.source->row32(y);
        uint32_t* lab = s.labels->row32(y);
        for (int x = 0; x < width; ++x) {
            // The index is built in size_t: for 4096 x 4096 it only reaches 16,777,215, but the
            // casts keep larger scenes from overflowing int.
            const uint32_t p = pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
            src[x] = p;
            lab[x] = greyLevel(p) < 128 ? 0xFFFFFFFFu : 0u; // the cells are dark
        }
    }
    labelMask(*s.labels);
    return s;
}

// The disc is drawn straight as label 1 (0xFF000001) with no labelling pass, inside a picture 4
// pixels wider than the diameter so that background surrounds it on every side.
Scene discScene(int diameter) {
    const int size = diameter + 4;
    Scene s{Bitmap::create(size, size, PixelFormat::Argb32), Bitmap::create(size, size, PixelFormat::Argb32)};
    // For diameter 2000 the picture is 2004 pixels wide, the centre lies at 1001.5, between
    // pixels, and the radius is 1000, so the disc is symmetric about the picture's middle.
    const double c = (size - 1) / 2.0, r = diameter / 2.0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double dx = x - c, dy = y - c;
            const bool inside = dx * dx + dy * dy <= r * r;
            s.source->row32(y)[x] = inside ? 0xFF503C28u : 0xFFC8C8C8u;
            s.labels->row32(y)[x] = inside ? 0xFF000001u : 0u;
        }
    return s;
}

// Built on the first call and kept for the process; each benchmark calls this before its timed
// loop, so building the scene is never timed.
const Scene& synthetic4096() {
    static const Scene s = syntheticScene(4096, 4096);
    return s;
}

const Scene& disc2000() {
    static const Scene s = discScene(2000);
    return s;
}

// The whole recomputation plus every feature of every kept cell. The argument, where there is one, is
// the number of threads.
void measureAll(benchmark::State& state, const Scene& scene) {
    // Every caller registers an argument, Disc2000 included, so range(0) is always there to read.
    const ThreadCountOverride threads(static_cast<unsigned>(state.range(0)));
    const CleaningSettings settings{true, 1, 0.0};
    size_t cells = 0;
    for (auto _ : state) {
        MeasurementResult m = measureCells(*scene.labels, *scene.source, settings);
        double sink = 0;
        for (const TCellBaseFeature& r : m.records) {
            const CellFeatureValues values(r);
            // Feature ids run from kFirstFeature to featureCount inclusive, so every catalogued
            // feature is evaluated for every record.
            for (int32_t id = kFirstFeature; id <= featureCount(); ++id)
                sink += values.value(TFeature(id));
        }
        // The sum and DoNotOptimize keep the compiler from dropping the feature evaluation, whose
        // results are otherwise unused.
        benchmark::DoNotOptimize(sink);
        cells = m.records.size();
    }
    state.counters["cells"] = static_cast<double>(cells);
    // kIsIterationInvariantRate multiplies the value by the iterations and divides by the elapsed
    // time: 4096 x 4096 gives 16.777216 Mpixel per iteration.
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(scene.labels->width()) * scene.labels->height() / 1e6,
                           benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Synthetic4096_AllFeatures(benchmark::State& state) {
    measureAll(state, synthetic4096());
}
BENCHMARK(BM_Synthetic4096_AllFeatures)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The analysis after decoding as quadrel-cli measure --features all runs it: grey channel, histogram,
// automatic threshold and labelling, the measurement with its outlines, and the feature table.
void BM_Synthetic4096_Analysis(benchmark::State& state) {
    const ThreadCountOverride threads(static_cast<unsigned>(state.range(0)));
    const Scene& s = synthetic4096();
    TSetOfFeatures features;
    for (int32_t id = kFirstFeature; id <= featureCount(); ++id)
        features.add(TFeature(id));
    size_t cells = 0;
    for (auto _ : state) {
        // Thresholding and labelling run on this scene's source inside the loop, so the prepared
        // labels of synthetic4096 are not used here.
        BitmapPtr grey = deriveChannel(*s.source, kSlotGrey);
        const CHistogram h = computeHistogram(*grey);
        BitmapPtr labels = automaticThreshold(grey, &h, false).labels;
        // The grey channel is let go before the measurement so that it does not add to the peak
        // memory.
        grey.reset();
        MeasurementResult m = measureCells(*labels, *s.source, CleaningSettings{});
        std::vector<const TCellBaseFeature*> records;
        for (const TCellBaseFeature& r : m.records)
            records.push_back(&r);
        // The records point into m.records, which lives to the end of the iteration, past this
        // call.
        benchmark::DoNotOptimize(computeFeatureValues(features, records, {}));
        cells = records.size();
    }
    state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_Synthetic4096_Analysis)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Synthetic4096_PixelPass(benchmark::State& state) {
    const ThreadCountOverride threads(static_cast<unsigned>(state.range(0)));
    const Scene& s = synthetic4096();
    for (auto _ : state)
        benchmark::DoNotOptimize(measureLabels(*s.labels, *s.source).records.size());
}
BENCHMARK(BM_Synthetic4096_PixelPass)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Synthetic4096_FeatureFormulas(benchmark::State& state) {
    const Scene& s = synthetic4096();
    // Measured once before the loop, so only the feature formulas are timed.
    const MeasurementResult m = measureCells(*s.labels, *s.source, {true, 1, 0.0});
    for (auto _ : state) {
        double sink = 0;
        for (const TCellBaseFeature& r : m.records) {
            const CellFeatureValues values(r);
            for (int32_t id = kFirstFeature; id <= featureCount(); ++id)
                sink += values.value(TFeature(id));
        }
        benchmark::DoNotOptimize(sink);
    }
    state.counters["cells"] = static_cast<double>(m.records.size());
}
BENCHMARK(BM_Synthetic4096_FeatureFormulas)->Unit(benchmark::kMillisecond);

void BM_Disc2000_AllFeatures(benchmark::State& state) {
    measureAll(state, disc2000());
}
BENCHMARK(BM_Disc2000_AllFeatures)->Arg(1)->Unit(benchmark::kMillisecond);

std::vector<OutlinePoint> discOutline() {
    const Scene& s = disc2000();
    const MeasurementResult m = measureCells(*s.labels, *s.source, CleaningSettings{});
    // An empty point list when no cell was kept; otherwise the disc is the only cell, and its
    // outline chains give the points.
    return m.bounds.empty() ? std::vector<OutlinePoint>{} : outlinePoints(m.bounds.front().chains);
}

void BM_Disc2000_FarthestPair(benchmark::State& state) {
    const auto pts = discOutline();
    for (auto _ : state)
        benchmark::DoNotOptimize(farthestPair(pts).first);
    state.counters["points"] = static_cast<double>(pts.size());
}
BENCHMARK(BM_Disc2000_FarthestPair)->Unit(benchmark::kMillisecond);

// The plain search over all ordered pairs, for comparison.
void BM_Disc2000_FarthestPairQuadratic(benchmark::State& state) {
    const auto pts = discOutline();
    for (auto _ : state)
        benchmark::DoNotOptimize(farthestPairQuadratic(pts).first);
    state.counters["points"] = static_cast<double>(pts.size());
}
// The iteration count is fixed at two, as the search over all pairs is far slower than
// farthestPair on the same points.
BENCHMARK(BM_Disc2000_FarthestPairQuadratic)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
