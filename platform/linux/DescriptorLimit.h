#pragma once

// The process's limit on open descriptors.

#include <cstdint>
#include <optional>

namespace velto {

// Raises the soft limit on open descriptors to the hard limit, as a program that serves many connections
// and never uses select() should: every link, half-open link and handshake holds one, and the soft limit
// (often 1,024) is what a flood reaches first. Returns the soft limit in force afterwards; nothing when the
// limits cannot be read. Call once at start, before threads are started.
std::optional<uint64_t> raiseDescriptorLimit();

} // namespace velto
