#include "VeltoCore/diagnostics/RegressionBand.h"

#include "VeltoCore/base/Precondition.h"

#include <cmath>
#include <limits>

namespace velto {

namespace {
// Truncation toward zero, saturated so a huge baseline cannot make the conversion undefined.
int64_t truncated(double v) {
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (v >= limit) return std::numeric_limits<int64_t>::max();
    if (v < -limit) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}
} // namespace

RegressionBand::RegressionBand(int64_t baseline, double tol)
    : baselineNanoseconds(baseline)
    , tolerance(tol) {
    precondition(tol > 0 && tol < 1, "a regression band's tolerance lies strictly between 0 and 1");
}

int64_t RegressionBand::upperBound() const {
    return truncated((1 + tolerance) * double(baselineNanoseconds));
}

int64_t RegressionBand::lowerBound() const {
    return truncated((1 - tolerance) * double(baselineNanoseconds));
}

RegressionBand::Verdict RegressionBand::evaluate(int64_t m) const {
    const double b = double(baselineNanoseconds);
    if (m > upperBound()) return Regressed{(double(m) - b) / b};
    if (m < lowerBound()) return ImprobablyFast{(b - double(m)) / b};
    return WithinBand{};
}

} // namespace velto
