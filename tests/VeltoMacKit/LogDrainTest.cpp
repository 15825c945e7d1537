#include "VeltoMacKit/LogDrain.h"

#include "tests/support/CapturingLogSink.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velto {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using test::readWholeFile;
using test::waitUntil;

const std::string listening = "=== drain listening (mac launch) ===";

// Each line without its "HH:mm:ss.mmm " stamp (checked here); an entry with inner line feeds spans lines.
std::vector<std::string> entries(const std::string& file) {
    static const std::regex stamp(R"(^\d\d:\d\d:\d\d\.\d{3} )");
    std::vector<std::string> out;
    size_t start = 0;
    while (start < file.size()) {
        const size_t end = file.find('\n', start);
        std::string line = file.substr(start, end - start);
        if (std::regex_search(line, stamp)) line = line.substr(13);
        out.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

struct LogDrainThreadedTest : ::testing::Test {
    test::ScopedTemporaryDirectory temp;
    std::filesystem::path folder = temp.path() / "state" / "velto";
    asio::io_context io;
    udp::socket phone{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

    std::unique_ptr<LogDrain> makeDrain(uint16_t port = 0, int64_t cap = LogDrain::capBytes) {
        return std::make_unique<LogDrain>(
            LogDrain::Options{folder, asio::ip::make_address("127.0.0.1"), port, cap});
    }
    void send(const LogDrain& drain, const std::string& bytes) {
        phone.send_to(asio::buffer(bytes),
                      udp::endpoint(asio::ip::make_address("127.0.0.1"), *drain.localPort()));
    }
    // Sends a marker and waits until it is in the file, so everything sent before it was handled.
    std::vector<std::string> settle(const LogDrain& drain, const std::string& marker = "marker") {
        send(drain, marker);
        EXPECT_TRUE(
            waitUntil([&] { return readWholeFile(drain.logPath()).find(marker) != std::string::npos; }));
        return entries(readWholeFile(drain.logPath()));
    }
};

TEST_F(LogDrainThreadedTest, WritesDatagramsAsStampedLines) {
    auto drain = makeDrain();
    drain->start();
    ASSERT_TRUE(drain->isRunning());
    send(*drain, "hello from the phone");
    send(*drain, std::string(5000, 'a'));
    std::string cut(4095, 'b');
    cut += "\xc3\xa9"; // the cut at 4096 falls inside this character
    send(*drain, cut);
    send(*drain, "bad \xff byte");
    // Any local user may send: control characters are escaped, so no datagram can forge a line of its own
    // or drive the terminal that shows the file.
    send(*drain, "first\nsecond");
    send(*drain, "\r12:00:00.000 [phone] forged\x1b]0;title\x07\x1b[2J\xc2\x9b"
                 "31m");
    const auto lines = settle(*drain);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         listening, "[phone] hello from the phone", "[phone] " + std::string(4096, 'a'),
                         "[phone] first\\nsecond",
                         "[phone] \\r12:00:00.000 [phone] forged\\x1b]0;title\\x07\\x1b[2J\\u009b31m",
                         "[phone] marker"}));
}

// Characters that would move, reorder or hide part of what a viewer shows as one line are written as \uXXXX
// (\UXXXXXXXX above the first plane), and a backslash as two, so that no text reads as an escape; a datagram
// that is not UTF-8 (an overlong or surrogate form of one of them among others) is not written at all.
TEST_F(LogDrainThreadedTest, SeparatorBidiZeroWidthAndOtherHiddenCharactersAreEscaped) {
    struct Case {
        std::string sent;
        std::optional<std::string> written;
    };
    const Case cases[] = {
        {"line\u2028sep\u2029para", "line\\u2028sep\\u2029para"},
        {"\u202eevil\u202c \u202a\u202b\u202d", "\\u202eevil\\u202c \\u202a\\u202b\\u202d"},
        {"\u2066\u2067\u2068iso\u2069 \u061c\u200e\u200f",
         "\\u2066\\u2067\\u2068iso\\u2069 \\u061c\\u200e\\u200f"},
        {"zero\u200bwidth\u200c\u200d\u2060\ufeff", "zero\\u200bwidth\\u200c\\u200d\\u2060\\ufeff"},
        {"\u00ad\u034f\u115f\u180e\u2061\u2064\u206a\u206f\u3164\ufff9\ufffb",
         "\\u00ad\\u034f\\u115f\\u180e\\u2061\\u2064\\u206a\\u206f\\u3164\\ufff9\\ufffb"},
        {"tag\U000E0001\U000E0041\U000E007F", "tag\\U000e0001\\U000e0041\\U000e007f"},
        {"written \\u2028 and \\", "written \\\\u2028 and \\\\"},
        // Their neighbours stay as they are, and emoji sequences keep their joiners and selectors.
        {"\u2027\u2030\u200a é 🙂 👩‍💻 🏳️‍🌈",
         "\u2027\u2030\u200a é 🙂 👩‍💻 🏳️‍🌈"},
        {"overlong \xf0\x82\x80\xa8", std::nullopt},
        {"overlong \xe0\x98\x9c", std::nullopt},
        {"surrogate \xed\xa0\x80\xed\xb0\x80", std::nullopt},
        {"cut \xe2\x80", std::nullopt},
    };
    auto drain = makeDrain();
    drain->start();
    for (const auto& c : cases)
        send(*drain, c.sent);
    std::vector<std::string> expected{listening};
    for (const auto& c : cases)
        if (c.written) expected.push_back("[phone] " + *c.written);
    expected.push_back("[phone] marker");
    EXPECT_EQ(settle(*drain), expected);
}

