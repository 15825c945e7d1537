// The program in a Wayland session: velto-mac on a private session bus whose desktop portal is the real
// xdg-desktop-portal with the test backend behind it. velto-phone pairs with it and plays its tour; what the
// backend receives is the input a compositor would get. And the program quitting in the middle of it all.

#include "platform/linux/JsonFileUserDefaults.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/MenuAppScene.h"
#include "tests/support/PortalTestBackend.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
// Last: Xlib's macros would reach into the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// glib's headers come after Qt's.
// clang-format off
#include <atspi/atspi.h>
// clang-format on

namespace velto {
namespace {

using Call = test::PortalTestBackend::Call;
using namespace std::chrono_literals;

bool isModifier(int key) {
    static const std::set<int> modifiers{KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTSHIFT, KEY_RIGHTSHIFT,
                                         KEY_LEFTALT,  KEY_RIGHTALT,  KEY_LEFTMETA,  KEY_RIGHTMETA};
    return modifiers.contains(key);
}

// The check box named `name` among the accessible objects of process `pid`, searched breadth first; null when
// there is none (yet). The caller unrefs it.
AtspiAccessible* checkBoxOf(pid_t pid, const std::string& name) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    std::deque<AtspiAccessible*> queue;
    for (int i = 0, n = atspi_accessible_get_child_count(desktop, nullptr); i < n; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (app && atspi_accessible_get_process_id(app, nullptr) == guint(pid))
            queue.push_back(app);
        else if (app)
            g_object_unref(app);
    }
    g_object_unref(desktop);
    AtspiAccessible* found = nullptr;
    for (int visited = 0; !queue.empty() && visited < 20000; ++visited) {
        AtspiAccessible* next = queue.front();
        queue.pop_front();
        gchar* label = found ? nullptr : atspi_accessible_get_name(next, nullptr);
        if (label && atspi_accessible_get_role(next, nullptr) == ATSPI_ROLE_CHECK_BOX && name == label) {
            found = next;
        } else if (!found) {
            for (int i = 0, n = atspi_accessible_get_child_count(next, nullptr); i < n; ++i)
                if (AtspiAccessible* child = atspi_accessible_get_child_at_index(next, i, nullptr))
                    queue.push_back(child);
        }
        g_free(label);
        if (next != found) g_object_unref(next);
    }
    for (AtspiAccessible* left : queue)
        g_object_unref(left);
    return found;
}

bool isChecked(AtspiAccessible* box) {
    atspi_accessible_clear_cache(box);
    AtspiStateSet* states = atspi_accessible_get_state_set(box);
    const bool checked = states && atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
    if (states) g_object_unref(states);
    return checked;
}

// A stored setting of the program's, read from its file as the next start would.
std::optional<bool> storedFlag(const std::filesystem::path& state, const std::string& key) {
    return JsonFileUserDefaults(std::string(UserDefaults::standardDomain), state / "defaults").boolean(key);
}

class WaylandSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELTO_REQUIRE_DISPLAY();
        if (!desktop_.failure().empty()) GTEST_SKIP() << desktop_.failure();
        std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all);
        std::ofstream(folder_.path() / "lsan.supp") << test::kQtLeakSuppressions;
    }
    void TearDown() override {
        if (mac_.state() == QProcess::NotRunning) return;
        mac_.terminate();
        mac_.waitForFinished(30000);
    }

    QProcessEnvironment environment() const {
        auto env = QProcessEnvironment::systemEnvironment();
        for (const auto& entry : desktop_.environment()) {
            const auto equals = entry.find('=');
            env.insert(QString::fromStdString(entry.substr(0, equals)),
                       QString::fromStdString(entry.substr(equals + 1)));
        }
        // A Wayland session, whose XWayland display Qt draws on here.
        env.insert("WAYLAND_DISPLAY", "wayland-velto-test");
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder_.path().string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((folder_.path() / "config").string()));
        env.insert("LSAN_OPTIONS",
                   QString::fromStdString("suppressions=" + (folder_.path() / "lsan.supp").string()));
        return env;
    }
    // Runs velto-phone to its end; its output on failure.
    void phone(const QStringList& arguments) {
        QProcess phone;
        phone.setProcessEnvironment(environment());
        phone.start(VELTO_PHONE_PROGRAM, arguments);
        ASSERT_TRUE(phone.waitForFinished(60000)) << arguments.join(' ').toStdString();
        EXPECT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
    }
    bool waitForFile(const std::filesystem::path& file) {
        return test::spinUntil(
            [&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; }, 30000);
    }
    // The hub's log so far.
    std::string macLog() {
        log_ += mac_.readAllStandardOutput().toStdString();
        return log_;
    }
    // velto-mac on this portal with its state in `state`, its hub log printed, and these further arguments.
    void launchMac(const std::filesystem::path& state, const QStringList& more,
                   QProcessEnvironment env = {}) {
        mac_.setProcessEnvironment(env.isEmpty() ? environment() : env);
        mac_.start(VELTO_APP_PROGRAM,
                   QStringList{"--state-dir", QString::fromStdString(state.string()), "--ready-file",
                               QString::fromStdString(ready().string()), "--print-log"} +
                       more);
    }
    // velto-mac on this portal, with a pairing window open; listening once this returns.
    void startMac() {
        launchMac(folder_.path() / "state",
                  {"--open-pairing-window", "--pairing-code-file", QString::fromStdString(code().string())});
        ASSERT_TRUE(mac_.waitForStarted(10000));
        ASSERT_TRUE(waitForFile(ready())) << mac_.readAllStandardError().toStdString();
        ASSERT_TRUE(waitForFile(code()));
    }
    // velto-phone pairs with it and plays `script`.
    // velto-phone pairs with it; the arguments of a stream to it once this returns.
    QStringList pair() {
        const auto key = folder_.path() / "phone.key";
        auto values = test::readyValues(ready());
        std::filesystem::remove(ready());
        phone({"pair", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
               "--desktop-id", QString::fromStdString(values["device-id"]), "--code-file",
               QString::fromStdString(code().string()), "--key-file", QString::fromStdString(key.string())});
        // The listener comes back with the phone's key.
        EXPECT_TRUE(waitForFile(ready()));
        values = test::readyValues(ready());
        return {"stream",
                "--host",
                "127.0.0.1",
                "--port",
                QString::fromStdString(values["control-port"]),
                "--key-file",
                QString::fromStdString(key.string())};
    }
    // velto-phone pairs with it and plays `script`.
    void pairAndPlay(const QString& script) { phone(pair() + QStringList{"--script", script}); }
    std::filesystem::path ready() const { return folder_.path() / "ready"; }
    std::filesystem::path code() const { return folder_.path() / "code"; }

    test::PortalTestDesktop desktop_;
    test::ScopedTemporaryDirectory folder_;
    QProcess mac_;
    std::string log_;
};

