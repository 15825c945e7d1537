#include "VeltoCore/pointer/DeckKeyMotion.h"

#include <algorithm>
#include <cmath>

namespace velto {

void DeckSpring::step(double seconds) {
    const double h = std::min(seconds, 0.032);
    const double acceleration =
        (target - position) * stiffness - 2 * damping * std::sqrt(stiffness) * velocity;
    velocity += h * acceleration;
    position += h * velocity;
    // Only a spring heading home settles, so a lifted key reports rest.
    if (target == 0 && std::fabs(position) < 0.02 && std::fabs(velocity) < 0.02) {
        position = 0;
        velocity = 0;
    }
}

void DeckKeyMotion::press(double offsetX, double offsetY) {
    constexpr double tilt = maxTiltDegrees * pressTiltFactor;
    rotY.target = std::clamp(offsetX, -1.0, 1.0) * tilt;
    rotX.target = -std::clamp(offsetY, -1.0, 1.0) * tilt;
    travel.target = travelPixels;
}

void DeckKeyMotion::lift() {
    rotX.target = 0;
    rotY.target = 0;
    travel.target = 0;
}

void DeckKeyMotion::step(double seconds) {
    rotX.step(seconds);
    rotY.step(seconds);
    travel.step(seconds);
}

double DeckKeyMotion::press() const {
    return std::clamp(travel.position / travelPixels, 0.0, 1.0);
}

} // namespace velto
