#include "VeltoMacUI/PairingChoreography.h"

#include "VeltoCore/base/SplitMix64.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velto::PairingChoreography {
namespace {

double clamp01(double x) {
    return std::clamp(x, 0.0, 1.0);
}

} // namespace

double jitter(int64_t a, int64_t b) {
    // Wrapping arithmetic on the bit patterns: only the sum seeds the generator.
    SplitMix64 generator(uint64_t(a) + uint64_t(b));
    return generator.nextUnitInterval();
}

Vec3 spherePoint(int64_t index, int64_t count) {
    constexpr double goldenRatio = 1.618033988749895;
    const double n = count > 1 ? double(count) : 1.0;
    const double y = 1 - 2 * (double(index) + 0.5) / n;
    const double r = std::sqrt(1 - y * y);
    const double theta = 2 * std::numbers::pi * double(index) / goldenRatio;
    return {r * std::cos(theta), y, r * std::sin(theta)};
}

Stage stage(double t) {
    if (t < convergeStart) return Stage::sphere;
    if (t < convergeEnd) return Stage::converge;
    if (t < settledAt) return Stage::reveal;
    return Stage::settled;
}

double smoothstep(double x) {
    const double c = clamp01(x);
    return c * c * (3 - 2 * c);
}

double backdropFade(double t) {
    return clamp01(1 - (t - 2.75) / 0.35);
}

double qrOpacity(double t) {
    return clamp01((t - 2.8) / 0.35);
}

double particleFade(double t) {
    return clamp01(1 - (t - 3.05) / 0.45);
}

double pulse(double t) {
    return 0.5 + 0.5 * std::sin(1.3 * t);
}

double convergeProgress(int64_t index, double t) {
    const double delay = 0.4 * jitter(index, 0);
    const double start = convergeStart + delay;
    const double duration = 1.0 - delay;
    return smoothstep((t - start) / duration);
}

} // namespace velto::PairingChoreography