TEST_F(LogDrainThreadedTest, PrivateFileAndFolder) {
    auto drain = makeDrain();
    drain->start();
    settle(*drain);
    struct stat st {};
    ASSERT_EQ(::stat(drain->logPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(folder.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Only the user's own folder and file take the phone's lines: a link in the log's place (to the user's
// ~/.profile, say), another user's file or folder is neither written nor narrowed, and the log says why.
TEST_F(LogDrainThreadedTest, OnlyTheUsersOwnFolderAndFileTakeTheLines) {
    const auto log = folder / "phone-stream.log";
    const auto profile = temp.path() / "profile";
    struct Case {
        const char* name;
        std::function<void()> plant;
        // None: it runs.
        std::string says;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"a link in the log's place", [&] { std::filesystem::create_symlink(profile, log); },
         "log drain: cannot open " + log.string() + ": it is a symbolic link - phone lines are not kept"},
        {"another user's file in the log's place",
         [&] {
             std::ofstream(log) << "export PATH\n";
             ::chmod(log.c_str(), 0666);
             ::lchown(log.c_str(), 65534, 65534);
         },
         "log drain: cannot open " + log.string() +
             ": it is not a file of this user's own - phone lines are "
             "not kept",
         true},
        {"another user's folder",
         [&] {
             ::chmod(folder.c_str(), 0777);
             ::lchown(folder.c_str(), 65534, 65534);
         },
         "log drain: the folder " + folder.string() +
             " belongs to another user (uid 65534) - phone lines are not kept",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        std::ofstream(profile) << "export PATH\n";
        ::chmod(profile.c_str(), 0644);
        c.plant();
        test::ScopedLogCapture capture;
        auto drain = makeDrain();
        drain->start();
        EXPECT_FALSE(drain->isRunning());
        EXPECT_EQ(capture->texts("logdrain"), std::vector<std::string>{c.says});
        EXPECT_EQ(readWholeFile(profile), "export PATH\n") << "written through the link";
        struct stat st {};
        ASSERT_EQ(::stat(profile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "narrowed through the link";
        if (!std::filesystem::is_symlink(log) && std::filesystem::exists(log))
            EXPECT_EQ(readWholeFile(log), "export PATH\n") << "another user's file was written";
    }
}

// A log that others could reach is not written to, nor narrowed in place, which would not close what they
// opened meanwhile: the user's own log left open to others (another user opened it then, and reads on), or a
// second name of another file (a group's notes, linked in while the folder was open to the group). A fresh
// owner-only file takes the lines; the old log is kept as the previous one, the other file stays as it was.
TEST_F(LogDrainThreadedTest, ALogOthersCouldReachIsReplacedNotNarrowed) {
    const auto log = folder / "phone-stream.log";
    const auto notes = temp.path() / "team" / "notes.txt";
    const auto modeOf = [](const std::filesystem::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void(const LogDrain&)> check;
        bool readByAnotherUser = false;
    };
    const Case cases[] = {
        {"the user's own log, left open to others",
         [&] {
             std::ofstream(log) << "earlier\n";
             ::chmod(log.c_str(), 0644);
         },
         [&](const LogDrain& drain) {
             EXPECT_EQ(readWholeFile(drain.previousLogPath()), "earlier\n");
             EXPECT_EQ(modeOf(drain.previousLogPath()), 0600u);
         },
         true},
        {"a second name of a group's file",
         [&] {
             std::filesystem::create_directories(notes.parent_path());
             std::ofstream(notes) << "notes\n";
             ::chmod(notes.c_str(), 0664);
             std::filesystem::create_hard_link(notes, log);
         },
         [&](const LogDrain&) {
             EXPECT_EQ(readWholeFile(notes), "notes\n");
             EXPECT_EQ(modeOf(notes), 0664u) << "the group is locked out of its file";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.readByAnotherUser && !test::canActAsAnotherUser()) continue;
        std::filesystem::remove_all(temp.path() / "state");
        std::filesystem::create_directories(folder);
        // Open to others, as it was when they could reach the log.
        for (const auto& each : {temp.path(), temp.path() / "state", folder})
            ::chmod(each.c_str(), 0755);
        c.plant();
        // Another user opens the log while it is open to them, and later reads what it holds.
        int ready[2] = {-1, -1}, done[2] = {-1, -1};
        pid_t reader = -1;
        if (c.readByAnotherUser) {
            ASSERT_EQ(::pipe(ready), 0);
            ASSERT_EQ(::pipe(done), 0);
            reader = test::startAsOtherUser([&] {
                ::close(done[1]);
                const int fd = ::open(log.c_str(), O_RDONLY);
                char opened = fd >= 0 ? 1 : 0;
                (void)!::write(ready[1], &opened, 1);
                pollfd wait{done[0], POLLIN, 0};
                ::poll(&wait, 1, 10000);
                char seen[4096];
                size_t total = 0;
                for (ssize_t n;
                     total < sizeof seen && (n = ::read(fd, seen + total, sizeof seen - total)) > 0;)
                    total += size_t(n);
                char found = ::memmem(seen, total, "secret", 6) ? 1 : 0;
                (void)!::write(ready[1], &found, 1);
            });
            ASSERT_GE(reader, 0);
            ::close(ready[1]);
            ::close(done[0]);
            char opened = 0;
            ASSERT_EQ(::read(ready[0], &opened, 1), 1);
            ASSERT_EQ(opened, 1) << "the other user could not open the log";
        }
        auto drain = makeDrain();
        drain->start();
        ASSERT_TRUE(drain->isRunning());
        send(*drain, "a secret of the phone's");
        EXPECT_EQ(settle(*drain),
                  (std::vector<std::string>{listening, "[phone] a secret of the phone's", "[phone] marker"}));
        struct stat st {};
        ASSERT_EQ(::lstat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        c.check(*drain);
        if (reader > 0) {
            ::close(done[1]);
            char found = 1;
            EXPECT_EQ(::read(ready[0], &found, 1), 1);
            EXPECT_EQ(found, 0) << "the phone's lines reach the other user";
            ::close(ready[0]);
            EXPECT_TRUE(test::awaitChild(reader));
        }
    }
}

TEST_F(LogDrainThreadedTest, RotatesOnlyAFileAboveTheCap) {
    std::filesystem::create_directories(folder);
    const auto log = folder / "phone-stream.log", prev = folder / "phone-stream.prev.log";
    {
        std::ofstream(log) << "old";
        ::chmod(log.c_str(), 0600);                    // as the drain leaves it
        std::filesystem::resize_file(log, 20'000'000); // sparse: cheap
        auto drain = makeDrain();
        drain->start();
        send(*drain, "appended");
        // Only the end of the 20 MB file is read.
        const auto tail = [&] {
            std::ifstream in(log, std::ios::binary);
            in.seekg(20'000'000);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        ASSERT_TRUE(waitUntil([&] { return tail().find("appended") != std::string::npos; }));
        EXPECT_FALSE(std::filesystem::exists(prev));
        EXPECT_EQ(entries(tail()), (std::vector<std::string>{listening, "[phone] appended"}));
    }
    std::ofstream(prev) << "older generation";
    std::filesystem::resize_file(log, 20'000'001);
    auto drain = makeDrain();
    drain->start();
    const auto lines = settle(*drain);
    EXPECT_EQ(std::filesystem::file_size(prev), 20'000'001u);
    EXPECT_EQ(lines, (std::vector<std::string>{listening, "[phone] marker"}));
}

TEST_F(LogDrainThreadedTest, CapKeepsTheCrossingLineWholeAndSaysSoOnce) {
    test::ScopedLogCapture capture;
    auto drain = makeDrain(0, 100);
    drain->start();                     // banner: 13 + 36 + 1 = 50 bytes
    send(*drain, std::string(40, 'x')); // 13 + 48 + 1 = 62 bytes: crosses 100, still written
    send(*drain, "lost");
    send(*drain, "lost too");
    // Nothing more can appear after the cap's line; give the drain a bounded moment to handle the rest.
    EXPECT_TRUE(
        waitUntil([&] { return readWholeFile(drain->logPath()).find("reached") != std::string::npos; }));
    EXPECT_FALSE(waitUntil([&] { return readWholeFile(drain->logPath()).find("lost") != std::string::npos; },
                           std::chrono::milliseconds(300)));
    EXPECT_EQ(
        entries(readWholeFile(drain->logPath())),
        (std::vector<std::string>{listening, "[phone] " + std::string(40, 'x'),
                                  "=== cap of 100 bytes reached - later lines of this launch are dropped "
                                  "==="}));
    EXPECT_EQ(capture->texts("logdrain"),
              std::vector<std::string>{"log drain: " + drain->logPath().string() +
                                       " reached its cap of 100 bytes - later phone lines of this launch are "
                                       "dropped"});
}

TEST_F(LogDrainThreadedTest, StartsOnceAndRetriesAfterAFailedBind) {
    udp::socket squatter(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t taken = squatter.local_endpoint().port();
    auto drain = makeDrain(taken);
    drain->start();
    EXPECT_FALSE(drain->isRunning());
    EXPECT_EQ(entries(readWholeFile(drain->logPath())),
              std::vector<std::string>{"=== drain failed to bind udp 45998 ==="});
    squatter.close();
    drain->start();
    ASSERT_TRUE(drain->isRunning());
    drain->start();
    const auto lines = settle(*drain);
    EXPECT_EQ(lines, (std::vector<std::string>{"=== drain failed to bind udp 45998 ===", listening,
                                               "[phone] marker"}));
}

TEST(LogDrainTest, OnlyLoopbackAndTheAdmittedPhoneMayWrite) {
    test::ScopedTemporaryDirectory temp;
    LogDrain drain(LogDrain::Options{temp.path()});
    const auto addr = [](const char* a) { return asio::ip::make_address(a); };
    for (const char* a : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(drain.acceptsSender(addr(a))) << a;
    EXPECT_FALSE(drain.acceptsSender(addr("192.168.1.20")));
    EXPECT_FALSE(drain.acceptsSender(addr("fe80::1")));

    std::vector<asio::ip::address> asked;
    drain.setSenderCheck([&](const asio::ip::address& a) {
        asked.push_back(a);
        return a == asio::ip::make_address("192.168.1.20");
    });
    EXPECT_TRUE(drain.acceptsSender(addr("192.168.1.20")));
    EXPECT_TRUE(drain.acceptsSender(addr("::ffff:192.168.1.20"))); // mapped form of the same phone
    EXPECT_FALSE(drain.acceptsSender(addr("192.168.1.21")));
    EXPECT_EQ(asked.size(), 3u);
    drain.setSenderCheck(nullptr);
    EXPECT_FALSE(drain.acceptsSender(addr("192.168.1.20")));
}

TEST(LogTimestampTest, TimeOfDayWithMilliseconds) {
    std::tm local{};
    const std::time_t now = std::time(nullptr);
    ::localtime_r(&now, &local);
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    const auto when =
        std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(7);
    EXPECT_EQ(formatLogTimestamp(when), "09:05:03.007");
    EXPECT_EQ(formatLogTimestamp().size(), 12u);
}

TEST(StateDirectoryTest, FollowsXdgStateHome) {
    const char* old = std::getenv("XDG_STATE_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_STATE_HOME", "/somewhere/state", 1);
    EXPECT_EQ(LogDrain::defaultOptions().directory, std::filesystem::path("/somewhere/state/velto"));
    ::setenv("XDG_STATE_HOME", "relative/state", 1); // not absolute: ignored
    EXPECT_EQ(LogDrain::defaultOptions().directory.filename(), "velto");
    EXPECT_NE(LogDrain::defaultOptions().directory.string().find(".local/state/velto"), std::string::npos);
    if (saved)
        ::setenv("XDG_STATE_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

} // namespace
} // namespace velto
