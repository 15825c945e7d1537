#include "VeltoCore/pointer/OneEuroFilter.h"

#include "VeltoCore/base/Precondition.h"

#include <cmath>
#include <numbers>

namespace velto {

OneEuroFilter::OneEuroFilter(double minimumCutoff, double beta, double derivativeCutoff)
    : minimumCutoff(minimumCutoff)
    , beta(beta)
    , derivativeCutoff(derivativeCutoff) {
    precondition(minimumCutoff > 0 && beta >= 0 && derivativeCutoff > 0,
                 "a One Euro filter needs positive cutoffs and a non-negative beta");
}

double OneEuroFilter::filter(double value, double seconds) {
    if (!filteredValue) {
        filteredValue = value;
        return value;
    }
    if (!(seconds > 0)) return *filteredValue;
    auto alpha = [seconds](double cutoff) {
        return 1.0 / (1.0 + (1.0 / (2 * std::numbers::pi * cutoff)) / seconds);
    };
    const double derivative = (value - *filteredValue) / seconds;
    filteredDerivative += (derivative - filteredDerivative) * alpha(derivativeCutoff);
    const double cutoff = minimumCutoff + beta * std::fabs(filteredDerivative);
    *filteredValue += (value - *filteredValue) * alpha(cutoff);
    return *filteredValue;
}

void OneEuroFilter::reset() {
    filteredValue.reset();
    filteredDerivative = 0;
}

} // namespace velto
