/*
 * Drives the path experiment recorder through real files, loopback sockets and captured log lines.
 * After arm(), rows given to recordA go to expA.csv, datagrams reaching the probe port go to
 * expB.csv, and periodic channel readings go to channel.csv. The recorder works beside the test
 * thread, so tests poll the files or the log until the expected rows appear, and some destroy the
 * recorder before they read. The fixture supplies the temporary folder, a sending socket and
 * short-period options; the tests at the end need none of it and check the static helpers.
 */
#include "VeltoMacKit/PathExperimentRecorder.h"

#include "VeltoCore/base/PrivateFile.h"
#include "tests/support/BoundSocket.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using test::readWholeFile;
using test::waitUntil;

// Reads the file afresh on each call, so it can be polled while the recorder writes. The newline
// that ends the last row adds no empty line: a file with just its header counts as 1.
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::istringstream in(readWholeFile(file));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

struct PathExperimentThreadedTest : ::testing::Test {
    // Declared first and so destroyed last, after the sockets and the log capture.
    test::ScopedTemporaryDirectory temp;
    test::ScopedLogCapture capture;
    // Never run: the sockets made on it send synchronously, and the recorder is not given it.
    asio::io_context io;
    // Port 0 lets the system choose a free port. Probes sent through this one socket share a
    // source address and port, and so count as one flow.
    udp::socket phone{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    // Atomic because the recorder calls readChannel off the test's thread.
    std::atomic<int> channelReads{0};

    PathExperimentRecorder::Options options(uint16_t port = 0) {
        PathExperimentRecorder::Options o;
        // The fixed stamp is later than those of the older folders planted below, so this folder
        // ranks as the newest.
        o.directory = temp.path() / "velto" / "path-experiment-20240102-030405";
        o.bindAddress = asio::ip::make_address("127.0.0.1");
        o.port = port;
        // A short period lets the waits for channel rows end quickly.
        o.samplePeriod = std::chrono::milliseconds(20);
        // No channel at first, then channel 44.
        o.readChannel = [this]() -> std::optional<int64_t> {
            // The post-increment makes the first call compare 0 and return nothing; from the
            // second call on the answer is 44.
            return channelReads++ == 0 ? std::nullopt : std::optional<int64_t>(44);
        };
        return o;
    }
    // Needs a recorder that is armed and whose listener opened, since the port is dereferenced
    // unchecked.
    void probe(const PathExperimentRecorder& r, std::vector<unsigned char> bytes) {
        phone.send_to(asio::buffer(bytes),
                      udp::endpoint(asio::ip::make_address("127.0.0.1"), *r.probeLocalPort()));
    }
    // Lays out a probe as the recorder reads it: the sequence number in bytes 0 to 7 and the send
    // time in bytes 8 to 15, both lowest byte first. A sequence of 1 starts 01 00. The size checks
    // cut the fields short for a small datagram, so 15 bytes lose the last byte of the send time.
    static std::vector<unsigned char> probeBytes(uint64_t seq, uint64_t sent, size_t size) {
        // Bytes past the sixteenth keep this filler, which must not show up in a row.
        std::vector<unsigned char> b(size, 0xEE);
        for (int i = 0; i < 8 && size_t(i) < size; ++i)
            b[size_t(i)] = uint8_t(seq >> (8 * i));
        for (int i = 0; i < 8 && size_t(8 + i) < size; ++i)
            b[size_t(8 + i)] = uint8_t(sent >> (8 * i));
        return b;
    }
};

TEST_F(PathExperimentThreadedTest, RecordsThreeStreams) {
    PathExperimentRecorder r(options());
    r.arm();
    ASSERT_TRUE(r.probeLocalPort());
    const auto dir = r.directory();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        // The mask keeps the permission bits alone: read and write for the owner, nothing for
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
    // A directory iterator gives entries in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"channel.csv", "expA.csv", "expB.csv"}));

    // The largest 32-bit sequence and 64-bit send time show that neither is written as signed or
    // cut short. The receive time is passed last but written first, and the type 0x10 comes out in
    // decimal as 16.
    r.recordA(4294967295u, 0x10, 18446744073709551615ull, 123);
    probe(r, probeBytes(99, 5, 15)); // too short: nothing
    probe(r, probeBytes(1, 777, 24));
    probe(r, probeBytes(2, 778, 16));
    // The header and two rows: the 15-byte datagram leaves none, the 24-byte one is read by its
    // first 16 bytes, and 16 bytes are just enough.
    ASSERT_TRUE(waitUntil([&] { return lines(dir / "expB.csv").size() == 3; }));
    // At least, not exactly, because the sampler goes on adding rows while the test looks.
    ASSERT_TRUE(waitUntil([&] { return lines(dir / "channel.csv").size() >= 3; }));

    EXPECT_EQ(lines(dir / "expA.csv"), (std::vector<std::string>{"recv_ns,seq,type,send_ns",
                                                                 "123,4294967295,16,18446744073709551615"}));
    const auto b = lines(dir / "expB.csv");
    EXPECT_EQ(b[0], "recv_ns,seq,send_ns");
    // The receive time comes from the recorder's clock, so its digits are matched by shape and the
    // other fields exactly.
    EXPECT_TRUE(std::regex_match(b[1], std::regex(R"(\d+,1,777)"))) << b[1];
    EXPECT_TRUE(std::regex_match(b[2], std::regex(R"(\d+,2,778)"))) << b[2];
    const auto c = lines(dir / "channel.csv");
    EXPECT_EQ(c[0], "sample_ns,channel");
    // A reading without a channel still makes a row, with its second field empty.
    EXPECT_TRUE(std::regex_match(c[1], std::regex(R"(\d+,)"))) << c[1];
    EXPECT_TRUE(std::regex_match(c[2], std::regex(R"(\d+,44)"))) << c[2];

    const std::string port = std::to_string(phone.local_endpoint().port());
    const auto log = capture->texts("experiment");
    // The full list is compared, so an extra line would fail too. Two probes from the same socket
    // give one inbound line, which names that socket's port.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "path experiment armed - recording to " + dir.string(),
                       "experiment: probe listener ready on " + std::to_string(*r.probeLocalPort()),
                       "experiment: B inbound on Loopback (same machine) (lo) \u00b7 127.0.0.1:" + port}));
}

