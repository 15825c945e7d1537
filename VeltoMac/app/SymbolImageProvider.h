#pragma once

// "image://symbol/NAME/RRGGBB": the desktop theme's icon NAME (a freedesktop symbolic icon) drawn in one
// colour, for the panel's cards. An unknown name gives an empty image.
//
// The theme is looked up and its files read by Velto's own loader, through the reader of the user's files:
// Qt's would open each index.theme and icon by name on the GUI thread, where a pipe or a device standing in
// the user's icon folders would hold it. The look-up (which looks at icon files by name) and the drawing run
// on Qt Quick's image thread, never the GUI thread: a home folder that stalls leaves an image blank for as
// long, and the window answers meanwhile.

#include "VeltoMacKit/icons/IconTheme.h"

#include <QQuickImageProvider>
#include <vector>

namespace velto {

class SymbolImageProvider : public QQuickImageProvider {
public:
    SymbolImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    // The desktop's icon theme, then Adwaita (outside a desktop session Qt's theme is bare "hicolor", which
    // has no symbolic icons); each falls back on hicolor itself.
    std::vector<IconTheme> themes_;
};

} // namespace velto
