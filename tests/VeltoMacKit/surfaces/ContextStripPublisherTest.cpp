#include "VeltoMacKit/surfaces/ContextStripPublisher.h"

#include "tests/VeltoMacKit/surfaces/SurfaceHarness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto {
namespace {

using Log = std::vector<std::string>;
using Keystroke = ContextStripPublisher::Keystroke;

class ContextStripPublisherTest : public ::testing::Test {
protected:
    test::SurfaceHarness h;
    Log log;
    std::vector<RunningApplication> activations;
    std::shared_ptr<ContextStripPublisher> publisher;

    void SetUp() override {
        auto ports = h.ports();
        // Desktop-file IDs of the catalogue's apps on this desktop.
        ports.catalogueIdentifier = [](const std::string& id) -> std::optional<std::string> {
            if (id == "jetbrains-idea") return "com.jetbrains.intellij";
            return std::nullopt;
        };
        publisher = ContextStripPublisher::create(
            ports,
            [this](ContextControlsMessage sent) {
                const auto m = h.readByPhone(sent);
                std::string controls;
                for (const auto& c : m.controls)
                    controls += fmt::format("{}{} {}", controls.empty() ? "" : ", ", c.identifier, c.label);
                log.push_back(fmt::format("{} ({}): {}", m.appName, m.focusedApp, controls));
            },
            [this](const RunningApplication& app) { activations.push_back(app); });
    }
    void front(std::optional<std::string> id, std::optional<std::string> name = std::nullopt) {
        RunningApplication app;
        app.bundleID = std::move(id);
        app.localizedName = std::move(name);
        h.workspace->frontmost = app;
    }
    Log take() { return std::exchange(log, {}); }
};

TEST_F(ContextStripPublisherTest, TheStripOfTheFrontmostApp) {
    struct Case {
        std::optional<std::string> id;
        std::optional<std::string> name;
        std::string sent;
    };
    const Case cases[] = {
        {"com.apple.finder", "Finder", "Finder (com.apple.finder): 20 Back, 22 Enclosing Folder"},
        {"com.jetbrains.intellij", "IntelliJ IDEA",
         "IntelliJ IDEA (com.jetbrains.intellij): 60 Continue, 62 Step Over, 63 Step Into, 64 Step Out"},
        // Same controls, another app: published again.
        {"com.jetbrains.pycharm", "PyCharm",
         "PyCharm (com.jetbrains.pycharm): 60 Continue, 62 Step Over, 63 Step Into, 64 Step Out"},
        {"com.apple.iWork.Keynote", "Keynote", "Keynote (com.apple.iWork.Keynote): 42 Previous, 41 Next"},
        // An app of this desktop found through its catalogue identifier.
        {"jetbrains-idea", "IntelliJ IDEA Community",
         "IntelliJ IDEA Community (jetbrains-idea): 60 Continue, 62 Step Over, 63 Step Into, 64 Step Out"},
        {"org.example.Unknown", std::nullopt, "org.example.Unknown (org.example.Unknown): "},
        {std::nullopt, "xterm", " (): "},
    };
    publisher->start();
    take();
    for (const auto& c : cases) {
        front(c.id, c.name);
        publisher->publishIfChanged();
        EXPECT_EQ(take(), Log{c.sent}) << c.sent;
        publisher->publishIfChanged();
        EXPECT_TRUE(take().empty()) << "unchanged: " << c.sent;
    }
    h.workspace->frontmost.reset();
    EXPECT_EQ(publisher->currentMessage(), ContextControlsMessage{});
}

TEST_F(ContextStripPublisherTest, ChordsOfTheAppLastPublished) {
    EXPECT_FALSE(publisher->keystroke(64)) << "nothing published yet";
    front("com.jetbrains.goland", "GoLand");
    publisher->publishIfChanged();
    EXPECT_EQ(publisher->keystroke(64), (Keystroke{100, EventFlags::shift()}));
    EXPECT_EQ(publisher->keystroke(60), (Keystroke{101, EventFlags()}));
    EXPECT_FALSE(publisher->keystroke(20));
    // The press follows what the phone shows, not what came to the front since.
    front("us.zoom.xos", "Zoom");
    EXPECT_EQ(publisher->keystroke(64), (Keystroke{100, EventFlags::shift()}));
    publisher->publishIfChanged();
    EXPECT_EQ(publisher->keystroke(51), (Keystroke{9, EventFlags::shift() | EventFlags::command()}));
    front("jetbrains-idea", "IDEA");
    publisher->publishIfChanged();
    EXPECT_EQ(publisher->keystroke(63), (Keystroke{98, EventFlags()}));
    front("org.example.Unknown");
    publisher->publishIfChanged();
    EXPECT_FALSE(publisher->keystroke(60));
}

TEST_F(ContextStripPublisherTest, StartResendsAndPollsActivationsPublishAtOnce) {
    front("com.apple.mail", "Mail");
    h.tick();
    EXPECT_TRUE(take().empty()) << "no poll before the first start";
    publisher->start();
    EXPECT_EQ(take(), (Log{"Mail (com.apple.mail): 32 Archive"}));
    publisher->start();
    EXPECT_EQ(take(), (Log{"Mail (com.apple.mail): 32 Archive"})) << "a new session gets the strip again";
    front("us.zoom.xos", "Zoom");
    h.tick();
    EXPECT_EQ(take(), (Log{"Zoom (us.zoom.xos): 50 Mute, 51 Camera"}));

    front("md.obsidian", "Obsidian");
    h.workspace->notify(Workspace::Change::activated);
    h.workspace->notify(Workspace::Change::launched);
    h.vt.runUntilIdle();
    EXPECT_EQ(take(), (Log{"Obsidian (md.obsidian): 20 Back"}));
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].bundleID, "md.obsidian");

    h.workspace->frontmost.reset();
    h.workspace->notify(Workspace::Change::activated);
    h.vt.runUntilIdle();
    EXPECT_EQ(activations.size(), 1u) << "no app in front, nobody to tell";
    EXPECT_EQ(take(), (Log{" (): "}));
}

} // namespace
} // namespace velto
