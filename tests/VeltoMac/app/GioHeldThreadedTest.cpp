// GIO held (its thread in an open that waits in the kernel, as on a pipe or a network folder where it reads)
// while the window's thread asks something of it: a panel link clicked goes on elsewhere, and a look-up the
// window itself waits for ends at its own bound, not at the longest wait a thread nobody watches is given.

#include "VeltoMac/app/HubBridge.h"
#include "VeltoCore/base/HeldWait.h"
#include "VeltoMac/looks/SampleIcons.h"
#include "platform/linux/apps/GioAppIndex.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/GuiThreadStall.h"
#include "tests/VeltoMac/app/MenuBarExtraFixture.h"
#include "tests/support/QtTestLoop.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

using namespace std::chrono_literals;

// A look-up of another thread's, held in GIO's thread until the pipe it opens has a writer; let go when
// this ends.
class HeldGio {
public:
    HeldGio() {
        pipe_ = (folder_.path() / "held").string();
        if (::mkfifo(pipe_.c_str(), 0600) != 0) return;
        thread_ = std::thread([this] {
            GioAppIndex::lookUpWithin(
                [pipe = pipe_, holding = &holding_] {
                    *holding = true;
                    const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd >= 0) ::close(fd);
                },
                60'000ms);
        });
        test::spinUntil([&] { return holding_.load(); });
    }
    ~HeldGio() {
        if (!thread_.joinable()) return;
        const int writer = ::open(pipe_.c_str(), O_WRONLY | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        thread_.join();
    }
    bool holding() const { return holding_; }

private:
    test::ScopedTemporaryDirectory folder_;
    std::string pipe_;
    std::atomic<bool> holding_{false};
    std::thread thread_;
};

void sayLateness(const char* what, std::chrono::milliseconds worst) {
    std::fprintf(stderr, "[ lateness ] %s: worst %lld ms\n", what, (long long)worst.count());
}

TEST(GioHeldThreadedTest, ALinkClickedInThePanelHoldsNothing) {
    VELTO_REQUIRE_DISPLAY();
    HeldGio gio;
    ASSERT_TRUE(gio.holding());
    test::GuiThread ui;
    HubBridge bridge(nullptr);
    test::spin(100);
    ui.resetLateness();
    bridge.openLink("https://example.invalid/velto");
    // Past GIO's longest wait for the open, which ends elsewhere.
    test::spin(7000);
    sayLateness("a link clicked while GIO is held", ui.worstLateness());
    EXPECT_LT(ui.worstLateness(), 1000ms) << "the panel's thread waited on GIO";
}

// The looks pane asks GIO for a sample app's entry on the window's thread once the icon is up: the answer
// "cannot tell" comes at the look-up's bound.
TEST(GioHeldWindowTest, ALookUpTheWindowWaitsForEndsAtItsBound) {
    VELTO_REQUIRE_DISPLAY();
    HeldGio gio;
    ASSERT_TRUE(gio.holding());
    test::GuiThread ui;
    test::Extra e;
    e.extra.install();
    test::spin(100);
    ui.resetLateness();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(SampleIcons::desktopIcon("com.apple.Safari")) << "GIO answered while held";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    test::spin(100);
    sayLateness("a look-up on the window's thread while GIO is held", ui.worstLateness());
    EXPECT_LT(took, GioAppIndex::kLookUpBound + 1500ms) << "waited past the look-up's bound";
    setPersonWaitsOnThisThread(false);
}

} // namespace
} // namespace velto