TEST_F(WaylandSessionTest, ThePhonesTourReachesTheCompositorThroughThePortal) {
    ASSERT_NO_FATAL_FAILURE(startMac());
    // The user consented when the program asked; the answer is on its way while the phone pairs.
    ASSERT_TRUE(desktop_.backend().waitForCall("Start")) << desktop_.frontendLog();
    EXPECT_EQ(desktop_.backend().calls("CreateSession").size(), 1u);
    ASSERT_NO_FATAL_FAILURE(pairAndPlay("tour"));
    // The chord of the swipe is the tour's last input.
    ASSERT_TRUE(desktop_.backend().waitFor([](const std::vector<Call>& calls) {
        for (const auto& c : calls)
            if (c.member == "NotifyKeyboardKeycode" && !isModifier(int(c.numbers[0]))) return true;
        return false;
    })) << macLog();
    test::spin(300);

    // The drag's motions are those while its button (the second press) is held.
    double dx = 0, dy = 0, travelled = 0;
    std::vector<std::pair<int, int>> buttons, keys;
    std::vector<Call> axes;
    for (const auto& c : desktop_.backend().calls()) {
        if (c.member == "NotifyPointerMotion") {
            travelled += std::abs(c.numbers[0]) + std::abs(c.numbers[1]);
            if (buttons.size() == 3) {
                dx += c.numbers[0];
                dy += c.numbers[1];
            }
        } else if (c.member == "NotifyPointerButton") {
            buttons.emplace_back(int(c.numbers[0]), int(c.numbers[1]));
        } else if (c.member == "NotifyPointerAxis") {
            axes.push_back(c);
        } else if (c.member == "NotifyKeyboardKeycode") {
            keys.emplace_back(int(c.numbers[0]), int(c.numbers[1]));
        }
    }
    // The square and the drag were moved; the drag of (80, 40) is accelerated alike on both axes. (Not the
    // sum of all: on a busy machine the square's sides arrive bunched and are accelerated unlike each other.)
    EXPECT_GT(travelled, 480);
    EXPECT_GT(dx, 40);
    EXPECT_GT(dy, 20);
    EXPECT_NEAR(dx / dy, 2.0, 0.35) << dx << ", " << dy;
    // The click, then the drag's press and release.
    EXPECT_EQ(buttons,
              (std::vector<std::pair<int, int>>{{BTN_LEFT, 1}, {BTN_LEFT, 0}, {BTN_LEFT, 1}, {BTN_LEFT, 0}}));
    // Scrolling down, then up, each series closed by one finish with nothing of it after: the desktop coasts
    // it from there.
    ASSERT_FALSE(axes.empty());
    EXPECT_EQ(std::ranges::count_if(axes, [](const Call& a) { return a.finish(); }), 2);
    const auto firstFinish = std::ranges::find_if(axes, [](const Call& a) { return a.finish(); });
    ASSERT_NE(firstFinish, axes.end());
    EXPECT_NE(firstFinish, axes.begin());
    for (auto a = axes.begin(); a != firstFinish; ++a)
        EXPECT_GT(a->numbers[1], 0);
    ASSERT_NE(firstFinish + 1, axes.end());
    for (auto a = firstFinish + 1; a + 1 < axes.end(); ++a)
        EXPECT_LT(a->numbers[1], 0) << "the first scroll went on after its finish";
    EXPECT_TRUE(axes.back().finish());
    // The swipe's workspace shortcut: its modifiers down, the key pressed and let go, the modifiers let go;
    // every key released.
    ASSERT_GE(keys.size(), 4u);
    size_t k = 0;
    while (k < keys.size() && isModifier(keys[k].first) && keys[k].second == 1)
        ++k;
    ASSERT_GE(k, 1u);
    ASSERT_LT(k + 1, keys.size());
    EXPECT_FALSE(isModifier(keys[k].first));
    EXPECT_EQ(keys[k + 1], (std::pair<int, int>{keys[k].first, 0}));
    std::map<int, int> held;
    for (const auto& [code, state] : keys)
        held[code] += state ? 1 : -1;
    for (const auto& [code, count] : held)
        EXPECT_EQ(count, 0) << "key " << code << " left down";
}

