#include "platform/linux/dbus/PortalFrontendProgram.h"

#include "platform/linux/process/SpawnedChildProcessRunner.h"
#include "tests/support/PortalTestBackend.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velto {
namespace {

// The running frontend says its version through the very program it runs; no other program is run.
TEST(PortalFrontendProgramTest, TheRunningFrontendSaysItsVersion) {
    test::PortalTestDesktop desktop;
    if (!desktop.failure().empty()) GTEST_SKIP() << desktop.failure();
    ChildProcessRequest installed;
    installed.executable = "/usr/libexec/xdg-desktop-portal";
    installed.arguments = {"--version"};
    const auto said = SpawnedChildProcessRunner().run(installed, {}).captured;
    ASSERT_TRUE(said.starts_with("xdg-desktop-portal 1.")) << said;

    EXPECT_EQ(PortalFrontendProgram::versionOf(desktop.frontendPid()), said.substr(0, said.find('\n')));
    EXPECT_EQ(PortalFrontendProgram::versionOf(::getpid()), std::nullopt) << "this test's own program";
    EXPECT_EQ(PortalFrontendProgram::versionOf(0), std::nullopt);
}

} // namespace
} // namespace velto
