/*
 * Switches the monitors off, or asks about them, over a connection opened for that one call and
 * closed when it returns. The three calls share two gates, a display that opens and a server with
 * usable DPMS, and answer false when either fails. A false from displaysAreOff() can therefore
 * also mean that there was nobody to ask.
 */
#include "platform/linux/windows/X11DisplayPower.h"

#include "platform/linux/windows/X11Properties.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <memory>

namespace velto {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open(const std::string& displayName) {
    return DisplayPtr(x11::openDisplay(displayName));
}

bool hasDPMS(Display* display) {
    int eventBase = 0, errorBase = 0;
    // A server can have the extension without being capable of DPMS, so both are asked.
    return DPMSQueryExtension(display, &eventBase, &errorBase) && DPMSCapable(display);
}

} // namespace

bool X11DisplayPower::sleepDisplays(const std::string& displayName) {
    const auto display = open(displayName);
    if (!display || !hasDPMS(display.get())) return false;
    // Forcing a level needs DPMS switched on; the user's time-outs stay as they were.
    DPMSEnable(display.get());
    const bool forced = DPMSForceLevel(display.get(), DPMSModeOff);
    // The round trip makes the server handle both requests before this returns.
    XSync(display.get(), False);
    return forced;
}

bool X11DisplayPower::isAvailable(const std::string& displayName) {
    const auto display = open(displayName);
    return display && hasDPMS(display.get());
}

bool X11DisplayPower::displaysAreOff(const std::string& displayName) {
    const auto display = open(displayName);
    if (!display || !hasDPMS(display.get())) return false;
    CARD16 level = 0;
    BOOL enabled = False;
    return DPMSInfo(display.get(), &level, &enabled) && enabled && level == DPMSModeOff;
}

} // namespace velto
