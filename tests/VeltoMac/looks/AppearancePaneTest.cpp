// The Appearance pane hosted alone over a hub with stored settings: the presets, sliders and switch of the
// glass with its live preview, and the look cards.

#include "VeltoMac/looks/AppearancePaneModel.h"
#include "VeltoMac/looks/LooksQml.h"
#include "tests/VeltoMac/looks/LooksTestEnvironment.h"
#include "tests/VeltoMac/looks/LooksTestHub.h"

#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>

namespace velto::test {
namespace {

// Drives the Appearance pane with key presses and clicks and checks what follows on three sides:
// the edited values in PaneSettings, the drawn window, and the hub's own stored values. Each test
// calls open() first, which builds a hub from the given stored settings and then a window whose
// QML engine is handed that hub's PaneSettings. An edit shows in the settings and the pane at
// once, while the hub still reports its old value, so the tests read both sides to tell a pending
// write from one that was taken.
const char* kHost = R"(
import QtQuick
Item {
    Loader { width: 860; source: "qrc:/velto/looks/AppearancePane.qml" }
}
)";

// open() is called by the tests and not from SetUp, because the stored settings differ from test
// to test and must be in the hub before the pane loads.
struct AppearancePaneTest : testing::Test {
    void open(const LooksTestHub::Stored& stored = {}) {
        hub = std::make_unique<LooksTestHub>(stored);
        window = std::make_unique<LooksWindow>(
            kHost, 860, 720, [this](QQmlEngine& engine) { LooksQml::install(engine, &hub->settings()); });
        ASSERT_TRUE(window->errors().isEmpty()) << window->errors().toStdString();
        sliders = itemsOfClass(window->root(), "QQuickSlider");
        ASSERT_EQ(sliders.size(), 5u);
        // QML gives a component's class a generated suffix after its file name, so only the start
        // of the name can be matched.
        for (QQuickItem* item : itemsOfClass(window->root(), "QQuickItem"))
            if (QString(item->metaObject()->className()).startsWith("GlassPreview")) preview = item;
        ASSERT_NE(preview, nullptr);
    }
    PaneSettings& settings() { return hub->settings(); }
    // The preview as drawn now.
    QImage previewImage() {
        // The preview's rectangle is mapped to the scene and rounded outwards to whole pixels, so
        // a preview at a fractional position keeps its edge pixels.
        return window->grab().copy(preview->mapRectToScene(preview->boundingRect()).toAlignedRect());
    }
    // The titles of the tinted preset buttons.
    std::vector<std::string> tinted() {
        std::vector<std::string> out;
        for (const auto& title : {"Velto", "Quiet", "Off"})
            if (titled(window->root(), title)->property("tinted").toBool()) out.push_back(title);
        return out;
    }

