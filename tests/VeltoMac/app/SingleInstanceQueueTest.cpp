// Every later copy that reaches the running copy's socket is answered, however many wait in its queue and
// however long the running copy takes to start; and the state folder is known by what it is, not by how its
// path is spelled.

#include "VeltoMac/app/SingleInstance.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QLocalSocket>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a later copy sends: the header, the number of arguments, and each argument ended by a NUL.
const std::string kRequest = std::string("velto-nudge\0", 12) + std::string("1\0velto-mac\0", 12);
constexpr char kAnswer = '\x06';
constexpr char kStillStarting = '\x16';

int connectTo(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A later copy waiting in the running copy's queue is answered when its turn comes: behind clients of the
// same user that hold every place and say nothing until they are let go, and among thirty copies that ask at
// once, each written before its socket was taken from the queue.
TEST(SingleInstanceQueueTest, EveryCopyThatReachesTheSocketIsAnswered) {
    test::ScopedTemporaryDirectory temp;
    const fs::path folder = temp.path() / "velto";
    SingleInstance first(std::nullopt, folder, nullptr, {}, std::nullopt);
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    ASSERT_TRUE(first.claim());
    // Its event loop has run: requests are answered as they come.
    test::spin(50);

    {
        SCOPED_TRACE("behind eight idle clients");
        std::vector<std::unique_ptr<QLocalSocket>> idle;
        for (int i = 0; i < SingleInstance::SocketLimits{}.clients; ++i) {
            idle.push_back(std::make_unique<QLocalSocket>());
            idle.back()->connectToServer(
                QString::fromStdString((folder / SingleInstance::socketName).string()));
            ASSERT_TRUE(idle.back()->waitForConnected(2000));
        }
        SingleInstance later(std::nullopt, folder, nullptr, {}, std::nullopt);
        EXPECT_FALSE(later.claim());
        EXPECT_TRUE(later.handOver({"velto-mac"}));
        EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));
    }
    {
        SCOPED_TRACE("thirty at once");
        constexpr int kClients = 30;
        std::vector<int> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(connectTo(folder / SingleInstance::socketName));
            ASSERT_GE(clients.back(), 0) << i;
            ASSERT_EQ(::write(clients.back(), kRequest.data(), kRequest.size()), ssize_t(kRequest.size()));
        }
        // Each closes its end once answered, as a later copy does, which gives its place to the next.
        int answered = 0, open = kClients;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (open > 0 && std::chrono::steady_clock::now() < until) {
            std::vector<pollfd> waiting;
            for (const int fd : clients)
                if (fd >= 0) waiting.push_back({fd, POLLIN, 0});
            if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
            for (const pollfd& ready : waiting) {
                if (!(ready.revents & (POLLIN | POLLHUP))) continue;
                char said = 0;
                answered += ::read(ready.fd, &said, 1) == 1 && said == kAnswer;
                ::close(ready.fd);
                *std::find(clients.begin(), clients.end(), ready.fd) = -1;
                --open;
            }
        }
        for (const int fd : clients)
            if (fd >= 0) ::close(fd);
        EXPECT_EQ(answered, kClients);
        EXPECT_TRUE(test::spinUntil([&] { return activations == 1 + kClients; }));
    }
}

// A copy that took the lock and then took long to listen, and longer still to start: a later copy waits for
// each, up to the limit for a start, counted for its start from its first word that it is still starting.
TEST(SingleInstanceQueueTest, TheWaitForAStartingCopyCountsFromItsFirstWord) {
    test::ScopedTemporaryDirectory temp;
    const fs::path folder = temp.path() / "velto";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const int lock = ::open((folder / SingleInstance::lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // Taken, not listening yet.
    ASSERT_EQ(::write(lock, "s", 1), 1);
    constexpr auto kLimit = 3000ms;
    // The holder listens after two thirds of the limit, says it is still starting for as long again, and
    // then answers: more than the limit in all, less than it for each.
    std::thread holder([&] {
        std::this_thread::sleep_for(2000ms);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (folder / SingleInstance::socketName).c_str(),
                     sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0 || ::ftruncate(lock, 0) != 0) {
            ::close(listener);
            return;
        }
        pollfd incoming{listener, POLLIN, 0};
        if (::poll(&incoming, 1, 10000) == 1) {
            const int peer = ::accept(listener, nullptr, nullptr);
            for (int i = 0; i < 8; ++i) {
                (void)!::write(peer, &kStillStarting, 1);
                std::this_thread::sleep_for(250ms);
            }
            (void)!::write(peer, &kAnswer, 1);
            char rest[64];
            pollfd closed{peer, POLLIN, 0};
            while (::poll(&closed, 1, 5000) == 1 && ::read(peer, rest, sizeof rest) > 0) {
            }
            ::close(peer);
        }
        ::close(listener);
    });
    SingleInstance later(std::nullopt, folder, nullptr, {.startingMs = int(kLimit.count())}, std::nullopt);
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(later.heldElsewhere());
    EXPECT_TRUE(later.handOver({"velto-mac"}));
    holder.join();
    ::close(lock);
}

} // namespace
} // namespace velto
