#pragma once

// The picture of one trackpad look, drawn from the look's skin as the phone draws it: the surface (a flat
// colour, the hand-drawn sheet, or a wash with a soft glow), a sample of the finger trail for looks that
// leave one, and a hint in the look's handwriting. The system look has no skin: the desktop's under-page
// grey with a plain hint.

#include "VeltoCore/wire/TrackpadTheme.h"

#include <QColor>
#include <QImage>
#include <QSizeF>
#include <QString>

class QPainter;

namespace velto {

struct TrackpadThemePreview {
    TrackpadTheme theme = TrackpadTheme::slate;
    double margin = 10;
    double strokeScale = 1;
    QString hint;

    // The system look's surface and hint in the always-dark settings window.
    static QColor underPageBackground();
    static QColor slateHint();

    // Draws the whole picture into `size` points of `painter`.
    void paint(QPainter& painter, const QSizeF& size) const;
    // The picture as an image of `size` points at `scale` pixels per point.
    QImage render(const QSizeF& size, double scale = 1) const;

    bool operator==(const TrackpadThemePreview&) const = default;
};

// The skin's surface alone: margin and stroke scale matter only for the hand-drawn sheet.
void paintTrackpadSurface(QPainter& painter, const QSizeF& size, const TrackpadSkin& skin, double margin,
                          double strokeScale);
// The hand-drawn sheet: paper, a pad with a doubled wobbly pen line, shaded sweeps and corner ticks.
void paintSketchPaper(QPainter& painter, const QSizeF& size, const SketchPalette& palette, RGBColour ink,
                      double margin, double strokeScale);
// The sample finger trail: a blurred glow, the tapered core and, for sparking trails, the sparks.
void paintTrailSample(QPainter& painter, const QSizeF& size, const TrailStyle& trail);

} // namespace velto
