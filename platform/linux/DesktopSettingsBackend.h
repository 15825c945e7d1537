#pragma once

// What GSettings reads the desktop's settings through. GLib and dconf open their files in the user's folders
// by name, on the thread that asks: the compiled schemas in each data folder ($XDG_DATA_HOME and
// $XDG_DATA_DIRS, glib-2.0/schemas/gschemas.compiled), dconf's profile (in the runtime folder, or
// dconf/profile/ user in a data folder) and its database in the config folder (dconf/user), which it opens
// again after every change. A pipe or a device standing there, or a folder on a network share that stalls,
// would hold that thread. So each is first read through the reader of the user's files, and GSettings is let
// near them only when they answer as regular files (or are not there).

typedef struct _GSettingsBackend GSettingsBackend;
typedef struct _GSettingsSchemaSource GSettingsSchemaSource;

namespace velto {

// GLib's default schema source (not owned), once the compiled schemas answer; else null, and asked again next
// time.
GSettingsSchemaSource* desktopSettingsSchemas();

// Whether dconf may open its profile and the user's database now, and write its change marks in dconf/ in the
// runtime folder (made by name: this user's own or not there yet, or a link there would have it write into
// another user's folder; what is wrong said once). Asked again before every read, since dconf opens the
// database again after every change.
bool desktopSettingsDatabaseAnswers();

// The default backend when desktopSettingsDatabaseAnswers, else a backend in memory. A new reference.
GSettingsBackend* desktopSettingsBackend();

} // namespace velto
