#include "platform/linux/input/PortalInputInjector.h"

#include "VeltoMacKit/actions/MediaKeyPoster.h"
#include "input/ScrollPoster.h"
#include "platform/linux/dbus/PortalRemoteDesktop.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/PortalTestBackend.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <thread>

namespace velto {
namespace {

using Call = test::PortalTestBackend::Call;
using Consent = test::PortalTestBackend::Consent;
using State = PortalRemoteDesktop::State;

template <typename Predicate> bool eventually(Predicate done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

uint32_t optionU(const Call& call, const std::string& key) {
    const auto it = call.options.find(key);
    return it != call.options.end() && it->second.containsValueOfType<uint32_t>() ? it->second.get<uint32_t>()
                                                                                  : 0xFFFFFFFF;
}

// The key codes and states the backend saw, in order.
std::vector<std::pair<int, int>> keys(const std::vector<Call>& calls) {
    std::vector<std::pair<int, int>> out;
    for (const auto& c : calls)
        if (c.member == "NotifyKeyboardKeycode") out.emplace_back(int(c.numbers[0]), int(c.numbers[1]));
    return out;
}

class PortalInputInjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop_.failure().empty()) GTEST_SKIP() << desktop_.failure();
    }

    std::unique_ptr<PortalInputInjector> makeInjector() {
        PortalRemoteDesktop::Options options;
        options.connection.busAddress = desktop_.busAddress();
        auto portal = std::make_shared<PortalRemoteDesktop>(options);
        auto injector = std::make_unique<PortalInputInjector>(hotKeys_, portal);
        injector->setAccessObserver([this] { ++accessChanges_; });
        return injector;
    }
    test::PortalTestBackend& backend() { return desktop_.backend(); }
    std::vector<Call> notifications() {
        std::vector<Call> out;
        for (auto& c : backend().calls())
            if (c.member.starts_with("Notify")) out.push_back(std::move(c));
        return out;
    }

    test::PortalTestDesktop desktop_;
    std::shared_ptr<test::FakeHotKeyProvider> hotKeys_ = std::make_shared<test::FakeHotKeyProvider>();
    std::atomic<int> accessChanges_{0};
};

TEST_F(PortalInputInjectorTest, SetsUpASessionAndPostsThroughIt) {
    auto injector = makeInjector();
    EXPECT_FALSE(injector->canPost());
    injector->portal()->start();
    ASSERT_TRUE(eventually([&] { return injector->canPost(); })) << desktop_.frontendLog();
    EXPECT_EQ(injector->portal()->version(), 1u); // what Debian 12's frontend reports
    EXPECT_TRUE(injector->accessProblem().empty());
    EXPECT_GE(accessChanges_.load(), 1);

    // Create, select keyboard and pointer, start: in that order, all on one session. Version 1 can keep
    // nothing, so no persistence is asked for.
    std::vector<std::string> order;
    std::string session;
    for (const auto& c : backend().calls()) {
        order.push_back(c.member);
        if (session.empty()) session = c.session;
        EXPECT_EQ(c.session, session) << c.member;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"CreateSession", "SelectDevices", "Start"}));
    const auto select = backend().calls("SelectDevices").at(0);
    EXPECT_EQ(optionU(select, "types"), PortalRemoteDesktop::kKeyboard | PortalRemoteDesktop::kPointer);
    EXPECT_FALSE(select.options.contains("persist_mode"));
    EXPECT_FALSE(select.options.contains("restore_token"));

    MouseEvent move;
    move.delta = MouseDelta{7, -3};
    move.location = Vec2{500, 500}; // no screen shared: the delta moves the pointer
    move.aim = Vec2{0.5, 0.5};
    injector->post(move);
    MouseEvent down;
    down.type = MouseEventType::leftMouseDown;
    injector->post(down);
    MouseEvent up = down;
    up.type = MouseEventType::leftMouseUp;
    injector->post(up);
    for (const auto phase : {GesturePhase::began, GesturePhase::changed, GesturePhase::ended}) {
        ScrollEvent scroll;
        scroll.wheel1 = phase == GesturePhase::ended ? 0 : -20; // downwards
        scroll.scrollPhase = phase;
        injector->post(scroll);
    }
    MagnifyEvent zoom{0.25, GesturePhase::began, 0};
    injector->post(zoom);
    injector->post(KeyEvent{0x08, true, EventFlags::command() | EventFlags::shift(), 0}); // ⌘⇧C
    injector->post(KeyEvent{0x08, false, EventFlags::command() | EventFlags::shift(), 0});
    injector->post(SystemDefinedEvent{8, 0, (16 << 16) | SystemDefinedEvent::kKeyDown, -1, 0});
    injector->post(SystemDefinedEvent{8, 0, (16 << 16) | SystemDefinedEvent::kKeyUp, -1, 0});

    ASSERT_TRUE(eventually([&] { return keys(notifications()).size() == 10; }))
        << keys(notifications()).size();
    const auto calls = notifications();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0].member, "NotifyPointerMotion");
    EXPECT_EQ(calls[0].numbers, (std::vector<double>{7, -3}));
    EXPECT_EQ(calls[1].member, "NotifyPointerButton");
    EXPECT_EQ(calls[1].numbers, (std::vector<double>{BTN_LEFT, 1}));
    EXPECT_EQ(calls[2].numbers, (std::vector<double>{BTN_LEFT, 0}));
    // Smooth scrolling down is positive on the portal's axis, and the series ends with a finish.
    EXPECT_EQ(calls[3].member, "NotifyPointerAxis");
    EXPECT_GT(calls[3].numbers[1], 0);
    EXPECT_FALSE(calls[3].finish());
    EXPECT_EQ(calls[5].member, "NotifyPointerAxis");
    EXPECT_TRUE(calls[5].finish());
    // A pinch is Ctrl and wheel steps upwards.
    const auto discrete = backend().calls("NotifyPointerAxisDiscrete");
    ASSERT_EQ(discrete.size(), 1u);
    EXPECT_EQ(discrete[0].numbers, (std::vector<double>{0, -2}));
    EXPECT_EQ(keys(notifications()), (std::vector<std::pair<int, int>>{{KEY_LEFTCTRL, 1},
                                                                       {KEY_LEFTCTRL, 0},
                                                                       {KEY_LEFTCTRL, 1},
                                                                       {KEY_LEFTSHIFT, 1},
                                                                       {KEY_C, 1},
                                                                       {KEY_C, 0},
                                                                       {KEY_LEFTSHIFT, 0},
                                                                       {KEY_LEFTCTRL, 0},
                                                                       {KEY_PLAYPAUSE, 1},
                                                                       {KEY_PLAYPAUSE, 0}}));
}

