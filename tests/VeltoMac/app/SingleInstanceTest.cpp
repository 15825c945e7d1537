#include "VeltoMac/app/SingleInstance.h"

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PrivateBus.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QDBusConnection>
#include <QLocalSocket>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

// A copy on another state folder of the same session hands over on the bus: the copy that runs there owns
// the name.
TEST(SingleInstanceTest, OnTheSessionBusACopyOnAnotherFolderHandsOver) {
    test::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    test::ScopedTemporaryDirectory temp;
    SingleInstance first(bus.connect("first"), temp.path() / "first");
    SingleInstance second(bus.connect("second"), temp.path() / "second");
    QStringList received;
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&](const QStringList& arguments) {
        received = arguments;
        ++activations;
    });
    ASSERT_TRUE(first.claim());
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.handOver({"velto-mac", "--open-settings", "deck"}));
    EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));
    EXPECT_EQ(received, (QStringList{"velto-mac", "--open-settings", "deck"}));
}

unsigned mode(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

QString socketIn(const fs::path& folder) {
    return QString::fromStdString((folder / SingleInstance::socketName).string());
}

// A socket file as a copy that crashed leaves it: bound, nobody listening.
void leaveStaleSocket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// Without a bus the lock decides which copy runs; the socket only carries the later copy's arguments to it.
// A copy that cannot reach the first still gives way to it, and a copy that is gone holds nothing.
TEST(SingleInstanceTest, WithoutABusTheLockDecidesAndTheSocketCarriesTheNudge) {
    test::ScopedTemporaryDirectory temp;
    const fs::path folder = temp.path() / "state" / "velto";
    auto first = std::make_unique<SingleInstance>(std::nullopt, folder);
    QStringList received;
    int activations = 0;
    QObject::connect(first.get(), &SingleInstance::activationRequested, [&](const QStringList& arguments) {
        received = arguments;
        ++activations;
    });
    ASSERT_TRUE(first->claim());
    EXPECT_TRUE(first->problem().isEmpty()) << first->problem().toStdString();
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder / SingleInstance::lockName), 0600u);

    SingleInstance second(std::nullopt, folder);
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.heldElsewhere());
    EXPECT_TRUE(second.handOver({"velto-mac", "--open-settings", "connection"}));
    EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));
    EXPECT_EQ(received, (QStringList{"velto-mac", "--open-settings", "connection"}));
    // Looking whether someone holds the lock is no request of its own.
    test::spin(100);
    EXPECT_EQ(activations, 1);

    // Its socket gone, the first copy still runs: a later one does not run beside it.
    fs::remove(folder / SingleInstance::socketName);
    SingleInstance third(std::nullopt, folder);
    EXPECT_FALSE(third.claim());
    EXPECT_TRUE(third.heldElsewhere());
    EXPECT_FALSE(third.handOver({"velto-mac"}));
    EXPECT_TRUE(third.problem().isEmpty()) << "it leaves, so it runs beside nobody";

    // Gone as a crash goes, leaving its socket file: the next copy takes over, and hands are passed to it.
    first.reset();
    leaveStaleSocket(folder / SingleInstance::socketName);
    SingleInstance fourth(std::nullopt, folder);
    int fourthActivations = 0;
    QObject::connect(&fourth, &SingleInstance::activationRequested, [&] { ++fourthActivations; });
    ASSERT_TRUE(fourth.claim());
    SingleInstance fifth(std::nullopt, folder);
    EXPECT_FALSE(fifth.claim());
    EXPECT_TRUE(fifth.handOver({"velto-mac"}));
    EXPECT_TRUE(test::spinUntil([&] { return fourthActivations == 1; }));
}

