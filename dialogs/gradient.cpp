// SPDX-License-Identifier: BSD-3-Clause
#include "dialogs/gradient.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

namespace quadrel {

namespace {

// Pegs made on any thread take distinct ids from this counter. An id finds a peg again after
// sorting has moved it.
std::atomic<int32_t> g_nextPegId{0};

// Shift 24 picks the alpha byte, 16 red, 8 green and 0 blue.
uint32_t channel(uint32_t c, int shift) {
    return (c >> shift) & 0xFFu;
}

// Channel by channel, truncated; equal channels stay exactly as they are.
template <typename Fn> uint32_t blend(uint32_t a, uint32_t b, Fn&& mix) {
    // All four bytes, alpha included, go through the mix. Results are clamped to 0..255 and
    // truncated, so a mixed value of 127.9 becomes 127.
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t ca = channel(a, shift), cb = channel(b, shift);
        const uint32_t v = ca == cb ? ca : static_cast<uint32_t>(std::clamp(mix(double(ca), double(cb)), 0.0, 255.0));
        out |= v << shift;
    }
    return out;
}

struct Hsl {
    double h, s, l;
};

// Hue, saturation and lightness each come out in 0..1, and alpha is ignored. For 0xFFFF0000: r =
// 1, g = b = 0, so l = 0.5, d = 1, s = 1 / (1 + 0) = 1 and h = 0.
Hsl toHsl(uint32_t c) {
    const double r = channel(c, 16) / 255.0, g = channel(c, 8) / 255.0, b = channel(c, 0) / 255.0;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    Hsl o{0.0, 0.0, (mx + mn) / 2.0};
    if (mx == mn) return o;
    const double d = mx - mn;
    o.s = o.l > 0.5 ? d / (2.0 - mx - mn) : d / (mx + mn);
    // Adding 6 when green is below blue keeps the red-sector hue from going negative before the
    // division by 6.
    if (mx == r)
        o.h = (g - b) / d + (g < b ? 6.0 : 0.0);
    else if (mx == g)
        o.h = (b - r) / d + 2.0;
    else
        o.h = (r - g) / d + 4.0;
    o.h /= 6.0;
    return o;
}

double hueToRgb(double p, double q, double t) {
    // The hue offset is wrapped into 0..1 once. That is enough for the offsets of ±1/3 that
    // fromHsl passes.
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
}

uint32_t fromHsl(const Hsl& c, uint32_t alpha) {
    double r, g, b;
    // Zero saturation is grey: all three channels equal the lightness.
    if (c.s == 0) {
        r = g = b = c.l;
    } else {
        const double q = c.l < 0.5 ? c.l * (1 + c.s) : c.l + c.s - c.l * c.s;
        const double p = 2 * c.l - q;
        r = hueToRgb(p, q, c.h + 1.0 / 3);
        g = hueToRgb(p, q, c.h);
        b = hueToRgb(p, q, c.h - 1.0 / 3);
    }
    auto byte = [](double v) { return static_cast<uint32_t>(std::clamp(v * 255.0, 0.0, 255.0)); };
    return alpha << 24 | byte(r) << 16 | byte(g) << 8 | byte(b);
}

uint32_t hueBlend(int method, uint32_t a, uint32_t b, double t, double s, double e) {
    // The weights are distances to the far end. At t = s, wa equals the span and wb is 0, so the
    // result is a's colour converted through HSL and back.
    const double span = e - s;
    if (span == 0) return a;
    const double wa = e - t, wb = t - s;
    const Hsl ha = toHsl(a), hb = toHsl(b);
    const double fa = ha.h - std::floor(ha.h), fb = hb.h - std::floor(hb.h);
    double target;
    switch (method) {
    case kInterpolateHue:
        // The hue only increases here. From 0.8 to 0.2 the target is 1.2, and the wrap at the end
        // brings in-between values back into 0..1.
        target = fa <= fb ? fb : fb + 1;
        break;
    case kInterpolateHueReverse:
        target = fa >= fb ? fb : fb + 1;
        break;
    default: {
        // The shorter way round the circle; the longer way is the same target one turn the other way.
        target = fb;
        // The nearest of fb and fb ± 1 is chosen. From 0.9 to 0.1 the candidates are 0.1 (0.8
        // away), 1.1 (0.2 away) and -0.9 (1.8 away), so the target is 1.1.
        for (double c : {fb + 1, fb - 1})
            if (std::abs(c - fa) < std::abs(target - fa)) target = c;
        // Shifting the target one turn back turns the short way into the long one. The target 1.1
        // becomes 0.1, so the hue runs down from 0.9 through 0.5.
        if (method == kInterpolateHueLong && target != fa) target += target > fa ? -1.0 : 1.0;
        break;
    }
    }
    Hsl o;
    o.h = (wa * fa + wb * target) / span;
    o.h -= std::floor(o.h);
    o.s = (wa * ha.s + wb * hb.s) / span;
    o.l = (wa * ha.l + wb * hb.l) / span;
    // Alpha is mixed linearly, outside HSL, then capped at 255.
    const auto alpha = static_cast<uint32_t>((wa * channel(a, 24) + wb * channel(b, 24)) / span);
    return fromHsl(o, std::min<uint32_t>(alpha, 255));
}

} // namespace

