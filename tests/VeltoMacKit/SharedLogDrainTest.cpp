/*
 * Checks how a log path is shortened for display and which senders the log drain and the path
 * experiment accept. Both follow one live phone held by the seam: setting it there changes what
 * the drain and the linked recorder answer, while a recorder built without it keeps to loopback.
 */
#include "VeltoMacKit/SharedLogDrain.h"

#include "VeltoMacKit/LogDrain.h"
#include "VeltoMacKit/PathExperimentRecorder.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(SharedLogDrainTest, TheHomeFolderIsWrittenAsATilde) {
    struct Row {
        const char* path;
        const char* home;
        const char* expected;
    };
    // The home folder matches with or without a trailing slash, but only as whole path components:
    // a sibling folder whose name merely begins the same way stays as it is. A home of "/" or an
    // empty one shortens nothing.
    const Row rows[] = {
        {"/home/ada/.local/state/velto/phone-stream.log", "/home/ada",
         "~/.local/state/velto/phone-stream.log"},
        {"/home/ada/.local/state/velto/phone-stream.log", "/home/ada/",
         "~/.local/state/velto/phone-stream.log"},
        {"/home/adam/log", "/home/ada", "/home/adam/log"},
        {"/srv/state/velto/phone-stream.log", "/home/ada", "/srv/state/velto/phone-stream.log"},
        {"/var/log/x", "/", "/var/log/x"},
        {"/var/log/x", "", "/var/log/x"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SharedLogDrain::homeRelative(row.path, row.home), row.expected)
            << row.path << " " << row.home;
}

// The drain and the path experiment's probe port: every local user and the network reach them.
TEST(SharedLogDrainTest, BesidesLoopbackOnlyTheLivePhoneMayWrite) {
    test::ScopedTemporaryDirectory temp;
    auto drain = std::make_shared<LogDrain>(LogDrain::Options{temp.path()});
    SharedLogDrain seam(drain);
    PathExperimentRecorder::Options unarmed;
    unarmed.directory = temp.path();
    auto recorder = std::make_shared<PathExperimentRecorder>(unarmed);
    // Takes the live phone from the seam, so the calls to `setLivePhone` below reach this recorder
    // as well as the drain.
    SharedPathExperiment experiment(recorder, seam.livePhone());
    auto alone = std::make_shared<PathExperimentRecorder>(unarmed);
    SharedPathExperiment unfollowed(alone);
    const auto addr = [](const char* a) { return boost::asio::ip::make_address(a); };
    // Asks both receivers and requires the same answer, so each check through this helper covers
    // the two of them.
    const auto accepted = [&](const char* sender) {
        const bool byDrain = drain->acceptsSender(addr(sender));
        EXPECT_EQ(recorder->acceptsSender(addr(sender)), byDrain) << sender;
        return byDrain;
    };
    EXPECT_TRUE(accepted("127.0.0.1"));
    EXPECT_FALSE(accepted("192.168.1.20"));

    struct Case {
        const char* host; // as the link's path gives it
        const char* sender;
        bool accepted;
    };
    // An IPv4 address and its IPv6-mapped form count as the same host in either direction. A host
    // that does not parse admits nobody beyond loopback.
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20", true},        {"192.168.1.20", "::ffff:192.168.1.20", true},
        {"::ffff:192.168.1.20", "192.168.1.20", true}, // a dual-stack listener's view of the phone
        {"192.168.1.20", "192.168.1.21", false},       {"fd00::7", "fd00::7", true},
        {"not an address", "192.168.1.20", false},
    };
    for (const auto& c : cases) {
        LinkPath path;
        path.medium = LinkMedium::wifi;
        path.remoteHostForDial = c.host;
        seam.setLivePhone(path);
        EXPECT_EQ(accepted(c.sender), c.accepted) << c.host << " / " << c.sender;
        // Loopback stays accepted whichever phone is live, even when its host is unusable.
        EXPECT_TRUE(accepted("::1"));
        // A recorder that follows no live phone hears loopback only.
        EXPECT_FALSE(alone->acceptsSender(addr(c.sender)));
        EXPECT_TRUE(alone->acceptsSender(addr("127.0.0.1")));
    }
    seam.setLivePhone(std::nullopt);
    EXPECT_FALSE(accepted("fd00::7")) << "the session ended";
}

} // namespace
} // namespace velto
