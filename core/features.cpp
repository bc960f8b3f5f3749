// SPDX-License-Identifier: BSD-3-Clause
#include "core/features.h"

#include "core/boundary.h"
#include "core/feature_catalog.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quadrel {

// ---------------------------------------------------------------------------------------------------
// Feature identifiers and their names

TSetOfFeatures::TSetOfFeatures(std::initializer_list<TFeature> features) {
    for (const TFeature& f : features)
        add(f);
}

bool TSetOfFeatures::add(TFeature f) {
    if (contains(f)) return false;
    m_features.push_back(f);
    return true;
}

bool TSetOfFeatures::remove(TFeature f) {
    auto it = std::find(m_features.begin(), m_features.end(), f);
    if (it == m_features.end()) return false;
    m_features.erase(it);
    return true;
}

bool TSetOfFeatures::contains(TFeature f) const {
    return indexOf(f) >= 0;
}

int TSetOfFeatures::indexOf(TFeature f) const {
    auto it = std::find(m_features.begin(), m_features.end(), f);
    return it == m_features.end() ? -1 : static_cast<int>(it - m_features.begin());
}

namespace {

struct NameTables {
    std::map<int32_t, std::string> byId;
    std::map<std::string, int32_t, std::less<>> byName;
    NameTables() {
        for (const FeatureEntry& f : featureCatalogue()) {
            byId.emplace(f.id, f.name);
            byName.emplace(f.name, f.id);
        }
    }
};

const NameTables& nameTables() {
    static const NameTables tables;
    return tables;
}

} // namespace

bool TFeature::isKnown() const { return findFeature(m_id) != nullptr; }

const std::map<int32_t, std::string>& featureNames() {
    return nameTables().byId;
}
const std::map<std::string, int32_t, std::less<>>& featureIdentifiers() {
    return nameTables().byName;
}

const std::string& featureName(TFeature f) {
    static const std::string empty;
    const auto& t = nameTables().byId;
    auto it = t.find(f.id());
    return it == t.end() ? empty : it->second;
}

TFeature featureFromName(std::string_view name) {
    const FeatureEntry* f = findFeature(name);
    return f ? TFeature(f->id) : TFeature();
}

// ---------------------------------------------------------------------------------------------------
// Record helpers

