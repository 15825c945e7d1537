#pragma once

// Icon files drawn into images, images encoded as PNG, and the soft shadows the drawings cast.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <cstdint>
#include <filesystem>
#include <vector>

class QPainter;

namespace velto {

struct IconRenderer {
    // An SVG, PNG or XPM file drawn to fit `rect` of `painter`, centred, keeping its proportions.
    // False when the file cannot be read.
    static bool drawFile(QPainter& painter, const std::filesystem::path& file, const QRectF& rect);
    // The file drawn into a transparent square image of `pixels`; a null image when it cannot be read.
    static QImage renderFile(const std::filesystem::path& file, int pixels);
    // The image as a PNG file's bytes; empty when it cannot be encoded.
    static std::vector<uint8_t> pngData(const QImage& image);
    // A transparent image of `pixels`, ready to draw into.
    static QImage canvas(int pixels);
    // The shadow a layer casts with no offset: its alpha blurred (a Gaussian of standard deviation
    // blurRadius / 2) and filled with `color`, whose alpha scales it.
    static QImage shadow(const QImage& layer, double blurRadius, const QColor& color);
};

} // namespace velto
