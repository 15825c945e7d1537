#pragma once

#include "VeltoCore/InputModel.h"

#include <vector>

namespace velto {

struct ScreenFrame {
    Vec2 origin;
    Size2 size;
    bool operator==(const ScreenFrame&) const = default;
};

// The frames of the attached screens in the desktop's coordinates, in the system's order.
class DisplayFrames {
public:
    virtual ~DisplayFrames() = default;
    virtual std::vector<ScreenFrame> frames() = 0;

    // The size of the smallest rectangle holding every frame; 0 by 0 without screens.
    static Size2 unionSize(const std::vector<ScreenFrame>& frames);
};

} // namespace velto
