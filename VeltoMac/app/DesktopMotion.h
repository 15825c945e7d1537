#pragma once

namespace velto {

// Whether the desktop asks for less motion (GNOME's "enable-animations" off). False where the desktop has
// no such setting.
bool desktopRequestsReducedMotion();

} // namespace velto