float TFeretDiameter::length() const {
    // Counting pixels inclusively needs the distance between the ends whichever end comes first.
    const double dx = std::abs(static_cast<double>(x1) - static_cast<double>(x2)) + 1.0;
    const double dy = std::abs(static_cast<double>(y1) - static_cast<double>(y2)) + 1.0;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

namespace {

using i128 = __int128_t;
using u128 = __uint128_t;

// floor(a / b) for b > 0.
i128 floorDiv(i128 a, i128 b) {
    i128 q = a / b;
    if ((a % b != 0) && (a < 0)) --q;
    return q;
}

double toDouble(i128 v) {
    return static_cast<double>(v);
}

} // namespace

CentralMoments centralMomentsFromSums(const PowerSums& s, bool modulo64) {
    CentralMoments mu;
    if (s.n == 0) return mu;
    const i128 n = static_cast<i128>(s.n);
    const i128 sumX =
        modulo64 ? static_cast<i128>(static_cast<int64_t>(static_cast<uint64_t>(s.sx))) : static_cast<i128>(s.sx);
    const i128 sumY =
        modulo64 ? static_cast<i128>(static_cast<int64_t>(static_cast<uint64_t>(s.sy))) : static_cast<i128>(s.sy);
    // The pixel nearest the centroid; a shifted cell shifts it by exactly the same amount.
    const u128 Q = static_cast<u128>(floorDiv(2 * sumX + n, 2 * n));
    const u128 R = static_cast<u128>(floorDiv(2 * sumY + n, 2 * n));
    const u128 N = s.n;
    const u128 Q2 = Q * Q, R2 = R * R;

    // Binomial re-centring, wrapping modulo 2^128 (and so also modulo 2^64).
    const u128 u1 = s.sx - Q * N;
    const u128 v1 = s.sy - R * N;
    const u128 u2 = s.sx2 - 2 * Q * s.sx + Q2 * N;
    const u128 v2 = s.sy2 - 2 * R * s.sy + R2 * N;
    const u128 uv = s.sxy - R * s.sx - Q * s.sy + Q * R * N;
    const u128 u3 = s.sx3 - 3 * Q * s.sx2 + 3 * Q2 * s.sx - Q2 * Q * N;
    const u128 v3 = s.sy3 - 3 * R * s.sy2 + 3 * R2 * s.sy - R2 * R * N;
    const u128 u2v = s.sx2y - R * s.sx2 - 2 * Q * s.sxy + 2 * Q * R * s.sx + Q2 * s.sy - Q2 * R * N;
    const u128 uv2 = s.sxy2 - Q * s.sy2 - 2 * R * s.sxy + 2 * Q * R * s.sy + R2 * s.sx - Q * R2 * N;
    const u128 u4 = s.sx4 - 4 * Q * s.sx3 + 6 * Q2 * s.sx2 - 4 * Q2 * Q * s.sx + Q2 * Q2 * N;
    const u128 v4 = s.sy4 - 4 * R * s.sy3 + 6 * R2 * s.sy2 - 4 * R2 * R * s.sy + R2 * R2 * N;

    // Back to signed values. Modulo 2^64, sums of even powers are non-negative and read unsigned.
    auto even = [&](u128 v) { return modulo64 ? static_cast<i128>(static_cast<uint64_t>(v)) : static_cast<i128>(v); };
    auto odd = [&](u128 v) {
        return modulo64 ? static_cast<i128>(static_cast<int64_t>(static_cast<uint64_t>(v))) : static_cast<i128>(v);
    };
    const i128 U1 = odd(u1), V1 = odd(v1), U2 = even(u2), V2 = even(v2), UV = odd(uv);
    const i128 U3 = odd(u3), V3 = odd(v3), U2V = odd(u2v), UV2 = odd(uv2), U4 = even(u4), V4 = even(v4);

    // Second order exactly: A * mu20 = A * U2 - U1^2 and so on.
    const i128 nxx = n * U2 - U1 * U1;
    const i128 nyy = n * V2 - V1 * V1;
    const i128 nxy = n * UV - U1 * V1;
    const double A = toDouble(n);
    mu.mu20 = toDouble(nxx) / A;
    mu.mu02 = toDouble(nyy) / A;
    mu.mu11 = toDouble(nxy) / A;

    constexpr i128 kLimit = static_cast<i128>(1) << 62;
    auto small = [&](i128 v) { return v < kLimit && v > -kLimit; };
    if (small(nxx) && small(nyy) && small(nxy)) {
        mu.det = toDouble(nxx * nyy - nxy * nxy) / (A * A);
    } else {
        // Too wide for 128 bits: a difference of products with one rounding, and pixels on one line
        // recognised by a determinant at rounding level.
        const double p = mu.mu20 * mu.mu02;
        const double e = std::fma(-mu.mu11, mu.mu11, mu.mu11 * mu.mu11);
        mu.det = std::fma(mu.mu20, mu.mu02, -mu.mu11 * mu.mu11) + e;
        if (std::abs(mu.det) <= 1e-12 * std::abs(p)) mu.det = 0.0;
    }

    // Higher orders: the remaining shift e is at most half a pixel.
    const double ex = toDouble(U1) / A, ey = toDouble(V1) / A;
    const double dU2 = toDouble(U2), dV2 = toDouble(V2), dUV = toDouble(UV);
    mu.mu30 = toDouble(U3) - 3.0 * ex * dU2 + 2.0 * ex * ex * ex * A;
    mu.mu03 = toDouble(V3) - 3.0 * ey * dV2 + 2.0 * ey * ey * ey * A;
    mu.mu21 = toDouble(U2V) - ey * dU2 - 2.0 * ex * dUV + 2.0 * ex * ex * ey * A;
    mu.mu12 = toDouble(UV2) - ex * dV2 - 2.0 * ey * dUV + 2.0 * ex * ey * ey * A;
    mu.mu40 = toDouble(U4) - 4.0 * ex * toDouble(U3) + 6.0 * ex * ex * dU2 - 3.0 * ex * ex * ex * ex * A;
    mu.mu04 = toDouble(V4) - 4.0 * ey * toDouble(V3) + 6.0 * ey * ey * dV2 - 3.0 * ey * ey * ey * ey * A;
    return mu;
}

CentralMoments centralMoments(const TCellBaseFeature& r) {
    if (r.exact.valid) return r.exact.moments;
    auto w = [](int64_t v) { return static_cast<u128>(static_cast<uint64_t>(v)); };
    PowerSums s;
    s.n = r.area;
    s.sx = w(r.sumX);
    s.sy = w(r.sumY);
    s.sxy = w(r.sumXY);
    s.sx2 = w(r.sumX2);
    s.sy2 = w(r.sumY2);
    s.sx2y = w(r.sumX2Y);
    s.sxy2 = w(r.sumXY2);
    s.sx3 = w(r.sumX3);
    s.sy3 = w(r.sumY3);
    s.sx4 = w(r.sumX4);
    s.sy4 = w(r.sumY4);
    return centralMomentsFromSums(s, true);
}

FeatureScale calibrationScale(double xPixelsPerUnit, double yPixelsPerUnit, double magnification) {
    FeatureScale s;
    if (xPixelsPerUnit != 0.0 && yPixelsPerUnit != 0.0) {
        s.sx = 1.0 / xPixelsPerUnit;
        s.sy = 1.0 / yPixelsPerUnit;
        if (magnification != 0.0) {
            s.sx /= magnification;
            s.sy /= magnification;
        }
    }
    return s;
}

std::array<double, 2> ellipseAxes(double area, const CentralMoments& mu) {
    // The axes depend only on the ratio of the two eigenvalues of the second-moment matrix; taking them
    // directly keeps large and nearly axis-parallel cells right. Pixels on one line have no ellipse.
    if (mu.mu02 == 0.0 || mu.mu20 == 0.0) return {area, 1.0};
    const double lmax = 0.5 * (mu.mu20 + mu.mu02) + std::hypot(0.5 * (mu.mu20 - mu.mu02), mu.mu11);
    if (!(mu.det > 0.0) || !(lmax > 0.0)) return {area, 1.0};
    const double lmin = mu.det / lmax;
    const double r = 2.0 * std::sqrt(area / std::numbers::pi);
    const double q = std::sqrt(std::sqrt(lmax / lmin));
    return {r * q, r / q};
}

// ---------------------------------------------------------------------------------------------------
// Feature values

namespace {

constexpr double kPi = std::numbers::pi;

double principalAngleOf(const CentralMoments& mu) {
    // The angle is rounded to single precision as it always was; the tests below it use exact zeros,
    // which the exact moments make meaningful.
    const float a = static_cast<float>(std::atan2(2.0 * mu.mu11, mu.mu02 - mu.mu20));
    double theta = static_cast<double>(a) / 2.0;
    if (theta < 0.0) theta += kPi / 2.0;
    if (mu.mu11 > 0.0) {
        theta += kPi / 2.0;
    } else if (mu.mu11 == 0.0) {
        if (mu.mu20 > mu.mu02)
            theta = 0.0;
        else if (mu.mu20 < mu.mu02)
            theta = kPi / 2.0;
    }
    return theta;
}

} // namespace

CellFeatureValues::CellFeatureValues(const TCellBaseFeature& record, FeatureScale scale)
    : m_record(record), m_scale(scale), m_mu(centralMoments(record)) {
    const double a = static_cast<double>(record.area);
    m_area = record.area == 0 ? 1.0 : a;
    if (record.exact.valid && record.exact.pixelValues)
        m_perimeter = std::max(1.0, record.exact.pixels.perimeter);
    else
        m_perimeter = record.perimeter == 0 ? 1.0 : static_cast<double>(record.perimeter);
    m_theta = principalAngleOf(m_mu);
    if (record.area != 0) {
        const double a2 = a * a;
        const double a25 = a2 * std::sqrt(a);
        m_nm.nm11 = m_mu.mu11 / a2;
        m_nm.nm20 = m_mu.mu20 / a2;
        m_nm.nm02 = m_mu.mu02 / a2;
        m_nm.nm12 = m_mu.mu12 / a25;
        m_nm.nm21 = m_mu.mu21 / a25;
        m_nm.nm03 = m_mu.mu03 / a25;
        m_nm.nm30 = m_mu.mu30 / a25;
    }
}

double CellFeatureValues::perimeter() const {
    const TCellPixelValues& px = m_record.exact.pixels;
    if (m_scale.sx != m_scale.sy && m_record.exact.valid && m_record.exact.pixelValues && px.boundaries)
        return boundaryPerimeter(*px.boundaries, m_record.area, m_scale.sx, m_scale.sy);
    if (m_record.exact.valid && m_record.exact.pixelValues) return px.perimeter * m_scale.sx;
    return static_cast<double>(m_record.perimeter) * m_scale.sx;
}

float CellFeatureValues::value(TFeature f) const {
    return static_cast<float>(valueDouble(f));
}

double CellFeatureValues::valueDouble(TFeature f) const {
    const FeatureEntry* entry = findFeature(f.id());
    if (!entry) return 0.0;
    // Values that need the pixels: a record read from a stored dictionary no longer has them.
    if (entry->fromPixels && !(m_record.exact.valid && m_record.exact.pixelValues))
        return std::numeric_limits<double>::quiet_NaN();
    return entry->value(*this);
}

SecondMomentEllipse secondMomentEllipse(double area, const CentralMoments& mu) {
    return secondMomentEllipse(area, mu, 1.0, 1.0);
}

SecondMomentEllipse secondMomentEllipse(double area, const CentralMoments& mu, double sx, double sy) {
    SecondMomentEllipse e;
    if (!(area > 0.0)) return e;
    // The covariance of the pixel rectangles: that of their centres plus sx^2 / 12 and sy^2 / 12, the
    // variances of a pixel. A single square pixel is then a disc of diameter 4 / sqrt(12), not a point.
    const double cxx = (mu.mu20 / area + 1.0 / 12.0) * sx * sx, cyy = (mu.mu02 / area + 1.0 / 12.0) * sy * sy;
    const double cxy = mu.mu11 / area * sx * sy;
    const double det = (mu.det / (area * area) + (mu.mu20 + mu.mu02) / (12.0 * area) + 1.0 / 144.0) * sx * sx * sy * sy;
    const double l1 = 0.5 * (cxx + cyy) + std::hypot(0.5 * (cxx - cyy), cxy);
    const double l2 = det > 0.0 && l1 > 0.0 ? det / l1 : 0.0;
    e.major = 4.0 * std::sqrt(l1);
    e.minor = 4.0 * std::sqrt(l2);
    // Counter-clockwise as seen, with rows growing downward: the y axis turns over.
    if (cxy == 0.0 && cxx == cyy) {
        e.orientation = 0.0;
    } else {
        double a = 0.5 * std::atan2(-2.0 * cxy, cxx - cyy) * 180.0 / kPi;
        if (a <= -90.0) a += 180.0;
        if (a > 90.0) a -= 180.0;
        e.orientation = a;
    }
    return e;
}

float featureValue(TFeature f, const TCellBaseFeature& record, FeatureScale scale) {
    return CellFeatureValues(record, scale).value(f);
}

float FeatureEvaluator::value(TFeature f, const TCellBaseFeature& record, FeatureScale scale) {
    if (!m_values || m_label != record.label || m_guid != record.guid || m_scale.sx != scale.sx ||
        m_scale.sy != scale.sy) {
        m_values.emplace(record, scale);
        m_label = record.label;
        m_guid = record.guid;
        m_scale = scale;
    }
    return m_values->value(f);
}

} // namespace quadrel
