// The velto-phone executable against a desktop served in this process.

#include "TestDesktop.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tools/GestureScript.h"
#include "tools/PhoneKeyFile.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/ranges.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits this process's environment.
extern char** environ;

namespace velto {
namespace {

using namespace std::chrono_literals;

// How a run ended. The status is the exit code, or 128 plus the signal number if a signal killed
// the program; it stays -1 if the program did not start or did not end in time.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the real program as a child while the desktop it talks to lives in this process on `io`.
// Member order matters: the desktop keeps a reference to `io` and still runs it while being
// destroyed, and `keyFile` is built from `folder`.
struct CommandFixture : ::testing::Test {
    boost::asio::io_context io;
    test::TestDesktop desktop{io};
    test::ScopedTemporaryDirectory folder;
    std::filesystem::path keyFile = folder.path() / "state" / "key";

    // Runs the program while this process serves the desktop; at most about 30 seconds. Its standard input
    // is `input`'s content. `meanwhile` is called with the child's id between polls.
    Outcome run(std::vector<std::string> arguments, const std::function<void(pid_t)>& meanwhile = {},
                const std::string& input = {}) {
        const auto inPath = folder.path() / "in";
        const auto outPath = folder.path() / "out";
        const auto errPath = folder.path() / "err";
        // A file rather than a pipe: the child reads the input and then meets end of file, with
        // nobody needed to feed it. The stream closes here, before the child starts.
        std::ofstream(inPath) << input;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        arguments.insert(arguments.begin(), VELTO_PHONE_PROGRAM);
        // These pointers refer to the strings inside `arguments`, so the program name had to be
        // inserted first and the vector must stay unchanged until the spawn.
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        // posix_spawn returns an error number directly, with 0 for success.
        const int spawned = posix_spawn(&child, VELTO_PHONE_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        Outcome outcome;
        if (spawned != 0) return outcome;
        int status = 0;
        // 6000 turns of about 5 ms give the 30 seconds.
        for (int i = 0; i < 6000; ++i) {
            // WNOHANG returns at once while the child is running. A blocking wait would stall
            // `io`, and with it the desktop whose answers the child may be waiting for.
            if (waitpid(child, &status, WNOHANG) == child) {
                outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            test::runFor(io, 5ms);
            // The child has not been reaped at this point, so its id still belongs to it and can
            // be signalled even if it has just ended.
            if (meanwhile) meanwhile(child);
        }
        // Still -1 means that the loop ran out. The child is killed and then reaped with a
        // blocking wait, so no process is left behind; the outcome keeps -1.
        if (outcome.status < 0) {
            ::kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "velto-phone did not end";
        }
        outcome.out = test::readWholeFile(outPath);
        outcome.err = test::readWholeFile(errPath);
        return outcome;
    }
    std::vector<std::string> at(std::vector<std::string> arguments) {
        for (std::string a : {"--host", "127.0.0.1", "--port"})
            arguments.push_back(a);
        arguments.push_back(std::to_string(desktop.port()));
        arguments.push_back("--key-file");
        arguments.push_back(keyFile.string());
        return arguments;
    }
};

TEST_F(CommandFixture, PairsThenStreamsAScript) {
    desktop.listen(true);
    const auto id = desktop.id.hexString();

    // A freshly generated code leads to a link key that the listener does not hold, so the link is
    // refused before any pairing. The window stays open for the right code below.
    auto wrong =
        run(at({"pair", "--desktop-id", id, "--code", PairingKeys::generateSecret().displayString()}));
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "refused: unknownPeer\n");
    EXPECT_FALSE(std::filesystem::exists(keyFile));

    auto paired = run(at({"pair", "--desktop-id", id, "--code", desktop.secret.displayString()}));
    ASSERT_EQ(paired.status, 0) << paired.err;
    const auto key = PhoneKeyFile::load(keyFile);
    ASSERT_EQ(desktop.store->allPeers().size(), 1u);
    EXPECT_EQ(desktop.store->allPeers()[0].key(), key.key);
    // The key itself never reaches the screen.
    const std::string keyHex = fmt::format("{:02x}", fmt::join(key.key.bytes(), ""));
    EXPECT_EQ(paired.out.find(keyHex), std::string::npos);
    EXPECT_EQ(paired.err.find(keyHex), std::string::npos);

    // The desktop now knows the phone by its key.
    desktop.stop();
    // A second desktop is needed because listen collects the link keys of stored phones when it is
    // called, and this phone was stored after the first call.
    test::TestDesktop again(io);
    again.store = desktop.store;
    // Replacing `store` alone would not reach the server, which was built over the store it was
    // given at construction. Both steps must come before listen.
    again.server = EnrolmentServer(desktop.id, {1512, 982}, again.store, PairingPolicy(120s, 5));
    again.listen(false);
    // The arguments are spelled out because `at` would give the port of the first desktop.
    const auto streamed = run({"stream", "--host", "127.0.0.1", "--port", std::to_string(again.port()),
                               "--key-file", keyFile.string(), "--script", "tap"});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_EQ(again.admissions, 1);
    // The program may have ended before its last frames were read here, so the desktop runs on
    // until they are counted.
    EXPECT_TRUE(again.runUntil([&] {
        return again.receivedOf<PointerFrame>().size() == GestureScript::named("tap")->pointerFrameCount(120);
    }));
    EXPECT_NE(streamed.out.find("sent 2 pointer frames"), std::string::npos) << streamed.out;
    // The phone left with a goodbye.
    EXPECT_TRUE(again.runUntil([&] { return !again.receivedOf<Goodbye>().empty(); }));
}

TEST_F(CommandFixture, TheCodeCanComeFromAFileOrStandardInputOutOfOtherUsersSight) {
    desktop.listen(true);
    const auto codeFile = folder.path() / "code";
    std::ofstream(codeFile) << desktop.secret.displayString() << "\n";
    const auto fromFile =
        run(at({"pair", "--desktop-id", desktop.id.hexString(), "--code-file", codeFile.string()}));
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(desktop.store->allPeers().size(), 1u);

    // Has a pairing window and a store of its own, so the count below is not affected by the phone
    // paired above.
    test::TestDesktop other(io);
    other.listen(true);
    // The code arrives with blanks around it, a carriage return and a second line; pairing
    // succeeds only if none of these count as part of it.
    const auto piped =
        run({"pair", "--host", "127.0.0.1", "--port", std::to_string(other.port()), "--desktop-id",
             other.id.hexString(), "--code-file", "-", "--key-file", (folder.path() / "other").string()},
            {}, "  " + other.secret.displayString() + " \r\nnext line\n");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(other.store->allPeers().size(), 1u);

    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        int status;
        std::string firstLine;
    };
    // Misused options end with 2, and a code that cannot be read or parsed ends with 1. No row
    // names a desktop, so the complaint about the code has to come first.
    const Case cases[] = {
        {{"pair", "--code", "x", "--code-file", codeFile.string()},
         "",
         2,
         "velto-phone: give --code or --code-file, not both"},
        {{"pair"}, "", 2, "velto-phone: pair needs --code or --code-file"},
        {{"pair", "--code-file", "/nonexistent/code"},
         "",
         1,
         "cannot read the code from /nonexistent/code: No such file or directory"},
        {{"pair", "--code-file", "-"}, "", 1, "invalidCode: no code in -"},
        {{"pair", "--code-file", "-"}, "not a code\n", 1, "invalidCode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        const auto outcome = run(c.arguments, {}, c.input);
        EXPECT_EQ(outcome.status, c.status);
        // Only the first line is compared, so usage text may follow it. Without a newline, find
        // gives npos and the whole text is compared.
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.firstLine);
    }
}

TEST_F(CommandFixture, AStopSignalEndsTheSessionInGoodOrder) {
    const PhoneKey key{desktop.id, {1, 2}, SymmetricKey(std::vector<uint8_t>(32, 3))};
    // Has to come before listen, which takes its link keys from the store at that moment.
    desktop.store->remember(PairedPeer{key.phoneDeviceID, "Phone", SecretBytes(32, 3)});
    desktop.listen(false);
    PhoneKeyFile::save(keyFile, key);
    // The callback runs on every poll, so this flag keeps the signal to one. Waiting for two
    // heartbeats makes sure that the session is up and that the first has been answered.
    bool signalled = false;
    const auto outcome = run(at({"print", "--seconds", "30"}), [&](pid_t child) {
        if (!signalled && desktop.receivedOf<Heartbeat>().size() >= 2) {
            ::kill(child, SIGINT);
            signalled = true;
        }
    });
    EXPECT_TRUE(signalled);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("connected to 127.0.0.1"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("heartbeatAck seq=1 token=1"), std::string::npos) << outcome.out;
    EXPECT_TRUE(desktop.runUntil([&] { return !desktop.receivedOf<Goodbye>().empty(); }));
    // Read once the goodbye has arrived, so that what the phone sent ahead of it has been
    // received. The size check guards the index below.
    const auto releases = desktop.receivedOf<ReleaseAll>();
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].reason, ReleaseAll::Reason::userDisconnected);
}