TEST_F(WaylandSessionTest, QuittingWhileThePhoneStreamsAndAPressWaitsOnAFrozenAppEndsCleanly) {
    // The whole program at quit: the phone streams into a compositor that answers input slowly (so input
    // waits in the program), two taps of a deck key wait on an application that stopped answering for its
    // menu, and a setting was changed in the settings window just before. SIGTERM ends the program with
    // status 0 within the bound, with no sanitizer report and the setting in its file. Again and again, so
    // that a race shows.
    constexpr int kRounds = 6;
    constexpr int kBoundMs = 20000;
    const std::string setting = "com.velto.mac.displayPace.halved";
    const auto data = folder_.path() / "data";
    // The accessibility bus on the session bus, where the program's own controls are found as well.
    test::MenuAppScene scene(test::appDisplay(), data, desktop_.busAddress());
    if (!scene.failure().empty()) GTEST_SKIP() << scene.failure();
    const auto state = folder_.path() / "state";
    {
        JsonFileUserDefaults defaults(std::string(UserDefaults::standardDomain), state / "defaults");
        scene.bindMenuKey(defaults);
    }
    auto env = environment();
    env.insert("XDG_DATA_HOME", QString::fromStdString(data.string()));
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    env.remove("AT_SPI_BUS_ADDRESS");
    desktop_.backend().setNotifyDelay(30ms);

    const auto ready = this->ready();
    const auto code = this->code();
    const auto key = folder_.path() / "phone.key";
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        std::filesystem::remove(ready);
        QStringList more{"--open-settings", "connection"};
        // Paired in the first round; the later ones start on the same state.
        if (round == 1)
            more += {"--open-pairing-window", "--pairing-code-file", QString::fromStdString(code.string())};
        launchMac(state, more, env);
        ASSERT_TRUE(mac_.waitForStarted(10000));
        ASSERT_TRUE(waitForFile(ready)) << mac_.readAllStandardError().toStdString();
        auto values = test::readyValues(ready);
        if (round == 1) {
            ASSERT_TRUE(waitForFile(code));
            std::filesystem::remove(ready);
            phone({"pair", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
                   "--desktop-id", QString::fromStdString(values["device-id"]), "--code-file",
                   QString::fromStdString(code.string()), "--key-file",
                   QString::fromStdString(key.string())});
            ASSERT_TRUE(waitForFile(ready));
            values = test::readyValues(ready);
        }

        scene.freeze();
        const auto motions = desktop_.backend().calls("NotifyPointerMotion").size();
        QProcess streaming;
        streaming.setProcessEnvironment(environment());
        streaming.start(VELTO_PHONE_PROGRAM, {"stream", "--host", "127.0.0.1", "--port",
                                              QString::fromStdString(values["control-port"]), "--key-file",
                                              QString::fromStdString(key.string()), "--script", "demo",
                                              "--seconds", "600", "--press-slot", "0", "--presses", "2"});
        ASSERT_TRUE(scene.waitForWalk(30000)) << macLog();
        ASSERT_TRUE(desktop_.backend().waitFor(
            [&](const std::vector<Call>& calls) {
                return std::count_if(calls.begin(), calls.end(), [](const Call& c) {
                           return c.member == "NotifyPointerMotion";
                       }) > long(motions);
            },
            30s))
            << macLog();

        // The user turns a setting over just before the quit.
        AtspiAccessible* box = nullptr;
        ASSERT_TRUE(test::spinUntil(
            [&] { return (box = checkBoxOf(mac_.processId(), "Run the phone at 60Hz")); }, 30000))
            << "the settings window's switch never showed";
        const bool before = isChecked(box);
        AtspiAction* action = atspi_accessible_get_action_iface(box);
        ASSERT_TRUE(action && atspi_action_do_action(action, 0, nullptr));
        EXPECT_TRUE(test::spinUntil([&] { return isChecked(box) != before; }, 10000));
        g_object_unref(action);
        g_object_unref(box);

        QElapsedTimer quitting;
        quitting.start();
        mac_.terminate();
        ASSERT_TRUE(mac_.waitForFinished(kBoundMs)) << "still running after " << kBoundMs << " ms";
        std::fprintf(stderr, "[ quit     ] round %d: %lld ms\n", round, (long long)quitting.elapsed());
        const std::string errors = mac_.readAllStandardError().toStdString();
        EXPECT_EQ(mac_.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(mac_.exitCode(), 0) << errors;
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
        EXPECT_EQ(storedFlag(state, setting), std::optional<bool>(!before));

        streaming.kill();
        streaming.waitForFinished(10000);
        scene.thaw();
        log_.clear();
    }
}

