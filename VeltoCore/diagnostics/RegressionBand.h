#pragma once

// A baseline latency with a relative tolerance: is a measured latency regressed, improbably fast or fine?

#include <cstdint>
#include <functional>
#include <variant>

namespace velto {

struct RegressionBand {
    struct Regressed {
        double by = 0;
        bool operator==(const Regressed&) const = default;
    };
    struct ImprobablyFast {
        double by = 0;
        bool operator==(const ImprobablyFast&) const = default;
    };
    struct WithinBand {
        bool operator==(const WithinBand&) const = default;
    };
    using Verdict = std::variant<Regressed, ImprobablyFast, WithinBand>;

    int64_t baselineNanoseconds = 0;
    double tolerance = 0;

    // A tolerance not strictly between 0 and 1 is a precondition failure.
    RegressionBand(int64_t baselineNanoseconds, double tolerance);

    int64_t upperBound() const;
    int64_t lowerBound() const;
    // Both bounds belong to the band.
    Verdict evaluate(int64_t measuredNanoseconds) const;

    bool operator==(const RegressionBand&) const = default;
};

} // namespace velto

template <> struct std::hash<velto::RegressionBand> {
    std::size_t operator()(const velto::RegressionBand& b) const noexcept {
        return std::hash<int64_t>{}(b.baselineNanoseconds) ^ (std::hash<double>{}(b.tolerance) << 1);
    }
};
