#pragma once

#include "VeltoCore/diagnostics/LinkDoctor.h"

#include <optional>

namespace velto {

// Holds a degraded verdict on screen for 30 seconds after it was last seen.
struct VerdictPresenter {
    static constexpr double holdSeconds = 30.0;

    std::optional<LinkDoctor::Verdict> heldDegraded;
    double lastDegradedSeconds = 0;

    LinkDoctor::Verdict present(const LinkDoctor::Verdict& fresh, double nowSeconds);
    void reset() { *this = VerdictPresenter{}; }

    bool operator==(const VerdictPresenter&) const = default;
};

} // namespace velto
