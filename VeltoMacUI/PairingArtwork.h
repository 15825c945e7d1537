#pragma once

// Everything the animated pairing artwork draws for one code: the QR image, one particle per dark module (at
// most 700) with its place on the sphere, its target on the module and its colour, and the finished dot size.
// The same code always gives the same artwork.

#include "VeltoCore/base/InputModel.h"
#include "VeltoMacUI/GreyImage.h"
#include "VeltoMacUI/PairingChoreography.h"

#include <optional>
#include <string_view>
#include <vector>

namespace velto {

struct MagicParticle {
    int index = 0;  // seeds the particle's own random numbers in the timeline
    Vec3 home;      // its point on the unit sphere
    Vec2 target;    // the centre of its module in the artwork square
    double red = 0; // sRGB, 0...1
    double green = 0;
    double blue = 0;
    double sizeJitter = 0; // in [0, 1): enlarges the dot while it is on the sphere

    bool operator==(const MagicParticle&) const = default;
};

struct PairingArtwork {
    static constexpr double side = 220;     // the artwork square, in points
    static constexpr double codeSide = 196; // the QR image, drawn centred
    static constexpr double margin = (side - codeSide) / 2;
    static constexpr int maxParticles = 700;

    GreyImage qrImage; // the code's image at codeSide pixels
    std::vector<MagicParticle> particles;
    double moduleDotRadius = 0; // points: a particle's radius once it sits on its module

    static std::optional<PairingArtwork> make(std::string_view code);

    bool operator==(const PairingArtwork&) const = default;
};

} // namespace velto
