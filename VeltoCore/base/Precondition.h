#pragma once

#include <cstdio>
#include <cstdlib>

namespace velto {

// A broken precondition is a programming error: say which one and stop.
inline void precondition(bool holds, const char* what) {
    if (holds) [[likely]]
        return;
    std::fprintf(stderr, "precondition failed: %s\n", what);
    std::abort();
}

} // namespace velto