// Each constructor takes a fresh id, but an implicit copy keeps the id of its source. AddPeg
// relies on that copy when it finds its peg after sorting.
CPeg::CPeg() : id(g_nextPegId++) {}
CPeg::CPeg(uint32_t c, float p) : colour(c), position(p), id(g_nextPegId++) {}

// The defaults are an opaque black start, an opaque white end and an opaque black background.
CGradient::CGradient() : m_start(0xFF000000u, 0.0f), m_end(0xFFFFFFFFu, 1.0f), m_background(0xFF000000u, 0.0f) {}

void CGradient::SortPegs() {
    // A stable sort keeps pegs at equal positions in their current order, so setting one peg does
    // not reorder its equals.
    std::stable_sort(m_pegs.begin(), m_pegs.end(),
                     [](const CPeg& a, const CPeg& b) { return a.position < b.position; });
}

int CGradient::IndexFromId(int32_t id) const {
    for (size_t i = 0; i < m_pegs.size(); ++i)
        if (m_pegs[i].id == id) return static_cast<int>(i);
    return -1;
}

int CGradient::AddPeg(uint32_t colour, float position) {
    CPeg peg(colour, std::clamp(position, 0.0f, 1.0f));
    const int32_t id = peg.id;
    m_pegs.push_back(peg);
    SortPegs();
    // The index is looked up by id because the sort may have moved the new peg anywhere.
    return IndexFromId(id);
}

int CGradient::SetPeg(int index, uint32_t colour, float position) {
    switch (index) {
    case kPegStart:
        m_start.colour = colour;
        return -1;
    case kPegEnd:
        m_end.colour = colour;
        return -1;
    case kPegBackground:
        m_background.colour = colour;
        return -1;
    default:
        break;
    }
    // Only the three fixed indices are handled above. kPegNone (-1), like any other out-of-range
    // value, throws.
    if (index < 0 || index >= GetPegCount()) throw std::invalid_argument("no peg at this index");
    CPeg& p = m_pegs[static_cast<size_t>(index)];
    p.colour = colour;
    p.position = std::clamp(position, 0.0f, 1.0f);
    const int32_t id = p.id;
    SortPegs();
    return IndexFromId(id);
}

const CPeg& CGradient::GetPeg(int index) const {
    if (index == kPegStart) return m_start;
    if (index == kPegEnd) return m_end;
    // Every other negative index, kPegNone included, reads the background peg instead of throwing.
    if (index < 0) return m_background;
    if (index >= GetPegCount()) throw std::invalid_argument("no peg at this index");
    return m_pegs[static_cast<size_t>(index)];
}

void CGradient::RemovePeg(int index) {
    if (index < 0 || index >= GetPegCount()) throw std::invalid_argument("no peg at this index");
    m_pegs.erase(m_pegs.begin() + index);
}

void CGradient::SetInterpolationMethod(int method) {
    if (method < 0 || method > 9) throw std::invalid_argument("no such interpolation method");
    m_method = method;
}

