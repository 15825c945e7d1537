#include "VeltoMacKit/PathExperimentRecorder.h"

#include "VeltoCore/base/CloseOnExec.h"
#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/wire/ByteReader.h"
#include "VeltoMacKit/MacRadio.h"
#include "VeltoMacKit/StateDirectory.h"
#include "net/DualStackUdp.h"
#include "net/LinkPath.h"
#include "net/RateLimitedLog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velto {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr Logger experimentLog(kMacSubsystem, "experiment");

// One CSV file of the experiment, with what this launch wrote to it.
struct CsvFile {
    const char* name;
    int fd = -1;
    int64_t written = 0;
    bool full = false;
};

// "path-experiment-yyyyMMdd-HHmmss", as defaultOptions names a folder.
bool isExperimentFolderName(const std::string& name) {
    const std::string_view prefix = PathExperimentRecorder::folderPrefix;
    if (name.size() != prefix.size() + 15 || !name.starts_with(prefix)) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const bool dash = i == prefix.size() + 8;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

// Keeps the folder `kept` and the newest of the other experiment folders beside it in the open folder
// `parent`, `count` in all, reached from that descriptor alone. Only real folders with an experiment's name
// go, and nothing below them is followed: a link or anything else stays as it is.
void pruneExperimentFolders(int parent, const std::string& kept, size_t count) {
    std::vector<std::string> others;
    {
        FileDescriptor listed(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
        if (!listing) return;
        listed.release();
        const std::unique_ptr<DIR, int (*)(DIR*)> owned(listing, ::closedir);
        while (const dirent* item = ::readdir(listing)) {
            const std::string name = item->d_name;
            struct stat entry {};
            if (name == kept || !isExperimentFolderName(name) ||
                ::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode))
                continue;
            others.push_back(name);
        }
    }
    // The stamp in the name sorts as the time does.
    std::sort(others.begin(), others.end(), std::greater<>());
    const size_t first = count > 0 ? count - 1 : 0;
    if (others.size() <= first) return;
    size_t removed = 0;
    for (size_t i = first; i < others.size(); ++i) {
        // An experiment folder holds its three files and their earlier copies.
        if (const int error = removeFolderBeneath(parent, others[i], 2, 1000); error != 0)
            experimentLog(fmt::format("experiment: cannot remove the older folder {}: {}", others[i],
                                      errnoText(error)));
        else
            ++removed;
    }
    if (removed > 0)
        experimentLog(fmt::format("experiment: removed {} older folder(s), the newest of them {}", removed,
                                  others[first]));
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
    CsvFile fileA{"expA.csv"}, fileB{"expB.csv"}, fileChannel{"channel.csv"};

    SenderGate senders;
    asio::io_context io;
    std::optional<udp::socket> socket;
    std::thread listenerThread;
    std::atomic<uint16_t> boundPort{0};
    std::array<unsigned char, 2048> buffer{};
    udp::endpoint sender;
    // The last few probe flows (remote endpoints), so that a flow's path is described when it is new; on
    // the listener thread only.
    std::array<udp::endpoint, 8> recentFlows{};
    size_t nextFlow = 0;
    // Whoever may probe can open a new flow with every datagram.
    RateLimitedLog flowLines{experimentLog};
    static constexpr int kMaximumFailuresInARow = 16;
    int failuresInARow = 0; // on the listener thread only

    std::thread samplerThread;
    std::mutex samplerMutex;
    std::condition_variable samplerWake;
    bool stopping = false;

    // One line of a file, under the files lock, unless it would pass the file's cap: then that file is
    // full for the rest of the launch, which is said once. A short or failed write is not retried.
    void writeRow(CsvFile& file, std::string_view row) {
        {
            std::lock_guard lock(filesMutex);
            if (file.fd < 0 || file.full) return;
            if (file.written + int64_t(row.size()) <= options.capBytes) {
                file.written += int64_t(row.size());
                [[maybe_unused]] const auto ignored = ::write(file.fd, row.data(), row.size());
                return;
            }
            file.full = true;
        }
        experimentLog(fmt::format("experiment: {} reached its cap of {} bytes - no more rows this launch",
                                  file.name, options.capBytes));
    }

    // In the experiment's open folder, as a file of this user's own only, which nobody else can reach: one
    // they could is kept aside as expA.prev.csv (and so on) and a fresh one takes the rows.
    void openCSV(int folder, CsvFile& file, std::string_view header) {
        const std::filesystem::path name(file.name);
        std::string replaced;
        OwnFile opened = openOwnLogFile(folder, file.name,
                                        name.stem().string() + ".prev" + name.extension().string(), replaced);
        if (!opened) {
            experimentLog(fmt::format("experiment: cannot open {}: {}",
                                      (options.directory / file.name).string(), ownFileError(opened.error)));
            return;
        }
        if (!replaced.empty())
            experimentLog(fmt::format("experiment: {} {}; a fresh file takes the rows",
                                      (options.directory / file.name).string(), replaced));
        {
            std::lock_guard lock(filesMutex);
            file.fd = opened.fd.release();
        }
        writeRow(file, std::string(header) + '\n');
    }

    bool isNewFlow(const udp::endpoint& remote) {
        if (std::find(recentFlows.begin(), recentFlows.end(), remote) != recentFlows.end()) return false;
        recentFlows[nextFlow] = remote;
        nextFlow = (nextFlow + 1) % recentFlows.size();
        return true;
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

    std::string describeProbePath(const udp::endpoint& remote) {
        // The local address a reply would leave from is the local end of this flow.
        std::optional<NetworkPath::Endpoint> localEnd;
        boost::system::error_code ec;
        udp::socket probe(io);
        probe.open(remote.protocol(), ec);
        if (!ec) setCloseOnExec(probe.native_handle());
        if (!ec) probe.connect(remote, ec);
        if (!ec) {
            const auto le = probe.local_endpoint(ec);
            if (!ec) localEnd = NetworkPath::Endpoint{le.address().to_string(), le.port()};
        }
        const auto path = NetworkPath::current(
            NetworkPath::Endpoint{remote.address().to_string(), remote.port()}, localEnd);
        return "experiment: B inbound on " + LinkPath::describe(path).summary();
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
                if (!senders.accepts(sender.address())) {
                    receiveProbe();
                    return;
                }
                if (isNewFlow(sender)) {
                    // The path is looked up only for a line that is written.
                    const udp::endpoint remote = sender;
                    flowLines.written([&] { return describeProbePath(remote); });
                }
                if (n >= 16) {
                    const uint64_t seq = ByteReader::loadLittleEndian<uint64_t>(buffer.data());
                    const uint64_t sent = ByteReader::loadLittleEndian<uint64_t>(buffer.data() + 8);
                    const uint64_t now = clockNanoseconds();
                    char row[80];
                    const auto end = fmt::format_to_n(row, sizeof row, "{},{},{}\n", now, seq, sent);
                    writeRow(fileB, std::string_view(row, end.size));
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
            char row[64];
            const auto end = channel ? fmt::format_to_n(row, sizeof row, "{},{}\n", sampled, *channel)
                                     : fmt::format_to_n(row, sizeof row, "{},\n", sampled);
            writeRow(fileChannel, std::string_view(row, end.size));
            wait.lock();
            samplerWake.wait_until(wait, std::chrono::steady_clock::now() + options.samplePeriod,
                                   [this] { return stopping; });
        }
    }

    void arm() {
        // Both the state folder and the experiment's own are this user's own, or nothing is recorded: the
        // older experiments beside it are removed, and the files written, only there, each reached from the
        // state folder as it was checked and held.
        const std::filesystem::path parentPath = options.directory.parent_path();
        const PrivateFolder parent = StateDirectory::ensurePrivate(parentPath);
        if (!parent) {
            experimentLog(fmt::format("experiment: the folder {} {} - nothing is recorded",
                                      parentPath.string(), parent.problem));
            return;
        }
        const std::string name = options.directory.filename().string();
        const PrivateFolder folder = openPrivateFolder(parent.fd.get(), name, options.directory);
        if (!folder) {
            experimentLog(fmt::format("experiment: the folder {} {} - nothing is recorded",
                                      options.directory.string(), folder.problem));
            return;
        }
        pruneExperimentFolders(parent.fd.get(), name, options.keptFolders);
        openCSV(folder.fd.get(), fileA, "recv_ns,seq,type,send_ns");
        openCSV(folder.fd.get(), fileB, "recv_ns,seq,send_ns");
        openCSV(folder.fd.get(), fileChannel, "sample_ns,channel");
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
        for (const CsvFile* file : {&fileA, &fileB, &fileChannel})
            if (file->fd >= 0) ::close(file->fd);
    }
};

PathExperimentRecorder::Options PathExperimentRecorder::defaultOptions() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    Options o;
    o.directory = StateDirectory::path() / (std::string(folderPrefix) + stamp);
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
    char row[96];
    const auto end = fmt::format_to_n(row, sizeof row, "{},{},{},{}\n", receivedAt, sequence, unsigned(type),
                                      sendTimestamp);
    impl_->writeRow(impl_->fileA, std::string_view(row, end.size));
}

void PathExperimentRecorder::setSenderCheck(SenderGate::Check check) {
    impl_->senders.setCheck(std::move(check));
}

bool PathExperimentRecorder::acceptsSender(const boost::asio::ip::address& sender) const {
    return impl_->senders.accepts(sender);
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