TEST_F(WaylandSessionTest, QuittingMidScrollPostsNothingOfTheScrollAfterItsFinish) {
    // SIGTERM while the phone scrolls (at a fast phone's rate, so that frames are in flight): nothing of the
    // scroll comes after the finish its release posts, though the pump may still hand over frames it had
    // received. Again and again, so that a race shows. (Whether that finish reaches the desktop is the
    // portal's: input it still has queued when it closes is dropped.)
    constexpr int kRounds = 6;
    constexpr int kBoundMs = 20000;
    const auto state = folder_.path() / "state";
    const auto key = folder_.path() / "phone.key";
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        std::filesystem::remove(ready());
        QStringList more;
        if (round == 1)
            more = {"--open-pairing-window", "--pairing-code-file", QString::fromStdString(code().string())};
        launchMac(state, more);
        ASSERT_TRUE(mac_.waitForStarted(10000));
        ASSERT_TRUE(waitForFile(ready())) << mac_.readAllStandardError().toStdString();
        auto values = test::readyValues(ready());
        if (round == 1) {
            ASSERT_TRUE(waitForFile(code()));
            std::filesystem::remove(ready());
            phone({"pair", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
                   "--desktop-id", QString::fromStdString(values["device-id"]), "--code-file",
                   QString::fromStdString(code().string()), "--key-file",
                   QString::fromStdString(key.string())});
            ASSERT_TRUE(waitForFile(ready()));
            values = test::readyValues(ready());
        }
        const std::size_t before = desktop_.backend().calls().size();
        // The axis calls of this round.
        const auto axes = [&](const std::vector<Call>& calls) {
            std::vector<Call> found;
            for (std::size_t i = before; i < calls.size(); ++i)
                if (calls[i].member == "NotifyPointerAxis") found.push_back(calls[i]);
            return found;
        };
        QProcess streaming;
        streaming.setProcessEnvironment(environment());
        streaming.start(VELTO_PHONE_PROGRAM, {"stream", "--host", "127.0.0.1", "--port",
                                              QString::fromStdString(values["control-port"]), "--key-file",
                                              QString::fromStdString(key.string()), "--script", "demo",
                                              "--seconds", "600", "--rate", "1000"});
        // A scroll under way: it has moved, and not finished since.
        ASSERT_TRUE(desktop_.backend().waitFor(
            [&](const std::vector<Call>& calls) {
                const auto a = axes(calls);
                return a.size() >= 2 && !a.back().finish() && !a[a.size() - 2].finish();
            },
            30s))
            << macLog();
        mac_.terminate();
        ASSERT_TRUE(mac_.waitForFinished(kBoundMs)) << "still running after " << kBoundMs << " ms";
        const std::string errors = mac_.readAllStandardError().toStdString();
        EXPECT_EQ(mac_.exitCode(), 0) << errors;
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        streaming.kill();
        streaming.waitForFinished(10000);

        // Between finishes, the demo's scrolls: down and up in turn. A frame of one after its finish would
        // scroll its way again, and leave that scroll open.
        std::vector<bool> downwards;
        bool open = false;
        for (const auto& c : axes(desktop_.backend().calls())) {
            if (!open && !c.finish()) downwards.push_back(c.numbers[1] > 0);
            open = !c.finish();
        }
        ASSERT_FALSE(downwards.empty());
        for (std::size_t i = 1; i < downwards.size(); ++i)
            EXPECT_NE(downwards[i], downwards[i - 1]) << "scroll " << i << " went the way of the one before";
        log_.clear();
    }
}

