#pragma once

// Nothing of Velto's goes to a program it starts, whichever way it is started (its own launcher, GLib, Qt, a
// library's): every descriptor the process holds is close-on-exec. Descriptors Velto opens itself ask for it as
// they are made (O_CLOEXEC, SOCK_CLOEXEC); these mark the ones a library made without it, and the ones the
// process was started with.

namespace velto {

// Marks `fd` close-on-exec; whether it is.
bool setCloseOnExec(int fd);

// Marks every descriptor from `lowest` up close-on-exec, in one call where the kernel has it.
void setCloseOnExecFrom(int lowest);

} // namespace velto
