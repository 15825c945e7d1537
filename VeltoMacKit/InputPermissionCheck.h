#pragma once

namespace velto {

// Whether this process may post input events right now.
class InputPermissionCheck {
public:
    virtual ~InputPermissionCheck() = default;
    virtual bool isGranted() = 0;
};

} // namespace velto
