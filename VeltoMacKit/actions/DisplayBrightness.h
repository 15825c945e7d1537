#pragma once

// The main display's brightness.

#include <optional>

namespace velto {

class DisplayBrightness {
public:
    virtual ~DisplayBrightness() = default;
    // From 0 to 1; none when there is no display whose brightness can be read.
    virtual std::optional<float> brightness() = 0;
    // Sets it (0 to 1); does nothing where it cannot be set.
    virtual void setBrightness(float level) = 0;
};

} // namespace velto
