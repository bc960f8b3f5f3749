// SPDX-License-Identifier: BSD-3-Clause
// The automatic levels of a histogram. Each rule sees the bins between the first and the last that hold
// pixels, as bin indices from the first of them (x = 0 .. n - 1); only Otsu's rule takes the bins' values,
// so that its class means are those of the samples themselves.
#include "core/threshold_methods.h"

#include "core/parallel.h"
#include "core/progress.h"
#include "core/threshold.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace quadrel {

namespace {

constexpr const char* kNames[kThresholdMethodCount] = {"intermeans", "otsu", "li", "triangle", "yen", "huang", "moments"};

// The first index of the largest value; NaN never wins.
template <class F> size_t firstLargest(size_t count, F value) {
    size_t best = 0;
    double top = -INFINITY;
    bool found = false;
    for (size_t i = 0; i < count; ++i) {
        const double v = value(i);
        if (!found || v > top) {
            if (std::isnan(v)) continue;
            top = v;
            best = i;
            found = true;
        }
    }
    return best;
}

// The class split with the largest between-class variance w1 w2 (m1 - m2)^2; i is the last bin of the lower
// class. Sums of whole counts times whole values are exact, so the criterion is the same number whichever
// way the sums run.
size_t otsu(const double* h, size_t n, double v0, double dv) {
    std::vector<double> w1(n), s1(n);
    double w = 0, s = 0;
    for (size_t i = 0; i < n; ++i) {
        w += h[i];
        s += h[i] * (v0 + static_cast<double>(i) * dv);
        w1[i] = w;
        s1[i] = s;
    }
    const double wt = w, st = s;
    return firstLargest(n - 1, [&](size_t i) {
        const double w2 = wt - w1[i], s2 = st - s1[i];
        const double d = s1[i] / w1[i] - s2 / w2;
        return w1[i] * w2 * (d * d);
    });
}

// Minimum cross-entropy by iteration: from the mean, the next level is the logarithmic mean of the two class
// means, until it moves by no more than half a bin. The result is a real number between bins: the level is
// the bin at or below it.
size_t li(const double* h, size_t n) {
    std::vector<double> c(n + 1, 0.0), s(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) {
        c[i + 1] = c[i] + h[i];
        s[i + 1] = s[i] + h[i] * static_cast<double>(i);
    }
    const double tolerance = 0.5;
    double next = s[n] / c[n];
    double current = -2 * tolerance;
    // The logarithmic mean lies strictly between the class means, so the upper class never empties and the
    // lower one always holds bin 0; the level only moves by whole bins, so this ends.
    for (int round = 0; std::abs(next - current) > tolerance && round < 100000; ++round) {
        current = next;
        // Bins above `current` are the upper class.
        const double f = std::floor(current);
        const size_t split = f < 0 ? 0 : std::min(static_cast<size_t>(f) + 1, n);
        const double back = (c[split] - c[0]) > 0 ? (s[split] - s[0]) / (c[split] - c[0]) : 0.0;
        const double fore = (c[n] - c[split]) > 0 ? (s[n] - s[split]) / (c[n] - c[split]) : 0.0;
        next = (back - fore) / (std::log(back) - std::log(fore));
        if (!std::isfinite(next)) break;
    }
    const double level = std::floor(next);
    if (!(level > 0)) return 0;
    return std::min(static_cast<size_t>(level), n - 1);
}

// The triangle: a line from the peak to the far end of the longer tail; the level is the bin of that tail
// farthest below the line.
size_t triangle(const double* counts, size_t n) {
    std::vector<double> h(counts, counts + n);
    size_t peak = 0;
    for (size_t i = 1; i < n; ++i)
        if (h[i] > h[peak]) peak = i;
    const double peakHeight = h[peak];
    // The longer tail is put on the left.
    const bool flip = peak < (n - 1) - peak;
    if (flip) {
        std::reverse(h.begin(), h.end());
        peak = n - peak - 1;
    }
    const double width = static_cast<double>(peak);
    const double norm = std::sqrt(peakHeight * peakHeight + width * width);
    const double a = peakHeight / norm, b = width / norm;
    const size_t level = firstLargest(peak, [&](size_t x) { return a * static_cast<double>(x) - b * h[x]; });
    return flip ? n - level - 1 : level;
}

// Yen's entropic correlation: log((P1 (1 - P1))^2 / (Q1 Q2)) with P1 the lower class's share and Q1, Q2 the
// sums of the squared shares of each class.
size_t yen(const double* h, size_t n) {
    double total = 0;
    for (size_t i = 0; i < n; ++i) total += h[i];
    std::vector<double> p(n), p1(n), q1(n), q2(n);
    double a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        p[i] = h[i] / total;
        a += p[i];
        b += p[i] * p[i];
        p1[i] = a;
        q1[i] = b;
    }
    double r = 0;
    for (size_t i = n; i-- > 0;) {
        r += p[i] * p[i];
        q2[i] = r;
    }
    return firstLargest(n - 1, [&](size_t i) {
        const double pq = p1[i] * (1.0 - p1[i]);
        return std::log(1.0 / (q1[i] * q2[i + 1]) * (pq * pq));
    });
}

