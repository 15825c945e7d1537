#pragma once

// Reading window properties over Xlib, for the backends of this folder. Include only from .cpp files: Xlib's
// macros clash with other headers.

#include <X11/Xlib.h>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace velto::x11 {

// Xlib's default handler ends the process on any protocol error, and a window may vanish at any time.
int ignoreErrors(Display*, XErrorEvent*);

// Losing the server then does not end the process from whichever thread noticed, as Xlib would: the process
// gets SIGTERM and stops in its usual order, and the display's calls fail from then on, on every thread.
// `lostHere`, where given, is set too: its owner then leaves the display alone.
void stopInOrderWhenLost(Display* display, std::atomic<bool>* lostHere = nullptr);
// Replaces Xlib's one process-wide handler of a lost connection, whose default (and Qt's) ends the process
// at once. Every connection the process has to the server meets the loss here first, whoever opened it: the
// loss is noted and said once; a connection with an exit handler of its own (those opened here, XTest's) goes
// on to it; one left with Xlib's, which would end the process with exit(1) from whichever thread met the loss
// (Qt's own, one a library opened), goes to `unowned` instead, which does not return. Set it again after
// anything that sets its own (Qt's application object does).
void noteServerLoss(void (*unowned)(Display*) = nullptr);
// Whether a connection to the server was lost.
bool serverLost();
// Opens the display (the default one for an empty name) that way; null when it cannot be opened.
Display* openDisplay(const std::string& name, std::atomic<bool>* lostHere = nullptr);

// A property of 32-bit items (cardinals, windows, atoms) of `type`; empty when it is absent or of another
// kind.
std::vector<unsigned long> cardinals(Display* display, Window window, const char* property, Atom type);
// A text property (UTF8_STRING or STRING) up to its first NUL; none when absent or empty.
std::optional<std::string> text(Display* display, Window window, const char* property);

} // namespace velto::x11
