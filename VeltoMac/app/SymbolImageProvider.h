#pragma once

// "image://symbol/NAME/RRGGBB": the desktop theme's icon NAME (a freedesktop symbolic icon) drawn in one
// colour, for the panel's cards. An unknown name gives an empty image.

#include <QQuickImageProvider>

namespace velto {

class SymbolImageProvider : public QQuickImageProvider {
public:
    SymbolImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace velto
