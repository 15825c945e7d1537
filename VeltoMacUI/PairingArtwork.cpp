#include "VeltoMacUI/PairingArtwork.h"

#include "VeltoMacUI/PairingQRImage.h"
#include "VeltoMacUI/QRModuleGrid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace velto {
namespace {

constexpr std::array<Rgba, 3> palette{PairingChoreography::blueA, PairingChoreography::blueB,
                                      PairingChoreography::whitePlate};

} // namespace

std::optional<PairingArtwork> PairingArtwork::make(std::string_view code) {
    using PairingChoreography::jitter;
    auto qr = PairingQRImage::make(code, codeSide);
    if (!qr) return std::nullopt;
    const auto grid = QRModuleGrid::build(code);
    if (!grid) return std::nullopt;

    // A fixed shuffle of the dark modules, so that neighbouring particles of the sphere land far apart.
    std::vector<std::pair<double, std::size_t>> shuffled(grid->darkModules.size());
    for (std::size_t offset = 0; offset < shuffled.size(); ++offset)
        shuffled[offset] = {jitter(int64_t(offset), 7), offset};
    std::stable_sort(shuffled.begin(), shuffled.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    const std::size_t count = shuffled.size();
    const std::size_t n = std::min<std::size_t>(count, maxParticles);
    const double s = codeSide / grid->imageSide; // points per module

    PairingArtwork artwork{std::move(*qr), {}, 0.42 * s};
    artwork.particles.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto module = grid->darkModules[shuffled[count * i / n].second];
        const auto colour = palette[std::min<std::size_t>(std::size_t(3 * jitter(int64_t(i), 9)), 2)];
        const Vec2 centre = grid->center(module.x, module.y, codeSide);
        artwork.particles.push_back({int(i),
                                     PairingChoreography::spherePoint(int64_t(i), int64_t(n)),
                                     {margin + centre.x, margin + centre.y},
                                     colour.red,
                                     colour.green,
                                     colour.blue,
                                     jitter(int64_t(i), 10)});
    }
    return artwork;
}

} // namespace velto