// One socket serves every phone's probes: an error it reports (here the ICMP answer to a datagram sent to a
// closed port, which a socket that asks for such errors reads as a failed receive) costs one receive only.
TEST_F(PathExperimentThreadedTest, StreamBSurvivesAReceiveErrorOnItsSocket) {
    PathExperimentRecorder r(options());
    r.arm();
    ASSERT_TRUE(r.probeLocalPort());
    // The recorder tells its port but not its descriptor, so the socket is looked up by type,
    // address and port.
    const int fd =
        test::findBoundSocket(SOCK_DGRAM, asio::ip::make_address("127.0.0.1"), *r.probeLocalPort());
    ASSERT_GE(fd, 0);
    const int on = 1;
    // With this option Linux reports ICMP errors to an unconnected UDP socket, which would
    // otherwise not hear of them.
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    sockaddr_in closed{};
    {
        // Binding and then closing yields a port that was free a moment ago; its address is copied
        // out before the scope closes it.
        udp::socket gone(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::memcpy(&closed, gone.local_endpoint().data(), sizeof closed);
    }
    // Sent through the recorder's own descriptor, because the ICMP answer goes back to the socket
    // that sent the datagram.
    ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&closed), sizeof closed), 1);
    // Gives the error time to reach the receive loop, so that the probe below tests the receive
    // after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    probe(r, probeBytes(3, 779, 16));
    EXPECT_TRUE(waitUntil([&] { return lines(r.directory() / "expB.csv").size() == 2; }));
    for (const auto& line : capture->texts("experiment"))
        EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

