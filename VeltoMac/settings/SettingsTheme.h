#pragma once

// The settings window's theme (qml/SettingsTheme.qml) as the QML singleton SettingsTheme of
// "Velto.Settings", for the window's own panes and for the panes other libraries slot into it.

namespace velto {

// Registers the singleton; safe to call more than once.
void registerSettingsTheme();

} // namespace velto