// A request is the arguments, each ended by a NUL, and no longer than the limit; earlier copies sent four
// NULs.
TEST(SingleInstanceTest, ASocketRequestIsBoundedAndCarriesOnlyArguments) {
    test::ScopedTemporaryDirectory dir;
    SingleInstance first(std::nullopt, dir.path(), nullptr,
                         {.clients = 8, .idleMs = 5000, .requestBytes = 64});
    std::vector<QStringList> received;
    QObject::connect(&first, &SingleInstance::activationRequested,
                     [&](const QStringList& arguments) { received.push_back(arguments); });
    ASSERT_TRUE(first.claim());
    struct Case {
        QByteArray request;
        std::optional<QStringList> arguments;
    };
    using namespace std::string_view_literals;
    const auto headed = [](std::string_view rest) {
        return QByteArray("velto-nudge\0", 12) + QByteArray(rest.data(), qsizetype(rest.size()));
    };
    const Case cases[] = {
        {QByteArray("velto-mac\0--open-settings\0deck\0", 30),
         QStringList{"velto-mac", "--open-settings", "deck"}},
        {QByteArray(4, '\0'), QStringList{"", "", "", ""}},
        // A length field asking for gigabytes is only text.
        {QByteArray("\x7f\xff\xff\xff", 4), QStringList{QString::fromUtf8("\x7f\xff\xff\xff", 4)}},
        {QByteArray(65, 'x'), std::nullopt}, // longer than a request can be: cut off
        // As a copy now asks, to be answered: the header and the number of arguments first.
        {headed("2\0velto-mac\0--open-settings\0"sv), QStringList{"velto-mac", "--open-settings"}},
        {headed("0\0"sv), QStringList{}},
        {headed("1\0a\0b\0"sv), std::nullopt}, // more than it says
        {headed("x\0a\0"sv), std::nullopt},
    };
    for (const auto& c : cases) {
        received.clear();
        QLocalSocket client;
        client.connectToServer(socketIn(dir.path()));
        ASSERT_TRUE(client.waitForConnected(2000));
        client.write(c.request);
        ASSERT_TRUE(client.waitForBytesWritten(2000));
        if (c.arguments) {
            client.disconnectFromServer();
            ASSERT_TRUE(test::spinUntil([&] { return received.size() == 1; })) << c.request.toHex().data();
            EXPECT_EQ(received[0], *c.arguments) << c.request.toHex().data();
        } else {
            EXPECT_TRUE(test::spinUntil([&] { return client.state() == QLocalSocket::UnconnectedState; }));
            EXPECT_TRUE(received.empty()) << c.request.toHex().data();
        }
    }
}

// Each client holds a descriptor: only a few at a time, and none for long; one above the cap waits for a
// place.
TEST(SingleInstanceTest, SocketClientsAreCappedAndIdleOnesDropped) {
    test::ScopedTemporaryDirectory dir;
    SingleInstance first(std::nullopt, dir.path(), nullptr, {.clients = 2, .idleMs = 600});
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    ASSERT_TRUE(first.claim());
    QLocalSocket idle[3];
    for (auto& client : idle) {
        client.connectToServer(socketIn(dir.path()));
        ASSERT_TRUE(client.waitForConnected(2000));
    }
    const auto connected = [&](QLocalSocket& s) { return s.state() == QLocalSocket::ConnectedState; };
    EXPECT_TRUE(test::spinUntil([&] { return !connected(idle[0]) && !connected(idle[1]); })) << "idle";
    EXPECT_TRUE(connected(idle[2])) << "one above the cap waits for a place";
    EXPECT_TRUE(test::spinUntil([&] { return !connected(idle[2]); })) << "idle once it has a place";
    // The places are free again for a copy that hands over.
    SingleInstance second(std::nullopt, dir.path());
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.handOver({"velto-mac"}));
    EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));
}

