/*
 * Checks which input backend LinuxInputBackend::make settles on for a given session, portal,
 * consent and uinput device. Each table row fills in an Environment, with a test desktop answering
 * for the portal and recording injectors standing in for XTest and uinput. The portal answers
 * after make() has returned, so the test polls until the choice is final. It then compares the
 * backend's name, its ability to post, the problem text, the observer calls and the log with the
 * row.
 */
#include "platform/linux/LinuxInputBackend.h"

#include "tests/support/CapturingLogSink.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/PortalTestBackend.h"
#include "tests/support/RecordingInjector.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace velto {
namespace {

using Consent = test::PortalTestBackend::Consent;

// The two Wayland kinds differ in what gives them away: the display name or the session type. Each
// alone must be enough.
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
    // One desktop is started for the whole table and shared by its rows, so every row has to set
    // the consent anew before it makes a backend.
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
    // These succeed without an X server or a device, so the session and the path decide the
    // choice, not the machine the test runs on.
    environment.makeXTest = [](const std::string&) { return std::make_shared<test::RecordingInjector>(); };
    environment.makeUinput = [](const std::string&) { return std::make_shared<test::RecordingInjector>(); };

    test::ScopedLogCapture capture;
    auto chosen = LinuxInputBackend::make(std::make_shared<test::FakeHotKeyProvider>(), environment);
    // Atomic, because the observer may be called from another thread than the one that polls the
    // count.
    std::atomic<int> changes{0};
    chosen->setAccessObserver([&] { ++changes; });
    // The portal answers later: wait for what the answer decides.
    for (int i = 0; i < 400; ++i) {
        // Any one of three outcomes ends the wait: access was granted, another backend took over,
        // or a refusal can be asked again. The limit is 400 * 25 ms = 10 seconds.
        if (chosen->canPost() || chosen->backendName() != "portal" || chosen->canRequestAccess()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(chosen->backendName(), c.backend);
    EXPECT_EQ(chosen->canPost(), c.canPost);
    // An empty problem is found in every text, so the rows that can post check nothing here.
    EXPECT_NE(chosen->accessProblem().find(c.problem), std::string::npos) << chosen->accessProblem();
    // A refusal that uinput does not take over can be asked again; nothing else can.
    EXPECT_EQ(chosen->canRequestAccess(), c.backend == std::string("portal") && !c.canPost);
    if (c.session != Session::x11) {
        // The backend changes first, then its watcher hears of it.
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
    // Only a Wayland row that ends at uinput has tried the portal first. On X11 the choice stops
    // at xtest.
    if (std::string(c.backend) == "uinput" && c.session != Session::x11)
        EXPECT_NE(all.find("portal passed over: "), std::string::npos) << all;
}

// Refused consent shows the order: with a writable uinput the third row moves on to it, while the
// fourth has nowhere to go and stays at the portal, unable to post. Without a portal and without
// uinput the result is "none".
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxInputBackendTest,
    ::testing::Values(Case{Session::wayland, true, Consent::grant, false, "portal", true, ""},
                      Case{Session::waylandByType, true, Consent::grant, true, "portal", true, ""},
                      Case{Session::wayland, true, Consent::refuse, true, "uinput", true, ""},
                      Case{Session::wayland, true, Consent::refuse, false, "portal", false, "not allowed"},
                      Case{Session::wayland, false, Consent::grant, true, "uinput", true, ""},
                      Case{Session::wayland, false, Consent::grant, false, "none", false, "is not writable"},
                      Case{Session::x11, true, Consent::grant, true, "xtest", true, ""},
                      Case{Session::x11, false, Consent::refuse, false, "xtest", true, ""}));

} // namespace
} // namespace velto
