#pragma once

// A pressed deck key tilts toward the finger and sinks in, then springs back: three damped springs.

namespace velto {

struct DeckSpring {
    static constexpr double stiffness = 420.0; // per second squared

    double position = 0;
    double velocity = 0;
    double target = 0;
    double damping = 1; // damping ratio; 1 is critical

    explicit DeckSpring(double damping = 1)
        : damping(damping) {}

    // Advances by `seconds`, at most 32 ms at a time.
    void step(double seconds);
    bool atRest() const { return position == 0 && velocity == 0 && target == 0; }

    bool operator==(const DeckSpring&) const = default;
};

struct DeckKeyMotion {
    static constexpr double maxTiltDegrees = 9.0;
    static constexpr double pressTiltFactor = 1.15;
    static constexpr double travelPixels = 5.0;

    DeckSpring rotX{restDamping};   // tilt about the horizontal axis, degrees
    DeckSpring rotY{restDamping};   // tilt about the vertical axis, degrees
    DeckSpring travel{restDamping}; // depth, pixels

    DeckKeyMotion() = default;

    // Where the finger is on the key, each coordinate −1...1 from the left or top edge.
    void press(double offsetX, double offsetY);
    void lift();
    void step(double seconds);
    bool atRest() const { return rotX.atRest() && rotY.atRest() && travel.atRest(); }
    // Press depth as a fraction, 0...1.
    double press() const;

    bool operator==(const DeckKeyMotion&) const = default;

private:
    static constexpr double restDamping = 0.78;
};

} // namespace velto
