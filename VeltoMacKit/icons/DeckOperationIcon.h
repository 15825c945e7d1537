#pragma once

// The icon of an action key: a dark rounded key face with a glow in the kind's tint, a tinted disc with a
// glowing ring, a faint white edge, and the kind's symbol in white on top. Lit (the caller's meaning: a mute
// key when muted, an apps key when all run) thickens the ring and its glow; a mute key that is not lit is
// drawn dim.

#include "VeltoMacKit/deck/DeckOperation.h"
#include "VeltoMacKit/icons/IconTheme.h"

#include <QRectF>
#include <cstdint>
#include <string_view>
#include <vector>

class QPainter;

namespace velto {

struct DeckOperationIcon {
    static constexpr int pngSide = 256;

    // A 256 × 256 PNG; empty when the image or the PNG cannot be made.
    static std::vector<uint8_t> pngData(DeckOperation::Kind kind, bool lit);
    // By the operation's kind alone.
    static std::vector<uint8_t> pngData(const DeckOperation& operation, bool lit) {
        return pngData(operation.kind, lit);
    }
    // Draws into the square (0, 0, side, side) of the painter, leaving its state as it was.
    static void draw(QPainter& painter, DeckOperation::Kind kind, bool lit, double side);
    // One symbol by name, white (or dimmed white), centred in `rect`; a name without an icon draws the
    // fallback symbol, and nothing is drawn when even that is missing.
    static void drawSymbol(QPainter& painter, std::string_view symbol, bool dim, const QRectF& rect,
                           double side);

    // Where the symbols' icons are looked up; Adwaita by default.
    static const IconTheme& symbolTheme();
};

} // namespace velto
