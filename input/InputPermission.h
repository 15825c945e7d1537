#pragma once

#include "input/InputInjector.h"

namespace velto {

// Whether the application may post input events: whether the chosen backend can post.
struct InputPermission {
    static bool isGranted(const InputInjector& injector) { return injector.canPost(); }
};

} // namespace velto
