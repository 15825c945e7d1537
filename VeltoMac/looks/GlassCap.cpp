/*
 * Decides whether a surface gets the glass shader and scales the appearance to that surface's
 * size. It also converts appearances to and from QML maps. Callers pass the process-wide switch
 * into arguments() themselves, so the calculation depends on its parameters alone.
 */
#include "VeltoMac/looks/GlassCap.h"

#include <QCoreApplication>
#include <algorithm>

namespace velto {

bool GlassCap::hasLight(const DeckAppearanceMessage& a) {
    // A NaN compares false, so it counts as no light.
    return a.refraction > lightThreshold || a.specular > lightThreshold || a.edgeLight > lightThreshold;
}

std::optional<GlassCapArguments> GlassCap::arguments(const DeckAppearanceMessage& a, double width,
                                                     double height, double cornerRadius, bool noGlass) {
    if (noGlass || !hasLight(a)) return std::nullopt;
    GlassCapArguments args;
    args.width = float(width);
    args.height = float(height);
    args.cornerRadius = float(cornerRadius);
    // Rim sizes follow the shorter side. At 68 by 100 with bevel 0.05, refraction 4 and aberration
    // 0.2, the bevel is 3.4, the offset 4 and the sample reach 4 * 1.2 + 2 = 6.8.
    const float m = std::min(args.width, args.height);
    // With 1.0f first, a NaN bevel also yields 1.
    args.bevelWidth = std::max(1.0f, a.bevel * m);
    args.refractionOffset = a.refraction * m / 68.0f;
    args.aberration = a.aberration;
    args.specular = a.specular;
    args.edgeLight = a.edgeLight;
    args.maxSampleOffset = double(args.refractionOffset * (a.aberration + 1.0f)) + 2.0;
    return args;
}

bool GlassCap::asksNoGlass(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--no-glass"), Qt::CaseSensitive);
}

// Call it only once the application object exists: an earlier call fixes the answer at false.
bool GlassCap::noGlassRequested() {
    static const bool requested =
        QCoreApplication::instance() != nullptr && asksNoGlass(QCoreApplication::arguments());
    return requested;
}

QVariantMap GlassCap::toMap(const DeckAppearanceMessage& a) {
    return {{"refraction", double(a.refraction)}, {"aberration", double(a.aberration)},
            {"specular", double(a.specular)},     {"bevel", double(a.bevel)},
            {"edgeLight", double(a.edgeLight)},   {"pressBurst", a.pressBurst}};
}

DeckAppearanceMessage GlassCap::fromMap(const QVariantMap& map) {
    auto number = [&](const char* key) { return map.value(key).toFloat(); };
    return {number("refraction"), number("aberration"), number("specular"),
            number("bevel"),      number("edgeLight"),  map.value("pressBurst").toBool()};
}

} // namespace velto
