// SPDX-License-Identifier: BSD-3-Clause
#include "core/threshold.h"

#include <cmath>

#include "core/cleaning.h"
#include "core/parallel.h"
#include "core/progress.h"

#include <algorithm>
#include <array>

namespace quadrel {

// Maps a channel code to its display name; any code outside 0 to 6 gives an empty string instead
// of an index past the seven names.
const char* channelName(int channel) {
    static const char* const names[] = {"Red", "Green", "Blue", "Grayscale(Y)", "Hue", "Luminance", "Saturation"};
    return channel >= 0 && channel < 7 ? names[channel] : "";
}

// Maps an operation code to its display name in the same way: codes 0 to 6 are named, any other
// code gives an empty string.
const char* operationName(int operation) {
    static const char* const names[] = {"NOP", "SET", "Intersection", "Union", "XOR", "Difference", "Complement"};
    return operation >= 0 && operation < 7 ? names[operation] : "";
}

namespace {

// Op is a template argument, so the switch in combineInto picks the operation once and the inner
// loop carries no per-pixel branch on it. A source index at or past tableSize reads as 0, so
// tables shorter than 256 entries (the three-entry class table of applyToPlane) are only read
// within their length.
template <int Op>
void combineRows(Bitmap& mask, const Bitmap& source, const uint32_t* table, size_t tableSize, uint32_t fill) {
    for (int y = 0; y < source.height(); ++y) {
        progressCheckpoint(static_cast<double>(y) / source.height());
        const uint8_t* in = source.row(y);
        uint32_t* out = mask.row32(y);
        for (int x = 0; x < source.width(); ++x) {
            const uint32_t a = in[x] < tableSize ? table[in[x]] : 0;
            out[x] = combinePixel(Op, a, out[x], fill);
        }
    }
}

// Combines an 8-bit source through a colour table into the mask; one table look-up per pixel, with the
// operation chosen once per image.
bool combineInto(Bitmap& mask, const Bitmap& source, const uint32_t* table, size_t tableSize, int op,
                 uint32_t fill) {
    // Both checks come before any write: a wrong pixel format or a size mismatch returns false and
    // leaves the mask as it was.
    if (mask.pixelFormat() != PixelFormat::Argb32 || source.pixelFormat() != PixelFormat::Indexed8) return false;
    if (mask.width() != source.width() || mask.height() != source.height()) return false;
    switch (op) {
    case kOpSet: combineRows<kOpSet>(mask, source, table, tableSize, fill); break;
    case kOpIntersection: combineRows<kOpIntersection>(mask, source, table, tableSize, fill); break;
    case kOpUnion: combineRows<kOpUnion>(mask, source, table, tableSize, fill); break;
    case kOpXor: combineRows<kOpXor>(mask, source, table, tableSize, fill); break;
    case kOpDifference: combineRows<kOpDifference>(mask, source, table, tableSize, fill); break;
    case kOpComplement: combineRows<kOpComplement>(mask, source, table, tableSize, fill); break;
    default: break; // NOP and unknown codes leave the mask unchanged
    }
    // True means the formats and sizes matched, including for NOP and unknown operation codes,
    // which change nothing.
    return true;
}

// Adds the picture's outermost ring of pixels to the evidence: side(x, y) is below (< 0), at (0) or above
// (> 0) the level.
template <class Side> void countEdge(int w, int h, Side side, PolarityEvidence& e) {
    // The counts are reset before the empty-picture test, so a zero-width or zero-height picture
    // reports 0 below and 0 above rather than leftovers.
    e.edgeBelow = e.edgeAbove = 0;
    auto add = [&](int x, int y) {
        const int s = side(x, y);
        if (s < 0) e.edgeBelow += 1;
        if (s > 0) e.edgeAbove += 1;
    };
    if (w <= 0 || h <= 0) return;
    // The top and bottom rows take the corners and the side loop runs from 1 to h - 2, so each
    // ring pixel is counted once: a 3 by 3 picture gives 3 + 3 + 1 + 1 = 8 pixels, a 3 by 2
    // picture 6, and a single row of 3 only 3 because h > 1 guards the bottom row.
    for (int x = 0; x < w; ++x) {
        add(x, 0);
        if (h > 1) add(x, h - 1);
    }
    for (int y = 1; y < h - 1; ++y) {
        add(0, y);
        if (w > 1) add(w - 1, y);
    }
}

// Copies every histogram bin into a plain vector of doubles, the form the bin-based helpers take.
std::vector<double> countsOf(const CHistogram& histogram) { return {histogram.begin(), histogram.end()}; }

// Whether the objects of the 8-bit picture are bright, for a level of its grey histogram.
template <class Grey>
bool brightAt(Polarity polarity, const CHistogram& histogram, ThresholdMethod method, int level, int w, int h,
              Grey grey) {
    // An explicit Bright or Dark choice is returned as is; only Auto looks at the pixels.
    if (polarity != Polarity::Auto) return polarity == Polarity::Bright;
    const int darkTo = level, brightFrom = static_cast<int>(brightFromBin(method, static_cast<size_t>(level)));
    PolarityEvidence e;
    countEdge(w, h,
              [&](int x, int y) {
                  const int v = grey(x, y);
                  // A grey counts as dark only when it is at or below the level and below
                  // brightFrom, as bright only when at or above brightFrom and above the level;
                  // with level 100 and brightFrom 101, 100 gives -1 and 101 gives 1, while with
                  // brightFrom equal to 100 the grey 100 fits neither rule and gives 0.
                  return v <= darkTo && v < brightFrom ? -1 : v >= brightFrom && v > darkTo ? 1 : 0;
              },
              e);
    // The whole histogram adds its own counts on each side of the same two bins, and the decision
    // is made from the edge and histogram evidence together.
    countPixelsAround(countsOf(histogram), static_cast<size_t>(darkTo), static_cast<size_t>(brightFrom), e);
    return brightByEvidence(e);
}

// The grey levels of the objects in an 8-bit table: from the level's bright side to 255, or 0 to the level.
void objectLevels(CThreshold& t, bool bright, ThresholdMethod method, int level) {
    // With Bright the objects run from the first bright grey to 255, otherwise from 0 to the level
    // itself.
    const int from = static_cast<int>(brightFromBin(method, static_cast<size_t>(level)));
    t.minimum = bright ? from : 0;
    t.maximum = bright ? 255 : level;
    // For level 255 with a bright side starting at 256, the bounds become 256 to 254;
    // buildLookupTable clamps the minimum to 255, which is still above 254, so no grey is marked.
    // Leaving the maximum at 255 would mark grey 255.
    if (bright && from > 255) t.maximum = 254; // the level is the top grey: no bright objects
}

// Scales a marker position in 0 to 1 to a level by truncation and clamps it into 0 to levels - 1:
// with 256 levels, 0.5 gives 128 and 1.0 gives 256, clamped to 255; with no levels the result is
// 0.
int levelOf(int levels, float position) {
    const int v = static_cast<int>(static_cast<float>(levels) * position);
    return std::clamp(v, 0, std::max(0, levels - 1));
}

} // namespace

// Builds two 0/1 images from an 8-bit source, weak for greys inside weakLo to weakHi and strong
// for greys inside strongLo to strongHi, both bounds inclusive. The strong image is both the first
// buffer handed to reconstruct and the one returned, so what reconstruct leaves there is the
// result.
BitmapPtr hysteresisImageOf(const Bitmap& source, int weakLo, int weakHi, int strongLo, int strongHi, uint32_t fill) {
    const int w = source.width(), h = source.height();
    BitmapPtr strong = Bitmap::create(w, h, PixelFormat::Indexed8);
    BitmapPtr weak = Bitmap::create(w, h, PixelFormat::Indexed8);
    // Both images are allocated before the format test, so a source that is not Indexed8 and a
    // failed allocation both return nullptr; callers treat nullptr as failure.
    if (!strong || !weak || source.pixelFormat() != PixelFormat::Indexed8) return nullptr;
    Palette table{};
    table[1] = fill;
    // Only palette index 1 carries the fill colour; every other entry stays 0, so combining
    // through this palette turns 0 pixels into 0 and 1 pixels into fill.
    strong->setPalette(table, 256, 1 /* has alpha */);
    for (int y = 0; y < h; ++y) {
        // Classifying the rows takes the first 30 percent of the progress range; the stage below
        // covers the remaining 0.3 to 1.0 for reconstruct.
        progressCheckpoint(0.3 * y / h);
        const uint8_t* in = source.row(y);
        uint8_t* s = strong->row(y);
        uint8_t* k = weak->row(y);
        for (int x = 0; x < w; ++x) {
            const int v = in[x];
            // A comparison result stored into a byte gives exactly 0 or 1, the two indices the
            // palette and reconstruct work with.
            k[x] = v >= weakLo && v <= weakHi;
            s[x] = v >= strongLo && v <= strongHi;
        }
    }
    ProgressStage stage(0.3, 1.0);
    reconstruct(strong->row(0), strong->stride(), weak->row(0), weak->stride(), w, h, 1);
    return strong;
}

// The cached hysteresis image's palette entry 1 follows the new colour. lookupTable keeps the old
// colour until buildLookupTable is called again.
void CThreshold::setColour(uint32_t argb) {
    m_colour = argb;
    if (hysteresisImage) hysteresisImage->setPaletteEntry(1, argb);
}

// Builds one entry per level: entries from minimum to maximum, both clamped into 0 to levels - 1,
// hold the colour and the rest hold 0. With 256 levels, bounds 100 and 300 mark 100 to 255; a
// minimum above the maximum marks nothing.
void CThreshold::buildLookupTable() {
    lookupTable.assign(static_cast<size_t>(std::max(levels, 0)), 0u);
    if (levels <= 0) return;
    const int lo = std::max(std::min(minimum, levels - 1), 0);
    const int hi = std::max(std::min(maximum, levels - 1), 0);
    for (int v = lo; v <= hi; ++v) lookupTable[static_cast<size_t>(v)] = m_colour;
}

bool CThreshold::apply(Bitmap& mask) {
    if (!source) return false;
    if (withHysteresis) {
        // The hysteresis image is rebuilt on every call, with the weak band from the hysteresis
        // bounds and the strong band from minimum and maximum, each clamped into the level range.
        auto clampLevel = [&](int v) { return std::clamp(v, 0, std::max(0, levels - 1)); };
        hysteresisImage = hysteresisImageOf(*source, clampLevel(hysteresisMinimum), clampLevel(hysteresisMaximum),
                                            clampLevel(minimum), clampLevel(maximum), m_colour);
        if (!hysteresisImage) return false;
        return combineInto(mask, *hysteresisImage, hysteresisImage->palette().data(), 256, operation, m_colour);
    }
    // The table is rebuilt here only when its length differs from levels, so a change of minimum,
    // maximum or colour needs an explicit buildLookupTable before apply.
    if (static_cast<int>(lookupTable.size()) != levels) buildLookupTable();
    return combineInto(mask, *source, lookupTable.data(), lookupTable.size(), operation, m_colour);
}

// Marker 0 holds the lower bound and marker 1 the upper one, both in the object's current colour;
// buildLookupTable and apply read them by these indices.
CThresholdObject::CThresholdObject(float lower, float upper)
    : minimum(lower), maximum(upper) {
    markers = std::make_shared<CMarkerVector>();
    markers->markers.push_back(std::make_shared<CMarker>(CMarker{lower, m_colour}));
    markers->markers.push_back(std::make_shared<CMarker>(CMarker{upper, m_colour}));
}

void CThresholdObject::setColour(uint32_t rgb) {
    // Only the red, green and blue bytes change; the alpha of the object and of each marker is
    // kept and the top byte of rgb is ignored, so 0x80FF0000 with rgb 0x00FF00 becomes 0x8000FF00.
    m_colour = (m_colour & 0xFF000000u) | (rgb & 0x00FFFFFFu);
    for (auto& m : markers->markers) m->colour = (m->colour & 0xFF000000u) | (rgb & 0x00FFFFFFu);
    if (hysteresisImage) hysteresisImage->setPaletteEntry(1, m_colour);
    // The table is rebuilt because it is filled with marker 0's colour.
    buildLookupTable();
}

// With hysteresis the markers are ordered outer low, inner low, inner high, outer high; without it
// they are the two bounds.
void CThresholdObject::setHysteresis(bool on) {
    CMarkerVector& mv = *markers;
    if (on) {
        if (mv.withHysteresis) return;
        mv.withHysteresis = true;
        // After the insert at the front the old bounds sit at 1 and 2; the new outer markers start
        // 0.05 outside them and stay within 0 to 1, so inner bounds 0.4 and 0.6 get outer markers
        // at 0.35 and 0.65.
        mv.markers.insert(mv.markers.begin(), std::make_shared<CMarker>(CMarker{0.0f, m_colour}));
        mv.markers.push_back(std::make_shared<CMarker>(CMarker{1.0f, m_colour}));
        mv.markers[3]->position = std::min(1.0f, mv.markers[2]->position + 0.05f);
        mv.markers[0]->position = std::max(0.0f, mv.markers[1]->position - 0.05f);
        // No table is built here, since buildLookupTable returns at once while hysteresis is on.
        return;
    }
    mv.withHysteresis = false;
    // The selection is cleared because the marker list is about to shrink under it.
    mv.selected.reset();
    // Index 3 is removed before index 0; removing the front first would shift the list and leave
    // only three markers, so the outer high marker would no longer be at index 3.
    if (mv.markers.size() >= 4) mv.markers.erase(mv.markers.begin() + 3);
    if (mv.markers.size() >= 3) mv.markers.erase(mv.markers.begin());
    // The cached hysteresis image is dropped and the two-bound table built again, since apply now
    // goes through the table.
    hysteresisImage.reset();
    buildLookupTable();
}

void CThresholdObject::setRange(float lower, float upper) {
    CMarkerVector& mv = *markers;
    if (mv.withHysteresis && mv.markers.size() >= 4) {
        // With hysteresis both outer markers take the inner values, so the weak band starts out
        // equal to the strong band.
        mv.markers[0]->position = mv.markers[1]->position = lower;
        mv.markers[2]->position = mv.markers[3]->position = upper;
    } else if (mv.markers.size() >= 2) {
        mv.markers[0]->position = lower;
        mv.markers[1]->position = upper;
    }
    buildLookupTable();
}

void CThresholdObject::buildLookupTable() {
    // While hysteresis is on apply never reads the table, so it is left as it is.
    if (markers->withHysteresis) return;
    lookupTable.assign(static_cast<size_t>(std::max(levels, 0)), 0u);
    if (levels <= 0 || markers->markers.size() < 2) return;
    const int lo = levelOf(levels, markers->markers[0]->position);
    const int hi = levelOf(levels, markers->markers[1]->position);
    // Marks the levels between marker 0 and marker 1 with marker 0's colour; a lower marker above
    // the upper one marks nothing.
    const uint32_t c = markers->markers[0]->colour;
    for (int v = lo; v <= hi; ++v) lookupTable[static_cast<size_t>(v)] = c;
}

bool CThresholdObject::applyHysteresis(Bitmap& mask) {
    const CMarkerVector& mv = *markers;
    if (mv.markers.size() < 4) return false;
    // The weak band runs from the outer markers 0 and 3, the strong band from the inner markers 1
    // and 2. source is not tested here; apply reaches this only after its own source test.
    hysteresisImage = hysteresisImageOf(*source, levelOf(levels, mv.markers[0]->position),
                                        levelOf(levels, mv.markers[3]->position),
                                        levelOf(levels, mv.markers[1]->position),
                                        levelOf(levels, mv.markers[2]->position), m_colour);
    if (!hysteresisImage) return false;
    return combineInto(mask, *hysteresisImage, hysteresisImage->palette().data(), 256, operation, m_colour);
}

double CThresholdObject::valueAt(float position) const {
    // Maps a position, clamped to 0 to 1, linearly onto planeLow to planeHigh; for integer sample
    // types the value is rounded to a whole number, so with bounds 0 and 10 the position 0.33
    // gives 3.
    const double v = planeLow + static_cast<double>(std::clamp(position, 0.0f, 1.0f)) * (planeHigh - planeLow);
    return plane && !isFloat(plane->type()) ? std::nearbyint(v) : v;
}

bool CThresholdObject::applyToPlane(Bitmap& mask) {
    // The plane is sorted into an 8-bit class image (0 outside, 1 inside the bounds, or with hysteresis
    // 1 weak and 2 strong), which then goes through the same table and reconstruction as 8-bit channels.
    const NativePlane& p = *plane;
    BitmapPtr classes = createGrey8(p.width(), p.height());
    if (!classes) return false;
    const CMarkerVector& mv = *markers;
    // Hysteresis is used only with all four markers; otherwise the first two markers act as plain
    // bounds.
    const bool hyst = mv.withHysteresis && mv.markers.size() >= 4;
    // Without hysteresis at least two markers must exist before markers[1] is read.
    if (!hyst && mv.markers.size() < 2) return false;
    const double innerLo = valueAt(mv.markers[hyst ? 1 : 0]->position);
    const double innerHi = valueAt(mv.markers[hyst ? 2 : 1]->position);
    const double outerLo = hyst ? valueAt(mv.markers[0]->position) : innerLo;
    const double outerHi = hyst ? valueAt(mv.markers[3]->position) : innerHi;
    for (int y = 0; y < p.height(); ++y) {
        progressCheckpoint(0.5 * y / p.height());
        uint8_t* out = classes->row(y);
        for (int x = 0; x < p.width(); ++x) {
            const double v = p.value(x, y);
            // Inner bounds give class 2 and the outer band alone class 1; without hysteresis the
            // outer bounds equal the inner ones, so only 0 and 2 occur. NaN samples fail every
            // comparison and give 0.
            out[x] = v >= innerLo && v <= innerHi ? 2 : (v >= outerLo && v <= outerHi ? 1 : 0);
        }
    }
    ProgressStage rest(0.5, 1.0);
    if (hyst) {
        // Weak is any class from 1 to 2 and strong is class 2 only, the same roles the 8-bit path
        // gives the outer and inner bounds.
        hysteresisImage = hysteresisImageOf(*classes, 1, 2, 2, 2, m_colour);
        if (!hysteresisImage) return false;
        return combineInto(mask, *hysteresisImage, hysteresisImage->palette().data(), 256, operation, m_colour);
    }
    // Only class 2 maps to the marker colour; class 0 and the unused class 1 map to 0.
    const uint32_t table[3] = {0u, 0u, mv.markers[0]->colour};
    return combineInto(mask, *classes, table, 3, operation, m_colour);
}

bool CThresholdObject::apply(Bitmap& mask) {
    // A plane, when present, takes precedence over the 8-bit source.
    if (plane) return applyToPlane(mask);
    if (!source) return false;
    if (markers->withHysteresis) return applyHysteresis(mask);
    if (static_cast<int>(lookupTable.size()) != levels) buildLookupTable();
    return combineInto(mask, *source, lookupTable.data(), lookupTable.size(), operation, m_colour);
}

// Applies each non-null threshold to the same mask in list order, so each one combines with what
// the earlier ones left; the return values are not checked.
void CThresholdObjects::apply(Bitmap& mask) const {
    for (const auto& t : items)
        if (t) t->apply(mask);
}

int automaticLevel(const CHistogram& histogram) {
    // Works on a copy with grey 0 and grey 255 set to 0, so saturated pixels take no part in the
    // mean; the histogram needs at least 256 bins.
    CHistogram h = histogram;
    h[0] = 0.0;
    h[255] = 0.0;
    // lo is the first used grey and hi the last used grey below 255; fewer than two used greys
    // give the fixed level 128.
    int lo = 0;
    while (lo < 255 && h[static_cast<size_t>(lo)] == 0.0) ++lo;
    int hi = 0;
    for (int i = 254; i >= 0; --i)
        if (h[static_cast<size_t>(i)] != 0.0) {
            hi = i;
            break;
        }
    if (lo >= hi) return 128;

    auto mean = [&](int a, int b) {
        double n = 0.0, s = 0.0;
        for (int i = a; i <= b; ++i) {
            n += h[static_cast<size_t>(i)];
            s += h[static_cast<size_t>(i)] * i;
        }
        return n > 0.0 ? s / n : 0.0;
    };
    // The split t moves up one step at a time while the midpoint of the two class means is at
    // least t + 1, and stops by hi - 1 at the latest. With equal counts only at 10 and 200, every
    // split from 11 to 200 gives means 10 and 200 and a midpoint of 105, so t stops at 105 and the
    // level is 105.
    int t = lo + 1;
    double d = 0.0;
    for (;;) {
        d = (mean(lo, t - 1) + mean(t, hi)) / 2.0;
        if (d >= t + 1 && t < hi - 1)
            ++t;
        else
            break;
    }
    // The midpoint is rounded half up and capped at 255.
    return std::min(static_cast<int>(d + 0.5), 255);
}

int automaticLevel(const CHistogram& histogram, ThresholdMethod method) {
    // Intermeans goes through the 256-grey routine above; every other method goes through the
    // bin-based routine.
    if (method == ThresholdMethod::Intermeans) return automaticLevel(histogram);
    return static_cast<int>(thresholdLevelBins(countsOf(histogram), method, true));
}

AutoThresholdResult automaticThreshold(const BitmapPtr& grey, const CHistogram* histogram, bool bright,
                                       uint32_t maxLabels) {
    // A plain bright flag becomes a fixed Bright or Dark polarity with the Intermeans method.
    return automaticThreshold(grey, histogram, bright ? Polarity::Bright : Polarity::Dark, ThresholdMethod::Intermeans,
                              maxLabels);
}

AutoThresholdResult automaticThreshold(const BitmapPtr& grey, const CHistogram* histogram, Polarity polarity,
                                       ThresholdMethod method, uint32_t maxLabels) {
    AutoThresholdResult r;
    bool bright = polarity == Polarity::Bright;
    if (!grey) {
        r.status = Status::InvalidParameter;
        return r;
    }
    CThreshold t;
    t.source = grey;
    t.channel = kChannelGrey;
    t.operation = kOpSet;
    t.setColour(0xFFFFFFFFu);
    // The table is built here because setColour alone does not change lookupTable; without a
    // histogram this table, with t's own default bounds, is what gets applied.
    t.buildLookupTable();
    if (histogram) {
        // The level is capped at the last grey the table holds.
        r.level = std::min(automaticLevel(*histogram, method), t.levels - 1);
        const Bitmap& g = *grey;
        bright = brightAt(polarity, *histogram, method, r.level, g.width(), g.height(),
                          [&](int x, int y) { return static_cast<int>(g.row(y)[x]); });
        objectLevels(t, bright, method, r.level);
        t.buildLookupTable();
    }
    r.bright = bright;
    BitmapPtr mask = Bitmap::create(grey->width(), grey->height(), PixelFormat::Argb32, &r.status);
    if (!mask) return r;
    if (!t.apply(*mask)) {
        r.status = Status::InvalidParameter;
        return r;
    }
    // The mask's border is cleared before labelling; labels are returned only when labelling
    // succeeds, and the label status is reported either way.
    clearBorder(*mask, 0);
    const LabelResult lr = labelMask(*mask, maxLabels);
    r.labelStatus = lr.status;
    if (lr.status == LabelStatus::Ok) r.labels = mask;
    return r;
}

AutoThresholdResult automaticThresholdOfPicture(const Bitmap& picture, const RowSpans* inside, bool bright,
                                                CHistogram& histogram, uint32_t maxLabels) {
    // Same mapping of the bright flag as the bitmap overload: a fixed polarity with Intermeans.
    return automaticThresholdOfPicture(picture, inside, bright ? Polarity::Bright : Polarity::Dark,
                                       ThresholdMethod::Intermeans, histogram, maxLabels);
}

AutoThresholdResult automaticThresholdOfPicture(const Bitmap& picture, const RowSpans* inside, Polarity polarity,
                                                ThresholdMethod method, CHistogram& histogram, uint32_t maxLabels) {
    AutoThresholdResult r;
    const PixelFormat format = picture.pixelFormat();
    if (format != PixelFormat::Argb32 && format != PixelFormat::Rgb32 && format != PixelFormat::Indexed8) {
        r.status = Status::InvalidParameter;
        return r;
    }
    const int w = picture.width(), h = picture.height();
    const bool indexed = format == PixelFormat::Indexed8;
    const Palette& pal = picture.palette();
    // Writes the greys of columns x0 to x1 of row y at the same column positions of out, so out
    // must be as wide as the picture even for a short span; indexed pictures go through their
    // palette first.
    auto greyRow = [&](int y, uint8_t* out, int x0, int x1) {
        if (indexed) {
            const uint8_t* in = picture.row(y);
            for (int x = x0; x < x1; ++x)
                out[x] = greyChannelOf(pal[in[x]]);
        } else {
            const uint32_t* in = picture.row32(y);
            for (int x = x0; x < x1; ++x)
                out[x] = greyChannelOf(in[x]);
        }
    };
    // Bands of rows in parallel, each with a grey row of its own; whole counts add up exactly.
    const unsigned threads = analysisThreads();
    // Four bands per analysis thread, at least one and at most one per row: 10 rows on 8 threads
    // give 32 bands, clamped to 10 bands of one row each.
    const size_t bandCount = std::clamp<size_t>(static_cast<size_t>(threads) * 4, 1, static_cast<size_t>(std::max(h, 1)));
    auto bandRows = [&](size_t b) {
        // Band b covers rows h * b / bandCount up to h * (b + 1) / bandCount, products taken in 64
        // bits; with 10 rows and 4 bands the bands are 0-2, 2-5, 5-7 and 7-10, so every row falls
        // in exactly one band.
        return std::pair<int, int>(static_cast<int>(int64_t{h} * static_cast<int64_t>(b) / static_cast<int64_t>(bandCount)),
                                   static_cast<int>(int64_t{h} * static_cast<int64_t>(b + 1) / static_cast<int64_t>(bandCount)));
    };
    const std::vector<RowSpan>* spans = inside ? &inside->spans() : nullptr;
    std::vector<std::array<uint64_t, 256>> bandCounts(bandCount);
    parallelFor(bandCount, [&](size_t b) {
        const auto [y0, y1] = bandRows(b);
        std::vector<uint8_t> row(static_cast<size_t>(std::max(w, 0)));
        std::array<uint64_t, 256>& counts = bandCounts[b];
        counts.fill(0);
        if (spans) {
            // Each band jumps by binary search to its first span at or after y0 and takes spans
            // until y1, which relies on the spans being ordered by row; spans past the last row
            // fall in no band.
            auto s = std::lower_bound(spans->begin(), spans->end(), y0,
                                      [](const RowSpan& span, int y) { return span.y < y; });
            for (; s != spans->end() && s->y < y1; ++s) {
                // Span columns are clipped to the picture width, and spans that are empty after
                // clipping are skipped.
                const int x0 = std::max(0, s->x0), x1 = std::min(w, s->x1);
                if (s->y < 0 || x1 <= x0) continue;
                greyRow(s->y, row.data(), x0, x1);
                for (int x = x0; x < x1; ++x)
                    ++counts[row[static_cast<size_t>(x)]];
            }
        } else {
            for (int y = y0; y < y1; ++y) {
                greyRow(y, row.data(), 0, w);
                for (int x = 0; x < w; ++x)
                    ++counts[row[static_cast<size_t>(x)]];
            }
        }
    });
    // Per-band counts are summed as integers before the one conversion, so the histogram does not
    // depend on the band count; exactly 256 bins of the caller's histogram are written.
    for (size_t i = 0; i < 256; ++i) {
        uint64_t n = 0;
        for (const auto& counts : bandCounts)
            n += counts[i];
        histogram[i] = static_cast<double>(n);
    }

    // The table automaticThreshold builds, applied as it applies it to a fresh mask.
    CThreshold t;
    t.channel = kChannelGrey;
    t.operation = kOpSet;
    t.setColour(0xFFFFFFFFu);
    r.level = std::min(automaticLevel(histogram, method), t.levels - 1);
    std::vector<uint8_t> edgeRow(static_cast<size_t>(std::max(w, 0)));
    // The polarity evidence uses the whole picture's outer ring, one pixel at a time, even when
    // the histogram was counted only inside the spans.
    const bool bright = brightAt(polarity, histogram, method, r.level, w, h, [&](int x, int y) {
        greyRow(y, edgeRow.data(), x, x + 1);
        return static_cast<int>(edgeRow[static_cast<size_t>(x)]);
    });
    r.bright = bright;
    objectLevels(t, bright, method, r.level);
    t.buildLookupTable();
    // The mask covers the whole picture, not only the spans.
    BitmapPtr mask = Bitmap::create(w, h, PixelFormat::Argb32, &r.status);
    if (!mask) return r;
    const std::vector<uint32_t>& table = t.lookupTable;
    // Each band writes only its own rows of the mask, so bands never write the same pixel.
    parallelFor(bandCount, [&](size_t b) {
        const auto [y0, y1] = bandRows(b);
        std::vector<uint8_t> row(static_cast<size_t>(std::max(w, 0)));
        for (int y = y0; y < y1; ++y) {
            greyRow(y, row.data(), 0, w);
            uint32_t* out = mask->row32(y);
            for (int x = 0; x < w; ++x) {
                const uint8_t v = row[static_cast<size_t>(x)];
                out[x] = combinePixel(kOpSet, v < table.size() ? table[v] : 0, out[x], 0xFFFFFFFFu);
            }
        }
    });
    clearBorder(*mask, 0);
    const LabelResult lr = labelMask(*mask, maxLabels);
    r.labelStatus = lr.status;
    if (lr.status == LabelStatus::Ok) r.labels = mask;
    return r;
}

// The same intermeans search for any number of bins n; fewer than three bins give bin 0. With
// ignoreEnds the first and last bins are left out, and the search for hi starts at bin n - 2.
size_t automaticLevelBins(const std::vector<double>& counts, bool ignoreEnds) {
    const size_t n = counts.size();
    if (n < 3) return 0;
    std::vector<double> h = counts;
    if (ignoreEnds) h.front() = h.back() = 0.0;
    size_t lo = 0;
    while (lo < n - 1 && h[lo] == 0.0) ++lo;
    size_t hi = 0;
    for (size_t i = n - 1; i-- > 0;)
        if (h[i] != 0.0) {
            hi = i;
            break;
        }
    if (lo >= hi) {
        // Without the type limits one level or none is left (a bright square on an exact 0 background):
        // the limits are then part of the picture, not saturated pixels.
        if (ignoreEnds && (counts.front() != 0.0 || counts.back() != 0.0)) return automaticLevelBins(counts, false);
        // If no end bin had counts, the middle bin n / 2 is returned. Counts only in bins 0 and
        // 200 first leave just bin 200; the second call keeps the ends and searches from 0 to 200,
        // and it cannot recurse again because ignoreEnds is then false.
        return n / 2;
    }
    // Prefix sums of counts and of count x bin: whole numbers below 2^53, so every mean is exact before
    // its one division.
    std::vector<double> c(n + 1, 0.0), s(n + 1, 0.0);
    // The prefix sums turn each class mean into two subtractions and one division, so each step of
    // the split loop costs constant time.
    for (size_t i = 0; i < n; ++i) {
        c[i + 1] = c[i] + h[i];
        s[i + 1] = s[i] + h[i] * static_cast<double>(i);
    }
    auto mean = [&](size_t a, size_t b) {
        const double k = c[b + 1] - c[a];
        return k > 0.0 ? (s[b + 1] - s[a]) / k : 0.0;
    };
    size_t t = lo + 1;
    double d = 0.0;
    for (;;) {
        d = (mean(lo, t - 1) + mean(t, hi)) / 2.0;
        if (d >= static_cast<double>(t + 1) && t < hi - 1)
            ++t;
        else
            break;
    }
    // The midpoint is rounded half up and capped at the last bin.
    return std::min(static_cast<size_t>(d + 0.5), n - 1);
}

namespace {

// Overwrites each mask pixel with opaque white when the sample is inside and 0 otherwise; the mask
// is not combined with its old content.
template <typename T, typename Pred>
void maskWhere(const NativePlane& plane, Bitmap& mask, Pred inside) {
    for (int y = 0; y < plane.height(); ++y) {
        progressCheckpoint(static_cast<double>(y) / plane.height());
        const T* src = plane.row<T>(y);
        uint32_t* dst = mask.row32(y);
        for (int x = 0; x < plane.width(); ++x) dst[x] = inside(src[x]) ? 0xFFFFFFFFu : 0u;
    }
}

// Selects the row type from the sample type so the predicate sees native values; a type outside
// these seven cases leaves the mask as created.
template <typename Pred>
void maskPlane(const NativePlane& plane, Bitmap& mask, Pred inside) {
    switch (plane.type()) {
    case SampleType::UInt8: maskWhere<uint8_t>(plane, mask, inside); break;
    case SampleType::Int8: maskWhere<int8_t>(plane, mask, inside); break;
    case SampleType::UInt16: maskWhere<uint16_t>(plane, mask, inside); break;
    case SampleType::Int16: maskWhere<int16_t>(plane, mask, inside); break;
    case SampleType::UInt32: maskWhere<uint32_t>(plane, mask, inside); break;
    case SampleType::Int32: maskWhere<int32_t>(plane, mask, inside); break;
    case SampleType::Float32: maskWhere<float>(plane, mask, inside); break;
    }
}

} // namespace

// Marks samples between lo and hi, both inclusive, in a new mask; a failed allocation returns
// nullptr with the reason written through status.
BitmapPtr thresholdPlane(const NativePlane& plane, double lo, double hi, Status* status) {
    BitmapPtr mask = Bitmap::create(plane.width(), plane.height(), PixelFormat::Argb32, status);
    if (!mask) return nullptr;
    // Comparisons in double are exact for every sample type; NaN compares false.
    maskPlane(plane, *mask, [lo, hi](auto v) { return static_cast<double>(v) >= lo && static_cast<double>(v) <= hi; });
    return mask;
}

NativeThresholdResult automaticThresholdNative(const NativePlane& plane, const NativeHistogram& histogram, bool bright,
                                               uint32_t maxLabels) {
    // A plain bright flag becomes a fixed polarity with the Intermeans method.
    return automaticThresholdNative(plane, histogram, bright ? Polarity::Bright : Polarity::Dark,
                                    ThresholdMethod::Intermeans, maxLabels);
}

NativeThresholdResult automaticThresholdNative(const NativePlane& plane, const NativeHistogram& histogram,
                                               Polarity polarity, ThresholdMethod method, uint32_t maxLabels) {
    NativeThresholdResult r;
    // The level is a bin index; r.level reports the value at that bin.
    const size_t level = thresholdLevelBins(histogram.counts(), method, histogram.endBinsAreTypeLimits(),
                                            histogram.lowerEdge(), histogram.binWidth());
    r.level = histogram.valueOf(level);
    const size_t brightFrom = brightFromBin(method, level);
    bool bright = polarity == Polarity::Bright;
    if (polarity == Polarity::Auto) {
        PolarityEvidence e;
        countEdge(plane.width(), plane.height(),
                  [&](int x, int y) {
                      const double v = plane.value(x, y);
                      // NaN samples on the edge count on neither side; other samples are judged by
                      // their bin with the same rule as for 8-bit pictures.
                      if (std::isnan(v)) return 0;
                      const size_t b = histogram.binOf(v);
                      return b <= level && b < brightFrom ? -1 : b >= brightFrom && b > level ? 1 : 0;
                  },
                  e);
        countPixelsAround(histogram.counts(), level, brightFrom, e);
        bright = brightByEvidence(e);
    }
    r.bright = bright;
    BitmapPtr mask = Bitmap::create(plane.width(), plane.height(), PixelFormat::Argb32, &r.status);
    if (!mask) return r;
    // With an exact histogram the bounds are values and the mask tests them inclusively: bright
    // from the value of the first bright bin to the last bin's value, dark from the first bin's
    // value to the level's value.
    if (histogram.exact()) {
        r.minimum = bright ? histogram.valueOf(brightFrom) : histogram.valueOf(0);
        r.maximum = bright ? histogram.valueOf(histogram.size() - 1) : r.level;
        const double lo = r.minimum, hi = r.maximum;
        maskPlane(plane, *mask, [lo, hi](auto v) { return static_cast<double>(v) >= lo && static_cast<double>(v) <= hi; });
    } else {
        // Binned samples are judged by their bin, exactly as they were counted.
        r.minimum = bright ? histogram.valueOf(brightFrom) : plane.minimum();
        r.maximum = bright ? plane.maximum() : histogram.valueOf(level + 1);
        maskPlane(plane, *mask, [&](auto v) {
            const double d = static_cast<double>(v);
            if (std::isnan(d)) return false;
            const size_t b = histogram.binOf(d);
            return bright ? b >= brightFrom : b <= level;
        });
    }
    // As in the 8-bit paths, the border is cleared before labelling and labels are kept only on
    // success.
    clearBorder(*mask, 0);
    const LabelResult lr = labelMask(*mask, maxLabels);
    r.labelStatus = lr.status;
    if (lr.status == LabelStatus::Ok) r.labels = mask;
    return r;
}

} // namespace quadrel
