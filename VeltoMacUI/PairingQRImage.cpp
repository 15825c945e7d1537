#include "VeltoMacUI/PairingQRImage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <qrencode.h>

namespace velto::PairingQRImage {

std::optional<GreyImage> generate(std::string_view code) {
    if (code.empty() || code.size() > std::size_t(INT_MAX)) return std::nullopt;
    // Byte mode throughout, whatever the characters: the reader must get back exactly these bytes.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
        QRcode_encodeData(int(code.size()), reinterpret_cast<const unsigned char*>(code.data()), 0,
                          QR_ECLEVEL_H),
        &QRcode_free);
    if (!symbol || symbol->width <= 0) return std::nullopt;
    const int modules = symbol->width;
    const int side = modules + 2 * quietZone;
    GreyImage image = GreyImage::filled(side, side, 255);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (symbol->data[std::size_t(y) * std::size_t(modules) + std::size_t(x)] & 1)
                image.at(quietZone + x, quietZone + y) = 0;
    return image;
}

std::optional<GreyImage> make(std::string_view code, double side) {
    if (!std::isfinite(side)) return std::nullopt;
    auto modules = generate(code);
    if (!modules) return std::nullopt;
    const double scale = std::max(side / modules->width, 1.0);
    const int pixels = int(std::lround(modules->width * scale));
    GreyImage image = GreyImage::filled(pixels, pixels, 255);
    const auto moduleOf = [&](int p) { return std::min(int((p + 0.5) / scale), modules->width - 1); };
    for (int y = 0; y < pixels; ++y) {
        const int my = moduleOf(y);
        for (int x = 0; x < pixels; ++x)
            image.at(x, y) = modules->at(moduleOf(x), my);
    }
    return image;
}

} // namespace velto::PairingQRImage
