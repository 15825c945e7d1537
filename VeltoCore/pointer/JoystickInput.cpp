#include "VeltoCore/pointer/JoystickInput.h"

#include "VeltoCore/base/Precondition.h"

#include <algorithm>
#include <cmath>

namespace velto {

JoystickInput::JoystickInput(double fireRadius, double rearmRadius, double tapRadius, double axisDominance)
    : fireRadius_(fireRadius)
    , rearmRadius_(rearmRadius)
    , tapRadius_(tapRadius)
    , axisDominance_(axisDominance) {
    precondition(rearmRadius < fireRadius && tapRadius < fireRadius && axisDominance >= 1,
                 "joystick radii must lie inside the fire radius and the axis dominance be at least 1");
}

void JoystickInput::began() {
    isArmed_ = true;
    isEngaged_ = true;
    peakDistance_ = 0;
}

std::optional<JoystickInput::Outcome> JoystickInput::moved(double x, double y) {
    if (!isEngaged_) return std::nullopt;
    const double d = std::sqrt(x * x + y * y);
    peakDistance_ = std::max(peakDistance_, d);
    if (!isArmed_) {
        // One command per push: the knob must come back near the centre first.
        if (d <= rearmRadius_) isArmed_ = true;
        return std::nullopt;
    }
    if (d < fireRadius_) return std::nullopt;
    const double ax = std::fabs(x), ay = std::fabs(y);
    if (ay * axisDominance_ <= ax) {
        isArmed_ = false;
        return Outcome::command(x >= 0 ? JoystickCommand::spaceRight : JoystickCommand::spaceLeft);
    }
    if (ax * axisDominance_ <= ay) {
        isArmed_ = false;
        return Outcome::command(y < 0 ? JoystickCommand::missionControl
                                      : JoystickCommand::applicationWindows);
    }
    // Diagonal: stay armed, a later move of this push may still dominate.
    return std::nullopt;
}

std::optional<JoystickInput::Outcome> JoystickInput::ended() {
    const bool click = isEngaged_ && peakDistance_ <= tapRadius_;
    isArmed_ = true;
    isEngaged_ = false;
    peakDistance_ = 0;
    if (click) return Outcome::click();
    return std::nullopt;
}

void JoystickInput::cancelled() {
    isArmed_ = true;
    isEngaged_ = false;
    peakDistance_ = 0;
}

} // namespace velto
