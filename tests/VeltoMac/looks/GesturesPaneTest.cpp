// The Gestures pane hosted alone over a hub with stored settings: what it shows, and what each control
// writes.

#include "VeltoMac/looks/GesturesPaneModel.h"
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
    Loader { width: 400; source: "qrc:/velto/looks/GesturesPane.qml" }
}
)";

struct GesturesPaneTest : testing::Test {
    void open(const LooksTestHub::Stored& stored = {}) {
        hub = std::make_unique<LooksTestHub>(stored);
        window = std::make_unique<LooksWindow>(kHost, 400, 1000, [this](QQmlEngine& engine) {
            LooksQml::install(engine, &hub->settings());
        });
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        pane = window->find("connection.gestureTuning");
        ASSERT_NE(pane, nullptr);
        sliders = itemsOfClass(pane, "QQuickSlider");
    }

    std::unique_ptr<LooksTestHub> hub;
    std::unique_ptr<LooksWindow> window;
    QQuickItem* pane = nullptr;
    std::vector<QQuickItem*> sliders;
};

TEST_F(GesturesPaneTest, Screenshot) {
    VELTO_REQUIRE_DISPLAY();
    open();
    fprintf(stderr, "pane %f %f %f %f visible %d parent %p root %p win %p\n", pane->x(), pane->y(), pane->width(), pane->height(), pane->isVisible(), (void*)pane->parentItem(), (void*)window->root(), (void*)pane->window());
    fprintf(stderr, "root %f %f children %d\n", window->root()->width(), window->root()->height(), int(window->root()->childItems().size()));
    saveScreenshot(window->grab(), "gestures-pane");
}

} // namespace
} // namespace velto::test
