#include "VeltoMac/app/SingleInstance.h"

#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PrivateBus.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QDBusConnection>
#include <QFile>
#include <QLocalSocket>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velto {
namespace {

TEST(SingleInstanceTest, OnTheSessionBusTheSecondCopyHandsOver) {
    test::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    SingleInstance first(bus.connect("first"), "unused");
    SingleInstance second(bus.connect("second"), "unused");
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

QString socketIn(const test::ScopedTemporaryDirectory& dir, const char* name = "velto.socket") {
    return QString::fromStdString((dir.path() / name).string());
}

TEST(SingleInstanceTest, WithoutABusALocalSocketDoesTheSame) {
    test::ScopedTemporaryDirectory dir;
    const QString socket = QString::fromStdString((dir.path() / "velto.socket").string());
    {
        // A socket file left by a copy that crashed does not block the next one.
        QFile stale(socket);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance first(std::nullopt, socket);
    SingleInstance second(std::nullopt, socket);
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    ASSERT_TRUE(first.claim());
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.handOver({"velto-mac", "--state-dir", "/private/place"}));
    EXPECT_TRUE(test::spinUntil([&] { return activations > 0; }));
    // Looking whether someone answers (the second claim) is no request of its own.
    test::spin(100);
    EXPECT_EQ(activations, 1);
    // Nobody there: the hand-over reports it, so the caller carries on.
    SingleInstance lonely(std::nullopt, QString::fromStdString((dir.path() / "nobody.socket").string()));
    EXPECT_FALSE(lonely.handOver({"velto-mac"}));
}

// Whatever a client of the same user sends, it only brings the panel up: nothing it says is decoded, so a
// length field asking for gigabytes costs nothing.
TEST(SingleInstanceTest, ASocketRequestIsNeverDecoded) {
    test::ScopedTemporaryDirectory dir;
    SingleInstance first(std::nullopt, socketIn(dir), nullptr,
                         {.clients = 8, .idleMs = 5000, .requestBytes = 64});
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    ASSERT_TRUE(first.claim());
    struct Case {
        QByteArray request;
        bool activates;
    };
    const Case cases[] = {
        {QByteArray("\x7f\xff\xff\xff", 4), true},
        {QByteArray("\x00\x00\x00\x02\xff\xff\xff\xfe", 8), true},
        {QByteArray(65, 'x'), false}, // longer than a request can be: cut off
    };
    for (const auto& c : cases) {
        const int before = activations;
        QLocalSocket client;
        client.connectToServer(socketIn(dir));
        ASSERT_TRUE(client.waitForConnected(2000));
        client.write(c.request);
        ASSERT_TRUE(client.waitForBytesWritten(2000));
        if (c.activates) {
            client.disconnectFromServer();
            EXPECT_TRUE(test::spinUntil([&] { return activations == before + 1; }))
                << c.request.toHex().data();
        } else {
            EXPECT_TRUE(test::spinUntil([&] { return client.state() == QLocalSocket::UnconnectedState; }));
            EXPECT_EQ(activations, before) << c.request.toHex().data();
        }
    }
}

// Each client holds a descriptor: only a few at a time, and none for long.
TEST(SingleInstanceTest, SocketClientsAreCappedAndIdleOnesDropped) {
    test::ScopedTemporaryDirectory dir;
    SingleInstance first(std::nullopt, socketIn(dir), nullptr, {.clients = 2, .idleMs = 600});
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    ASSERT_TRUE(first.claim());
    QLocalSocket idle[3];
    for (auto& client : idle) {
        client.connectToServer(socketIn(dir));
        ASSERT_TRUE(client.waitForConnected(2000));
    }
    const auto connected = [&](QLocalSocket& s) { return s.state() == QLocalSocket::ConnectedState; };
    EXPECT_TRUE(test::spinUntil([&] { return !connected(idle[2]); })) << "one above the cap";
    EXPECT_TRUE(connected(idle[0]) && connected(idle[1]));
    EXPECT_TRUE(test::spinUntil([&] { return !connected(idle[0]) && !connected(idle[1]); })) << "idle";
    // The places are free again for a copy that hands over.
    SingleInstance second(std::nullopt, socketIn(dir));
    EXPECT_TRUE(second.handOver({"velto-mac"}));
    EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));
}

