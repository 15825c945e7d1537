/*
 * Turns icon files into pixels and pixels into PNG bytes, and computes blurred shadows from a
 * layer's alpha. A file is read whole, with a size limit, then drawn as SVG or as a raster image.
 * Failures come back as false, a null image or empty bytes, and a file that exists but cannot be
 * read is also logged. The only state kept between calls is the set of files already logged.
 */
#include "VeltoMacKit/icons/IconRenderer.h"

#include "VeltoCore/base/UserFile.h"
#include "VeltoCore/base/VeltoLog.h"

#include <QBuffer>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <set>

namespace velto {

namespace {

// The alpha channel blurred along one axis: `from` and `to` are width × height planes.
void blurPass(const std::vector<float>& from, std::vector<float>& to, int width, int height,
              const std::vector<float>& kernel, bool horizontal) {
    // The kernel has an odd length with its centre at index `radius`. `to` must be a different
    // buffer from `from`, since neighbours are still read after a pixel is written.
    const int radius = int(kernel.size() / 2);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float sum = 0;
            for (int k = -radius; k <= radius; ++k) {
                const int sx = horizontal ? x + k : x;
                const int sy = horizontal ? y : y + k;
                // Samples outside the image count as transparent and the weights are not rescaled,
                // so a shape touching the border fades there.
                if (sx < 0 || sy < 0 || sx >= width || sy >= height) continue;
                sum += from[std::size_t(sy) * width + sx] * kernel[std::size_t(k + radius)];
            }
            to[std::size_t(y) * width + x] = sum;
        }
    }
}

constexpr Logger kIconLog{kMacSubsystem, "icons"};

// Larger than any icon a theme or an entry ships.
constexpr std::size_t kMostIconBytes = 16 * 1024 * 1024;

// Says once for each file why it is not drawn.
void sayUnreadable(const std::filesystem::path& file, const std::string& why) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        // The size is tested first, so the set stops at 256 files and later ones are not logged at
        // all. The lock is released before the line is logged.
        if (said.size() >= 256 || !said.insert(file.string()).second) return;
    }
    logToHub(kIconLog, fmt::format("icons: {} {} - it is not drawn", file.string(), why));
}

// The icon file's bytes. Icons are drawn on the GUI thread too, so the read waits only so long.
std::optional<QByteArray> iconBytes(const std::filesystem::path& file) {
    const UserFile read = readUserFileWithin(file, kMostIconBytes);
    if (!read) {
        // A missing file is a theme's or an entry's ordinary miss: the next candidate is drawn instead.
        if (read.error != UserFileError::missing) sayUnreadable(file, read.problem());
        return std::nullopt;
    }
    // This constructor copies the bytes, so the result does not depend on `read`, which ends here.
    return QByteArray(read.bytes.data(), qsizetype(read.bytes.size()));
}

} // namespace

bool IconRenderer::drawFile(QPainter& painter, const std::filesystem::path& file, const QRectF& rect) {
    const auto bytes = iconBytes(file);
    if (!bytes) return false;
    if (file.extension() == ".svg") {
        QSvgRenderer svg(*bytes);
        if (!svg.isValid()) return false;
        svg.setAspectRatioMode(Qt::KeepAspectRatio);
        svg.render(&painter, rect);
        return true;
    }
    // The raster format is recognised from the contents, not from the file's extension.
    const QImage image = QImage::fromData(*bytes);
    if (image.isNull()) return false;
    // A 64 × 32 image in an 88 × 88 rect becomes 88 × 44, with 22 left free above and below.
    const QSizeF size = QSizeF(image.size()).scaled(rect.size(), Qt::KeepAspectRatio);
    const QRectF target(rect.center() - QPointF(size.width() / 2, size.height() / 2), size);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    painter.restore();
    return true;
}

QImage IconRenderer::renderFile(const std::filesystem::path& file, int pixels) {
    QImage image = canvas(pixels);
    if (image.isNull()) return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool drawn = drawFile(painter, file, QRectF(0, 0, pixels, pixels));
    painter.end();
    // A failed draw gives a null image, so callers can tell it from an icon that is merely
    // transparent.
    return drawn ? image : QImage();
}

std::vector<uint8_t> IconRenderer::pngData(const QImage& image) {
    if (image.isNull()) return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return {};
    return {bytes.begin(), bytes.end()};
}

QImage IconRenderer::canvas(int pixels) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it must be cleared before anything is blended
    // onto it.
    if (!image.isNull()) image.fill(Qt::transparent);
    return image;
}

QImage IconRenderer::shadow(const QImage& layer, double blurRadius, const QColor& color) {
    const QImage source = layer.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int width = source.width(), height = source.height();
    std::vector<float> alpha(std::size_t(width) * height), blurred(alpha.size());
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        for (int x = 0; x < width; ++x)
            alpha[std::size_t(y) * width + x] = float(qAlpha(line[x])) / 255.f;
    }
    // With a radius of zero the blur is skipped and the layer's own sharp alpha is tinted.
    const double sigma = blurRadius / 2;
    if (sigma > 0) {
        // Three standard deviations hold nearly all of a Gaussian's weight. A blur radius of 8.96
        // gives sigma 4.48, radius 14 and 29 weights.
        const int radius = int(std::ceil(sigma * 3));
        std::vector<float> kernel(std::size_t(2 * radius + 1));
        float total = 0;
        for (int k = -radius; k <= radius; ++k)
            total += kernel[std::size_t(k + radius)] = float(std::exp(-(k * k) / (2 * sigma * sigma)));
        // Weights that add up to 1 keep the inside of a large opaque area opaque.
        for (float& w : kernel)
            w /= total;
        // A Gaussian can be split by axis, so two passes of 29 samples do the work of 841 per
        // pixel. The second pass writes back into `alpha`, which the loop below reads whether or
        // not there was a blur.
        blurPass(alpha, blurred, width, height, kernel, true);
        blurPass(blurred, alpha, width, height, kernel, false);
    }
    QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // The clamp takes off what float rounding may add above 1.
            const double a = std::clamp(double(alpha[std::size_t(y) * width + x]), 0.0, 1.0) * color.alphaF();
            // The format is premultiplied, so each channel is scaled by the final alpha: red 0.8
            // at alpha 0.45 is stored as 92, with alpha 115.
            line[x] =
                qRgba(int(std::lround(color.redF() * a * 255)), int(std::lround(color.greenF() * a * 255)),
                      int(std::lround(color.blueF() * a * 255)), int(std::lround(a * 255)));
        }
    }
    return out;
}

} // namespace velto