TEST_F(CommandFixture, BadInputEndsWithOneLineAndAnExitCode) {
    desktop.listen(false);
    ::mkdir((folder.path() / "state").c_str(), 0700);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string firstLine;
    };
    const std::string port = std::to_string(desktop.port());
    // Some rows hold two faults and so pin the order of checks: the bad code is reported rather
    // than port 70000, and the missing key file rather than port 0x10. The last row uses a
    // well-formed code so that only the device id is at fault.
    const Case cases[] = {
        {{}, 2, "velto-phone: no command"},
        {{"fly"}, 2, "velto-phone: unknown command: fly"},
        {{"pair", "--code"}, 2, "velto-phone: --code needs a value"},
        {{"pair", "--host", "127.0.0.1", "--port", "70000", "--code", "x"}, 1, "invalidCode"},
        {{"connect", "--host", "127.0.0.1", "--port", "0x10", "--key-file", "/nonexistent/key"},
         1,
         "badKeyFile: path: /nonexistent/key, reason: No such file or directory"},
        {{"stream", "--bogus", "1"}, 2, "velto-phone: stream takes no --bogus"},
        {{"discover", "--seconds", "nan"}, 2, "velto-phone: not a usable --seconds: nan"},
        {{"pair", "--host", "127.0.0.1", "--port", port, "--desktop-id", "xyz", "--code",
          PairingKeys::generateSecret().displayString()},
         2,
         "velto-phone: not a device id: xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        const auto outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.firstLine);
    }
}

TEST_F(CommandFixture, HelpPrintsTheUsageAndSucceeds) {
    // The first element spells out its type so that the list's element type can be deduced; the
    // others follow it. The last row shows that --help wins even after a command with options.
    for (const std::vector<std::string> arguments :
         {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"pair", "--code", "x", "--help"}}) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(arguments, " ")));
        const auto outcome = run(arguments);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(outcome.out.starts_with("usage: velto-phone discover")) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
}

TEST_F(CommandFixture, AKeyFileOthersCanReadIsNotUsed) {
    desktop.listen(false);
    // Saved properly first, so the mode set next is the only thing wrong with the file. The
    // message shows that mode in octal.
    PhoneKeyFile::save(keyFile, PhoneKey{desktop.id, {1, 2}, SymmetricKey(std::vector<uint8_t>(32, 3))});
    ::chmod(keyFile.c_str(), 0644);
    const auto outcome = run(at({"connect", "--seconds", "0"}));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, fmt::format("unsafeKeyFile: path: {}, reason: mode 644\n", keyFile.string()));
    EXPECT_EQ(desktop.admissions, 0);
}

} // namespace
} // namespace velto
