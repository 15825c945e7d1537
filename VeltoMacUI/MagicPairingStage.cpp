#include "VeltoMacUI/MagicPairingStage.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velto {

MagicPairingFrame MagicPairingStage::frame(Size2 size) const {
    MagicPairingFrame result;
    fill(result, size);
    return result;
}

void MagicPairingStage::fill(MagicPairingFrame& frame, Size2 size) const {
    using namespace PairingChoreography;
    const double t = elapsed;
    const double g = backdropFade(t);
    const double q = qrOpacity(t);
    const double f = particleFade(t);
    const Vec2 c{size.width / 2, size.height / 2};

    frame.elapsed = t;
    frame.size = size;
    frame.backdrop = g;
    frame.qrOpacity = q;
    frame.particleFade = f;
    frame.ringAngle = 24 * t;
    frame.ringOpacity = q * (0.3 + 0.22 * pulse(t));
    frame.stars.clear();
    frame.glow.reset();
    frame.particles.clear();

    if (g > 0.01) {
        for (int i = 0; i < MagicPairingFrame::starCount; ++i) {
            const double x = size.width * jitter(i, 1);
            const double y = size.height * jitter(i, 2);
            const double side = 0.6 + jitter(i, 3);
            const double speed = 0.8 + jitter(i, 4);
            const double phase = 2 * std::numbers::pi * jitter(i, 5);
            const double twinkle = 0.5 + 0.5 * std::sin(t * speed + phase);
            frame.stars.push_back(
                {{x + side / 2, y + side / 2}, side / 2, whitePlate.withOpacity(0.35 * g * twinkle)});
        }
        frame.glow = MagicPairingFrame::Glow{c, MagicPairingFrame::glowRadius, blueA.withOpacity(0.22 * g)};
    }

    if (f > 0.01 && !artwork.particles.empty()) {
        const double radius = 72 * (1 + 0.035 * std::sin(2.1 * t));
        const double spin = 0.9 * t;
        const double tilt = 0.4 + 0.12 * std::sin(0.6 * t);
        const double cosA = std::cos(spin), sinA = std::sin(spin);
        const double cosB = std::cos(tilt), sinB = std::sin(tilt);
        const double k = 1 - g; // how far the particles have darkened towards navy
        frame.particles.reserve(artwork.particles.size());
        for (const auto& p : artwork.particles) {
            const double x1 = p.home.x * cosA - p.home.z * sinA;
            const double z1 = p.home.x * sinA + p.home.z * cosA;
            const double y2 = p.home.y * cosB - z1 * sinB;
            const double z2 = p.home.y * sinB + z1 * cosB;
            const double perspective = 1 / (1 - 0.28 * z2);
            const Vec2 onSphere{c.x + radius * x1 * perspective, c.y + radius * y2 * perspective};
            const double depth = (z2 + 1) / 2; // 0 far, 1 near

            const double e = convergeProgress(p.index, t);
            const double sphereRadius = (1.5 + 1.3 * p.sizeJitter) * (0.65 + 0.55 * depth);
            const double brightness = 0.45 + 0.55 * depth;
            frame.particles.push_back(
                {onSphere + (p.target - onSphere) * e,
                 sphereRadius + (artwork.moduleDotRadius - sphereRadius) * e,
                 {0.05 * k + g * p.red * brightness, 0.05 * k + g * p.green * brightness,
                  0.08 * k + g * p.blue * brightness, f * (0.55 + 0.45 * std::max(depth, k))}});
        }
    }
}

} // namespace velto