// Whoever may probe can open a new flow with every datagram: the flows' lines are rate-limited and the
// probes still recorded.
TEST_F(PathExperimentThreadedTest, NewFlowsLogOneLineAWhile) {
    PathExperimentRecorder r(options());
    r.arm();
    ASSERT_TRUE(r.probeLocalPort());
    for (uint64_t seq = 1; seq <= 20; ++seq) {
        // A new socket in each round gets its own system-chosen port, which makes its datagram a
        // new flow to the recorder.
        udp::socket flow(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto bytes = probeBytes(seq, 100 + seq, 16);
        flow.send_to(asio::buffer(bytes),
                     udp::endpoint(asio::ip::make_address("127.0.0.1"), *r.probeLocalPort()));
    }
    // The header and 20 rows: limiting the log must not cost a row.
    ASSERT_TRUE(waitUntil([&] { return lines(r.directory() / "expB.csv").size() == 21; }));
    size_t flowLines = 0;
    for (const auto& line : capture->texts("experiment"))
        flowLines += line.starts_with("experiment: B inbound on ");
    EXPECT_EQ(flowLines, 1u);
}

// A sender that goes on and on fills a file up to its cap and no further; each file says so once.
TEST_F(PathExperimentThreadedTest, EachFileStopsAtItsCap) {
    auto o = options();
    o.capBytes = 80;
    PathExperimentRecorder r(o);
    r.arm();
    ASSERT_TRUE(r.probeLocalPort());
    // Header and newline take 25 bytes and each row 9, so six rows make 25 + 54 = 79. A seventh
    // would make 88, over the cap of 80, and is left out whole.
    for (uint32_t seq = 1; seq <= 10; ++seq)
        r.recordA(seq, 0x20, 9, 8); // "8,N,32,9": 9 bytes, after a header of 25
    for (uint64_t seq = 1; seq <= 10; ++seq)
        probe(r, probeBytes(seq, 777, 16));
    // Counts exact matches, so a result of 1 means the file reached its cap and said so a single
    // time.
    const auto said = [&](const std::string& file) {
        const auto log = capture->texts("experiment");
        return std::count(log.begin(), log.end(),
                          "experiment: " + file + " reached its cap of 80 bytes - no more rows this launch");
    };
    // channel.csv needs no help to fill up: the sampler's own rows bring it to the cap.
    ASSERT_TRUE(waitUntil([&] { return said("expB.csv") == 1 && said("channel.csv") == 1; }));
    EXPECT_EQ(said("expA.csv"), 1);
    EXPECT_EQ(lines(r.directory() / "expA.csv").size(), 1u + 6u);
    for (const char* file : {"expA.csv", "expB.csv", "channel.csv"})
        EXPECT_LE(std::filesystem::file_size(r.directory() / file), 80u) << file;
    // The header and all ten rows would be 11 lines, so at least one probe was dropped at the cap.
    EXPECT_LT(lines(r.directory() / "expB.csv").size(), 11u);
}

// Each launch makes a folder; only the newest few stay, and nothing but experiment folders is touched.
TEST_F(PathExperimentThreadedTest, KeepsOnlyTheLastFewFolders) {
    auto o = options();
    // The new folder is one of the three, which leaves room for the two newest old ones, those of
    // 5 and 6 January.
    o.keptFolders = 3;
    const auto parent = o.directory.parent_path();
    for (int day = 1; day <= 6; ++day) {
        const auto old = parent / fmt::format("path-experiment-2023010{}-000000", day);
        std::filesystem::create_directories(old);
        std::ofstream(old / "expA.csv") << "recv_ns,seq,type,send_ns\n";
    }
    // Three entries that must neither be removed nor use up a kept place: a folder whose name has
    // no stamp, a plain file with a stamped name, and a link to a folder with the oldest stamp of
    // all.
    std::filesystem::create_directories(parent / "path-experiment-notes");
    std::ofstream(parent / "path-experiment-20230101-000001") << "a file";
    std::filesystem::create_directories(temp.path() / "kept");
    std::filesystem::create_directory_symlink(temp.path() / "kept",
                                              parent / "path-experiment-20220101-000000");

    PathExperimentRecorder r(o);
    r.arm();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(parent))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"path-experiment-20220101-000000", "path-experiment-20230101-000001",
                                        "path-experiment-20230105-000000", "path-experiment-20230106-000000",
                                        "path-experiment-20240102-030405", "path-experiment-notes"}));
    // The link's target is checked as well, since a removal that followed the link would empty or
    // delete it.
    EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "kept"));
}

