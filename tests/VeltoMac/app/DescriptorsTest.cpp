// Nothing of the running program's goes to a program it starts, whichever way that is started: every
// descriptor it holds is close-on-exec. Read from /proc, so a descriptor added later, by Velto or by a library,
// is found without being named here.

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

// The descriptors above the standard three of process `pid` that a program it starts would get, each with
// what it is.
std::vector<std::string> inheritable(qint64 pid) {
    std::vector<std::string> found;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(proc / "fd", error)) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= STDERR_FILENO) continue;
        std::ifstream info(proc / "fdinfo" / entry.path().filename());
        std::string key, flags;
        while (info >> key && key != "flags:") info.ignore(4096, '\n');
        if (!(info >> flags)) continue; // closed meanwhile
        if (std::stoul(flags, nullptr, 8) & O_CLOEXEC) continue;
        std::error_code unread;
        found.push_back(std::to_string(fd) + " " + fs::read_symlink(entry.path(), unread).string());
    }
    return found;
}

// The program with its listener up, a phone's connection accepted and waiting in its handshake, the pairing
// window and the deck editor open, started with a descriptor of its parent's that is not close-on-exec: it
// holds none that a program it starts would get.
TEST(DescriptorsTest, EveryDescriptorOfARunningCopyIsCloseOnExec) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    const test::UserFolders user(home.path());
    // What a parent leaves open by mistake is passed on to the program, as QProcess does.
    int handed[2];
    ASSERT_EQ(::pipe(handed), 0);
    QProcess program;
    const auto ready = user.root / "ready";
    user.start(program, ready, {"--port", "0", "--open-pairing-window", "--open-settings", "deck"});
    ::close(handed[0]);
    ::close(handed[1]);
    ASSERT_TRUE(test::waitForReadyFile(program, ready));
    const auto values = test::readyValues(ready);
    ASSERT_TRUE(values.count("control-port"));

    // A connection the listener has accepted.
    const int phone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(std::stoi(values.at("control-port"))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(phone, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Read for a while: the accept, and what the phone's connection leads to, run on the program's own time.
    std::set<std::string> open;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto& each : inheritable(program.processId())) open.insert(std::move(each));
    }
    EXPECT_TRUE(open.empty()) << [&] {
        std::string listed;
        for (const auto& each : open) listed += "\n  " + each;
        return "descriptors a started program would get:" + listed;
    }();
    ::close(phone);
    test::stop(program);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

} // namespace
} // namespace velto
