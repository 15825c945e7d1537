#pragma once

// An 8-bit greyscale raster, rows top to bottom: 0 is black, 255 white.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto {

struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels; // width × height bytes, row-major

    static GreyImage filled(int width, int height, uint8_t value) {
        return {width, height, std::vector<uint8_t>(std::size_t(width) * std::size_t(height), value)};
    }
    uint8_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
    uint8_t& at(int x, int y) { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }

    bool operator==(const GreyImage&) const = default;
};

} // namespace velto