TEST_F(WaylandSessionTest, AQuitMidDragThroughABusyDesktopReleasesTheButtonBeforeTheSessionCloses) {
    // A desktop that takes 30 ms over each input call, so that input is still on its way at the quit, and
    // the phone holding a drag: the desktop gets the release before the session's close, whatever else of
    // the drag is still on its way (a desktop may keep a button down for a client whose session closed).
    desktop_.backend().setNotifyDelay(30ms);
    ASSERT_NO_FATAL_FAILURE(startMac());
    ASSERT_TRUE(desktop_.backend().waitForCall("Start")) << desktop_.frontendLog();
    const std::string session = desktop_.backend().calls("Start").at(0).session;
    const QStringList stream = pair();
    QProcess streaming;
    streaming.setProcessEnvironment(environment());
    streaming.start(VELTO_PHONE_PROGRAM, stream + QStringList{"--script", "hold"});
    ASSERT_TRUE(desktop_.backend().waitFor(
        [](const std::vector<Call>& calls) {
            return std::ranges::count_if(
                       calls, [](const Call& c) { return c.member == "NotifyPointerMotion"; }) >= 5;
        },
        30s))
        << macLog();

    mac_.terminate();
    ASSERT_TRUE(mac_.waitForFinished(20000)) << "still running 20 s after SIGTERM";
    EXPECT_EQ(mac_.exitCode(), 0) << mac_.readAllStandardError().toStdString();
    streaming.kill();
    streaming.waitForFinished(10000);
    // The desktop works through what the frontend handed on; the close comes last.
    desktop_.backend().setNotifyDelay(0ms);
    ASSERT_TRUE(desktop_.backend().waitFor(
        [&](const std::vector<Call>& calls) {
            return std::ranges::any_of(
                calls, [&](const Call& c) { return c.member == "Session.Close" && c.session == session; });
        },
        30s));
    EXPECT_EQ(desktop_.backend().buttonAndClose(session),
              (std::vector<std::string>{"press", "release", "close"}));
}

