#pragma once

// Where on a monitor the panel may go, and where a tray's point is, in Qt's coordinates. With more than one
// monitor Qt 6.4 gives each its whole geometry as the available one (it reads _NET_WORKAREA only for a single
// screen): the area left free by the desktop's panels is found here from the docks' struts on X11, as window
// managers find it. A StatusNotifier host gives the point of a click in the X server's pixels, which are
// Qt's only where the monitor is not scaled.

#include <QPoint>
#include <QRect>

class QScreen;

namespace velto {

// The part of `screen` that the desktop's panels leave free: on X11, what Qt says is available less the
// struts of the docks on that monitor; elsewhere, what Qt says.
QRect workArea(const QScreen& screen);

// A point on screen in the X server's pixels, in Qt's coordinates (scaled on the monitor that holds it).
QPoint fromDevicePixels(QPoint native);

} // namespace velto
