#pragma once

// Reading window properties over Xlib, for the backends of this folder. Include only from .cpp files: Xlib's
// macros clash with other headers.

#include <X11/Xlib.h>
#include <optional>
#include <string>
#include <vector>

namespace velto::x11 {

// Xlib's default handler ends the process on any protocol error, and a window may vanish at any time.
int ignoreErrors(Display*, XErrorEvent*);

// A property of 32-bit items (cardinals, windows, atoms) of `type`; empty when it is absent or of another
// kind.
std::vector<unsigned long> cardinals(Display* display, Window window, const char* property, Atom type);
// A text property (UTF8_STRING or STRING) up to its first NUL; none when absent or empty.
std::optional<std::string> text(Display* display, Window window, const char* property);

} // namespace velto::x11
