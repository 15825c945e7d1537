#pragma once

// The QR symbol of a pairing code, from libqrencode: byte mode, error correction H, the payload exactly the
// code's bytes as shown.

#include "VeltoMacUI/GreyImage.h"

#include <optional>
#include <string_view>

namespace velto::PairingQRImage {

inline constexpr std::string_view correctionLevel = "H";
// Light modules the generator's image keeps around the symbol. With the artwork's 12-point margin the white
// around the symbol comes to more than the four modules a reader wants, and a pairing code's symbol (45
// modules) draws at exactly 4 points per module in 196.
inline constexpr int quietZone = 2;

// The generator's image: one pixel per module, the quiet zone included, dark modules 0 and light 255.
// Nothing when the code is empty or too long for any symbol.
std::optional<GreyImage> generate(std::string_view code);

// The generator's image scaled by max(side ÷ its width, 1) (not rounded to a whole factor), sampled from the
// nearest module so that every pixel stays pure black or white.
std::optional<GreyImage> make(std::string_view code, double side);

} // namespace velto::PairingQRImage
