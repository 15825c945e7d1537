/*
 * Checks the diagnostics pane at two levels. The first test calls the pane's static text helpers
 * directly, with no window, and pins their exact strings. The second opens the settings view and
 * drives a served session with signals, gestures, link samples and a log line, then reads back
 * what the items on screen show. It checks the idle state before the session exists, because the
 * later checks are the opposite of those, and it lets the view settle after feeding the session
 * and before reading it.
 */
#include "VeltoMac/settings/DiagnosticsPane.h"

#include "VeltoMac/settings/DiagnosticsPaneModel.h"
#include "tests/VeltoMac/settings/SettingsFixture.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(DiagnosticsPaneTest, StreamNamesPointAndLogTail) {
    const std::pair<MessageType, const char*> names[] = {
        {MessageType::pointerFrame, "pointer"},  {MessageType::gestureBoundary, "touch edge"},
        {MessageType::scrollFrame, "scroll"},    {MessageType::swipeFrame, "swipe"},
        {MessageType::pinchFrame, "pinchFrame"}, {MessageType::heartbeat, "heartbeat"},
        {MessageType::timeSyncReply, "clock"},
    };
    for (const auto& [type, name] : names)
        EXPECT_EQ(DiagnosticsPane::streamName(type), name);

    // Both texts are ten characters wide, a letter and a value right-aligned with one decimal, so
    // -3 reads "-3.0" and a missing point puts "-" in the last column.
    EXPECT_EQ(DiagnosticsPane::pointTexts(Vec2{12.5, -3}),
              (std::pair<std::string, std::string>{"x     12.5", "y     -3.0"}));
    EXPECT_EQ(DiagnosticsPane::pointTexts(std::nullopt),
              (std::pair<std::string, std::string>{"x        -", "y        -"}));

    std::deque<std::string> log;
    for (int i = 0; i < 500; ++i)
        log.push_back("line " + std::to_string(i));
    const auto tail = DiagnosticsPane::logTail(log);
    ASSERT_EQ(tail.size(), 200u);
    EXPECT_EQ(tail.front(), "line 300");
    EXPECT_EQ(tail.back(), "line 499");
    // A log shorter than the limit comes back whole.
    EXPECT_EQ(DiagnosticsPane::logTail({"a", "b", "c"}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DiagnosticsPaneViewTest, FollowsTheLiveSession) {
    VELTO_REQUIRE_DISPLAY();
    const PairedPeer ana = test::HubHarness::peer(1, "Ana's phone");
    test::SettingsFixture f({ana});
    f.open(VeltoSettingsView::Tab::general);
    f.click(f.find("general.activity"), {20, 10});

    // No session: nothing arrives, nothing is held, no advice, and the panel is not refreshed.
    auto* model = f.view().contentItem()->findChild<DiagnosticsPaneModel*>("diagnostics.model");
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->active());
    EXPECT_FALSE(model->refreshing());
    EXPECT_EQ(f.text("status.holding"), "Holding pressed buttons: no");
    // The group around the pane is the one "ACTIVITY"; the log inside it has a heading of its own.
    EXPECT_EQ(f.findTexts("ACTIVITY").size(), 1);
    EXPECT_EQ(f.text("diagnostics.logHeading"), "LOG");
    EXPECT_TRUE(f.findText("No session - nothing is arriving."));
    EXPECT_TRUE(f.findText("x        -"));
    EXPECT_FALSE(f.shows("connection.doctor"));
    EXPECT_TRUE(f.shows("connection.signalPanel"));

    // A session: the seven streams, the held buttons, a finger down at a point, a stalling radio.
    LinkPath path;
    path.medium = LinkMedium::wifi;
    PathReportMessage report;
    report.attempt = LinkAttempt::wifi;
    report.medium = LinkMedium::wifi;
    auto session = f.serve(ana, path, report);
    session->noteSignal(MessageType::pointerFrame);
    // The boundary carries the same 1 as the frame's generation and as the ended boundary below.
    session->ingest(GestureBoundary{GestureEdge::began, GestureMode::pointer, 1});
    PointerFrame frame;
    frame.generation = 1;
    // 12.5 and -3 are exact as floats, so the pane's texts match those of the first test.
    frame.samples = {{0, 12.5f, -3.0f}};
    session->ingest(frame, 1, 0);
    // The 200 in these samples is the figure the advice must quote as "200ms".
    for (int i = 0; i < 3; ++i)
        session->noteLinkSample(200, 120);
    f.hub().log("<i>a line</i> from the hub");
    f.settle(120); // a few of the panel's redraws

    EXPECT_TRUE(model->refreshing());
    EXPECT_EQ(f.text("status.holding"), "Holding pressed buttons: yes");
    EXPECT_FALSE(f.findText("No session - nothing is arriving."));
    for (const auto* name : {"pointer", "touch edge", "scroll", "swipe", "pinchFrame", "heartbeat", "clock"})
        EXPECT_TRUE(f.findText(name)) << name;
    EXPECT_TRUE(f.findText("x     12.5"));
    EXPECT_TRUE(f.findText("y     -3.0"));
    ASSERT_TRUE(f.shows("connection.doctor"));
    EXPECT_TRUE(f.text("connection.doctor").startsWith("All traffic pauses up to 200ms at a time"))
        << f.text("connection.doctor").toStdString();
    // The line is looked up as the hub stored it, newest at the back, tags included.
    QQuickItem* line = f.findText(QString::fromStdString(f.hub().log().back()));
    ASSERT_TRUE(line) << "the newest log line";
    // Qt's default text format would detect the <i> tags and render them as markup.
    EXPECT_EQ(line->property("textFormat").toInt(), int(Qt::PlainText));
    QQuickItem* finger = f.findText("finger on glass");
    ASSERT_TRUE(finger);
    EXPECT_GT(finger->property("color").value<QColor>().alphaF(), 0.8) << "primary while touching";
    f.screenshot("settings-diagnostics-session");

    // Lifting the finger shows on the next redraw.
    session->ingest(GestureBoundary{GestureEdge::ended, GestureMode::pointer, 1});
    f.settle(120);
    // The same item is read again, and the gap between 0.7 and 0.8 keeps the two states distinct.
    EXPECT_LT(finger->property("color").value<QColor>().alphaF(), 0.7) << "secondary once lifted";
}

} // namespace
} // namespace velto
