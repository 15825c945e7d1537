#pragma once

// When and how the "glassCap" shader lays the deck's glass over a key's cap or a slider column, and the
// eight arguments it is given. The shader runs only while one of the three light terms is up and the
// process was not started with "--no-glass".

#include "VeltoCore/wire/Messages.h"

#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace velto {

struct GlassCapArguments {
    // 1: the content's visible size in points.
    float width = 0, height = 0;
    // 2: its corner radius.
    float cornerRadius = 0;
    // 3: how far in the rim curves, never below one point.
    float bevelWidth = 1;
    // 4: how far the rim bends what is under it.
    float refractionOffset = 0;
    // 5: the colour split at the rim.
    float aberration = 0;
    // 6: where the studio light sits, as fractions of the size.
    float lightX = 0.3f, lightY = 0.16f;
    // 7, 8: the rim's highlight and the bright line at its very edge.
    float specular = 0;
    float edgeLight = 0;
    // How far beyond a pixel the shader may sample, in points, across and down.
    double maxSampleOffset = 2;

    bool operator==(const GlassCapArguments&) const = default;
};

struct GlassCap {
    static constexpr const char* shaderName = "glassCap";
    // Light terms at or below this leave the glass off.
    static constexpr float lightThreshold = 0.01f;

    // Whether the appearance has light to draw: refraction, specular or edge light above the threshold.
    static bool hasLight(const DeckAppearanceMessage& appearance);
    // The shader's arguments for content of `width` × `height` points with corners of `cornerRadius`; none
    // when the glass is off (no light, or `noGlass`).
    static std::optional<GlassCapArguments> arguments(const DeckAppearanceMessage& appearance, double width,
                                                      double height, double cornerRadius, bool noGlass);

    // Whether "--no-glass" is one of the arguments (exactly, anywhere).
    static bool asksNoGlass(const QStringList& arguments);
    // The process's own arguments, read once at the first call and kept for the rest of the run.
    static bool noGlassRequested();

    // An appearance as QML carries it: the six fields by name. Missing fields read as zero (false).
    static QVariantMap toMap(const DeckAppearanceMessage& appearance);
    static DeckAppearanceMessage fromMap(const QVariantMap& map);
};

} // namespace velto
