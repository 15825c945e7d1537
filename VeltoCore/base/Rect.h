#pragma once

// An axis-aligned rectangle in global display points, y growing downwards.

#include "VeltoCore/base/InputModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velto {

struct Rect {
    Vec2 origin;
    Size2 size;

    // The empty rectangle that any union replaces.
    static constexpr Rect null() {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return {{inf, inf}, {0, 0}};
    }
    static constexpr Rect make(double x, double y, double width, double height) {
        return {{x, y}, {width, height}};
    }

    bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
    constexpr double minX() const { return origin.x; }
    constexpr double minY() const { return origin.y; }
    constexpr double maxX() const { return origin.x + size.width; }
    constexpr double maxY() const { return origin.y + size.height; }
    constexpr double width() const { return size.width; }
    constexpr double height() const { return size.height; }

    bool contains(Vec2 p) const {
        return !isNull() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    Rect unionWith(const Rect& other) const {
        if (isNull()) return other;
        if (other.isNull()) return *this;
        const double x0 = std::min(minX(), other.minX()), y0 = std::min(minY(), other.minY());
        const double x1 = std::max(maxX(), other.maxX()), y1 = std::max(maxY(), other.maxY());
        return make(x0, y0, x1 - x0, y1 - y0);
    }
    constexpr bool operator==(const Rect&) const = default;
};

} // namespace velto
