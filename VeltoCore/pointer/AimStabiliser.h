#pragma once

// Steadies an aimed point: small jitter around a resting aim is damped, larger moves pass with a fixed lag.

#include "VeltoCore/base/InputModel.h"

#include <optional>

namespace velto {

class AimStabiliser {
public:
    AimStabiliser(double radius, double innerGain, double curve);

    Vec2 stabilise(double x, double y);
    void reset();

    double radius() const { return radius_; }
    double innerGain() const { return innerGain_; }
    double curve() const { return curve_; }
    std::optional<double> anchorX() const { return anchorX_; }
    std::optional<double> anchorY() const { return anchorY_; }

    bool operator==(const AimStabiliser&) const = default;

private:
    double radius_;
    double innerGain_;
    double curve_;
    std::optional<double> anchorX_;
    std::optional<double> anchorY_;
};

} // namespace velto