    // Members are destroyed in reverse order, so the window and its engine go before the hub whose
    // settings they point to. Keep the hub declared first.
    std::unique_ptr<LooksTestHub> hub;
    std::unique_ptr<LooksWindow> window;
    // Borrowed from the window's item tree, and valid only while that window lives. The index
    // matters: sliders[i] is taken to be the control for row i of sliderTable().
    std::vector<QQuickItem*> sliders;
    QQuickItem* preview = nullptr;
};

using Tint = std::vector<std::string>;

TEST_F(AppearancePaneTest, PresetTintFollowsTheValuesExactly) {
    VELTO_REQUIRE_DISPLAY();
    open();
    saveScreenshot(window->grab(), "appearance-pane");
    EXPECT_EQ(tinted(), Tint{"Velto"});
    // One step right takes refraction from 7.5 to 7.75, and a single differing field is enough to
    // clear the tint. Both numbers and the 0.25 step are exact in binary, so the step left lands
    // on 7.5 again and the exact match returns.
    press(window->view(), sliders[0], Qt::Key_Right);
    EXPECT_FLOAT_EQ(settings().deckAppearance().refraction, 7.75f);
    EXPECT_EQ(tinted(), Tint{});
    press(window->view(), sliders[0], Qt::Key_Left);
    EXPECT_EQ(tinted(), Tint{"Velto"});

    click(window->view(), titled(window->root(), "Off"));
    EXPECT_EQ(settings().pending().deckAppearance, AppearancePaneModel::presetTable()[2].appearance);
    EXPECT_EQ(tinted(), Tint{"Off"});
    // Off is zero refraction but still a bevel of 0.05, so these two texts show that the slider
    // rows followed the preset.
    EXPECT_NE(textItem(window->root(), "0 pt"), nullptr);
    EXPECT_NE(textItem(window->root(), "0.05"), nullptr);

    // The press burst is off in every preset.
    click(window->view(), titled(window->root(), "Quiet"));
    auto* burst = itemsOfClass(window->root(), "QQuickSwitch").front();
    click(window->view(), burst);
    EXPECT_TRUE(settings().deckAppearance().pressBurst);
    // Still Quiet's 4.0, so the switch changed the burst alone; that one field is what leaves no
    // preset tinted below.
    EXPECT_FLOAT_EQ(settings().deckAppearance().refraction, 4.0f);
    EXPECT_EQ(tinted(), Tint{});
    // The hub keeps its own value until it takes the write.
    EXPECT_EQ(hub->deckAppearance(), DeckAppearanceMessage::shipped());
}

TEST_F(AppearancePaneTest, EverySliderAndPresetChangesItsValueAndThePreview) {
    VELTO_REQUIRE_DISPLAY();
    open();
    const auto table = AppearancePaneModel::sliderTable();
    for (size_t i = 0; i < table.size(); ++i) {
        const auto before = settings().deckAppearance();
        const QImage shown = previewImage();
        press(window->view(), sliders[i], Qt::Key_Right);
        auto expected = before;
        // The step is added in double and capped at the row's upper end before narrowing to float;
        // refraction, for instance, goes from 7.5 to 7.75.
        expected.*table[i].field =
            float(std::min(table[i].to, double(before.*table[i].field) + table[i].step));
        auto after = settings().deckAppearance();
        EXPECT_NEAR(after.*table[i].field, expected.*table[i].field, 1e-5) << table[i].label;
        // The moved field was just compared with a tolerance. Copying the expected value over it
        // lets the next line compare the whole message exactly, which catches a slider that also
        // touches another field.
        after.*table[i].field = expected.*table[i].field;
        EXPECT_EQ(after, expected) << table[i].label;
        EXPECT_NE(previewImage(), shown) << table[i].label;
    }
    // Each click has to change the drawing, so no preset may follow itself. Velto comes last,
    // after Off, where refraction jumps from 0 back to 7.5.
    for (int preset : {1, 2, 0}) {
        const QImage shown = previewImage();
        click(window->view(),
              titled(window->root(), AppearancePaneModel::presetTable()[size_t(preset)].title));
        EXPECT_EQ(settings().deckAppearance(), AppearancePaneModel::presetTable()[size_t(preset)].appearance);
        EXPECT_NE(previewImage(), shown) << preset;
    }
}

TEST_F(AppearancePaneTest, LookCardsInOrderAndAClickChoosesTheLook) {
    VELTO_REQUIRE_DISPLAY();
    // Sketch is the second theme in the list, so the card selected at the start is cards[1] and
    // not simply the first one.
    open({.trackpadLook = TrackpadTheme::sketch});
    std::vector<QQuickItem*> cards;
    for (auto theme : kAllTrackpadThemes) {
        auto* card = window->find("appearance.look." + QString::fromStdString(std::string(rawValue(theme))));
        ASSERT_NE(card, nullptr) << rawValue(theme);
        cards.push_back(card);
        saveScreenshot(window->grab().copy(card->mapRectToScene(card->boundingRect()).toAlignedRect()),
                       "look-" + card->property("look").toString());
    }
    // Two columns, filled row by row.
    for (size_t i = 0; i < cards.size(); ++i) {
        const QPointF at = cards[i]->mapToScene(QPointF(0, 0));
        // The top card of the same column: card 2 is measured against card 0, card 3 against card
        // 1. Cards 0 and 1 are compared with themselves, and so the row check starts at 2.
        const QPointF first = cards[i % 2]->mapToScene(QPointF(0, 0));
        EXPECT_EQ(at.x(), first.x());
        if (i >= 2) EXPECT_GT(at.y(), cards[i - 2]->mapToScene(QPointF(0, 0)).y());
    }
    EXPECT_TRUE(cards[1]->property("selected").toBool());

    click(window->view(), cards[3]);
    EXPECT_EQ(settings().pending().trackpadLook, std::optional(TrackpadTheme::midnight));
    EXPECT_TRUE(cards[3]->property("selected").toBool());
    EXPECT_FALSE(cards[1]->property("selected").toBool());
    // The chosen card again: nothing new to write.
    const auto writes = settings().writes();
    click(window->view(), cards[3]);
    EXPECT_EQ(settings().writes(), writes);
    // The click left its choice pending in the settings; the hub still holds the look it was
    // opened with.
    EXPECT_EQ(hub->trackpadLook(), TrackpadTheme::sketch);
}

} // namespace
} // namespace velto::test
