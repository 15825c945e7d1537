// The Appearance pane hosted alone over a hub with stored settings: the glass controls, the preview and the
// look cards.

#include "VeltoMac/looks/AppearancePaneModel.h"
#include "VeltoMac/looks/LooksQml.h"
#include "tests/VeltoMac/looks/LooksTestEnvironment.h"
#include "tests/VeltoMac/looks/LooksTestHub.h"

#include <QTest>
#include <gtest/gtest.h>

namespace velto::test {
namespace {

const char* kHost = R"(
import QtQuick
Item {
    Loader { width: 860; source: "qrc:/velto/looks/AppearancePane.qml" }
}
)";

struct AppearancePaneTest : testing::Test {
    void open(const LooksTestHub::Stored& stored = {}) {
        hub = std::make_unique<LooksTestHub>(stored);
        window = std::make_unique<LooksWindow>(kHost, 860, 900, [this](QQmlEngine& engine) {
            LooksQml::install(engine, &hub->settings());
        });
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        sliders = itemsOfClass(window->root(), "QQuickSlider");
    }

    std::unique_ptr<LooksTestHub> hub;
    std::unique_ptr<LooksWindow> window;
    std::vector<QQuickItem*> sliders;
};

TEST_F(AppearancePaneTest, Screenshot) {
    VELTO_REQUIRE_DISPLAY();
    open();
    saveScreenshot(window->grab(), "appearance-pane");
}

} // namespace
} // namespace velto::test
