#pragma once

// The wire's modifier mask as event flags.

#include "VeltoCore/base/InputModel.h"
#include "input/InputInjector.h"

namespace velto {

struct ModifierFlagMapping {
    static constexpr EventFlags flags(ModifierMask mask) {
        EventFlags out;
        if (mask.contains(ModifierMask::shift())) out.insert(EventFlags::shift());
        if (mask.contains(ModifierMask::control())) out.insert(EventFlags::control());
        if (mask.contains(ModifierMask::option())) out.insert(EventFlags::option());
        if (mask.contains(ModifierMask::command())) out.insert(EventFlags::command());
        if (mask.contains(ModifierMask::capsLock())) out.insert(EventFlags::capsLock());
        if (mask.contains(ModifierMask::function())) out.insert(EventFlags::function());
        return out;
    }
    // The live flags with every flag of `asserted` cleared; all other bits kept.
    static constexpr EventFlags flagsAfterReleasing(EventFlags live, ModifierMask asserted) {
        return live.subtracting(flags(asserted));
    }
};

} // namespace velto
