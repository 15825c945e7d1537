#include "VeltoMacKit/DisplayFrames.h"

#include <algorithm>

namespace velto {

Size2 DisplayFrames::unionSize(const std::vector<ScreenFrame>& frames) {
    if (frames.empty()) return {0, 0};
    double minX = frames.front().origin.x, minY = frames.front().origin.y;
    double maxX = minX + frames.front().size.width, maxY = minY + frames.front().size.height;
    for (const auto& f : frames) {
        minX = std::min(minX, f.origin.x);
        minY = std::min(minY, f.origin.y);
        maxX = std::max(maxX, f.origin.x + f.size.width);
        maxY = std::max(maxY, f.origin.y + f.size.height);
    }
    return {maxX - minX, maxY - minY};
}

} // namespace velto
