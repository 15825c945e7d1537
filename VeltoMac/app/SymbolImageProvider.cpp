/*
 * Draws a named theme icon as a flat shape in the colour that ends the id. The constructor fixes
 * the list of themes; a request tries them in order, draws the first file found on a transparent
 * image and then recolours it.
 */
#include "VeltoMac/app/SymbolImageProvider.h"

#include "VeltoMacKit/icons/IconRenderer.h"

#include <QColor>
#include <QIcon>
#include <QPainter>

namespace velto {

namespace {

std::vector<IconTheme> symbolThemes() {
    std::vector<IconTheme> themes;
    const std::string desktop = QIcon::themeName().toStdString();
    // Adwaita is added below in any case, so it is skipped here to keep it from being searched
    // twice.
    if (!desktop.empty() && desktop != "hicolor" && desktop != "Adwaita") themes.emplace_back(desktop);
    themes.emplace_back("Adwaita");
    return themes;
}

} // namespace

SymbolImageProvider::SymbolImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image, QQmlImageProviderBase::ForceAsynchronousImageLoading)
    , themes_(symbolThemes()) {}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const QSize side = requestedSize.isValid() ? requestedSize : QSize(16, 16);
    // Split at the last slash: "go-up-symbolic/ff8800" gives that name in #ff8800, and an id
    // without a slash is all name, drawn in white.
    const int slash = id.lastIndexOf('/');
    const QString name = slash < 0 ? id : id.left(slash);
    const QColor colour = slash < 0 ? QColor(Qt::white) : QColor("#" + id.mid(slash + 1));
    QImage image(side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    std::optional<std::filesystem::path> file;
    for (const auto& theme : themes_) {
        if (name.isEmpty() || file) break;
        file = theme.find(name.toStdString(), std::min(side.width(), side.height()));
    }
    if (file) {
        QPainter p(&image);
        if (IconRenderer::drawFile(p, *file, QRectF(image.rect()))) {
            // A symbolic icon is one grey shape: keep its coverage, take the colour.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            // SourceIn scales the fill by the alpha already there, so a half-covered edge pixel
            // becomes half-transparent colour and empty ones stay empty.
            p.fillRect(image.rect(), colour.isValid() ? colour : QColor(Qt::white));
        }
    }
    if (size) *size = side;
    return image;
}

} // namespace velto