// The older folders are listed and removed in the state folder as it was checked and held: another folder
// put in its place as it is made loses nothing, and nothing of the experiment is made there.
TEST_F(PathExperimentThreadedTest, OlderFoldersGoOnlyFromTheStateFolderHeld) {
    auto o = options();
    const auto parent = o.directory.parent_path();
    const auto older = "path-experiment-20230101-000000";
    // The decoy holds an older experiment folder, which would be removed if the recorder listed
    // the state folder again by its path.
    std::filesystem::create_directories(temp.path() / "other" / older);
    // The hook runs as each part of the path is made. Once the state folder is reached, it is
    // moved to "held" and the decoy takes its name, so the path and the folder the recorder holds
    // now differ.
    privatefileseams::afterEachPart([&](const std::filesystem::path& shown) {
        if (shown != parent) return;
        std::filesystem::rename(parent, temp.path() / "held");
        std::filesystem::rename(temp.path() / "other", parent);
    });
    // With one place, taken by the new folder, every older folder found would have to go.
    o.keptFolders = 1;
    PathExperimentRecorder r(o);
    r.arm();
    // The hook outlives the recorder and refers to this test's locals, so it is cleared before
    // they go out of scope.
    privatefileseams::afterEachPart({});
    EXPECT_TRUE(std::filesystem::is_directory(parent / older));
    EXPECT_FALSE(std::filesystem::exists(o.directory)) << "made in what stood there later";
    // The files land in the folder that was held, under its new name, which shows that the work
    // goes by the open folder and not by its path.
    EXPECT_TRUE(std::filesystem::exists(temp.path() / "held" / o.directory.filename() / "expA.csv"));
}

TEST_F(PathExperimentThreadedTest, TakenProbePortLeavesTheOtherStreams) {
    // Keeps the port bound for the whole test, so the recorder's own bind to it must fail.
    udp::socket squatter(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    PathExperimentRecorder r(options(squatter.local_endpoint().port()));
    r.arm();
    // No port is reported when the listener did not open; the two other streams go on regardless.
    EXPECT_FALSE(r.probeLocalPort());
    r.recordA(7, 0x20, 9, 8);
    EXPECT_TRUE(waitUntil([&] { return lines(r.directory() / "channel.csv").size() >= 2; }));
    EXPECT_EQ(lines(r.directory() / "expA.csv").back(), "8,7,32,9");
    // expB.csv is still made, with its header and no rows.
    EXPECT_EQ(lines(r.directory() / "expB.csv"), std::vector<std::string>{"recv_ns,seq,send_ns"});
    // Entry 1 is the line after the "armed" one, where a successful start would log that the
    // listener is ready.
    EXPECT_EQ(capture->texts("experiment").at(1), "experiment: probe listener failed to open");
}

// The experiment records only in folders of the user's own, into files of the user's own: another user's
// state folder, or a link in a file's place, gets nothing, and the log says why.
TEST_F(PathExperimentThreadedTest, RecordsOnlyInTheUsersOwnFolderAndFiles) {
    // Lies outside the "velto" folder, so clearing that folder between cases leaves it alone.
    const auto profile = temp.path() / "profile";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& directory)> plant;
        std::string says;
        // Giving a folder to another user takes root, so such a case is skipped when the test runs
        // as anyone else.
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"another user's state folder",
         [](const std::filesystem::path& directory) {
             // Makes the state folder alone, open to everybody, so that ownership and not a lack
             // of permission is what stops the recorder. The experiment's folder must then not
             // appear in it.
             std::filesystem::create_directories(directory.parent_path());
             ::chmod(directory.parent_path().c_str(), 0777);
             ::lchown(directory.parent_path().c_str(), 65534, 65534);
         },
         "belongs to another user (uid 65534) - nothing is recorded", true},
        {"a link in a file's place",
         [&](const std::filesystem::path& directory) {
             std::filesystem::create_directories(directory);
             std::filesystem::create_symlink(profile, directory / "expA.csv");
         },
         "expA.csv: it is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        // Each case starts without the folders of the one before, and the log is cleared once the
        // trap is planted.
        std::filesystem::remove_all(temp.path() / "velto");
        std::ofstream(profile) << "export PATH\n";
        auto o = options();
        c.plant(o.directory);
        capture->clear();
        {
            // The recorder is destroyed at the end of this scope, so its log and files are final
            // when they are checked.
            PathExperimentRecorder recorder(o);
            recorder.arm();
            recorder.recordA(1, 2, 3, 4);
        }
        const auto said = capture->texts();
        EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& line) {
            return line.find(c.says) != std::string::npos;
        })) << ::testing::PrintToString(said);
        // The link points at this file, so a row or a header written through it would change the
        // text.
        EXPECT_EQ(readWholeFile(profile), "export PATH\n") << "written through the link";
        if (c.needsRoot)
            EXPECT_FALSE(std::filesystem::exists(o.directory)) << "made in another user's folder";
    }
}

