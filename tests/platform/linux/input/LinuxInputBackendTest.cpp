#include "platform/linux/input/LinuxInputBackend.h"

#include "tests/support/CapturingLogSink.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/PortalTestBackend.h"
#include "tests/support/RecordingInjector.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <thread>

namespace velto {
namespace {

using Consent = test::PortalTestBackend::Consent;

enum class Session { wayland, waylandByType, x11 };

struct Case {
    Session session;
    bool portal;
    Consent consent;
    bool uinputWritable;
    const char* backend;
    bool canPost;
    // Why nothing can be posted: a part of the sentence the panel shows.
    const char* problem;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << int(c.session) << (c.portal ? " portal " : " no portal ") << int(c.consent)
               << (c.uinputWritable ? " uinput" : " no uinput");
}

class LinuxInputBackendTest : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { desktop_ = new test::PortalTestDesktop; }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }
    static test::PortalTestDesktop* desktop_;
};

test::PortalTestDesktop* LinuxInputBackendTest::desktop_ = nullptr;

TEST_P(LinuxInputBackendTest, ChoosesByTheSessionThePortalAndTheDevice) {
    const Case& c = GetParam();
    if (!desktop_->failure().empty()) GTEST_SKIP() << desktop_->failure();
    test::PrivateDBus emptyBus; // where no portal runs
    test::ScopedTemporaryDirectory folder;
    const auto writable = folder.path() / "uinput";
    std::ofstream(writable).put('\n');

    desktop_->backend().setConsent(c.consent);
    LinuxInputBackend::Environment environment;
    if (c.session == Session::wayland) environment.waylandDisplay = "wayland-0";
    if (c.session == Session::waylandByType) environment.sessionType = "wayland";
    // XWayland's display is there in a Wayland session too.
    environment.x11Display = ":1";
    environment.uinputPath = c.uinputWritable ? writable.string() : "/nonexistent/uinput";
    environment.portal.connection.busAddress = c.portal ? desktop_->busAddress() : emptyBus.address();
    environment.makeXTest = [](const std::string&) { return std::make_shared<test::RecordingInjector>(); };
    environment.makeUinput = [](const std::string&) { return std::make_shared<test::RecordingInjector>(); };

    test::ScopedLogCapture capture;
    // Before the backend, which may call its observer until it goes.
    std::atomic<int> changes{0};
    auto chosen = LinuxInputBackend::make(std::make_shared<test::FakeHotKeyProvider>(), environment);
    chosen->setAccessObserver([&] { ++changes; });
    // The portal answers later: wait for what the answer decides. A backend taken over is logged just
    // after it is in place, so the wait is for the line as well.
    const auto logs = [&](const std::string& text) {
        return std::ranges::any_of(capture->texts("poster"),
                                   [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    const auto decided = [&] {
        return chosen->backendName() == c.backend && chosen->canPost() == c.canPost &&
               logs(std::string("input backend: ") + c.backend) &&
               chosen->accessProblem().find(c.problem) != std::string::npos;
    };
    for (int i = 0; i < 400 && !decided(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(chosen->backendName(), c.backend);
    EXPECT_EQ(chosen->canPost(), c.canPost);
    EXPECT_NE(chosen->accessProblem().find(c.problem), std::string::npos) << chosen->accessProblem();
    // A refusal that uinput does not take over can be asked again; nothing else can.
    EXPECT_EQ(chosen->canRequestAccess(), c.backend == std::string("portal") && !c.canPost);
    if (c.session != Session::x11 && c.portal) {
        // The backend changes first, then its watcher hears of it (a missing portal may answer before
        // there is a watcher).
        for (int i = 0; i < 400 && changes.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_GE(changes.load(), 1);
    }

    // The log names the choice and why each backend before it was passed over.
    const auto lines = capture->texts("poster");
    std::string all;
    for (const auto& line : lines)
        all += line + "\n";
    EXPECT_NE(all.find(std::string("input backend: ") + c.backend), std::string::npos) << all;
    if (c.session != Session::x11)
        EXPECT_NE(all.find("xtest passed over: a Wayland session"), std::string::npos);
    if (std::string(c.backend) == "uinput" && c.session != Session::x11)
        EXPECT_TRUE(
            std::regex_search(all, std::regex("portal( \\(RemoteDesktop version 1\\))? passed over: ")))
            << all;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinuxInputBackendTest,
    ::testing::Values(Case{Session::wayland, true, Consent::grant, false, "portal", true, ""},
                      Case{Session::waylandByType, true, Consent::grant, true, "portal", true, ""},
                      Case{Session::wayland, true, Consent::refuse, true, "uinput", true, ""},
                      Case{Session::wayland, true, Consent::refuse, false, "portal", false, "not allowed"},
                      // A portal that cannot do remote control is not the user's refusal.
                      Case{Session::wayland, true, Consent::fail, true, "uinput", true, ""},
                      Case{Session::wayland, true, Consent::fail, false, "none", false,
                           "offers no remote control, and /nonexistent/uinput is not writable"},
                      Case{Session::wayland, false, Consent::grant, true, "uinput", true, ""},
                      Case{Session::wayland, false, Consent::grant, false, "none", false, "is not writable"},
                      Case{Session::x11, true, Consent::grant, true, "xtest", true, ""},
                      Case{Session::x11, false, Consent::refuse, false, "xtest", true, ""}));

// What the hub log says of the portal: the frontend the choice was made for (its program's version and its
// interface's), as soon as it is known, and each grant as it comes, the one that adds the keyboard too.
TEST(LinuxInputBackendLogTest, TheHubLogNamesThePortalsFrontendAndEachGrant) {
    test::PortalTestDesktop desktop;
    if (!desktop.failure().empty()) GTEST_SKIP() << desktop.failure();
    desktop.backend().setConsent(Consent::later, PortalRemoteDesktop::kPointer);
    LinuxInputBackend::Environment environment;
    environment.waylandDisplay = "wayland-0";
    environment.uinputPath = "/nonexistent/uinput";
    environment.portal.connection.busAddress = desktop.busAddress();
    // The frontend's program is asked which rules it follows, as the program does in its session.
    const auto variables = desktop.environment();
    environment.portal.backends = PortalBackendChoice::fromEnvironment([&](const char* name) {
        const std::string prefix = std::string(name) + "=";
        for (const auto& entry : variables)
            if (entry.starts_with(prefix)) return entry.substr(prefix.size());
        return std::string();
    });
    std::mutex mutex;
    std::vector<std::string> said;
    environment.note = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        if (line.starts_with("input backend: ")) said.push_back(line);
    };
    const auto lines = [&](size_t count) {
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lock(mutex);
                if (said.size() >= count) return said;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::lock_guard lock(mutex);
        return said;
    };
    auto chosen = LinuxInputBackend::make(std::make_shared<test::FakeHotKeyProvider>(), environment);
    const std::string portal = "input backend: portal (xdg-desktop-portal 1.16.0, RemoteDesktop version 1)";
    ASSERT_TRUE(desktop.backend().waitForCall("Start")) << desktop.frontendLog();
    EXPECT_EQ(lines(1),
              (std::vector<std::string>{portal + ", asking for consent \u00b7 xtest passed over: a "
                                                 "Wayland session, where it reaches XWayland windows "
                                                 "only"}));

    ASSERT_TRUE(desktop.backend().answerStart(true));
    EXPECT_EQ(lines(2).back(), portal + ", granted the pointer, not the keyboard");
    desktop.backend().setConsent(Consent::grant);
    chosen->requestAccess();
    EXPECT_EQ(lines(3).back(), portal + ", granted the pointer and the keyboard");
    EXPECT_EQ(lines(3).size(), 3u);
}

// The first answer is not the last where the portal gave none: it is asked again once it is on the bus.
TEST(LinuxInputBackendLateTest, APortalThatDidNotAnswerIsAskedAgainWhenItAppears) {
    enum class First { hangs, absent };
    struct Case {
        First first;
        bool uinputWritable;
        const char* before; // the backend after the first answer
        const char* problem;
        bool canAsk;
        const char* after; // once the frontend is on the bus again
    };
    const Case cases[] = {
        {First::hangs, false, "portal", "did not answer", true, "portal"},
        {First::absent, false, "none", "offers no remote control", false, "portal"},
        // uinput works: the portal turning up puts no dialog in front of the user.
        {First::hangs, true, "uinput", "", false, "uinput"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(&c - cases));
        test::PortalTestDesktop desktop;
        if (!desktop.failure().empty()) GTEST_SKIP() << desktop.failure();
        test::ScopedTemporaryDirectory folder;
        const auto writable = folder.path() / "uinput";
        std::ofstream(writable).put('\n');
        if (c.first == First::hangs)
            desktop.pauseFrontend();
        else
            desktop.killFrontend();

        LinuxInputBackend::Environment environment;
        environment.waylandDisplay = "wayland-0";
        environment.uinputPath = c.uinputWritable ? writable.string() : "/nonexistent/uinput";
        environment.portal.connection.busAddress = desktop.busAddress();
        environment.portal.connection.timeout = std::chrono::milliseconds(300);
        environment.makeUinput = [](const std::string&) {
            return std::make_shared<test::RecordingInjector>();
        };
        test::ScopedLogCapture capture;
        auto chosen = LinuxInputBackend::make(std::make_shared<test::FakeHotKeyProvider>(), environment);
        // The first answer's decision is the first line of the choice: nothing was known before it.
        const auto decided = [&] {
            const auto lines = capture->texts("poster");
            return std::ranges::count_if(
                       lines, [](const std::string& l) { return l.starts_with("input backend: "); }) >= 1;
        };
        for (int i = 0; i < 400 && !decided(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(decided());
        EXPECT_EQ(chosen->backendName(), c.before);
        EXPECT_EQ(chosen->canPost(), c.uinputWritable);
        EXPECT_NE(chosen->accessProblem().find(c.problem), std::string::npos) << chosen->accessProblem();
        EXPECT_EQ(chosen->canRequestAccess(), c.canAsk);

        ASSERT_TRUE(desktop.startFrontend()) << desktop.frontendLog();
        if (std::string(c.after) == "portal") {
            for (int i = 0; i < 400 && !chosen->canPost(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            EXPECT_TRUE(chosen->canPost());
            EXPECT_TRUE(chosen->accessProblem().empty()) << chosen->accessProblem();
            EXPECT_EQ(desktop.backend().calls("Start").size(), 1u);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(desktop.backend().calls("CreateSession").empty());
        }
        EXPECT_EQ(chosen->backendName(), c.after);
    }
}

// The hub lets go of the backend while the portal's change is still being heard on the bus's thread (a
// logout, where the portal's session ends as the hub goes): letting go waits for that call, which runs on
// the backend, and the portal is not left to be destroyed on its own thread, which cannot end itself.
TEST(LinuxInputBackendThreadedTest, LettingGoWhileThePortalIsHeardWaitsForIt) {
    test::PortalTestDesktop desktop;
    if (!desktop.failure().empty()) GTEST_SKIP() << desktop.failure();
    LinuxInputBackend::Environment environment;
    environment.waylandDisplay = "wayland-0";
    environment.uinputPath = "/nonexistent/uinput";
    environment.portal.connection.busAddress = desktop.busAddress();
    auto chosen = LinuxInputBackend::make(std::make_shared<test::FakeHotKeyProvider>(), environment);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!chosen->canPost() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(chosen->canPost()) << desktop.frontendLog();

    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, lettingGo = false, letGo = false, letGoWhileInside = false;
    chosen->setAccessObserver([&] {
        std::unique_lock lock(mutex);
        if (std::exchange(inside, true)) return;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return lettingGo; });
        // Letting go returns at once unless it waits for this call.
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return letGo; });
        letGoWhileInside = letGo;
    });
    ASSERT_TRUE(desktop.backend().closeSession());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    std::thread hub([&mutex, &changed, &lettingGo, &letGo, chosen = std::move(chosen)]() mutable {
        {
            std::lock_guard lock(mutex);
            lettingGo = true;
        }
        changed.notify_all();
        chosen.reset();
        std::lock_guard lock(mutex);
        letGo = true;
        changed.notify_all();
    });
    hub.join();
    std::lock_guard lock(mutex);
    EXPECT_FALSE(letGoWhileInside);
}

} // namespace
} // namespace velto
