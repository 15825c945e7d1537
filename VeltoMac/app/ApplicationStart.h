#pragma once

// The start of the process, up to the Qt application object: its command line, its standard descriptors,
// and the Qt platform it runs on, chosen from the displays the session has as Velto starts.

#include "VeltoMac/app/VeltoMacApp.h"

#include <array>
#include <optional>
#include <string>

namespace velto::start {

struct CommandLine {
    VeltoMacApp::Options options;
    // Print the hub log on stdout.
    bool printLog = false;
};

// None after printing why the line cannot be used; exits for --help.
std::optional<CommandLine> parseCommandLine(int argc, char** argv);

// Which of stdin, stdout and stderr were closed when the program started. Each of those then holds /dev/null:
// otherwise the next file the program opens would take its number, and the printed log or Qt's messages go
// into that file.
std::array<bool, 3> fillClosedStandardDescriptors();

// The Qt platform Velto runs on. Where the session has an X display (an X11 session, or a Wayland session's
// Xwayland) Velto runs on it, however it was started (the desktop's launcher, its autostart, a terminal),
// rather than on whatever Qt would take: a portal's consent dialog belongs to Velto's panel only as an X11
// window (Qt 6.4 exports no Wayland window for it), and the panel is placed beside the tray's icon, which
// only X11 lets a client do. A platform named in QT_QPA_PLATFORM is the user's choice and is kept. Where the
// X display cannot be reached and the Wayland compositor can, Wayland's is taken. Only the one display that
// answered is named to Qt: at a logout the X display and the compositor go together, and Qt falling back from
// one that has just gone would start on the other as it goes too.
struct PlatformChoice {
    // Qt's own "-platform" argument; empty leaves it to Qt.
    std::string platform;
    // Whether Velto draws through a Wayland compositor rather than an X server.
    bool wayland = false;
    // Why there is no display to start on, as an X client says it cannot open its display: none is named, or
    // none named answered in this run. A start that failed, not the session's end.
    std::optional<std::string> cannotOpen;
};
PlatformChoice choosePlatform();

// Whether the display `choice` named still takes a client (any of the session's, where Qt chose): for Qt's
// refusal to start, which is the session's end only when it has gone.
bool displayAnswers(const PlatformChoice& choice);

// Whether a display answered in this run: only one that did can have gone with the session.
bool aDisplayAnswered();

// Which display cannot be opened and why, from the environment (see PlatformChoice::cannotOpen).
std::string cannotOpenDisplay();

// How a stop asked for while starting is said: by which signal, when one asked.
std::string stopAskedWhileStarting(int signal);

} // namespace velto::start
