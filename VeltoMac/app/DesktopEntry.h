#pragma once

// The names the desktop knows the application by: its desktop entry's ID
// (share/applications/velto-mac.desktop) and its icon's name in the icon theme, both put in place by the
// install (VeltoMac/app/desktop). The desktop ties the application's windows and notifications to the entry
// through them.

namespace velto {

inline constexpr const char* kDesktopEntryId = "velto-mac";
inline constexpr const char* kDesktopIconName = "velto-mac";

} // namespace velto