// The lock is only ever taken in a folder of this user's own, narrowed to the owner; where there is none, the
// copy runs and says why it may not be the only one.
TEST(SingleInstanceTest, TheLockIsTakenOnlyInAFolderOfThisUsersOwn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> prepare;
        bool claims;
        const char* problem;
    };
    const Case cases[] = {
        {"left open by hand",
         [](const fs::path& folder) {
             fs::create_directories(folder);
             ::chmod(folder.c_str(), 0777);
             std::ofstream(folder / SingleInstance::lockName) << "";
             ::chmod((folder / SingleInstance::lockName).c_str(), 0666);
         },
         true, ""},
        {"a link in the lock's place",
         [](const fs::path& folder) {
             fs::create_directories(folder);
             std::ofstream(folder.parent_path() / "elsewhere") << "";
             ::chmod((folder.parent_path() / "elsewhere").c_str(), 0644);
             fs::create_symlink(folder.parent_path() / "elsewhere", folder / SingleInstance::lockName);
         },
         true, ""},
        {"a folder in the lock's place, with something in it",
         [](const fs::path& folder) { fs::create_directories(folder / SingleInstance::lockName / "inside"); },
         true, ""},
        {"a folder in the socket's place",
         [](const fs::path& folder) { fs::create_directories(folder / SingleInstance::socketName); }, true,
         ""},
        {"not a folder",
         [](const fs::path& folder) {
             fs::create_directories(folder.parent_path());
             std::ofstream(folder) << "x";
         },
         false, "is not a folder"},
        {"a link in the folder's place",
         [](const fs::path& folder) {
             fs::create_directories(folder.parent_path() / "elsewhere");
             ::chmod((folder.parent_path() / "elsewhere").c_str(), 0755);
             fs::create_directory_symlink(folder.parent_path() / "elsewhere", folder);
         },
         false, "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory temp;
        const fs::path folder = temp.path() / "velto";
        c.prepare(folder);
        SingleInstance copy(std::nullopt, folder);
        EXPECT_TRUE(copy.problem().isEmpty()) << "nothing tried yet";
        EXPECT_EQ(copy.claim(), c.claims);
        EXPECT_FALSE(copy.heldElsewhere());
        if (fs::is_directory(temp.path() / "elsewhere"))
            EXPECT_EQ(mode(temp.path() / "elsewhere"), 0755u) << "changed through the link";
        if (c.claims) {
            EXPECT_TRUE(copy.problem().isEmpty()) << copy.problem().toStdString();
            EXPECT_EQ(mode(folder), 0700u);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / SingleInstance::lockName)));
            EXPECT_EQ(mode(folder / SingleInstance::lockName), 0600u);
            if (fs::is_regular_file(temp.path() / "elsewhere"))
                EXPECT_EQ(mode(temp.path() / "elsewhere"), 0644u) << "changed through the link";
            // The copy that runs is reached: a later one gives way to it.
            SingleInstance later(std::nullopt, folder);
            EXPECT_FALSE(later.claim());
            EXPECT_TRUE(later.heldElsewhere());
            EXPECT_TRUE(later.handOver({"velto-mac"}));
        } else {
            EXPECT_FALSE(copy.handOver({"velto-mac"}));
            const QString problem = copy.problem();
            EXPECT_TRUE(problem.contains(c.problem)) << problem.toStdString();
            EXPECT_TRUE(problem.contains("another copy of Velto may start beside this one"))
                << problem.toStdString();
        }
    }
}

