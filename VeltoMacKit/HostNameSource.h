#pragma once

#include <optional>
#include <string>

namespace velto {

// The computer's name as the user sees it.
class HostNameSource {
public:
    virtual ~HostNameSource() = default;
    // None (or empty) when the system has none.
    virtual std::optional<std::string> localizedHostName() = 0;
};

} // namespace velto