uint32_t CGradient::Interpolate(int method, uint32_t a, uint32_t b, float tf, float sf, float ef) {
    const double t = tf, s = sf, e = ef;
    switch (method) {
    case kInterpolateLinear:
        // The end values are returned exactly. For channels 0 and 200 at t = 0.25 between 0 and 1,
        // the result is (0 × 0.75 + 200 × 0.25) / 1 = 50.
        if (s == e || t == s) return a;
        if (t == e) return b;
        return blend(a, b, [&](double ca, double cb) { return (ca * (e - t) + cb * (t - s)) / (e - s); });
    case kInterpolateFlatStart:
        return a;
    case kInterpolateFlatMid:
        // The whole segment takes the rounded-down midpoint of each channel: 10 and 15 give 12.
        return blend(a, b, [](double ca, double cb) { return std::floor((ca + cb) / 2); });
    case kInterpolateFlatEnd:
        return b;
    case kInterpolateCosine: {
        if (s == e) return a;
        // The weight runs from 0 at s to 1 at e along a half cosine. At the middle it is (1 -
        // cos(π/2)) / 2 = 0.5.
        const double w = (1 - std::cos(std::numbers::pi * (t - s) / (e - s))) / 2;
        return blend(a, b, [&](double ca, double cb) { return ca * (1 - w) + cb * w; });
    }
    case kInterpolateHue:
    case kInterpolateHueReverse:
    case kInterpolateHueShort:
    case kInterpolateHueLong:
        return hueBlend(method, a, b, t, s, e);
    case kInterpolateReverse:
        // The weights are swapped, so the segment shows b at s and a at e.
        if (s == e || t == e) return a;
        if (t == s) return b;
        return blend(a, b, [&](double ca, double cb) { return (ca * (t - s) + cb * (e - t)) / (e - s); });
    default:
        return a;
    }
}

uint32_t CGradient::colourAt(float p) const {
    // Both -1 and 0 mean no steps. With q = 4, p = 0.3 gives int(1.2) = 1, and the position
    // becomes 0.25 + 0.125 = 0.375, the centre of its step.
    if (m_quantization != -1 && m_quantization != 0) {
        const float q = static_cast<float>(m_quantization);
        p = static_cast<float>(static_cast<int>(q * p)) / q + 0.5f / q;
    }
    if (m_pegs.empty()) return Interpolate(m_method, m_start.colour, m_end.colour, p, 0.0f, 1.0f);
    // Positions up to the first peg blend the start colour into that peg. Positions after the last
    // peg blend that peg into the end colour.
    if (p <= m_pegs.front().position)
        return Interpolate(m_method, m_start.colour, m_pegs.front().colour, p, 0.0f, m_pegs.front().position);
    if (p > m_pegs.back().position)
        return Interpolate(m_method, m_pegs.back().colour, m_end.colour, p, m_pegs.back().position, 1.0f);
    // The pegs are sorted, so the first pair that brackets p is the segment containing it.
    for (size_t i = 0; i + 1 < m_pegs.size(); ++i)
        if (m_pegs[i].position <= p && p <= m_pegs[i + 1].position)
            return Interpolate(m_method, m_pegs[i].colour, m_pegs[i + 1].colour, p, m_pegs[i].position,
                               m_pegs[i + 1].position);
    return m_end.colour;
}

uint32_t CGradient::ColourFromPosition(float p) const {
    // The range test looks at the position before quantization moves it.
    if (p < 0.0f || p > 1.0f) return 0;
    if (p == 0.0f && m_useBackground) return m_background.colour;
    return colourAt(p);
}

std::vector<uint32_t> CGradient::MakeEntries(int count) const {
    std::vector<uint32_t> out(static_cast<size_t>(std::max(count, 0)));
    // Positions are k / count, so 1 is never sampled. With count 4 they are 0, 0.25, 0.5 and 0.75.
    // A negative count yields an empty vector.
    for (int k = 0; k < count; ++k)
        out[static_cast<size_t>(k)] = colourAt(static_cast<float>(k) / static_cast<float>(count));
    if (m_useBackground && count > 0) out[0] = m_background.colour;
    return out;
}

std::vector<uint8_t> CGradient::MakeEntriesBGR(int count) const {
    const std::vector<uint32_t> argb = MakeEntries(count);
    std::vector<uint8_t> out;
    out.reserve(argb.size() * 3);
    for (uint32_t c : argb) {
        // The low byte goes first, so each triplet is blue, green, red, and alpha is dropped.
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
        out.push_back(static_cast<uint8_t>(c >> 16));
    }
    return out;
}

} // namespace quadrel
