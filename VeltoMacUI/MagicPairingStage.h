#pragma once

// One frame of the pairing artwork as values: what to draw at a given choreography time, layer by layer.
// Nothing about a particle is kept between frames.

#include "VeltoCore/base/InputModel.h"
#include "VeltoMacUI/PairingArtwork.h"

#include <array>
#include <optional>
#include <vector>

namespace velto {

// A filled circle.
struct MagicPairingDot {
    Vec2 centre;
    double radius = 0;
    Rgba colour;
    bool operator==(const MagicPairingDot&) const = default;
};

// Bottom to top: the white plate, the dark plate at `backdrop`, the QR image (196 square, centred) at
// `qrOpacity`, then the stars, the glow and the particles, all clipped to the card's rounded square; above
// the clip, the ring.
struct MagicPairingFrame {
    static constexpr double cornerRadius = 14;
    static constexpr int starCount = 40;
    static constexpr double glowRadius = 105;
    static constexpr double ringWidth = 2;  // stroked inside the card's edge
    static constexpr double ringBlur = 1.2; // blur radius of the ring, points
    // Around the centre, evenly spaced, starting at `ringAngle` degrees clockwise from the right.
    static constexpr std::array<Rgba, 4> ringColours{PairingChoreography::blueA, PairingChoreography::blueB,
                                                     PairingChoreography::blueA.withOpacity(0.15),
                                                     PairingChoreography::blueA};

    struct Glow {
        Vec2 centre;
        double radius = 0;
        Rgba colour; // at the centre; clear at the radius
        bool operator==(const Glow&) const = default;
    };

    double elapsed = 0;
    Size2 size;
    double backdrop = 0;
    double qrOpacity = 0;
    double particleFade = 0;
    std::vector<MagicPairingDot> stars;     // none once the backdrop has faded
    std::optional<Glow> glow;               // likewise
    std::vector<MagicPairingDot> particles; // in list order; none once they have faded
    double ringAngle = 0;
    double ringOpacity = 0;

    bool operator==(const MagicPairingFrame&) const = default;
};

struct MagicPairingStage {
    const PairingArtwork& artwork;
    double elapsed = 0; // choreography time

    MagicPairingFrame frame(Size2 size = {PairingArtwork::side, PairingArtwork::side}) const;
    // The same into an existing frame, reusing its buffers from one frame to the next.
    void fill(MagicPairingFrame& frame, Size2 size) const;
};

} // namespace velto
