#pragma once

namespace velto {

// Whether the desktop's window overview (Mission Control, App Exposé) is on screen.
class MissionControlOverlay {
public:
    virtual ~MissionControlOverlay() = default;
    // False also when nothing can tell.
    virtual bool isOnScreen() = 0;
};

} // namespace velto