// Fuzzy entropy: a pixel of level x belongs to its class by 1 / (1 + |x - class mean| / (n - 1)); the level
// is the split whose summed Shannon entropy of the memberships is least. Splits between two bins that hold
// pixels give the same classes, so only the bins that hold pixels are tried: the cost is the square of
// their number.
size_t huang(const double* h, size_t n) {
    std::vector<size_t> filled;
    for (size_t i = 0; i < n; ++i)
        if (h[i] > 0) filled.push_back(i);
    std::vector<double> c(n + 1, 0.0), s(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) {
        c[i + 1] = c[i] + h[i];
        s[i + 1] = s[i] + h[i] * static_cast<double>(i);
    }
    const double range = static_cast<double>(n - 1);
    auto shannon = [](double mu) {
        if (mu <= 0.0 || mu >= 1.0) return 0.0;
        return -mu * std::log(mu) - (1.0 - mu) * std::log(1.0 - mu);
    };
    // Each split on its own, on the worker pool; then the first of the least.
    const size_t splits = filled.size() - 1;
    std::vector<double> entropy(splits);
    parallelForWithProgress(splits, [&](size_t k) {
        const size_t t = filled[k];
        const double mean0 = s[t + 1] / c[t + 1];
        const double mean1 = (s[n] - s[t + 1]) / (c[n] - c[t + 1]);
        double e = 0;
        for (size_t j = 0; j <= k; ++j) {
            const size_t x = filled[j];
            e += h[x] * shannon(1.0 / (1.0 + std::abs(static_cast<double>(x) - mean0) / range));
        }
        for (size_t j = k + 1; j < filled.size(); ++j) {
            const size_t x = filled[j];
            e += h[x] * shannon(1.0 / (1.0 + std::abs(static_cast<double>(x) - mean1) / range));
        }
        entropy[k] = e;
    });
    size_t best = 0;
    for (size_t k = 1; k < splits; ++k)
        if (entropy[k] < entropy[best]) best = k;
    return filled[best];
}

// Moment preservation: the two-level picture with the same first three moments has the share p0 of its
// pixels at the lower level; the level is the first bin at which the count up to it reaches p0 of the
// pixels, to the nearest pixel.
size_t moments(const double* h, size_t n) {
    double total = 0;
    for (size_t i = 0; i < n; ++i) total += h[i];
    double m1 = 0, m2 = 0, m3 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double p = h[i] / total, x = static_cast<double>(i);
        m1 += p * x;
        m2 += p * x * x;
        m3 += p * x * x * x;
    }
    const double cd = m2 - m1 * m1;
    const double c0 = (-m2 * m2 + m1 * m3) / cd;
    const double c1 = (m1 * m2 - m3) / cd;
    const double root = std::sqrt(std::max(0.0, c1 * c1 - 4.0 * c0));
    const double z0 = 0.5 * (-c1 - root), z1 = 0.5 * (-c1 + root);
    const double p0 = (z1 - m1) / (z1 - z0);
    // Whole counts, compared with p0's share to the nearest pixel: a share that p0 meets exactly (two values
    // only) is not lost to rounding.
    const double wanted = p0 * total - 0.5;
    double count = 0;
    for (size_t i = 0; i < n; ++i) {
        count += h[i];
        if (count >= wanted) return i;
    }
    return n - 1;
}

} // namespace

const char* thresholdMethodName(ThresholdMethod method) {
    const auto i = static_cast<int32_t>(method);
    return i >= 0 && i < kThresholdMethodCount ? kNames[i] : "";
}

std::optional<ThresholdMethod> thresholdMethodFromName(std::string_view name) {
    std::string lower(name);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (int32_t i = 0; i < kThresholdMethodCount; ++i)
        if (lower == kNames[i]) return static_cast<ThresholdMethod>(i);
    return std::nullopt;
}

size_t thresholdLevelBins(const std::vector<double>& counts, ThresholdMethod method, bool ignoreEnds, double origin,
                          double width) {
    if (method == ThresholdMethod::Intermeans) return automaticLevelBins(counts, ignoreEnds);
    const size_t size = counts.size();
    size_t lo = 0;
    while (lo < size && !(counts[lo] > 0)) ++lo;
    if (lo == size) return size / 2;
    size_t hi = size - 1;
    while (hi > lo && !(counts[hi] > 0)) --hi;
    if (hi == lo) return lo;
    const double* h = counts.data() + lo;
    const size_t n = hi - lo + 1;
    size_t level = 0;
    switch (method) {
    case ThresholdMethod::Otsu: level = otsu(h, n, origin + static_cast<double>(lo) * width, width); break;
    case ThresholdMethod::Li: level = li(h, n); break;
    case ThresholdMethod::Triangle: level = triangle(h, n); break;
    case ThresholdMethod::Yen: level = yen(h, n); break;
    case ThresholdMethod::Huang: level = huang(h, n); break;
    case ThresholdMethod::Moments: level = moments(h, n); break;
    default: return automaticLevelBins(counts, ignoreEnds);
    }
    return lo + std::min(level, n - 1);
}

bool brightByEvidence(const PolarityEvidence& e) {
    if (e.edgeAbove != e.edgeBelow) return e.edgeAbove < e.edgeBelow;
    if (e.pixelsAbove != e.pixelsBelow) return e.pixelsAbove < e.pixelsBelow;
    return false;
}

void countPixelsAround(const std::vector<double>& counts, size_t darkTo, size_t brightFrom, PolarityEvidence& e) {
    e.pixelsBelow = e.pixelsAbove = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (i <= darkTo && i < brightFrom) e.pixelsBelow += counts[i];
        if (i >= brightFrom && i > darkTo) e.pixelsAbove += counts[i];
    }
}

} // namespace quadrel
