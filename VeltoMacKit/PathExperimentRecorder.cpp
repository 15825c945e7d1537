#include "VeltoMacKit/PathExperimentRecorder.h"

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/wire/ByteReader.h"
#include "VeltoMacKit/MacRadio.h"
#include "VeltoMacKit/StateDirectory.h"
#include "net/DualStackUdp.h"
#include "net/LinkPath.h"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <ifaddrs.h>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace velto {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr Logger experimentLog(kMacSubsystem, "experiment");

int openCSV(const std::filesystem::path& file, std::string_view header) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fd;
    std::string line(header);
    line += '\n';
    [[maybe_unused]] const auto ignored = ::write(fd, line.data(), line.size());
    return fd;
}

} // namespace

struct PathExperimentRecorder::Impl {
    explicit Impl(Options o)
        : options(std::move(o)) {
        if (!options.readChannel)
            options.readChannel = [] { return MacRadio::wifiChannel(std::chrono::milliseconds(900)); };
    }

    Options options;

    // Guards the descriptors and serialises every row of the three files.
    std::mutex filesMutex;
    int fdA = -1, fdB = -1, fdChannel = -1;

    asio::io_context io;
    std::optional<udp::socket> socket;
    std::thread listenerThread;
    std::atomic<uint16_t> boundPort{0};
    std::array<unsigned char, 2048> buffer{};
    udp::endpoint sender;
    std::set<udp::endpoint> flows; // remote endpoints seen, on the listener thread only
    static constexpr int kMaximumFailuresInARow = 16;
    int failuresInARow = 0; // on the listener thread only

    std::thread samplerThread;
    std::mutex samplerMutex;
    std::condition_variable samplerWake;
    bool stopping = false;

    // Caller holds filesMutex. A short or failed write is not retried.
    static void writeRow(int fd, const char* data, size_t size) {
        if (fd < 0) return;
        [[maybe_unused]] const auto ignored = ::write(fd, data, size);
    }

    void startProbeListener() {
        boost::system::error_code ec;
        udp::socket s = bindDualStackUdp(io.get_executor(), {options.bindAddress, options.port}, ec);
        if (ec) {
            experimentLog("experiment: probe listener failed to open");
            return;
        }
        boundPort = s.local_endpoint(ec).port();
        socket.emplace(std::move(s));
        receiveProbe();
        listenerThread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "velto.exp.listen");
            io.run();
        });
        experimentLog(fmt::format("experiment: probe listener ready on {}", boundPort.load()));
    }

    void logProbePath(const udp::endpoint& remote) {
        // The local address a reply would leave from is the local end of this flow.
        std::optional<NetworkPath::Endpoint> localEnd;
        boost::system::error_code ec;
        udp::socket probe(io);
        probe.open(remote.protocol(), ec);
        if (!ec) probe.connect(remote, ec);
        if (!ec) {
            const auto le = probe.local_endpoint(ec);
            if (!ec) localEnd = NetworkPath::Endpoint{le.address().to_string(), le.port()};
        }
        const auto path = NetworkPath::current(
            NetworkPath::Endpoint{remote.address().to_string(), remote.port()}, localEnd);
        experimentLog("experiment: B inbound on " + LinkPath::describe(path).summary());
    }

    void receiveProbe() {
        socket->async_receive_from(
            asio::buffer(buffer), sender, [this](boost::system::error_code ec, size_t n) {
                if (ec == asio::error::operation_aborted || !socket->is_open()) return;
                if (ec) {
                    // One socket serves every flow: a failed receive (an ICMP error queued on it, say) costs
                    // that receive only. A socket that keeps failing is given up; stream A and the channel
                    // file go on.
                    if (++failuresInARow < kMaximumFailuresInARow) {
                        receiveProbe();
                        return;
                    }
                    experimentLog("experiment: probe listener failed - " + ec.message());
                    return;
                }
                failuresInARow = 0;
                if (flows.insert(sender).second) logProbePath(sender);
                if (n >= 16) {
                    const uint64_t seq = ByteReader::loadLittleEndian<uint64_t>(buffer.data());
                    const uint64_t sent = ByteReader::loadLittleEndian<uint64_t>(buffer.data() + 8);
                    const uint64_t now = clockNanoseconds();
                    std::lock_guard lock(filesMutex);
                    char row[80];
                    const auto end = fmt::format_to_n(row, sizeof row, "{},{},{}\n", now, seq, sent);
                    writeRow(fdB, row, end.size);
                }
                receiveProbe();
            });
    }

    void sampleChannels() {
        std::unique_lock wait(samplerMutex);
        while (!stopping) {
            wait.unlock();
            const uint64_t sampled = clockNanoseconds();
            const std::optional<int64_t> channel = options.readChannel(); // never under the files lock
            {
                std::lock_guard lock(filesMutex);
                char row[64];
                const auto end = channel ? fmt::format_to_n(row, sizeof row, "{},{}\n", sampled, *channel)
                                         : fmt::format_to_n(row, sizeof row, "{},\n", sampled);
                writeRow(fdChannel, row, end.size);
            }
            wait.lock();
            samplerWake.wait_until(wait, std::chrono::steady_clock::now() + options.samplePeriod,
                                   [this] { return stopping; });
        }
    }

    void arm() {
        StateDirectory::ensurePrivate(options.directory);
        {
            std::lock_guard lock(filesMutex);
            fdA = openCSV(options.directory / "expA.csv", "recv_ns,seq,type,send_ns");
            fdB = openCSV(options.directory / "expB.csv", "recv_ns,seq,send_ns");
            fdChannel = openCSV(options.directory / "channel.csv", "sample_ns,channel");
        }
        experimentLog("path experiment armed - recording to " + options.directory.string());
        startProbeListener();
        samplerThread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "velto.exp.chan");
            sampleChannels();
        });
    }

    ~Impl() {
        {
            std::lock_guard lock(samplerMutex);
            stopping = true;
        }
        samplerWake.notify_all();
        if (samplerThread.joinable()) samplerThread.join();
        io.stop();
        if (listenerThread.joinable()) listenerThread.join();
        std::lock_guard lock(filesMutex);
        for (int fd : {fdA, fdB, fdChannel})
            if (fd >= 0) ::close(fd);
    }
};

