#pragma once

// Speed-to-gain curves for pointer acceleration.

#include "VeltoCore/base/InputModel.h"

#include <functional>
#include <span>
#include <type_traits>
#include <variant>

namespace velto {

// The platform trackpad's parametric curve: a polynomial near rest, then a straight line, then a square-root
// tail.
struct AppleParametricCurve {
    // One row of the curve table.
    struct Curve {
        double index = 0;
        double gainLinear = 1;
        double gainParabolic = 0;
        double gainCubic = 0;
        double gainQuartic = 0;
        double tangentSpeedLinear = 0;
        double tangentSpeedParabolicRoot = 0;
        constexpr bool operator==(const Curve&) const = default;
    };

    static constexpr double cursorScale = 96.0 / 67.0;
    static constexpr double legacyFrameRate = 67.0;
    static constexpr double reportRate = 120.0;

    // The trackpad table, ten rows in ascending index.
    static std::span<const Curve> macBookProTrackpad();

    Curve curve;
    double tangent0 = 0;
    double tangent1 = 0;
    double m0 = 0;
    double b0 = 0;
    double m1 = 0;
    double b1 = 0;

    AppleParametricCurve() = default;
    // The curve at `trackingIndex`, interpolated between the rows around it.
    AppleParametricCurve(std::span<const Curve> curves, double trackingIndex);

    // Segment value at device speed x, times cursorScale.
    double acceleratedSpeed(double curveDomainSpeed) const;
    double gain(double pointsPerSecond, double pointsPerInch) const;

    bool operator==(const AppleParametricCurve&) const = default;

private:
    double segmentValue(double x) const;
};

struct AccelerationCurve {
    struct Linear {
        double gain = 1;
        bool operator==(const Linear&) const = default;
    };
    struct Sigmoid {
        double minGain = 0;
        double maxGain = 0;
        double knee = 0;
        double precision = 0;
        bool operator==(const Sigmoid&) const = default;
    };
    struct Apple {
        AppleParametricCurve curve;
        double pointsPerInch = 0;
        bool operator==(const Apple&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    using Value = std::variant<Linear, Sigmoid, Apple, None>;

    Value value = None{};

    static constexpr double iPhonePointsPerInch = 153.0;

    static AccelerationCurve linear(double gain) { return {Linear{gain}}; }
    static AccelerationCurve sigmoid(double minGain, double maxGain, double knee, double precision) {
        return {Sigmoid{minGain, maxGain, knee, precision}};
    }
    static AccelerationCurve apple(const AppleParametricCurve& curve, double pointsPerInch) {
        return {Apple{curve, pointsPerInch}};
    }
    static AccelerationCurve none() { return {None{}}; }

    // The parametric trackpad curve at tracking index 1.5, 153 points per inch; built once.
    static const AccelerationCurve& appleTrackpad();
    // The legacy sigmoid.
    static AccelerationCurve trackpad() { return sigmoid(0.45, 5.5, 420.0, 1.25); }

    // Gain for a speed in sample units per second.
    double gain(double speed) const;

    bool operator==(const AccelerationCurve&) const = default;
};

} // namespace velto

// Hashing agrees with equality: -0 hashes as +0, fields in declaration order.
template <> struct std::hash<velto::AppleParametricCurve::Curve> {
    std::size_t operator()(const velto::AppleParametricCurve::Curve& c) const noexcept {
        std::size_t seed = velto::hashDouble(c.index);
        for (double v : {c.gainLinear, c.gainParabolic, c.gainCubic, c.gainQuartic, c.tangentSpeedLinear,
                         c.tangentSpeedParabolicRoot})
            velto::hashCombine(seed, velto::hashDouble(v));
        return seed;
    }
};
template <> struct std::hash<velto::AppleParametricCurve> {
    std::size_t operator()(const velto::AppleParametricCurve& c) const noexcept {
        std::size_t seed = std::hash<velto::AppleParametricCurve::Curve>{}(c.curve);
        for (double v : {c.tangent0, c.tangent1, c.m0, c.b0, c.m1, c.b1})
            velto::hashCombine(seed, velto::hashDouble(v));
        return seed;
    }
};
template <> struct std::hash<velto::AccelerationCurve> {
    std::size_t operator()(const velto::AccelerationCurve& c) const noexcept {
        using A = velto::AccelerationCurve;
        std::size_t seed = std::hash<std::size_t>{}(c.value.index());
        std::visit(
            [&seed](const auto& k) {
                using T = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<T, A::Linear>) {
                    velto::hashCombine(seed, velto::hashDouble(k.gain));
                } else if constexpr (std::is_same_v<T, A::Sigmoid>) {
                    for (double v : {k.minGain, k.maxGain, k.knee, k.precision})
                        velto::hashCombine(seed, velto::hashDouble(v));
                } else if constexpr (std::is_same_v<T, A::Apple>) {
                    velto::hashCombine(seed, std::hash<velto::AppleParametricCurve>{}(k.curve));
                    velto::hashCombine(seed, velto::hashDouble(k.pointsPerInch));
                }
            },
            c.value);
        return seed;
    }
};
