#pragma once

// Whether a fault is the GL driver meeting a display that has gone: Mesa's GLX reads the replies of a
// connection that has broken without looking at them. Only such a fault may be taken for the display's loss;
// every other one is a fault. Everything here may run in a signal handler: system calls and the stack only.

#include <csignal>
#include <cstdint>

namespace velto::graphicsfault {

// The instruction that faulted, from a SA_SIGINFO handler's context; 0 where the architecture is not known.
std::uintptr_t faultingInstruction(const void* context);

// Whether `address` lies in the code of the GL driver: Mesa's libraries and its DRI drivers, or libglvnd's
// dispatch to them (as /proc/self/maps names their files).
bool inGraphicsDriver(std::uintptr_t address);

// Whether the calling thread draws: the GUI thread `guiThread`, or Qt Quick's render thread.
bool onDrawingThread(pid_t guiThread);

// Whether the signal `info` tells of is a fault the thread met, rather than one sent to it (kill, tgkill,
// sigqueue), which no instruction raises again.
bool metByTheThread(const siginfo_t* info);

} // namespace velto::graphicsfault
