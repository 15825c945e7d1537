#pragma once

// What every part of the hub may ask of the hub, through its own context: each part's context extends this
// with what that part needs of the others.

#include "VeltoMacKit/hub/HubStatus.h"

#include <memory>
#include <string_view>

namespace velto {

class HubPartContext {
public:
    virtual ~HubPartContext() = default;
    // The hub. A task or callback of a part keeps it while it runs (weakly where it may outlive the hub's
    // own need of it), and with it the part and everything the part reaches through the hub.
    virtual std::shared_ptr<void> owner() = 0;
    // Tells the user interface that the value changed.
    virtual void notify(HubProperty property) = 0;
    // One line of the hub log.
    virtual void log(std::string_view text) = 0;
};

// A weak reference to a part of the hub that locks only while the hub lives; `owner` is the hub.
template <typename Part> std::weak_ptr<Part> weakPart(const std::shared_ptr<void>& owner, Part* part) {
    return std::shared_ptr<Part>(owner, part);
}

} // namespace velto