TEST_F(PortalInputInjectorTest, NothingIsPostedBeforeConsentAndARefusalCanBeAskedAgain) {
    backend().setConsent(Consent::later);
    auto injector = makeInjector();
    injector->portal()->start();
    ASSERT_TRUE(backend().waitForCall("Start")) << desktop_.frontendLog();
    EXPECT_EQ(injector->portal()->state(), State::starting);
    EXPECT_FALSE(injector->canPost());
    EXPECT_FALSE(injector->canRequestAccess());
    EXPECT_NE(injector->accessProblem().find("Waiting"), std::string::npos);
    MouseEvent move;
    move.delta = MouseDelta{3, 3};
    injector->post(move);

    ASSERT_TRUE(backend().answerStart(false));
    ASSERT_TRUE(eventually([&] { return injector->portal()->state() == State::refused; }));
    EXPECT_FALSE(injector->canPost());
    EXPECT_TRUE(injector->canRequestAccess());
    EXPECT_NE(injector->accessProblem().find("not allowed"), std::string::npos);
    injector->post(move);

    // Asking again is a new session, which this time the user allows.
    backend().setConsent(Consent::grant);
    injector->requestAccess();
    ASSERT_TRUE(eventually([&] { return injector->canPost(); }));
    EXPECT_EQ(backend().calls("CreateSession").size(), 2u);
    EXPECT_NE(backend().calls("Start").at(0).session, backend().calls("Start").at(1).session);
    injector->post(move);
    ASSERT_TRUE(backend().waitForCall("NotifyPointerMotion"));
    const auto moves = backend().calls("NotifyPointerMotion");
    ASSERT_EQ(moves.size(), 1u); // the two posted before consent went nowhere
    EXPECT_EQ(moves[0].session, backend().calls("Start").at(1).session);
}

TEST_F(PortalInputInjectorTest, ASessionClosedByTheDesktopLetsGoOfEverything) {
    auto injector = makeInjector();
    injector->portal()->start();
    ASSERT_TRUE(eventually([&] { return injector->canPost(); })) << desktop_.frontendLog();
    MouseEvent down;
    down.type = MouseEventType::leftMouseDown;
    down.flags = EventFlags::command();
    injector->post(down);
    EXPECT_EQ(injector->currentFlags(), EventFlags::command());
    ASSERT_TRUE(backend().waitForCall("NotifyPointerButton"));

    const int before = accessChanges_;
    ASSERT_TRUE(backend().closeSession());
    // The state changes first, then whoever watches the access hears of it.
    ASSERT_TRUE(eventually([&] { return accessChanges_.load() > before; }));
    EXPECT_EQ(injector->portal()->state(), State::closed);
    EXPECT_FALSE(injector->canPost());
    EXPECT_TRUE(injector->canRequestAccess());
    EXPECT_NE(injector->accessProblem().find("ended"), std::string::npos);
    EXPECT_TRUE(injector->currentFlags().isEmpty());

    // The next session starts with nothing held: its first press is a press, with no stale release before.
    injector->requestAccess();
    ASSERT_TRUE(eventually([&] { return injector->canPost(); }));
    const size_t seen = backend().calls().size();
    down.flags = {};
    injector->post(down);
    ASSERT_TRUE(backend().waitFor([&](const std::vector<Call>& calls) { return calls.size() > seen; }));
    const auto after = backend().calls();
    EXPECT_EQ(after[seen].member, "NotifyPointerButton");
    EXPECT_EQ(after[seen].numbers, (std::vector<double>{BTN_LEFT, 1}));
}