PathExperimentRecorder::Options PathExperimentRecorder::defaultOptions() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    Options o;
    o.directory = StateDirectory::path() / (std::string("path-experiment-") + stamp);
    return o;
}

bool PathExperimentRecorder::isArmedBy(const char* value) {
    return value && std::string_view(value) == "1";
}

PathExperimentRecorder* PathExperimentRecorder::active() {
    static PathExperimentRecorder* recorder = []() -> PathExperimentRecorder* {
        if (!isArmedBy(std::getenv(environmentVariable))) return nullptr;
        auto* r = new PathExperimentRecorder(defaultOptions()); // lives for the whole process
        r->arm();
        return r;
    }();
    return recorder;
}

std::optional<std::string> PathExperimentRecorder::defaultRouteInterface(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string line;
    std::getline(in, line); // header
    std::optional<std::string> best;
    long bestMetric = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        if (destination != "00000000" || mask != "00000000" || !(flagBits & 0x1)) continue; // RTF_UP
        const long m = std::strtol(metric.c_str(), nullptr, 10);
        if (!best || m < bestMetric) {
            best = iface;
            bestMetric = m;
        }
    }
    return best;
}

std::optional<std::string> PathExperimentRecorder::lanIPv4() {
    std::ifstream routes("/proc/net/route");
    std::stringstream text;
    text << routes.rdbuf();
    const auto name = defaultRouteInterface(text.str());
    if (!name) return std::nullopt;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* e = list; e && !found; e = e->ifa_next) {
        if (!e->ifa_name || *name != e->ifa_name || !e->ifa_addr || e->ifa_addr->sa_family != AF_INET)
            continue;
        char host[1025];
        if (::getnameinfo(e->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
            0)
            found = std::string(host);
    }
    ::freeifaddrs(list);
    return found;
}

uint64_t PathExperimentRecorder::clockNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

PathExperimentRecorder::PathExperimentRecorder(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
PathExperimentRecorder::~PathExperimentRecorder() = default;

void PathExperimentRecorder::arm() {
    impl_->arm();
}

void PathExperimentRecorder::recordA(uint32_t sequence, uint8_t type, uint64_t sendTimestamp,
                                     uint64_t receivedAt) {
    std::lock_guard lock(impl_->filesMutex);
    char row[96];
    const auto end = fmt::format_to_n(row, sizeof row, "{},{},{},{}\n", receivedAt, sequence, unsigned(type),
                                      sendTimestamp);
    impl_->writeRow(impl_->fdA, row, end.size);
}

const std::filesystem::path& PathExperimentRecorder::directory() const {
    return impl_->options.directory;
}

std::optional<uint16_t> PathExperimentRecorder::probeLocalPort() const {
    const uint16_t p = impl_->boundPort;
    if (p == 0) return std::nullopt;
    return p;
}

} // namespace velto