// The window's process, as the window manager knows it: 0 when it has none.
unsigned long windowPid(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    unsigned long pid = 0;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && count == 1)
        pid = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    XCloseDisplay(display);
    return pid;
}

TEST_F(WaylandSessionTest, APortalThatHangsAtStartIsAskedAgainOnceItIsBackWithThePanelAsTheDialogsParent) {
    // As at a login where the portal comes up late: it takes the program's first call and does not answer.
    desktop_.pauseFrontend();
    ASSERT_NO_FATAL_FAILURE(startMac());
    EXPECT_FALSE((macLog().find("Accessibility granted") != std::string::npos));
    EXPECT_TRUE(desktop_.backend().calls().empty());

    // It comes back: the program asks by itself, with its panel (on screen, with no tray here) as the
    // parent of the desktop's dialog.
    ASSERT_TRUE(desktop_.startFrontend()) << desktop_.frontendLog();
    ASSERT_TRUE(desktop_.backend().waitForCall("Start")) << macLog();
    const std::string parent = desktop_.backend().calls("Start").at(0).parentWindow;
    ASSERT_TRUE(parent.starts_with("x11:")) << parent;
    EXPECT_EQ(windowPid(std::stoul(parent.substr(4), nullptr, 16)),
              static_cast<unsigned long>(mac_.processId()));
    ASSERT_TRUE(
        test::spinUntil([&] { return (macLog().find("Accessibility granted") != std::string::npos); }, 20000))
        << macLog();

    ASSERT_NO_FATAL_FAILURE(pairAndPlay("tap"));
    ASSERT_TRUE(desktop_.backend().waitFor([](const std::vector<Call>& calls) {
        return std::ranges::count_if(calls,
                                     [](const Call& c) { return c.member == "NotifyPointerButton"; }) == 2;
    })) << macLog();
}

// The first start asks the desktop's consent with the panel (on screen, with no tray here) as the parent of
// its dialog, and the hub log says which frontend the portal choice was made for, and the grant once it
// comes.
TEST_F(WaylandSessionTest, TheFirstConsentDialogBelongsToThePanelAndTheLogSaysTheFrontendAndTheGrant) {
    ASSERT_NO_FATAL_FAILURE(startMac());
    ASSERT_TRUE(desktop_.backend().waitForCall("Start")) << desktop_.frontendLog();
    const std::string parent = desktop_.backend().calls("Start").at(0).parentWindow;
    ASSERT_TRUE(parent.starts_with("x11:")) << "\"" << parent << "\"";
    EXPECT_EQ(windowPid(std::stoul(parent.substr(4), nullptr, 16)),
              static_cast<unsigned long>(mac_.processId()));
    const std::string frontend =
        "input backend: portal \\(xdg-desktop-portal [0-9.]+, RemoteDesktop version [0-9]+\\)";
    for (const auto& said : {frontend + ", asking for consent \u00b7 xtest passed over: ",
                             frontend + ", granted the pointer and the keyboard\n"})
        EXPECT_TRUE(test::spinUntil([&] { return std::regex_search(macLog(), std::regex(said)); }, 20000))
            << said << "\n"
            << macLog();
}

// A second start only brings the first copy's panel forward: it hands over before anything of it reaches the
// portal, so no consent dialog flashes up.
TEST_F(WaylandSessionTest, ASecondStartHandsOverWithoutTouchingThePortal) {
    const auto ready = folder_.path() / "ready";
    mac_.setProcessEnvironment(environment());
    mac_.start(VELTO_APP_PROGRAM, {"--state-dir", QString::fromStdString((folder_.path() / "state").string()),
                                   "--ready-file", QString::fromStdString(ready.string())});
    ASSERT_TRUE(mac_.waitForStarted(10000));
    ASSERT_TRUE(waitForFile(ready)) << mac_.readAllStandardError().toStdString();
    ASSERT_TRUE(desktop_.backend().waitForCall("Start")) << desktop_.frontendLog();
    const size_t calls = desktop_.backend().calls().size();

    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(VELTO_APP_PROGRAM,
                 {"--state-dir", QString::fromStdString((folder_.path() / "second").string())});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("already running"));
    EXPECT_EQ(desktop_.backend().calls().size(), calls);
    EXPECT_EQ(desktop_.backend().calls("CreateSession").size(), 1u);
}

} // namespace
} // namespace velto