TEST(SingleInstanceTest, WithoutARuntimeFolderTheSocketGoesInAPrivateOne) {
    test::ScopedTemporaryDirectory temp;
    const test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    const test::ScopedEnv tmp("TMPDIR", temp.path().string());
    // A state home that is not a folder: nothing can be made in it.
    std::ofstream(temp.path() / "not-a-folder") << "x";
    const test::ScopedEnv state("XDG_STATE_HOME", (temp.path() / "not-a-folder").string());
    const auto folder = temp.path() / ("velto-mac-" + std::to_string(::geteuid()));
    const auto mode = [&] {
        struct stat st {};
        return ::lstat(folder.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };

    const QString name = SingleInstance::defaultSocketName();
    EXPECT_EQ(name.toStdString(), (folder / "instance.socket").string());
    EXPECT_EQ(mode(), 0700);
    ::chmod(folder.c_str(), 0777); // left loose by hand
    EXPECT_EQ(SingleInstance::defaultSocketName(), name);
    EXPECT_EQ(mode(), 0700);

    // A name taken first by someone else's folder or a link, and no state folder to go to, gives no socket
    // at all; the copy then says why it may not be the only one.
    std::filesystem::remove(folder);
    std::filesystem::create_directory(temp.path() / "elsewhere");
    std::filesystem::create_directory_symlink(temp.path() / "elsewhere", folder);
    QString problem;
    EXPECT_TRUE(SingleInstance::defaultSocketName(&problem).isEmpty());
    EXPECT_TRUE(problem.contains(QString::fromStdString(folder.string()))) << problem.toStdString();
    SingleInstance without(std::nullopt, QString());
    without.setSocketProblem(problem);
    EXPECT_TRUE(without.problem().isEmpty()) << "nothing tried yet";
    EXPECT_FALSE(without.claim());
    EXPECT_FALSE(without.handOver({"velto-mac"}));
    EXPECT_TRUE(without.problem().contains(problem)) << without.problem().toStdString();
    if (::geteuid() == 0) {
        std::filesystem::remove(folder);
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(SingleInstance::defaultSocketName().isEmpty());
    }
}

// Another local user made the temporary folder's name first: the socket goes in the state folder, which only
// this user can make, and the copies still keep to one.
TEST(SingleInstanceTest, ATemporaryFolderTakenFirstSendsTheSocketToTheStateFolder) {
    test::ScopedTemporaryDirectory temp;
    const test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    const test::ScopedEnv tmp("TMPDIR", (temp.path() / "tmp").string());
    const test::ScopedEnv state("XDG_STATE_HOME", (temp.path() / "state").string());
    std::filesystem::create_directories(temp.path() / "tmp" / "elsewhere");
    const auto taken = temp.path() / "tmp" / ("velto-mac-" + std::to_string(::geteuid()));
    std::filesystem::create_directory_symlink(temp.path() / "tmp" / "elsewhere", taken);

    QString problem;
    const QString name = SingleInstance::defaultSocketName(&problem);
    EXPECT_EQ(name.toStdString(),
              (temp.path() / "state" / "velto" / "instance" / "instance.socket").string());
    EXPECT_TRUE(problem.isEmpty());
    struct stat st {};
    ASSERT_EQ(::lstat((temp.path() / "state" / "velto" / "instance").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    SingleInstance first(std::nullopt, name);
    SingleInstance second(std::nullopt, name);
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    ASSERT_TRUE(first.claim());
    EXPECT_TRUE(first.problem().isEmpty());
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.handOver({"velto-mac"}));
    EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));
}

// A socket another user listens on, as in a shared temporary folder: the copy neither hands over nor says
// anything to it.
TEST(SingleInstanceTest, NeverHandsOverToAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    test::ScopedTemporaryDirectory dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string path = (dir.path() / "shared.socket").string();
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on.
        ssize_t received = -1;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener, 4) == 0) {
                char ready = 1;
                (void)!::write(report[1], &ready, 1);
                pollfd wait{listener, POLLIN, 0};
                if (::poll(&wait, 1, 5000) == 1) {
                    const int peer = ::accept(listener, nullptr, nullptr);
                    char buffer[4096];
                    received = 0;
                    for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;)
                        received += n;
                }
            }
        }
        (void)!::write(report[1], &received, sizeof received);
        ::_exit(0);
    }
    ::close(report[1]);
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);

    SingleInstance copy(std::nullopt, QString::fromStdString(path));
    EXPECT_FALSE(copy.handOver({"velto-mac", "--state-dir", "/private/place"}));
    ssize_t received = -1;
    EXPECT_EQ(::read(report[0], &received, sizeof received), ssize_t(sizeof received));
    EXPECT_EQ(received, 0) << "the other user was sent something";
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
}

} // namespace
} // namespace velto
