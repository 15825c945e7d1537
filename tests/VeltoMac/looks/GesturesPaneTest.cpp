// The Gestures pane hosted alone over a hub with stored settings: what it shows, and what each control
// writes.

#include "VeltoMac/looks/GesturesPaneModel.h"
#include "VeltoMac/looks/LooksQml.h"
#include "tests/VeltoMac/looks/LooksTestEnvironment.h"
#include "tests/VeltoMac/looks/LooksTestHub.h"

#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>

namespace velto::test {
namespace {

// Checks the Gestures pane in both directions: stored values must appear in its sliders, texts and
// switch, and each control must write its own setting and leave the others alone. Tests call
// open() to build a hub and a window over that hub's PaneSettings, then act on the controls and
// read the result back. Unlike the appearance edits, these changes are expected in the hub itself
// straight after the key press or click. The last test needs no window and uses PaneSettings with
// no hub behind it.
const char* kHost = R"(
import QtQuick
Item {
    Loader { width: 400; source: "qrc:/velto/looks/GesturesPane.qml" }
}
)";

// A tuning where every value differs from the shipped one.
GestureTuningMessage tunedAway() {
    // All nine fields are set, one for each slider. A field left at its shipped value would let a
    // reset that misses it pass unnoticed.
    GestureTuningMessage t;
    t.singleTapMaximumTravelPoints = 12;
    t.multiTapMaximumTravelPoints = 20;
    t.dragConfirmationPoints = 9;
    t.swipeAxisLockPoints = 22;
    t.swipeFullProgressPoints = 250;
    t.swipeCommitProgress = 0.4f;
    t.restingTravelPoints = 11;
    t.dragWindowSeconds = 0.3f;
    t.holdDragDelaySeconds = 1.25f;
    return t;
}

// The pane is looked up first and the sliders are searched inside it, in the order of
// GesturesPaneModel::table(), so sliders[i] belongs to row i. The hub is declared before the
// window so that it outlives the engine using its settings.
struct GesturesPaneTest : testing::Test {
    void open(const LooksTestHub::Stored& stored = {}) {
        hub = std::make_unique<LooksTestHub>(stored);
        window = std::make_unique<LooksWindow>(
            kHost, 400, 900, [this](QQmlEngine& engine) { LooksQml::install(engine, &hub->settings()); });
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        pane = window->find("connection.gestureTuning");
        ASSERT_NE(pane, nullptr);
        sliders = itemsOfClass(pane, "QQuickSlider");
        ASSERT_EQ(sliders.size(), 9u);
    }
    PaneSettings& settings() { return hub->settings(); }

