#pragma once

// Keeps frames of finished swipes out: the newest finished generations stay fenced off.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace velto {

struct SwipeGenerationFence {
    enum class Classification { retired, newSwipe, current };
    static constexpr std::size_t capacity = 32;

    std::optional<uint32_t> active;
    std::vector<uint32_t> retired; // newest last

    void retire(uint32_t generation) {
        if (isRetired(generation)) return;
        retired.push_back(generation);
        if (retired.size() > capacity) retired.erase(retired.begin());
    }
    bool isRetired(uint32_t generation) const {
        return std::find(retired.begin(), retired.end(), generation) != retired.end();
    }
    Classification classify(uint32_t generation) const {
        if (isRetired(generation)) return Classification::retired;
        if (active != generation) return Classification::newSwipe;
        return Classification::current;
    }

    bool operator==(const SwipeGenerationFence&) const = default;
};

} // namespace velto