TEST_F(PortalInputInjectorTest, APressPostedBeforeTheDesktopToldOfItsSessionIsKept) {
    // The portal can be posted to before its observers hear that it started. The press goes in there, from
    // the line that says the session started: the bus's own thread, which tells the observers next.
    auto injector = makeInjector();
    MouseEvent down;
    down.type = MouseEventType::leftMouseDown;
    down.flags = EventFlags::command();
    std::atomic<int> pressedAt{-1};
    auto sink = std::make_shared<test::WatchedLogSink>([&](std::string_view line) {
        if (line.find("portal: started") == std::string_view::npos || pressedAt >= 0) return;
        injector->post(down);
        pressedAt = accessChanges_.load();
    });
    const auto previous = setLogSink(sink);
    injector->portal()->start();
    const bool told = eventually([&] { return pressedAt >= 0 && accessChanges_.load() > pressedAt; });
    setLogSink(previous);
    ASSERT_TRUE(told) << desktop_.frontendLog();

    EXPECT_EQ(injector->currentFlags(), EventFlags::command());
    // Its release reaches the desktop after it, as a release.
    MouseEvent up;
    up.type = MouseEventType::leftMouseUp;
    injector->post(up);
    const auto buttons = [](const std::vector<Call>& calls) {
        std::vector<std::vector<double>> out;
        for (const auto& c : calls)
            if (c.member == "NotifyPointerButton") out.push_back(c.numbers);
        return out;
    };
    backend().waitFor([&](const std::vector<Call>& calls) { return buttons(calls).size() >= 2; });
    EXPECT_EQ(buttons(backend().calls()), (std::vector<std::vector<double>>{{BTN_LEFT, 1}, {BTN_LEFT, 0}}));
    EXPECT_TRUE(injector->currentFlags().isEmpty());
}

