#pragma once

// Speed-adaptive low-pass filter: heavy smoothing at rest, little lag in fast motion.

#include "VeltoCore/base/InputModel.h"

#include <functional>
#include <optional>

namespace velto {

struct OneEuroFilter {
    double minimumCutoff = 1.0;    // Hz
    double beta = 0.2;             // cutoff gained per unit of speed
    double derivativeCutoff = 1.0; // Hz
    std::optional<double> filteredValue;
    double filteredDerivative = 0;

    // minimumCutoff > 0, beta >= 0 and derivativeCutoff > 0 are the caller's promise.
    explicit OneEuroFilter(double minimumCutoff = 1.0, double beta = 0.2, double derivativeCutoff = 1.0);

    static OneEuroFilter scroll() { return OneEuroFilter(1.0, 0.2, 1.0); }

    // Filters `value`, `seconds` after the previous one; the first value passes unchanged.
    double filter(double value, double seconds);
    void reset();

    bool operator==(const OneEuroFilter&) const = default;
};

} // namespace velto

template <> struct std::hash<velto::OneEuroFilter> {
    std::size_t operator()(const velto::OneEuroFilter& f) const noexcept {
        std::size_t seed = velto::hashDouble(f.minimumCutoff);
        velto::hashCombine(seed, velto::hashDouble(f.beta));
        velto::hashCombine(seed, velto::hashDouble(f.derivativeCutoff));
        velto::hashCombine(seed, f.filteredValue ? velto::hashDouble(*f.filteredValue) : 0x5bd1e995);
        velto::hashCombine(seed, velto::hashDouble(f.filteredDerivative));
        return seed;
    }
};