// Another local user who could reach the folder while it was left open by hand put a lock file there and
// holds it, and listens in the socket's place: neither decides anything once the folder is this user's again.
TEST(SingleInstanceTest, WhatAnotherUserLeftInTheFolderDecidesNothing) {
    if (!test::canActAsAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
    test::ScopedTemporaryDirectory temp;
    ::chmod(temp.path().c_str(), 0711);
    const fs::path folder = temp.path() / "velto";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    const std::string lock = (folder / SingleInstance::lockName).string();
    const std::string socket = (folder / SingleInstance::socketName).string();
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = test::startAsOtherUser([&] {
        ::close(ready[0]);
        ::close(done[1]);
        ssize_t received = -1;
        const int held = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
        if (held >= 0 && ::flock(held, LOCK_EX) == 0 &&
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 4) == 0) {
            received = 0;
            char ok = 1;
            (void)!::write(ready[1], &ok, 1);
            // Until the test is done, or for 10 seconds at most.
            pollfd wait[2] = {{listener, POLLIN, 0}, {done[0], POLLIN, 0}};
            while (::poll(wait, 2, 10000) > 0 && !(wait[1].revents & (POLLIN | POLLHUP))) {
                const int peer = ::accept(listener, nullptr, nullptr);
                char buffer[256];
                for (ssize_t n; peer >= 0 && (n = ::read(peer, buffer, sizeof buffer)) > 0;)
                    received += n;
                if (peer >= 0) ::close(peer);
            }
        }
        (void)!::write(ready[1], &received, sizeof received);
    });
    ASSERT_GE(child, 0);
    ::close(ready[1]);
    ::close(done[0]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1) << "the other user could not set up";

    SingleInstance first(std::nullopt, folder);
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    EXPECT_TRUE(first.claim()) << first.problem().toStdString();
    EXPECT_EQ(mode(folder), 0700u);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    SingleInstance second(std::nullopt, folder);
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.handOver({"velto-mac", "--open-settings", "deck"}));
    EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));

    ::close(done[1]);
    ssize_t received = -1;
    EXPECT_EQ(::read(ready[0], &received, sizeof received), ssize_t(sizeof received));
    EXPECT_EQ(received, 0) << "the other user was sent something";
    ::close(ready[0]);
    EXPECT_TRUE(test::awaitChild(child));
}

// A copy that holds the lock in its place: a lock taken through a descriptor of its own, and a socket that
// `serve` runs on a thread of its own (joined when it goes).
struct LockHolder {
    LockHolder(const fs::path& folder, std::function<void(int listener, int done)> serve) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        lock = ::open((folder / SingleInstance::lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder / SingleInstance::socketName).string();
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        EXPECT_EQ(::listen(listener, 4), 0);
        EXPECT_EQ(::pipe2(done, O_CLOEXEC), 0);
        thread = std::thread([=, fd = done[0]] { serve(listener, fd); });
    }
    ~LockHolder() {
        ::close(done[1]);
        thread.join();
        ::close(done[0]);
        ::close(listener);
        ::close(lock);
    }
    int lock = -1;
    int listener = -1;
    int done[2] = {-1, -1};
    std::thread thread;
};

// Whether `fd` becomes readable (or `done` does) within 10 seconds; the first when it does.
bool readable(int fd, int done) {
    pollfd wait[2] = {{fd, POLLIN, 0}, {done, POLLIN, 0}};
    return ::poll(wait, 2, 10000) > 0 && (wait[0].revents & (POLLIN | POLLHUP));
}

