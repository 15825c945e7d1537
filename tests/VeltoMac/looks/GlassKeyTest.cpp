// The glass key and slider column as they are drawn: the shader changes the caps and nothing else, and
// "--no-glass" or an appearance without light leaves them flat.

#include "VeltoMac/looks/GlassCap.h"
#include "VeltoMac/looks/LooksItems.h"
#include "VeltoMac/looks/LooksQml.h"
#include "tests/VeltoMac/looks/LooksTestEnvironment.h"

#include <QLinearGradient>
#include <QPainter>
#include <gtest/gtest.h>

namespace velto::test {
namespace {

const char* kHost = R"(
import QtQuick
import Velto.Looks
Item {
    property QtObject icons
    property var appearance: ({refraction: 7.5, aberration: 0.61, specular: 0.85, bevel: 0.05, edgeLight: 0.11})
    property real keyWidth: 84
    GlassPreview { x: 20; y: 20; width: implicitWidth; height: implicitHeight; appearance: parent.appearance; icons: parent.icons }
    Row {
        x: 20; y: 200; spacing: 24
        Repeater {
            model: [0, 1, 2, 3, -1]
            delegate: GlassSliderColumn {
                required property int modelData
                width: 30; height: 150; kind: modelData; value: modelData === 1 ? NaN : 0.25 * (modelData + 1)
                appearance: parent.parent.appearance
            }
        }
    }
    GlassKey { x: 300; y: 200; keyWidth: parent.keyWidth * 2; icon: parent.icons ? parent.icons.at(0) : undefined; appearance: parent.appearance }
}
)";

// Three bright icons with sharp edges, so the rim's bending shows.
std::vector<QImage> sampleIcons() {
    std::vector<QImage> icons;
    const std::array<QColor, 3> colours{QColor(40, 130, 255), QColor(255, 120, 40), QColor(40, 200, 110)};
    for (const auto& colour : colours) {
        QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, 0, 256);
        g.setColorAt(0, colour.lighter(140));
        g.setColorAt(1, colour.darker(130));
        p.setBrush(g);
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
        p.setPen(QPen(Qt::white, 18, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(70, 128, 186, 128);
        p.drawLine(128, 70, 128, 186);
        p.end();
        icons.push_back(image);
    }
    return icons;
}

struct Drawn {
    QImage image;
    std::vector<QRect> caps;
};

// The host drawn with the glass allowed or not; also where the shader's content lies.
Drawn draw(bool noGlass, const QVariantMap& appearance = {}) {
    GlassSettings glass(noGlass, nullptr);
    LooksWindow window(kHost, 620, 420,
                       [&](QQmlEngine& engine) { LooksQml::install(engine, nullptr, &glass); });
    EXPECT_TRUE(window.errors().isEmpty()) << window.errors().toStdString();
    IconSet icons(sampleIcons());
    window.root()->setProperty("icons", QVariant::fromValue<QObject*>(&icons));
    if (!appearance.isEmpty()) window.root()->setProperty("appearance", appearance);
    Drawn drawn{window.grab(), {}};
    for (QQuickItem* item : itemsOfClass(window.root(), "QQuickItem"))
        if (QString(item->metaObject()->className()).startsWith("GlassCapEffect"))
            drawn.caps.push_back(item->mapRectToScene(item->boundingRect()).toAlignedRect());
    return drawn;
}

// The pixels that differ, and how many of them lie outside every rectangle.
std::pair<int, int> difference(const QImage& a, const QImage& b, const std::vector<QRect>& allowed) {
    int changed = 0, outside = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) == b.pixel(x, y)) continue;
            ++changed;
            bool inside = false;
            for (const auto& r : allowed)
                inside = inside || r.contains(x, y);
            if (!inside) ++outside;
        }
    return {changed, outside};
}

TEST(GlassKeyTest, GlassChangesOnlyTheCapsAndColumns) {
    VELTO_REQUIRE_DISPLAY();
    const auto glass = draw(false);
    const auto flat = draw(true);
    saveScreenshot(glass.image, "glass-on");
    saveScreenshot(flat.image, "glass-off");
    // Three preview caps, five columns and the large key's cap.
    ASSERT_EQ(glass.caps.size(), 9u);
    const auto [changed, outside] = difference(glass.image, flat.image, glass.caps);
    EXPECT_GT(changed, 2000);
    EXPECT_EQ(outside, 0);
    // Each cap and each column with a slider is changed by the glass.
    for (const auto& cap : glass.caps) {
        const auto [inCap, _] = difference(glass.image.copy(cap), flat.image.copy(cap), {});
        EXPECT_GT(inCap, 50) << cap.x() << "," << cap.y();
    }
}

TEST(GlassKeyTest, AppearanceWithoutLightDrawsAsNoGlass) {
    VELTO_REQUIRE_DISPLAY();
    // Bevel and aberration alone never turn the glass on.
    const QVariantMap dark{
        {"refraction", 0.01}, {"aberration", 1.0}, {"specular", 0.0}, {"bevel", 0.3}, {"edgeLight", 0.0}};
    const auto withGlass = draw(false, dark);
    const auto without = draw(true, dark);
    EXPECT_EQ(difference(withGlass.image, without.image, {}).first, 0);
}

} // namespace
} // namespace velto::test
