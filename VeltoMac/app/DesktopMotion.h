#pragma once

#include <filesystem>

namespace velto {

// Whether the desktop asks for less motion: GNOME's "enable-animations" off, or KDE's animation speed set
// to instant. False where the desktop has no such setting.
bool desktopRequestsReducedMotion();

// KDE's half of it: "AnimationDurationFactor" of the [KDE] group in `configHome`/kdeglobals is 0.
bool kdeRequestsReducedMotion(const std::filesystem::path& configHome);

} // namespace velto
