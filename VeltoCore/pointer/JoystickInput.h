#pragma once

// The phone's joystick: a push far enough along one axis fires one command; a short still touch clicks.

#include "VeltoCore/wire/GestureTypes.h"

#include <optional>
#include <variant>

namespace velto {

class JoystickInput {
public:
    struct Outcome {
        struct Command {
            JoystickCommand command = JoystickCommand::spaceLeft;
            bool operator==(const Command&) const = default;
        };
        struct Click {
            bool operator==(const Click&) const = default;
        };
        using Value = std::variant<Command, Click>;

        Value value;

        static Outcome command(JoystickCommand c) { return {Command{c}}; }
        static Outcome click() { return {Click{}}; }
        bool operator==(const Outcome&) const = default;
    };

    // rearmRadius < fireRadius, tapRadius < fireRadius and axisDominance >= 1 are the owner's promise.
    JoystickInput(double fireRadius, double rearmRadius, double tapRadius, double axisDominance);

    void began();
    // The knob's offset from its centre (x right, y down); only ever yields a command.
    std::optional<Outcome> moved(double x, double y);
    // Only ever yields a click.
    std::optional<Outcome> ended();
    void cancelled();

    bool isArmed() const { return isArmed_; }
    bool isEngaged() const { return isEngaged_; }
    double fireRadius() const { return fireRadius_; }
    double rearmRadius() const { return rearmRadius_; }
    double tapRadius() const { return tapRadius_; }
    double axisDominance() const { return axisDominance_; }

    bool operator==(const JoystickInput&) const = default;

private:
    double fireRadius_;
    double rearmRadius_;
    double tapRadius_;
    double axisDominance_;
    bool isArmed_ = true;
    bool isEngaged_ = false;
    double peakDistance_ = 0;
};

} // namespace velto
