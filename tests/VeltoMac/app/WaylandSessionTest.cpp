// The program in a Wayland session: velto-mac on a private session bus whose desktop portal is the real
// xdg-desktop-portal with the test backend behind it. velto-phone pairs with it and plays its tour; what the
// backend receives is the input a compositor would get.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/PortalTestBackend.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <map>
#include <set>
// Last: Xlib's macros would reach into the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velto {
namespace {

using Call = test::PortalTestBackend::Call;

// "control-port 4711" and "device-id …" lines of the ready file.
std::map<std::string, std::string> readyValues(const std::filesystem::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string key, value;
    while (in >> key >> value)
        values[key] = value;
    return values;
}

bool isModifier(int key) {
    static const std::set<int> modifiers{KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTSHIFT, KEY_RIGHTSHIFT,
                                         KEY_LEFTALT,  KEY_RIGHTALT,  KEY_LEFTMETA,  KEY_RIGHTMETA};
    return modifiers.contains(key);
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
    // velto-mac on this portal, with a pairing window open; listening once this returns.
    void startMac() {
        mac_.setProcessEnvironment(environment());
        mac_.start(VELTO_APP_PROGRAM,
                   {"--state-dir", QString::fromStdString((folder_.path() / "state").string()),
                    "--open-pairing-window", "--pairing-code-file", QString::fromStdString(code().string()),
                    "--ready-file", QString::fromStdString(ready().string()), "--print-log"});
        ASSERT_TRUE(mac_.waitForStarted(10000));
        ASSERT_TRUE(waitForFile(ready())) << mac_.readAllStandardError().toStdString();
        ASSERT_TRUE(waitForFile(code()));
    }
    // velto-phone pairs with it and plays `script`.
    void pairAndPlay(const QString& script) {
        const auto key = folder_.path() / "phone.key";
        auto values = readyValues(ready());
        std::filesystem::remove(ready());
        phone({"pair", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
               "--desktop-id", QString::fromStdString(values["device-id"]), "--code-file",
               QString::fromStdString(code().string()), "--key-file", QString::fromStdString(key.string())});
        // The listener comes back with the phone's key.
        ASSERT_TRUE(waitForFile(ready()));
        values = readyValues(ready());
        phone({"stream", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
               "--key-file", QString::fromStdString(key.string()), "--script", script});
    }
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

    double dx = 0, dy = 0, travelled = 0;
    std::vector<std::pair<int, int>> buttons, keys;
    std::vector<Call> axes;
    for (const auto& c : desktop_.backend().calls()) {
        if (c.member == "NotifyPointerMotion") {
            dx += c.numbers[0];
            dy += c.numbers[1];
            travelled += std::abs(c.numbers[0]) + std::abs(c.numbers[1]);
        } else if (c.member == "NotifyPointerButton") {
            buttons.emplace_back(int(c.numbers[0]), int(c.numbers[1]));
        } else if (c.member == "NotifyPointerAxis") {
            axes.push_back(c);
        } else if (c.member == "NotifyKeyboardKeycode") {
            keys.emplace_back(int(c.numbers[0]), int(c.numbers[1]));
        }
    }
    // The square comes back to where it began; the drag of (80, 40) is what remains, accelerated alike on
    // both axes.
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