// A hand-over counts once the copy that holds the lock says it has the arguments: one whose socket takes them
// into the kernel's buffer and says nothing (a stopped copy), or reads them and closes without a word, has
// not come to the front.
TEST(SingleInstanceTest, AHandOverCountsOnlyWhenTheHolderAnswers) {
    struct Case {
        const char* name;
        std::function<void(int listener, int done)> serve;
    };
    const Case cases[] = {
        {"stopped: nothing takes the connection but the kernel", [](int, int done) { readable(done, done); }},
        {"reads the request and closes",
         [](int listener, int done) {
             if (!readable(listener, done)) return;
             const int peer = ::accept(listener, nullptr, nullptr);
             char buffer[256];
             if (readable(peer, done)) (void)!::read(peer, buffer, sizeof buffer);
             ::close(peer);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory temp;
        const fs::path folder = temp.path() / "velto";
        LockHolder holder(folder, c.serve);
        SingleInstance later(std::nullopt, folder, nullptr, {.answerMs = 300});
        EXPECT_FALSE(later.claim());
        EXPECT_TRUE(later.heldElsewhere());
        EXPECT_FALSE(later.handOver({"velto-mac", "--open-settings", "deck"}));
        EXPECT_TRUE(later.problem().isEmpty()) << "it leaves, so it runs beside nobody";
    }
}

// A lock file of this user's that was once open to others: another local user opened it then and holds a
// lock through that descriptor, whether or not the file was narrowed since. That is no copy of Velto: the
// first copy replaces the file and runs, and a later one gives way to it.
TEST(SingleInstanceTest, ALockHeldThroughAnotherUsersDescriptorIsNoCopyOfVelto) {
    if (!test::canActAsAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
    for (const unsigned left : {0644u, 0600u}) {
        SCOPED_TRACE(::testing::Message() << "left as " << std::oct << left);
        test::ScopedTemporaryDirectory temp;
        const fs::path folder = temp.path() / "velto";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        const fs::path lock = folder / SingleInstance::lockName;
        // The descriptor that user got while the file was open to them.
        const int theirs = ::open(lock.c_str(), O_RDONLY | O_CREAT, 0644);
        ASSERT_GE(theirs, 0);
        ::fchmod(theirs, 0644);
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = test::startAsOtherUser([&] {
            ::close(done[1]);
            char ok = ::flock(theirs, LOCK_EX) == 0 ? 1 : 0;
            (void)!::write(ready[1], &ok, 1);
            // Held until the test is done, or for 10 seconds at most.
            pollfd wait{done[0], POLLIN, 0};
            ::poll(&wait, 1, 10000);
        });
        ASSERT_GE(child, 0);
        ::close(theirs);
        ::close(ready[1]);
        ::close(done[0]);
        char ok = 0;
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ASSERT_EQ(ok, 1) << "the other user could not take the lock";
        ::chmod(lock.c_str(), left);

        SingleInstance first(std::nullopt, folder);
        int activations = 0;
        QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
        EXPECT_TRUE(first.claim()) << first.problem().toStdString();
        EXPECT_EQ(mode(lock), 0600u);
        SingleInstance later(std::nullopt, folder);
        EXPECT_FALSE(later.claim());
        EXPECT_TRUE(later.heldElsewhere());
        EXPECT_TRUE(later.handOver({"velto-mac"}));
        EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));

        ::close(done[1]);
        ::close(ready[0]);
        EXPECT_TRUE(test::awaitChild(child));
    }
}

struct stat entryAt(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// The running copy's lock file, changed while it runs (a mode set by hand, a second name from a backup that
// hard-links), is still that copy's: a later copy, on the same bus or on none, gives way to it and takes
// neither its lock nor its socket away.
TEST(SingleInstanceTest, ARunningCopysLockIsNeverTakenAway) {
    test::PrivateBus bus;
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock)> change;
    };
    const Case cases[] = {
        {"its mode changed", [](const fs::path& lock) { ::chmod(lock.c_str(), 0640); }},
        {"a second name",
         [](const fs::path& lock) {
             fs::create_hard_link(lock, lock.parent_path().parent_path() / "backup");
         }},
    };
    for (const auto& c : cases) {
        for (const bool onTheBus : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << c.name << (onTheBus ? ", on the same bus" : ", without a bus"));
            if (onTheBus && bus.address.isEmpty()) continue;
            test::ScopedTemporaryDirectory temp;
            const fs::path folder = temp.path() / "velto";
            SingleInstance first(
                onTheBus ? std::optional(bus.connect("first-" + QString(c.name))) : std::nullopt, folder);
            int activations = 0;
            QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
            ASSERT_TRUE(first.claim());
            const fs::path lock = folder / SingleInstance::lockName;
            c.change(lock);
            const struct stat held = entryAt(lock);

            {
                SingleInstance later(
                    onTheBus ? std::optional(bus.connect("later-" + QString(c.name))) : std::nullopt, folder);
                EXPECT_FALSE(later.claim());
                EXPECT_TRUE(later.heldElsewhere());
                EXPECT_TRUE(later.handOver({"velto-mac"}));
                EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));
                EXPECT_EQ(entryAt(lock).st_ino, held.st_ino) << "the lock was replaced";
                EXPECT_TRUE(fs::exists(fs::symlink_status(folder / SingleInstance::socketName)))
                    << "the socket was taken away";
            }
            // Nor does a copy without a bus run beside it once that one has left.
            SingleInstance third(std::nullopt, folder);
            EXPECT_FALSE(third.claim());
            EXPECT_TRUE(third.heldElsewhere());
        }
    }
}

