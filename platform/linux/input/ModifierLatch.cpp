/*
 * Works out which modifier keys to press or release when the wanted flags change, and records the
 * result in held_. Nothing is posted here, so the caller must send the returned changes in order.
 */
#include "platform/linux/input/ModifierLatch.h"

#include "platform/linux/input/MacKeyMap.h"

namespace velto {

namespace {

struct Modifier {
    EventFlags flag;
    uint16_t key;
};
constexpr Modifier kModifiers[] = {
    {EventFlags::command(), MacKeyMap::kCommand},
    {EventFlags::control(), MacKeyMap::kControl},
    {EventFlags::option(), MacKeyMap::kOption},
    {EventFlags::shift(), MacKeyMap::kShift},
};

} // namespace

EventFlags ModifierLatch::postable(EventFlags flags) {
    return flags &
           (EventFlags::command() | EventFlags::control() | EventFlags::option() | EventFlags::shift());
}

std::vector<ModifierLatch::Change> ModifierLatch::transitionTo(EventFlags flags) {
    const EventFlags want = postable(flags);
    std::vector<Change> changes;
    // Releases walk the table backwards, mirroring the press order: shift comes up first, command
    // last.
    for (auto it = std::rbegin(kModifiers); it != std::rend(kModifiers); ++it)
        if (held_.contains(it->flag) && !want.contains(it->flag)) changes.push_back({it->key, false});
    for (const auto& m : kModifiers)
        if (!held_.contains(m.flag) && want.contains(m.flag)) changes.push_back({m.key, true});
    held_ = want;
    return changes;
}

std::vector<ModifierLatch::Change> ModifierLatch::releaseExcept(EventFlags flags) {
    // Intersecting with held_ leaves no flag that is not already down, so no press can result.
    return transitionTo(held_ & flags);
}

} // namespace velto
