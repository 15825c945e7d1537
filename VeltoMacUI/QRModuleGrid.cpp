#include "VeltoMacUI/QRModuleGrid.h"

#include "VeltoMacUI/PairingQRImage.h"

#include <algorithm>

namespace velto {

std::optional<QRModuleGrid> QRModuleGrid::build(std::string_view code) {
    const auto image = PairingQRImage::generate(code);
    if (!image) return std::nullopt;
    return read(*image);
}

std::optional<QRModuleGrid> QRModuleGrid::read(const GreyImage& image) {
    const int w = image.width;
    if (w <= 0 || image.height != w || image.pixels.size() != std::size_t(w) * std::size_t(w))
        return std::nullopt;
    const auto isDarkPixel = [&](int x, int y) { return image.at(x, y) < 128; };
    int minX = w, minY = w, maxX = -1, maxY = -1;
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < w; ++x)
            if (isDarkPixel(x, y)) {
                minX = std::min(minX, x);
                minY = std::min(minY, y);
                maxX = std::max(maxX, x);
                maxY = std::max(maxY, y);
            }
    const int side = maxX - minX + 1;
    if (side < 1 || side != maxY - minY + 1 || minX != minY) return std::nullopt;

    QRModuleGrid grid{side, w, minX, {}, std::vector<bool>(std::size_t(side) * std::size_t(side), false)};
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c)
            if (isDarkPixel(grid.quiet + c, grid.quiet + r)) {
                grid.dark[std::size_t(r) * std::size_t(side) + std::size_t(c)] = true;
                grid.darkModules.push_back({c, r});
            }
    return grid;
}

Vec2 QRModuleGrid::center(int x, int y, double drawnSide) const {
    const double s = drawnSide / imageSide;
    return {s * (quiet + x + 0.5), s * (quiet + y + 0.5)};
}

bool QRModuleGrid::isDark(int x, int y) const {
    if (x < 0 || y < 0 || x >= side || y >= side) return false;
    return dark[std::size_t(y) * std::size_t(side) + std::size_t(x)];
}

} // namespace velto
