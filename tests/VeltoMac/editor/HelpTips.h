#pragma once

// The help tips a window shows now: their texts and whether each is drawn as the editor's dark tag (Qt's
// own tooltip is a light box).

#include "tests/VeltoMac/looks/LooksTestEnvironment.h"

#include <QColor>
#include <QImage>
#include <QQuickWindow>
#include <QString>
#include <ostream>
#include <vector>

namespace velto::test {

struct ShownTip {
    QString text;
    bool dark = false;
    bool operator==(const ShownTip&) const = default;
};

inline void PrintTo(const ShownTip& tip, std::ostream* out) {
    *out << '"' << tip.text.toStdString() << (tip.dark ? "\" (dark)" : "\" (light)");
}

// The tips fully faded in.
inline std::vector<ShownTip> shownTips(QQuickWindow& window) {
    std::vector<ShownTip> out;
    QImage shot;
    for (QQuickItem* item : itemsOfClass(window.contentItem(), "QQuickPopupItem")) {
        QObject* popup = item->parent();
        if (!popup || !popup->inherits("QQuickToolTip") || !item->isVisible() || item->opacity() < 1)
            continue;
        if (shot.isNull()) shot = window.grabWindow();
        // Above the text, inside the rim.
        const QPoint inside = item->mapToScene(QPointF(item->width() / 2, 3)).toPoint();
        out.push_back({popup->property("text").toString(), QColor(shot.pixel(inside)).lightnessF() < 0.35});
    }
    return out;
}

// Waits (bounded) until a tip with this text is shown; what it shows then.
inline std::vector<ShownTip> waitForTip(QQuickWindow& window, const QString& text) {
    std::vector<ShownTip> tips;
    spinUntil([&] {
        tips = shownTips(window);
        for (const auto& tip : tips)
            if (tip.text == text) return true;
        return false;
    });
    return tips;
}

} // namespace velto::test
