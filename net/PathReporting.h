#pragma once

#include "net/LinkPath.h"

namespace velto {

// A link that can tell which way it took.
class PathReporting {
public:
    virtual ~PathReporting() = default;
    virtual LinkPath path() const = 0;
};

} // namespace velto
