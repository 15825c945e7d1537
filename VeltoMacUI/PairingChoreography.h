#pragma once

// The timeline of the pairing artwork: a sphere of particles that contracts into the QR code, after which the
// plate turns white, the code fades in and a ring outlines the card. Everything is a pure function of the
// elapsed choreography time t, which runs 1.8 times faster than real time.

#include "VeltoMacUI/ThemeColor.h"

#include <cstdint>

namespace velto {

struct Vec3 {
    double x = 0;
    double y = 0;
    double z = 0;
    constexpr bool operator==(const Vec3&) const = default;
};

namespace PairingChoreography {

enum class Stage { sphere, converge, reveal, settled };

inline constexpr double timeScale = 1.8;     // choreography time per real second
inline constexpr double convergeStart = 1.6; // the earliest departure from the sphere
inline constexpr double convergeEnd = 2.6;   // every particle has landed on its module
inline constexpr double revealEnd = 3.15;    // the QR image and the ring are fully visible
inline constexpr double settledAt = 3.5;     // the particles are gone; the card is final

inline constexpr Rgba whitePlate{1.0, 1.0, 1.0, 1.0};
inline constexpr Rgba darkPlate{0.03, 0.06, 0.12, 1.0};
inline constexpr Rgba blueA = blueThemeColor(0.35, 0.82);
inline constexpr Rgba blueB = blueThemeColor(0.45, 0.58);

// The seeded random number shared by the artwork and the timeline: the first SplitMix64 output for the seed
// a + b, in [0, 1). b is a stream number separating the uses.
double jitter(int64_t a, int64_t b);
// Point `index` of a Fibonacci sphere of `count` points; point 0 lies near the top (y close to 1).
Vec3 spherePoint(int64_t index, int64_t count);

Stage stage(double t);
double smoothstep(double x);
double backdropFade(double t); // the dark plate, the stars and the glow
double qrOpacity(double t);    // the QR image; the ring follows it
double particleFade(double t);
double pulse(double t);
// How far particle `index` has flown from the sphere to its module: 0 until 1.6 plus its own delay of up to
// 0.4, then eased so that every particle lands at exactly 2.6.
double convergeProgress(int64_t index, double t);

} // namespace PairingChoreography
} // namespace velto