// A file of the experiment that others could open is not written to, nor narrowed in place: a descriptor
// opened while it was open to them would go on reading the rows. A fresh owner-only file takes them.
TEST_F(PathExperimentThreadedTest, AFileOthersCouldOpenIsReplacedNotNarrowed) {
    auto o = options();
    std::filesystem::create_directories(o.directory);
    const auto file = o.directory / "expA.csv";
    std::ofstream(file) << "recv_ns,seq,type,send_ns\n1,1,1,1\n";
    ::chmod(file.c_str(), 0644);
    // As another user would have opened it then.
    const int earlier = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(earlier, 0);
    {
        PathExperimentRecorder recorder(o);
        recorder.arm();
        recorder.recordA(7, 2, 3, 4);
    }
    std::string seen(4096, '\0');
    // Reads through the descriptor opened before the recorder ran, which still refers to the old
    // file even though its name now leads to a new one.
    const ssize_t n = ::read(earlier, seen.data(), seen.size());
    ::close(earlier);
    // A failed read returns -1, which is taken as zero bytes; the comparison below then fails
    // instead of the resize.
    seen.resize(size_t(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(seen, "recv_ns,seq,type,send_ns\n1,1,1,1\n") << "the rows reach an earlier reader";
    // The old row 1,1,1,1 is gone too: the replacement starts with a header of its own and takes
    // just the new row.
    EXPECT_EQ(lines(file), (std::vector<std::string>{"recv_ns,seq,type,send_ns", "4,7,2,3"}));
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    // lstat would show a link as a link, and the wider mask also rules out the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The null pointer stands for an absent value. The match is exact, with no trimming and no reading
// as a number, so "01" and "1 " do not arm it.
TEST(PathExperimentTest, ArmedOnlyByExactlyOne) {
    const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false},   {"1", true},
                                                  {"true", false},  {"01", false}, {"1 ", false},
                                                  {" 1", false}};
    for (const auto& [value, armed] : cases)
        EXPECT_EQ(PathExperimentRecorder::isArmedBy(value), armed) << (value ? value : "(absent)");
}

// The text has the form of Linux's /proc/net/route, where numbers other than the metric-like
// columns are in hexadecimal. A header with no routes gives no interface.
TEST(PathExperimentTest, DefaultRouteInterface) {
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    EXPECT_EQ(PathExperimentRecorder::defaultRouteInterface(header), std::nullopt);
    // The first row is no default route, as its destination is not zero. eth1 has the lowest
    // metric, 10, but its flags 0002 lack the "up" bit 0001. Of the two left, eth0 with metric 100
    // beats wlan0 with 600, although wlan0 comes first.
    EXPECT_EQ(PathExperimentRecorder::defaultRouteInterface(
                  header + "wlan0\t000AA8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
                           "eth1\t00000000\t010AA8C0\t0002\t0\t0\t10\t00000000\t0\t0\t0\n" // not up
                           "wlan0\t00000000\t010AA8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"),
              "eth0");
    // On this machine: either no default route, or an IPv4 address in dotted decimal.
    if (const auto address = PathExperimentRecorder::lanIPv4())
        EXPECT_TRUE(std::regex_match(*address, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << *address;
}

// The stamp depends on when the test runs, so its shape is checked, eight digits and six, and not
// its value.
TEST(PathExperimentTest, DefaultFolderIsStampedInTheStateFolder) {
    const auto dir = PathExperimentRecorder::defaultOptions().directory;
    EXPECT_EQ(dir.parent_path().filename(), "velto");
    EXPECT_TRUE(std::regex_match(dir.filename().string(), std::regex(R"(path-experiment-\d{8}-\d{6})")));
    EXPECT_EQ(PathExperimentRecorder::defaultOptions().port, 45997);
}

} // namespace
} // namespace velto