// Two copies that find the same foreign entry in the lock's place replace it one at a time: the second runs
// its whole claim between the first one's look at the entry and its act, and still exactly one of them runs.
TEST(SingleInstanceTest, OneCopyAtATimeReplacesWhatIsInTheLocksPlace) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock)> plant;
    };
    const Case cases[] = {
        {"a link", [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "elsewhere", lock); }},
        {"a file left open to others",
         [](const fs::path& lock) {
             std::ofstream(lock) << "";
             ::chmod(lock.c_str(), 0644);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory temp;
        const fs::path folder = temp.path() / "velto";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        c.plant(folder / SingleInstance::lockName);
        SingleInstance first(std::nullopt, folder), second(std::nullopt, folder);
        std::optional<bool> secondClaimed;
        first.setBeforeReplacing([&] {
            if (!secondClaimed) secondClaimed = second.claim();
        });
        const bool firstClaimed = first.claim();
        ASSERT_TRUE(secondClaimed) << "the first copy replaced nothing";
        EXPECT_EQ(int(firstClaimed) + int(*secondClaimed), 1)
            << "copies that run: first " << firstClaimed << ", second " << *secondClaimed;
        EXPECT_NE(first.heldElsewhere(), firstClaimed);
        EXPECT_NE(second.heldElsewhere(), *secondClaimed);
        EXPECT_TRUE(first.problem().isEmpty()) << first.problem().toStdString();
        EXPECT_TRUE(second.problem().isEmpty()) << second.problem().toStdString();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / SingleInstance::lockName)));
        EXPECT_FALSE(fs::exists(folder / "elsewhere")) << "made through the link";
    }
}

// The runtime folder's lock decides whatever the state folder is, and the state folder's is taken too where
// it can be: copies with and without a runtime folder (one started outside the login session, or an earlier
// version) still keep to one, each way round, and a later copy hands over to the first.
TEST(SingleInstanceTest, OneCopyWhetherOrNotEachHasARuntimeFolder) {
    struct Case {
        const char* name;
        bool firstHasRuntime;
        bool laterHasRuntime;
        bool stateIsALink;
    };
    const Case cases[] = {
        {"both with one", true, true, false},
        {"the first without one", false, true, false},
        {"the later without one", true, false, false},
        {"both with one, the state folder a link of the user's own", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory temp;
        const fs::path runtime = temp.path() / "run";
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        const fs::path folder = temp.path() / "state" / "velto";
        if (c.stateIsALink) {
            fs::create_directories(temp.path() / "dotfiles");
            ::chmod((temp.path() / "dotfiles").c_str(), 0700);
            fs::create_directories(folder.parent_path());
            fs::create_directory_symlink(temp.path() / "dotfiles", folder);
        }
        const auto runtimeOf = [&](bool has) { return has ? std::optional(runtime) : std::nullopt; };
        SingleInstance first(std::nullopt, folder, nullptr, {}, runtimeOf(c.firstHasRuntime));
        int activations = 0;
        QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
        EXPECT_TRUE(first.claim());
        EXPECT_TRUE(first.problem().isEmpty()) << first.problem().toStdString();
        SingleInstance later(std::nullopt, folder, nullptr, {}, runtimeOf(c.laterHasRuntime));
        EXPECT_FALSE(later.claim());
        EXPECT_TRUE(later.heldElsewhere());
        EXPECT_TRUE(later.handOver({"velto-mac"}));
        EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));
        if (c.stateIsALink) EXPECT_TRUE(fs::is_empty(temp.path() / "dotfiles")) << "kept through the link";
    }
}

} // namespace
} // namespace velto
