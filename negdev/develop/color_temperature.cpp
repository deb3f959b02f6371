/*
 * Converts between a white's xy chromaticity and its temperature and tint, and between those and a
 * camera's channel multipliers. Both directions interpolate one table of isotherms through
 * locusAt, so a value taken one way and back meets the same lines. CameraWhiteBalance adds a
 * matrix and its inverse, which make() fills together: fromMultipliers goes through the inverse to
 * xy and on to temperature, multipliersFor runs the path backwards. Multipliers or whites it can't
 * use come back as an empty optional.
 */
#include "develop/color_temperature.hpp"

#include <algorithm>
#include <cmath>

namespace negdev {
namespace {

// Robertson (1968): reciprocal megakelvin, u, v and the isotherm slope.
struct Isotherm {
    double mired, u, v, t;
};
// Entries must stay in rising order of mired: one search compares neighbours, the other stops at
// the first entry not below its target.
constexpr Isotherm kTable[] = {
    {0, 0.18006, 0.26352, -0.24341},   {10, 0.18066, 0.26589, -0.25479},  {20, 0.18133, 0.26846, -0.26876},
    {30, 0.18208, 0.27119, -0.28539},  {40, 0.18293, 0.27407, -0.30470},  {50, 0.18388, 0.27709, -0.32675},
    {60, 0.18494, 0.28021, -0.35156},  {70, 0.18611, 0.28342, -0.37915},  {80, 0.18740, 0.28668, -0.40955},
    {90, 0.18880, 0.28997, -0.44278},  {100, 0.19032, 0.29326, -0.47888}, {125, 0.19462, 0.30141, -0.58204},
    {150, 0.19962, 0.30921, -0.70471}, {175, 0.20525, 0.31647, -0.84901}, {200, 0.21142, 0.32312, -1.0182},
    {225, 0.21807, 0.32909, -1.2168},  {250, 0.22511, 0.33439, -1.4512},  {275, 0.23247, 0.33904, -1.7298},
    {300, 0.24010, 0.34308, -2.0637},  {325, 0.24792, 0.34655, -2.4681},  {350, 0.25591, 0.34951, -2.9641},
    {375, 0.26400, 0.35200, -3.5814},  {400, 0.27218, 0.35407, -4.3633},  {425, 0.28039, 0.35577, -5.3762},
    {450, 0.28863, 0.35714, -6.7262},  {475, 0.29685, 0.35823, -8.5955},  {500, 0.30505, 0.35907, -11.324},
    {525, 0.31320, 0.35968, -15.628},  {550, 0.32129, 0.36011, -23.325},  {575, 0.32931, 0.36038, -40.770},
    {600, 0.33724, 0.36051, -116.45},
};
constexpr int kCount = int(sizeof(kTable) / sizeof(kTable[0]));
constexpr double kTintScale = -3000.0;

// The locus point and the unit isotherm direction at fraction f between
// entries i - 1 (f = 1) and i (f = 0).
struct LocusPoint {
    double u, v, du, dv;
};
LocusPoint locusAt(int i, double f) {
    const Isotherm& a = kTable[i - 1];
    const Isotherm& b = kTable[i];
    auto dir = [](double t) {
        const double len = std::sqrt(1 + t * t);
        return std::array<double, 2>{1 / len, t / len};
    };
    const auto da = dir(a.t), db = dir(b.t);
    double du = da[0] * f + db[0] * (1 - f), dv = da[1] * f + db[1] * (1 - f);
    // The blend of two unit vectors can be shorter than one, so it is scaled back: side() and the
    // tint read distances off it.
    const double len = std::hypot(du, dv);
    return {a.u * f + b.u * (1 - f), a.v * f + b.v * (1 - f), du / len, dv / len};
}

// Signed distance of (u, v) from the isotherm line through a locus point.
double side(const LocusPoint& p, double u, double v) { return p.du * (v - p.v) - p.dv * (u - p.u); }

bool invert3(const Matrix3& m, Matrix3& out) {
    const double c00 = m[4] * m[8] - m[5] * m[7], c01 = m[5] * m[6] - m[3] * m[8], c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    // A determinant that is nearly zero or not finite leaves `out` untouched, and make() then
    // gives no object.
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
    const double k = 1 / det;
    out = {c00 * k, (m[2] * m[7] - m[1] * m[8]) * k, (m[1] * m[5] - m[2] * m[4]) * k,
           c01 * k, (m[0] * m[8] - m[2] * m[6]) * k, (m[2] * m[3] - m[0] * m[5]) * k,
           c02 * k, (m[1] * m[6] - m[0] * m[7]) * k, (m[0] * m[4] - m[1] * m[3]) * k};
    return true;
}

std::array<double, 3> apply(const Matrix3& m, const std::array<double, 3>& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

}  // namespace

TemperatureTint temperatureTintFromChromaticity(Chromaticity xy) {
    const double den = 1.5 - xy.x + 6 * xy.y;
    const double u = 2 * xy.x / den, v = 3 * xy.y / den;
    // Find the two neighbouring isotherms the point lies between, then the
    // exact fraction at which the interpolated isotherm passes through it, so
    // that the inverse below lands on the same point.
    int i = 1;
    double dPrev = side(locusAt(1, 1), u, v);
    // A change of sign from one isotherm to the next means that the point lies between entries i -
    // 1 and i. The break at kCount - 1 keeps i a valid index after the loop.
    for (; i < kCount; ++i) {
        const double d = side(locusAt(i, 0), u, v);
        if ((d <= 0) != (dPrev <= 0) || i == kCount - 1) break;
        dPrev = d;
    }
    double lo = 0, hi = 1;  // f: 0 at entry i, 1 at entry i - 1
    const double s0 = side(locusAt(i, 0), u, v), s1 = side(locusAt(i, 1), u, v);
    double f;
    if ((s0 <= 0) == (s1 <= 0)) {
        // Outside the table: hold the nearer end.
        f = std::fabs(s0) < std::fabs(s1) ? 0.0 : 1.0;
    } else {
        // lo keeps the sign found at entry i and hi that of entry i - 1, so the crossing stays
        // between them while 60 halvings close in on it.
        for (int k = 0; k < 60; ++k) {
            const double mid = 0.5 * (lo + hi);
            if ((side(locusAt(i, mid), u, v) <= 0) == (s0 <= 0)) lo = mid;
            else hi = mid;
        }
        f = 0.5 * (lo + hi);
    }
    const LocusPoint p = locusAt(i, f);
    const double mired = kTable[i - 1].mired * f + kTable[i].mired * (1 - f);
    // i = 1 with f = 1 gives 0 mired, an infinite temperature, for which the maximum stands in.
    const double temperature = mired > 0 ? 1e6 / mired : kMaximumTemperature;
    // A point 0.01 along the isotherm direction from the locus gets 0.01 × -3000 = -30.
    const double tint = ((u - p.u) * p.du + (v - p.v) * p.dv) * kTintScale;
    return {std::min(temperature, kMaximumTemperature), tint};
}

Chromaticity chromaticityFromTemperatureTint(TemperatureTint tt) {
    const double t = std::clamp(tt.temperature, kMinimumTemperature, kMaximumTemperature);
    const double mired = 1e6 / t;
    int i = 1;
    while (i < kCount - 1 && kTable[i].mired < mired) ++i;
    // For 6250 K, or 160 mired, the loop stops at the 175 entry, and f = (175 - 160) / 25 = 0.6 is
    // the weight of the 150 entry.
    const double f = (kTable[i].mired - mired) / (kTable[i].mired - kTable[i - 1].mired);
    const LocusPoint p = locusAt(i, std::clamp(f, 0.0, 1.0));
    const double offset = tt.tint / kTintScale;
    const double u = p.u + offset * p.du, v = p.v + offset * p.dv;
    const double den = u - 4 * v + 2;
    return {1.5 * u / den, v / den};
}

std::optional<CameraWhiteBalance> CameraWhiteBalance::make(const Matrix3& xyzToCamera) {
    CameraWhiteBalance wb;
    wb.xyzToCamera_ = xyzToCamera;
    if (!invert3(xyzToCamera, wb.cameraToXyz_)) return std::nullopt;
    return wb;
}

std::optional<TemperatureTint> CameraWhiteBalance::fromMultipliers(const std::array<double, 3>& m) const {
    for (double v : m)
        if (!std::isfinite(v) || v <= 0) return std::nullopt;
    // A multiplier undoes the camera's response to a neutral surface, so its reciprocal is that
    // response. A common scale drops out in the division by the sum.
    const auto xyz = apply(cameraToXyz_, {1 / m[0], 1 / m[1], 1 / m[2]});
    const double sum = xyz[0] + xyz[1] + xyz[2];
    if (!std::isfinite(sum) || sum <= 0 || xyz[1] <= 0) return std::nullopt;
    return temperatureTintFromChromaticity({xyz[0] / sum, xyz[1] / sum});
}

std::optional<std::array<double, 3>> CameraWhiteBalance::multipliersFor(TemperatureTint tt) const {
    const Chromaticity c = chromaticityFromTemperatureTint(tt);
    // The negated test also turns away NaN, which the clamp of the temperature lets through.
    if (!(c.y > 0)) return std::nullopt;
    const auto neutral = apply(xyzToCamera_, {c.x / c.y, 1.0, (1 - c.x - c.y) / c.y});
    for (double v : neutral)
        if (!std::isfinite(v) || v <= 0) return std::nullopt;
    // A neutral response of (0.5, 1, 0.8) gives the multipliers (2, 1, 1.25).
    return std::array<double, 3>{neutral[1] / neutral[0], 1.0, neutral[1] / neutral[2]};
}

}  // namespace negdev
