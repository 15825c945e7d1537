#pragma once

// The dark modules of a pairing code's QR symbol, read from the generator's one-pixel-per-module image.

#include "VeltoCore/base/InputModel.h"
#include "VeltoMacUI/GreyImage.h"

#include <optional>
#include <string_view>
#include <vector>

namespace velto {

struct QRModuleGrid {
    struct Module {
        int x = 0; // column inside the symbol, quiet zone excluded
        int y = 0; // row
        bool operator==(const Module&) const = default;
    };

    int side = 0;                    // modules across the symbol, quiet zone excluded
    int imageSide = 0;               // modules across the generator's image, quiet zone included
    int quiet = 0;                   // quiet zone in modules, equal on the left and at the top
    std::vector<Module> darkModules; // row-major
    std::vector<bool> dark;          // side × side flags, row-major

    static std::optional<QRModuleGrid> build(std::string_view code);
    // The scan itself: nothing unless the image is square and its dark pixels span a square whose left and
    // top quiet zones are equal.
    static std::optional<QRModuleGrid> read(const GreyImage& image);

    // Centre of module (x, y) when the whole generator image is drawn drawnSide wide, from its top-left.
    Vec2 center(int x, int y, double drawnSide) const;
    bool isDark(int x, int y) const;

    bool operator==(const QRModuleGrid&) const = default;
};

} // namespace velto
