#pragma once

// The backend GSettings reads the desktop's settings through. dconf's is the default, and it opens its
// database in the user's config folder (dconf/user) by name, on the thread that asks, whenever it changed:
// a pipe or a device there, or a config folder on a network share that stalls, would hold that thread. So
// the database is first read through the reader of the user's files, and only one that answers as a
// regular file (or none at all) is left to dconf; else the settings are read as their defaults, from memory.

typedef struct _GSettingsBackend GSettingsBackend;

namespace velto {

// Whether dconf may open the user's database now: there is none, or it is a regular file that answers in
// time. Asked again before every read, since dconf opens it again after every change.
bool desktopSettingsDatabaseAnswers();

// The default backend when the database answers, else a backend in memory. A new reference.
GSettingsBackend* desktopSettingsBackend();

} // namespace velto