    std::unique_ptr<LooksTestHub> hub;
    std::unique_ptr<LooksWindow> window;
    QQuickItem* pane = nullptr;
    std::vector<QQuickItem*> sliders;
};

TEST_F(GesturesPaneTest, ShowsTheHubsValuesBesideTheShippedOnes) {
    VELTO_REQUIRE_DISPLAY();
    open({.stripTileEnabled = false, .gestureTuning = tunedAway()});
    saveScreenshot(window->grab(), "gestures-pane");
    EXPECT_NE(textItem(pane, "1.25"), nullptr);
    EXPECT_NE(textItem(pane, "22"), nullptr);
    EXPECT_NE(textItem(pane, "\u00b7 shipped 0.70"), nullptr);
    EXPECT_NE(textItem(pane, "hold\u2192drag delay (s)"), nullptr);
    // Slider 3 is the hold-drag delay, the one field tunedAway() sets to 1.25. That number is
    // exact in float, so the comparison needs no tolerance.
    EXPECT_DOUBLE_EQ(sliders[3]->property("value").toDouble(), double(1.25f));
    // Stored as off, whereas a hub opened with defaults shows the switch on, so this proves the
    // stored value was read.
    EXPECT_FALSE(window->find("gestures.stripTile")->property("checked").toBool());
    // Showing them writes nothing back.
    EXPECT_EQ(hub->changes(), 0);
}

TEST_F(GesturesPaneTest, EachSliderStepWritesItsOwnFieldOnly) {
    VELTO_REQUIRE_DISPLAY();
    open();
    const auto rows = GesturesPaneModel::table();
    for (size_t i = 0; i < rows.size(); ++i) {
        // Read afresh in each round, because the steps pile up: by the second row the first field
        // has already moved.
        const auto before = settings().gestureTuning();
        press(window->view(), sliders[i], Qt::Key_Right);
        auto expected = before;
        expected.*rows[i].field = float(std::min(rows[i].to, double(before.*rows[i].field) + rows[i].step));
        auto after = settings().gestureTuning();
        EXPECT_NEAR(after.*rows[i].field, expected.*rows[i].field, 1e-5) << rows[i].label;
        // With the moved field evened out after its tolerant check, the exact comparison covers
        // the other eight.
        after.*rows[i].field = expected.*rows[i].field;
        EXPECT_EQ(after, expected) << rows[i].label;
        // The row's text has to follow the slider as well, printed in that row's own format.
        EXPECT_NE(textItem(pane, GesturesPaneModel::text(rows[i], double(expected.*rows[i].field))), nullptr);
    }
    // Points per workspace moves in fives: 200 became 205.
    EXPECT_FLOAT_EQ(hub->gestureTuning().swipeFullProgressPoints, 205);
}

TEST_F(GesturesPaneTest, ResetWritesTheNineShippedValuesAndLeavesTheStripTile) {
    VELTO_REQUIRE_DISPLAY();
    // Every tuning value and the strip tile start away from their defaults, so a reset that
    // skipped a slider, or that also turned the tile back on, would show.
    open({.stripTileEnabled = false, .gestureTuning = tunedAway()});
    auto* reset = titled(pane, "Reset to shipped values");
    ASSERT_NE(reset, nullptr);
    click(window->view(), reset);
    EXPECT_EQ(hub->gestureTuning(), GesturesPaneModel::shippedTuning());
    EXPECT_FALSE(hub->stripTileEnabled());
    for (const auto& row : GesturesPaneModel::table())
        EXPECT_NE(textItem(pane, GesturesPaneModel::text(row, row.shipped)), nullptr) << row.label;
    // Again with the shipped values showing: nothing to write.
    const int changes = hub->changes();
    click(window->view(), reset);
    EXPECT_EQ(hub->changes(), changes);
}

TEST_F(GesturesPaneTest, StripTileSwitchWritesAtOnceAndLeavesTheTuning) {
    VELTO_REQUIRE_DISPLAY();
    open();
    auto* strip = window->find("gestures.stripTile");
    ASSERT_NE(strip, nullptr);
    EXPECT_TRUE(strip->property("checked").toBool());
    click(window->view(), strip);
    EXPECT_FALSE(hub->stripTileEnabled());
    EXPECT_EQ(hub->gestureTuning(), GesturesPaneModel::shippedTuning());
    // The switch is read again after the hub changed, to show that the control and the stored
    // value still agree.
    EXPECT_FALSE(strip->property("checked").toBool());
}

// Hosted without a hub (a preview), the panes still show what they wrote, and only a change is announced.
TEST(PaneSettingsTest, WithoutAHubKeepsWhatThePanesWrote) {
    // With a null hub the settings start from the shipped tuning and an enabled strip tile, and
    // keep later changes themselves.
    PaneSettings settings(nullptr);
    // The spies are connected before the first setter runs, so they count every announcement.
    QSignalSpy strip(&settings, &PaneSettings::stripTileEnabledChanged);
    QSignalSpy tuning(&settings, &PaneSettings::gestureTuningChanged);
    EXPECT_TRUE(settings.stripTileEnabled());
    EXPECT_EQ(settings.gestureTuning(), GesturesPaneModel::shippedTuning());

    settings.setStripTileEnabled(false);
    settings.setGestureTuning(tunedAway());
    EXPECT_FALSE(settings.stripTileEnabled());
    EXPECT_EQ(settings.gestureTuning(), tunedAway());
    // Equal values a second time: the setters compare before they announce, which is why both
    // counts stay at 1 after two calls each.
    settings.setStripTileEnabled(false);
    settings.setGestureTuning(tunedAway());
    EXPECT_EQ(strip.count(), 1);
    EXPECT_EQ(tuning.count(), 1);
}

} // namespace
} // namespace velto::test