TEST_F(PortalInputInjectorTest, AnObserverDroppedWhileItRunsIsNotCalledAfterwards) {
    // Whoever drops their observer (an injector going away) may be gone the moment that returns: it must
    // not return while the bus's thread is still inside the observer.
    PortalRemoteDesktop::Options options;
    options.connection.busAddress = desktop_.busAddress();
    PortalRemoteDesktop portal(options);
    std::atomic<bool> inside{false}, release{false}, calledAfterDrop{false}, dropped{false};
    portal.setObserver([&](State state) {
        if (dropped) calledAfterDrop = true;
        if (state != State::closed) return;
        inside = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    portal.start();
    ASSERT_TRUE(eventually([&] { return portal.state() == State::started; })) << desktop_.frontendLog();
    ASSERT_TRUE(backend().closeSession());
    ASSERT_TRUE(eventually([&] { return inside.load(); }));

    std::thread dropper([&] {
        portal.setObserver(nullptr);
        dropped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(dropped.load()); // still waiting for the running call
    release = true;
    dropper.join();
    EXPECT_TRUE(dropped.load());
    portal.start(); // a later change of state calls nobody
    ASSERT_TRUE(eventually([&] { return portal.state() == State::started; }));
    EXPECT_FALSE(calledAfterDrop.load());
}

TEST_F(PortalInputInjectorTest, WithThePointerAloneWhatNeedsKeysIsNotAvailableAndPostsNothing) {
    // KDE's dialog lets the user allow the pointer and not the keyboard.
    backend().setConsent(Consent::grant, PortalRemoteDesktop::kPointer);
    hotKeys_->set(81, 0x7C, 0x40000); // the next workspace, which a swipe would type
    std::shared_ptr<PortalInputInjector> injector = makeInjector();
    injector->portal()->start();
    ASSERT_TRUE(eventually([&] { return injector->canPost(); })) << desktop_.frontendLog();
    EXPECT_FALSE(injector->canPostKeys());
    EXPECT_FALSE(injector->canPostMediaKey(uint16_t(DeckMediaKey::playPause)));
    // The deck's transport keys say that they are not available.
    EXPECT_FALSE(MediaKeyPoster(injector).post(DeckMediaKey::playPause));

    const InjectedEvent needKeys[] = {
        KeyEvent{0x08, true, EventFlags::command(), 0},
        KeyEvent{0x08, false, EventFlags::command(), 0},
        FlagsChangedEvent{EventFlags::shift(), 0},
        SystemDefinedEvent{8, 0, (16 << 16) | SystemDefinedEvent::kKeyDown, -1, 0},
        // A pinch is Ctrl and wheel steps: without the Ctrl the app would scroll.
        MagnifyEvent{0.25, GesturePhase::began, 0},
        MagnifyEvent{0.3, GesturePhase::changed, 0},
        DockSwipeEvent{SwipeAxis::horizontal, 1.0, GesturePhase::ended, 0},
    };
    for (const auto& event : needKeys)
        injector->post(event);
    // A click with a modifier is the click alone, and nothing is counted as held.
    MouseEvent down;
    down.type = MouseEventType::leftMouseDown;
    down.flags = EventFlags::command();
    MouseEvent up = down;
    up.type = MouseEventType::leftMouseUp;
    MouseEvent move;
    move.delta = MouseDelta{5, 0};
    for (const auto& event : {down, up, move})
        injector->post(event);
    EXPECT_TRUE(injector->currentFlags().isEmpty());

    ASSERT_TRUE(backend().waitForCall("NotifyPointerMotion"));
    std::vector<std::string> members;
    for (const auto& c : notifications())
        members.push_back(c.member);
    EXPECT_EQ(members, (std::vector<std::string>{"NotifyPointerButton", "NotifyPointerButton",
                                                 "NotifyPointerMotion"}));
}

TEST_F(PortalInputInjectorTest, AskingAgainForTheKeyboardKeepsThePointerUntilTheNewAnswer) {
    backend().setConsent(Consent::grant, PortalRemoteDesktop::kPointer);
    auto injector = makeInjector();
    injector->portal()->start();
    ASSERT_TRUE(eventually([&] { return injector->canPost(); })) << desktop_.frontendLog();
    const std::string first = backend().calls("Start").at(0).session;
    ASSERT_TRUE(injector->canRequestAccess());
    MouseEvent move;
    move.delta = MouseDelta{1, 1};
    const auto movesIn = [](const std::string& session, size_t count) {
        return [session, count](const std::vector<Call>& calls) {
            return size_t(std::ranges::count_if(calls, [&](const Call& c) {
                       return c.member == "NotifyPointerMotion" && c.session == session;
                   })) == count;
        };
    };

    // The dialog is open: the pointer goes on working, and asking once more waits for it.
    backend().setConsent(Consent::later);
    injector->requestAccess();
    ASSERT_TRUE(backend().waitFor([](const auto& calls) {
        return std::ranges::count_if(calls, [](const Call& c) { return c.member == "Start"; }) == 2;
    }));
    EXPECT_TRUE(injector->canPost());
    EXPECT_FALSE(injector->canRequestAccess());
    EXPECT_NE(injector->accessProblem().find("Waiting"), std::string::npos) << injector->accessProblem();
    injector->post(move);
    ASSERT_TRUE(backend().waitFor(movesIn(first, 1)));

    // Cancelled: the session without the keyboard is the session still, and can be asked again.
    ASSERT_TRUE(backend().answerStart(false));
    ASSERT_TRUE(eventually([&] { return injector->canRequestAccess(); }));
    EXPECT_TRUE(injector->canPost());
    EXPECT_NE(injector->accessProblem().find("not the keyboard"), std::string::npos)
        << injector->accessProblem();
    injector->post(move);
    ASSERT_TRUE(backend().waitFor(movesIn(first, 2)));
    const auto closes = backend().calls("Session.Close");
    EXPECT_TRUE(std::ranges::none_of(closes, [&](const Call& c) { return c.session == first; }));

    // Allowed this time: the new session takes over and the old one is closed.
    backend().setConsent(Consent::grant);
    injector->requestAccess();
    ASSERT_TRUE(eventually([&] { return injector->canPostKeys(); }));
    const std::string fresh = backend().calls("Start").back().session;
    EXPECT_NE(fresh, first);
    EXPECT_TRUE(injector->accessProblem().empty()) << injector->accessProblem();
    EXPECT_FALSE(injector->canRequestAccess());
    ASSERT_TRUE(backend().waitFor([&](const std::vector<Call>& calls) {
        return std::ranges::any_of(
            calls, [&](const Call& c) { return c.member == "Session.Close" && c.session == first; });
    }));
    injector->post(KeyEvent{0x08, true, {}, 0});
    injector->post(KeyEvent{0x08, false, {}, 0});
    ASSERT_TRUE(backend().waitFor([](const std::vector<Call>& calls) { return keys(calls).size() == 2; }));
    for (const auto& c : backend().calls("NotifyKeyboardKeycode"))
        EXPECT_EQ(c.session, fresh);
}

// A session this side closes while the user holds a drag, through a desktop that takes 30 ms over each call,
// so that motions are still on their way: at the end, or when a grant with the keyboard replaces one without.
// The desktop gets the button's release before it sees the session closed: a desktop may keep a button down
// for a client whose session closed.
TEST_F(PortalInputInjectorTest, ASessionClosedMidDragHasTheButtonReleasedFirst) {
    using namespace std::chrono_literals;
    enum class Closed { atTheEnd, byANewGrant };
    for (const Closed closed : {Closed::atTheEnd, Closed::byANewGrant}) {
        SCOPED_TRACE(closed == Closed::atTheEnd ? "at the end" : "by a new grant");
        backend().setNotifyDelay(0ms);
        backend().setConsent(Consent::grant,
                             closed == Closed::byANewGrant
                                 ? PortalRemoteDesktop::kPointer
                                 : PortalRemoteDesktop::kPointer | PortalRemoteDesktop::kKeyboard);
        auto injector = makeInjector();
        injector->portal()->start();
        ASSERT_TRUE(eventually([&] { return injector->canPost(); })) << desktop_.frontendLog();
        const std::string session = backend().calls("Start").back().session;
        backend().setNotifyDelay(30ms);
        MouseEvent down;
        down.type = MouseEventType::leftMouseDown;
        injector->post(down);
        MouseEvent drag;
        drag.type = MouseEventType::leftMouseDragged;
        drag.delta = MouseDelta{2, 1};
        for (int i = 0; i < 60; ++i)
            injector->post(drag);
        ASSERT_TRUE(backend().waitForCall("NotifyPointerMotion"));
        if (closed == Closed::atTheEnd) {
            injector.reset();
        } else {
            backend().setConsent(Consent::grant);
            injector->requestAccess();
            ASSERT_TRUE(eventually([&] { return injector->canPostKeys(); }));
        }
        // The frontend answers each call at once and hands it on: the desktop works through them afterwards.
        backend().setNotifyDelay(0ms);
        ASSERT_TRUE(backend().waitFor([&](const std::vector<Call>& calls) {
            return std::ranges::any_of(
                calls, [&](const Call& c) { return c.member == "Session.Close" && c.session == session; });
        }));

        EXPECT_EQ(backend().buttonAndClose(session), (std::vector<std::string>{"press", "release", "close"}));
        injector.reset();
    }
}

TEST_F(PortalInputInjectorTest, AScrollEndsWithOneFinishAndTheDesktopCoastsIt) {
    // The hub's own scroll poster, fast enough at the lift to coast for a second on its own.
    std::shared_ptr<PortalInputInjector> injector = makeInjector();
    injector->portal()->start();
    ASSERT_TRUE(eventually([&] { return injector->canPost(); })) << desktop_.frontendLog();
    ScrollPoster scroll(injector);
    double t = 0;
    for (int i = 1; i <= 10; ++i, t += 0.008)
        scroll.apply(ScrollFrame{1, {0, -12.0 * i}, {0, -1500}}, t);
    scroll.finish();
    for (int i = 0; i < 200; ++i, t += 0.008)
        scroll.tick(t);
    scroll.apply(ScrollFrame{2, {0, 30}, {0, 0}}, t); // the next scroll, the other way
    scroll.finish();
    ASSERT_TRUE(backend().waitFor([](const std::vector<Call>& calls) {
        return std::ranges::count_if(calls, [](const Call& c) { return c.finish(); }) == 2;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // anything still on its way
    std::vector<Call> axes = backend().calls("NotifyPointerAxis");
    // Each scroll: motion one way, then one finish; nothing of the first comes after its finish.
    ASSERT_GE(axes.size(), 4u);
    const auto firstFinish = std::ranges::find_if(axes, [](const Call& c) { return c.finish(); });
    ASSERT_NE(firstFinish, axes.end());
    for (auto it = axes.begin(); it != firstFinish; ++it)
        EXPECT_GT(it->numbers[1], 0); // downwards
    for (auto it = firstFinish + 1; it != axes.end() - 1; ++it)
        EXPECT_LT(it->numbers[1], 0) << "momentum of the first scroll after its finish";
    EXPECT_TRUE(axes.back().finish());
}

// A set-up still waiting on the desktop's dialog, given up by asking again or by quitting: its dialog goes
// with it (the desktop sees its request closed), and allowing in it afterwards starts nothing.
TEST_F(PortalInputInjectorTest, AStartGivenUpTakesItsDialogDownAndALateAllowStartsNothing) {
    struct Case {
        const char* name;
        bool quits;
    };
    for (const Case c : {Case{"asked again", false}, Case{"quit", true}}) {
        SCOPED_TRACE(c.name);
        backend().setConsent(Consent::later);
        PortalRemoteDesktop::Options options;
        options.connection.busAddress = desktop_.busAddress();
        options.answerBound = std::chrono::milliseconds(200);
        auto injector =
            std::make_unique<PortalInputInjector>(hotKeys_, std::make_shared<PortalRemoteDesktop>(options));
        const size_t starts = backend().calls("Start").size();
        const auto started = [&](size_t count) {
            return backend().waitFor([&](const std::vector<Call>& calls) {
                return size_t(std::ranges::count_if(
                           calls, [](const Call& call) { return call.member == "Start"; })) == count;
            });
        };
        injector->portal()->start();
        ASSERT_TRUE(started(starts + 1)) << desktop_.frontendLog();
        const std::string abandoned = backend().calls("Start").back().session;
        // Past its bound the dialog may be hidden somewhere: the user may ask again.
        ASSERT_TRUE(eventually([&] { return injector->canRequestAccess(); }));
        if (c.quits) {
            injector.reset();
        } else {
            injector->requestAccess();
            ASSERT_TRUE(started(starts + 2));
        }

        EXPECT_TRUE(backend().waitFor([&](const std::vector<Call>& calls) {
            return std::ranges::any_of(calls, [&](const Call& call) {
                return call.member == "Request.Close" && call.session == abandoned;
            });
        })) << "the first dialog stays up";
        EXPECT_FALSE(backend().answerStart(abandoned, true)) << "the first dialog could still be answered";
        if (injector) {
            // The dialog asked again is the one that counts.
            ASSERT_TRUE(backend().answerStart(backend().calls("Start").back().session, true));
            ASSERT_TRUE(eventually([&] { return injector->canPost(); }));
            MouseEvent move;
            move.delta = MouseDelta{2, 2};
            injector->post(move);
            ASSERT_TRUE(backend().waitForCall("NotifyPointerMotion"));
        }
        EXPECT_EQ(std::ranges::count(backend().runningSessions(), abandoned), 0)
            << "the desktop runs a remote control session nobody asked for";
        for (const auto& call : notifications())
            EXPECT_NE(call.session, abandoned) << call.member;
    }
}

// A finger scrolls the same way whichever desktop's backend serves the portal: KDE's turns the smooth
// vertical value around before its compositor takes it, so it goes out turned there; its wheel steps and
// horizontal value, and everything through other backends, go as they are. Which backend serves is the one
// the frontend picks, by its own rules: beside the declarations it drops, too.
TEST(PortalRemoteDesktopTest, SmoothScrollingIsSentSoThatItArrivesTheSameWayBehindEveryBackend) {
    struct Case {
        const char* name;
        test::PortalTestDesktop::Setup setup;
        double vertical; // the sign of a scroll downwards as sent
    };
    const std::string remoteDesktop = "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;\n";
    const Case cases[] = {
        {"a desktop that takes it as sent", {}, 1.0},
        {"KDE",
         {.desktop = "KDE", .busName = "org.freedesktop.impl.portal.desktop.kde", .portalFile = "kde"},
         -1.0},
        {"KDE, beside a declaration whose bus name is not one",
         {.desktop = "KDE",
          .busName = "org.freedesktop.impl.portal.desktop.kde",
          .portalFile = "kde",
          .otherPortals = {{"a.portal", "[portal]\nDBusName=org.1bad\n" + remoteDesktop + "UseIn=KDE\n"}}},
         -1.0},
        {"KDE's backend on another desktop, beside a declaration without UseIn",
         {.desktop = "sway",
          .busName = "org.freedesktop.impl.portal.desktop.kde",
          .portalFile = "kde",
          .useIn = "KDE",
          .otherPortals = {{"a.portal",
                            "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.a\n" + remoteDesktop}}},
         -1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PortalTestDesktop desktop(c.setup);
        if (!desktop.failure().empty()) GTEST_SKIP() << desktop.failure();
        // The choice is read from the frontend's own environment, as the program reads its session's.
        const auto environment = desktop.environment();
        PortalRemoteDesktop::Options options;
        options.connection.busAddress = desktop.busAddress();
        options.backends = PortalBackendChoice::fromEnvironment([&](const char* name) {
            const std::string prefix = std::string(name) + "=";
            for (const auto& entry : environment)
                if (entry.starts_with(prefix)) return entry.substr(prefix.size());
            return std::string();
        });
        PortalInputInjector injector(std::make_shared<test::FakeHotKeyProvider>(),
                                     std::make_shared<PortalRemoteDesktop>(options));
        injector.portal()->start();
        ASSERT_TRUE(eventually([&] { return injector.canPost(); })) << desktop.frontendLog();

        // Down and to the right, then a pinch's zoom in (wheel steps up).
        for (const auto phase : {GesturePhase::began, GesturePhase::changed, GesturePhase::ended}) {
            ScrollEvent scroll;
            scroll.wheelCount = 2;
            scroll.wheel1 = phase == GesturePhase::ended ? 0 : -20;
            scroll.wheel2 = phase == GesturePhase::ended ? 0 : -20;
            scroll.scrollPhase = phase;
            injector.post(scroll);
        }
        injector.post(MagnifyEvent{0.25, GesturePhase::began, 0});
        ASSERT_TRUE(desktop.backend().waitForCall("NotifyPointerAxisDiscrete"));
        ASSERT_TRUE(desktop.backend().waitFor([](const std::vector<Call>& calls) {
            return std::ranges::any_of(calls, [](const Call& call) { return call.finish(); });
        }));
        const auto axes = desktop.backend().calls("NotifyPointerAxis");
        ASSERT_GE(axes.size(), 2u);
        for (const auto& axis : axes) {
            if (axis.finish()) continue;
            EXPECT_GT(axis.numbers[1] * c.vertical, 0) << axis.numbers[1];
            EXPECT_GT(axis.numbers[0], 0);
        }
        EXPECT_EQ(desktop.backend().calls("NotifyPointerAxisDiscrete").at(0).numbers,
                  (std::vector<double>{0, -2}));
    }
}

TEST(PortalRemoteDesktopThreadedTest, GoingAwayWithInputQueuedStopsTheSendingFirst) {
    // Quitting while the phone streams: the injector goes with motions still queued and queues the releases
    // of what it holds; the portal's reply handlers keep sending on the bus's thread meanwhile.
    test::PortalTestDesktop desktop;
    if (!desktop.failure().empty()) GTEST_SKIP() << desktop.failure();
    PortalRemoteDesktop::Options options;
    options.connection.busAddress = desktop.busAddress();
    auto hotKeys = std::make_shared<test::FakeHotKeyProvider>();
    for (int round = 0; round < 12; ++round) {
        auto injector =
            std::make_unique<PortalInputInjector>(hotKeys, std::make_shared<PortalRemoteDesktop>(options));
        injector->portal()->start();
        ASSERT_TRUE(eventually([&] { return injector->canPost(); })) << round;
        injector->post(KeyEvent{0x38, true, EventFlags::shift(), 0}); // shift held
        MouseEvent move;
        move.delta = MouseDelta{1, 1};
        for (int i = 0; i < 300; ++i)
            injector->post(move);
        injector.reset();
    }
    // The portal still serves a new session: nothing was left half done.
    PortalInputInjector injector(hotKeys, std::make_shared<PortalRemoteDesktop>(options));
    injector.portal()->start();
    EXPECT_TRUE(eventually([&] { return injector.canPost(); }));
}

TEST(PortalRemoteDesktopTest, FindsTheDesktopsRemoteDesktopBackendsInItsPortalFiles) {
    test::ScopedTemporaryDirectory folder;
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder.path() / name) << text;
    };
    write("gnome.portal", "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gnome\n"
                          "Interfaces=org.freedesktop.impl.portal.Screenshot;"
                          "org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=gnome\n");
    write("gtk.portal", "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gtk\n"
                        "Interfaces=org.freedesktop.impl.portal.FileChooser;\nUseIn=gnome\n");
    write("kde.portal", "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.kde\n"
                        "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=KDE\n");
    write("broken.portal", "DBusName=org.example\n");
    write("notes.txt", "[portal]\nDBusName=org.example.notes\n");
    const std::vector<std::filesystem::path> folders{folder.path(), folder.path() / "missing"};
    struct Case {
        const char* desktop;
        std::vector<std::string> backends;
    };
    const Case cases[] = {
        {"GNOME", {"org.freedesktop.impl.portal.desktop.gnome"}},
        {"ubuntu:GNOME", {"org.freedesktop.impl.portal.desktop.gnome"}},
        {"KDE", {"org.freedesktop.impl.portal.desktop.kde"}},
        {"sway", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortalRemoteDesktop::desktopBackendsFor(folders, c.desktop), c.backends) << c.desktop;
}

// The permission card's title uses the words of the dialog the desktop shows: GNOME's "Remote desktop",
// Plasma's "Remote control requested".
TEST(PortalInputInjectorTitleTest, TheCardIsTitledInTheWordsOfTheDesktopsDialog) {
    const struct {
        std::vector<std::string> backends;
        const char* title;
    } cases[] = {
        {{"org.freedesktop.impl.portal.desktop.gnome"}, "Remote desktop permission needed"},
        {{"org.freedesktop.impl.portal.desktop.kde"}, "Remote control permission needed"},
        {{}, "Remote desktop permission needed"},
    };
    for (const auto& c : cases) {
        PortalRemoteDesktop::Options options;
        options.connection.busAddress = "unix:path=/nonexistent/velto-test-bus";
        options.desktopBackends = c.backends;
        PortalInputInjector injector(std::make_shared<test::FakeHotKeyProvider>(),
                                     std::make_shared<PortalRemoteDesktop>(options));
        EXPECT_EQ(injector.accessTitle(), c.title);
    }
}

TEST(PortalRemoteDesktopTest, AimsGoToTheSharedScreenWhereTheUserSharesOne) {
    test::PortalTestDesktop desktop(true);
    if (!desktop.failure().empty()) GTEST_SKIP() << desktop.failure();
    PortalRemoteDesktop::Options options;
    options.connection.busAddress = desktop.busAddress();
    PortalInputInjector injector(std::make_shared<test::FakeHotKeyProvider>(),
                                 std::make_shared<PortalRemoteDesktop>(options));
    injector.portal()->start();
    ASSERT_TRUE(eventually([&] { return injector.canPost(); })) << desktop.frontendLog();
    std::vector<std::string> order;
    for (const auto& c : desktop.backend().calls())
        order.push_back(c.member);
    EXPECT_EQ(order, (std::vector<std::string>{"CreateSession", "SelectDevices", "SelectSources", "Start"}));
    using Backend = test::PortalTestBackend;
    EXPECT_EQ(
        injector.displays(),
        (std::vector<DisplayInfo>{
            {Backend::kStreamNode, Rect::make(0, 0, Backend::kStreamWidth, Backend::kStreamHeight), true}}));

    MouseEvent aim;
    aim.aim = Vec2{0.5, 0.25};
    aim.delta = MouseDelta{9, 9}; // not used: the screen takes the aim
    injector.post(aim);
    ASSERT_TRUE(desktop.backend().waitForCall("NotifyPointerMotionAbsolute")) << desktop.frontendLog();
    const auto absolute = desktop.backend().calls("NotifyPointerMotionAbsolute").at(0);
    EXPECT_EQ(absolute.numbers, (std::vector<double>{Backend::kStreamNode, 639.5, 199.75}));
    EXPECT_TRUE(desktop.backend().calls("NotifyPointerMotion").empty());
}

TEST(PortalRemoteDesktopTest, AVersion2PortalKeepsTheConsentWithARestoreToken) {
    // Debian 12's frontend is version 1 and passes no token: this stands on a double of a version 2 one.
    test::PrivateDBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << bus.failure();
    test::PortalFrontendDouble frontend(bus.address());
    ASSERT_TRUE(frontend.failure().empty()) << frontend.failure();
    test::ScopedTemporaryDirectory folder;
    PortalRemoteDesktop::Options options;
    options.connection.busAddress = bus.address();
    options.tokenFile = folder.path() / "remote-desktop-token";

    for (int run = 1; run <= 2; ++run) {
        PortalRemoteDesktop portal(options);
        portal.start();
        ASSERT_TRUE(eventually([&] { return portal.state() == State::started; })) << run;
        EXPECT_EQ(portal.version(), 2u);
    }
    const auto selects = frontend.selectDevicesOptions();
    ASSERT_EQ(selects.size(), 2u);
    for (const auto& select : selects)
        EXPECT_EQ(select.at("persist_mode").get<uint32_t>(), 2u);
    EXPECT_FALSE(selects[0].contains("restore_token"));
    EXPECT_EQ(selects[1].at("restore_token").get<std::string>(), "restore-1");
    // The token is single use: the second start's token replaces it, readable by the owner only.
    EXPECT_EQ(test::readWholeFile(*options.tokenFile), "restore-2\n");
    struct stat st {};
    ASSERT_EQ(::stat(options.tokenFile->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The token is read only from a regular file of the user's own in the checked folder, each time it is
// wanted: what stands at its name after the start (a pipe nobody writes to, a link, a second name of another
// file, another user's file) holds nothing up and is not sent as the token, and the next token replaces it
// without writing through.
TEST(PortalRemoteDesktopTest, TheRestoreTokenIsReadOnlyFromTheUsersOwnFile) {
    test::PrivateDBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << bus.failure();
    test::PortalFrontendDouble frontend(bus.address());
    ASSERT_TRUE(frontend.failure().empty()) << frontend.failure();
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& token, const std::filesystem::path& elsewhere)> plant;
        bool needsRoot = false;
    };
    const auto planted = [](const std::filesystem::path& file) {
        std::ofstream(file) << "planted\n";
        ::chmod(file.c_str(), 0644);
    };
    const Case cases[] = {
        {"a pipe nobody writes to",
         [](const std::filesystem::path& token, const auto&) { ::mkfifo(token.c_str(), 0600); }},
        {"a link to a file elsewhere",
         [&](const std::filesystem::path& token, const std::filesystem::path& elsewhere) {
             planted(elsewhere);
             std::filesystem::create_symlink(elsewhere, token);
         }},
        {"a second name of another file",
         [&](const std::filesystem::path& token, const std::filesystem::path& elsewhere) {
             planted(elsewhere);
             std::filesystem::create_hard_link(elsewhere, token);
         }},
        {"another user's file",
         [&](const std::filesystem::path& token, const auto&) {
             planted(token);
             ::lchown(token.c_str(), 65534, 65534);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        test::ScopedTemporaryDirectory folder;
        const auto elsewhere = folder.path() / "elsewhere";
        PortalRemoteDesktop::Options options;
        options.connection.busAddress = bus.address();
        options.tokenFile = folder.path() / "remote-desktop-token";
        c.plant(*options.tokenFile, elsewhere);
        const auto asked = frontend.selectDevicesOptions().size();
        {
            PortalRemoteDesktop portal(options);
            portal.start();
            EXPECT_TRUE(eventually([&] { return portal.state() == State::started; }));
            // A reader still waiting on the pipe is let go, so that the portal can end.
            if (const int writer = ::open(options.tokenFile->c_str(), O_WRONLY | O_NONBLOCK); writer >= 0)
                ::close(writer);
        }
        const auto selects = frontend.selectDevicesOptions();
        EXPECT_EQ(selects.size(), asked + 1) << "the set-up did not go on";
        if (selects.size() > asked)
            EXPECT_FALSE(selects.back().contains("restore_token"))
                << selects.back().at("restore_token").get<std::string>();
        struct stat st {};
        ASSERT_EQ(::lstat(options.tokenFile->c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (S_ISREG(st.st_mode))
            EXPECT_EQ(test::readWholeFile(*options.tokenFile),
                      "restore-" + std::to_string(frontend.startedSessions()) + "\n");
        if (std::filesystem::exists(elsewhere)) {
            EXPECT_EQ(test::readWholeFile(elsewhere), "planted\n") << "written through";
            ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u) << "narrowed through";
        }
    }
}

TEST(PortalRemoteDesktopTest, WithoutAPortalItIsUnavailable) {
    test::PrivateDBus bus; // a bus where no portal runs
    if (!bus.isRunning()) GTEST_SKIP() << bus.failure();
    PortalRemoteDesktop::Options options;
    options.connection.busAddress = bus.address();
    std::atomic<int> changes{0}; // before the portal, which may call its observer until it goes
    PortalRemoteDesktop portal(options);
    portal.setObserver([&](State) { ++changes; });
    portal.start();
    // The observer hears of a change just after it is made.
    ASSERT_TRUE(eventually([&] { return changes.load() >= 2; }));
    EXPECT_EQ(portal.state(), State::unavailable);
    EXPECT_FALSE(portal.problem().empty());
    EXPECT_EQ(changes.load(), 2); // starting, then unavailable
}

} // namespace
} // namespace velto
