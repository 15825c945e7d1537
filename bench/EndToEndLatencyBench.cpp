// The whole desktop path under a simulated phone streaming at 120 frames/s over real DTLS on loopback: the
// hub on the real desktop services, its input going to an injector that only stamps each post. Measures, in
// one run:
//   - end to end: the phone's send stamp (carried in the packet header) to the event posted;
//   - desktop-side added latency: the decrypted datagram handed to the hub to the event posted;
//   - raw UDP one-way time between two plain sockets on 127.0.0.1 at the same rate;
//   - the hub's CPU per second (the CPU clocks of the hub's own threads; the phone runs on its own thread);
//   - heap allocations (OpenSSL's and Asio's recycled blocks included) and context switches on the hub's
//     threads, per frame after warm-up and per second with no frames;
//   - the same CPU, latency, allocations and switches at 60, 120 and 240 frames/s with 1, 8 and 64 samples
//     per frame, so the cost's growth shows.
// Prints a table and writes it to bench/results/end-to-end.txt. --quick leaves out the scaling table,
// --trace-allocations prints where the hub's allocations come from instead, --network-threads N runs the
// network context on N threads, --profile idle|stream has callgrind instrument only that phase.

#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/wire/PacketCodec.h"
#include "VeltoMac/DesktopServices.h"
#include "bench/AllocationCounter.h"
#include "bench/HubCalls.h"
#include "net/LinkPath.h"
#include "tools/PhoneSimulator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <execinfo.h>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <future>
#include <map>
#include <netinet/in.h>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#endif

namespace {

using namespace velto;
using namespace std::chrono_literals;
using bench::onHub;
using bench::runOn;
using bench::waitFor;

constexpr double kRate = 120;
constexpr size_t kMeasuredFrames = 600; // five seconds
constexpr size_t kSlots = 4096;
constexpr auto kIdle = 2s;

// The clock the phone stamps its packets with.
int64_t rawNow() {
    return continuousNanoseconds();
}

// Stamps per pointer frame, indexed by its sequence number. Written by the hub's threads, read after the run.
struct Stamps {
    struct Frame {
        std::atomic<int64_t> sent{0};
        std::atomic<int64_t> decrypted{0};
        std::atomic<int64_t> posted{0};
    };
    std::array<Frame, kSlots> frames;
    // The frame most recently handed to the hub; a post belongs to it.
    std::atomic<uint32_t> latest{0};
    std::atomic<bool> haveLatest{false};

    void arrived(uint32_t sequence, int64_t sent) {
        const int64_t now = rawNow();
        auto& f = frames[sequence % kSlots];
        f.posted.store(0, std::memory_order_relaxed);
        f.sent.store(sent, std::memory_order_relaxed);
        f.decrypted.store(now, std::memory_order_relaxed);
        latest.store(sequence, std::memory_order_release);
        haveLatest.store(true, std::memory_order_release);
    }
    void posted() {
        const int64_t now = rawNow();
        if (!haveLatest.load(std::memory_order_acquire)) return;
        auto& f = frames[latest.load(std::memory_order_acquire) % kSlots];
        int64_t none = 0;
        f.posted.compare_exchange_strong(none, now, std::memory_order_relaxed);
    }
};

// Posts nothing; stamps every pointer motion as it is posted.
class StampingInjector final : public InputInjector {
public:
    explicit StampingInjector(std::shared_ptr<Stamps> stamps)
        : stamps_(std::move(stamps)) {}
    bool canPost() const override { return true; }
    void post(const InjectedEvent& event) override {
        if (const auto* mouse = std::get_if<MouseEvent>(&event); mouse && isMotion(mouse->type))
            stamps_->posted();
    }
    std::optional<Vec2> cursorLocation() override { return Vec2{960, 540}; }
    std::vector<DisplayInfo> displays() override {
        return {DisplayInfo{1, Rect::make(0, 0, 1920, 1080), true}};
    }
    EventFlags currentFlags() override { return {}; }
    uint64_t uptimeNanoseconds() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
    }

private:
    std::shared_ptr<Stamps> stamps_;
};

// The hub's link as it came from the listener, stamping each pointer frame when its decrypted datagram is
// handed to the hub: the pump gives a datagram's bytes back to its link (recycle) as soon as it has decoded
// them, before it handles the packet, so that is where the stamp is taken, without a coroutine of its own.
class StampingTransport final : public Transport, public PathReporting {
public:
    StampingTransport(std::shared_ptr<Transport> inner, std::shared_ptr<Stamps> stamps)
        : inner_(std::move(inner))
        , stamps_(std::move(stamps)) {}
    asio::awaitable<void> sendDatagram(Datagram datagram) override {
        return inner_->sendDatagram(std::move(datagram));
    }
    asio::awaitable<void> sendPacket(Packet packet) override { return inner_->sendPacket(std::move(packet)); }
    asio::awaitable<Datagram> receive() override { return inner_->receive(); }
    void recycle(std::vector<uint8_t>&& b) noexcept override {
        if (b.size() >= size_t(WireFormat::headerSize) && b[3] == uint8_t(MessageType::pointerFrame)) {
            uint32_t sequence = 0;
            uint64_t sent = 0;
            for (int i = 3; i >= 0; --i)
                sequence = (sequence << 8) | b[4 + i];
            for (int i = 7; i >= 0; --i)
                sent = (sent << 8) | b[8 + i];
            stamps_->arrived(sequence, int64_t(sent));
        }
        inner_->recycle(std::move(b));
    }
    asio::awaitable<void> close() override { return inner_->close(); }
    asio::awaitable<void> abort() override { return inner_->abort(); }
    LinkPath path() const override {
        const auto* reporting = dynamic_cast<const PathReporting*>(inner_.get());
        return reporting ? reporting->path() : LinkPath{};
    }

private:
    std::shared_ptr<Transport> inner_;
    std::shared_ptr<Stamps> stamps_;
};

class StampingListener final : public VeltoAdvertisingListener {
public:
    StampingListener(std::shared_ptr<VeltoAdvertisingListener> inner, std::shared_ptr<Stamps> stamps)
        : inner_(std::move(inner))
        , stamps_(std::move(stamps)) {}
    asio::awaitable<std::shared_ptr<Transport>> nextLink() override {
        auto link = co_await inner_->nextLink();
        if (!link) co_return nullptr;
        co_return std::make_shared<StampingTransport>(std::move(link), stamps_);
    }
    std::optional<std::string> experimentHost() const override { return inner_->experimentHost(); }
    void setExperimentHost(std::optional<std::string> host) override { inner_->setExperimentHost(host); }
    std::optional<std::string> wiredHost() const override { return inner_->wiredHost(); }
    void setWiredHost(std::optional<std::string> host) override { inner_->setWiredHost(host); }
    uint16_t controlPort() const override { return inner_->controlPort(); }
    uint16_t streamPort() const override { return inner_->streamPort(); }
    bool advertisementRegistered() const override { return inner_->advertisementRegistered(); }
    void setAdvertisementRegistrationChanged(std::function<void(bool)> callback) override {
        inner_->setAdvertisementRegistrationChanged(std::move(callback));
    }
    asio::awaitable<void> start() override { co_await inner_->start(); }
    void stopAdvertising() override { inner_->stopAdvertising(); }
    void advertise(std::string name, IdempotencyKey deviceID, MacAvailability availability,
                   LinkPreference linkPreference) override {
        inner_->advertise(std::move(name), deviceID, availability, linkPreference);
    }
    void stop() override { inner_->stop(); }
    void acceptKeys(const std::vector<LinkKey>& keys) override { inner_->acceptKeys(keys); }

private:
    std::shared_ptr<VeltoAdvertisingListener> inner_;
    std::shared_ptr<Stamps> stamps_;
};

// An io_context run by its own threads, which count as the hub's for CPU time, allocations and context
// switches.
class HubThreads {
public:
    HubThreads(asio::io_context& io, int count, const char* name)
        : io_(io)
        , work_(asio::make_work_guard(io))
        , ids_(std::size_t(count)) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, i, name] {
                bench::countThisThreadInGroup();
                ::pthread_setname_np(::pthread_self(), fmt::format("{}-{}", name, i).c_str());
                ids_[std::size_t(i)].store(pid_t(::syscall(SYS_gettid)));
                io_.run();
            });
        for (auto& id : ids_)
            while (id.load() == 0)
                std::this_thread::yield();
    }
    ~HubThreads() { stop(); }
    void stop() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    double cpuSeconds() {
        double total = 0;
        for (auto& t : threads_) {
            clockid_t clock{};
            timespec ts{};
            if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 && clock_gettime(clock, &ts) == 0)
                total += double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
        }
        return total;
    }
    // Voluntary and involuntary context switches of these threads so far: each is a wake-up or a hand-off.
    long contextSwitches() {
        long total = 0;
        for (auto& id : ids_) {
            std::ifstream status(fmt::format("/proc/self/task/{}/status", id.load()));
            std::string line;
            while (std::getline(status, line))
                if (line.starts_with("voluntary_ctxt_switches:") ||
                    line.starts_with("nonvoluntary_ctxt_switches:"))
                    total += std::stol(line.substr(line.find(':') + 1));
        }
        return total;
    }

private:
    asio::io_context& io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::atomic<pid_t>> ids_;
    std::vector<std::thread> threads_;
};

// Where the hub's allocations come from, when asked (--trace-allocations): the call stack of every
// allocation on a hub thread while a measured phase runs, summed by the innermost function of the project
// on it (the site that asked for the memory, however deep in a library it was taken).
class AllocationTrace {
public:
    static constexpr int kDepth = 32;
    static constexpr std::size_t kCapacity = 20'000;

    static void start() {
        // backtrace() loads the unwinder on first use; do that before any hook runs.
        void* warm[2];
        (void)::backtrace(warm, 2);
        next().store(0);
        bench::onGroupAllocation.store(&record);
    }
    static void stop() { bench::onGroupAllocation.store(nullptr); }

    static std::string report(double perUnit, const char* unit) {
        const std::size_t n = std::min(next().load(), kCapacity);
        std::set<void*> addresses;
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 2; k < stacks()[i].depth; ++k)
                addresses.insert(stacks()[i].frames[k]);
        const auto names = symbolise(addresses);
        struct Site {
            long count = 0;
            std::vector<std::string> example;
        };
        std::map<std::string, Site> sites;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& s = stacks()[i];
            std::vector<std::string> frames;
            for (int k = 2; k < s.depth; ++k)
                frames.push_back(names.at(s.frames[k]));
            auto ours = std::find_if(frames.begin(), frames.end(), [](const std::string& f) {
                return f.starts_with("velto::") && !f.starts_with("velto::bench::");
            });
            const std::string key = ours != frames.end() ? *ours : frames.empty() ? "?" : frames.front();
            auto& site = sites[key];
            if (site.count++ == 0)
                site.example.assign(frames.begin(), frames.begin() + std::min<std::ptrdiff_t>(
                                                                         6, std::ptrdiff_t(frames.size())));
        }
        std::vector<std::pair<std::string, Site>> sorted(sites.begin(), sites.end());
        std::sort(sorted.begin(), sorted.end(),
                  [](auto& a, auto& b) { return a.second.count > b.second.count; });
        std::string text = fmt::format("{} allocations traced, by the innermost function of ours\n", n);
        for (const auto& [key, site] : sorted) {
            text += fmt::format("{:6} ({:.3f} per {})  {}\n", site.count, double(site.count) / perUnit, unit,
                                shortened(key));
            for (const auto& frame : site.example)
                text += fmt::format("           {}\n", shortened(frame));
        }
        return text;
    }

private:
    struct Stack {
        void* frames[kDepth];
        int depth;
    };
    static std::array<Stack, kCapacity>& stacks() {
        static std::array<Stack, kCapacity> s;
        return s;
    }
    static std::atomic<std::size_t>& next() {
        static std::atomic<std::size_t> n{0};
        return n;
    }
    static void record() {
        static thread_local bool inside = false;
        if (inside) return;
        inside = true;
        const std::size_t i = next().fetch_add(1);
        if (i < kCapacity) stacks()[i].depth = ::backtrace(stacks()[i].frames, kDepth);
        inside = false;
    }
    static std::string shortened(const std::string& name) {
        return name.size() > 120 ? name.substr(0, 120) + "..." : name;
    }
    // One addr2line run per object file.
    static std::map<void*, std::string> symbolise(const std::set<void*>& addresses) {
        std::map<std::string, std::vector<std::pair<void*, uintptr_t>>> byFile;
        std::map<void*, std::string> names;
        for (void* address : addresses) {
            Dl_info info{};
            if (::dladdr(address, &info) && info.dli_fname)
                byFile[info.dli_fname].emplace_back(address,
                                                    uintptr_t(address) - uintptr_t(info.dli_fbase) - 1);
            names[address] = info.dli_sname ? info.dli_sname : "?";
        }
        for (const auto& [file, entries] : byFile) {
            std::string command = fmt::format("addr2line -C -f -e '{}'", file);
            for (const auto& [address, offset] : entries)
                command += fmt::format(" {:#x}", offset);
            FILE* pipe = ::popen(command.c_str(), "r");
            if (!pipe) continue;
            char line[8192];
            for (const auto& [address, offset] : entries) {
                if (!std::fgets(line, sizeof line, pipe)) break;
                std::string name = line;
                if (!name.empty() && name.back() == '\n') name.pop_back();
                if (name != "??") names[address] = name;
                if (!std::fgets(line, sizeof line, pipe)) break; // the file and line
            }
            ::pclose(pipe);
        }
        return names;
    }
};

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    size_t count = 0;
};

// In microseconds.
Percentiles percentiles(std::vector<int64_t> nanoseconds) {
    if (nanoseconds.empty()) return {};
    std::sort(nanoseconds.begin(), nanoseconds.end());
    auto at = [&](double q) {
        const size_t i = std::min(nanoseconds.size() - 1, size_t(q * double(nanoseconds.size() - 1) + 0.5));
        return double(nanoseconds[i]) / 1000.0;
    };
    return {at(0.50), at(0.99), nanoseconds.size()};
}

// One-way times of `count` 64-byte datagrams between two plain UDP sockets on 127.0.0.1, sent at `rate`.
std::vector<int64_t> rawUdpOneWay(size_t count, double rate) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (receiver < 0 || sender < 0 ||
        ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot open the raw UDP pair");
    timeval timeout{1, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::vector<int64_t> times;
    times.reserve(count);
    std::thread reading([&] {
        std::array<uint8_t, 64> buffer{};
        while (times.size() < count) {
            const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
            const int64_t now = rawNow();
            if (n < 0) break; // a lost datagram leaves the loop after the timeout
            int64_t sent = 0;
            std::memcpy(&sent, buffer.data(), sizeof sent);
            times.push_back(now - sent);
        }
    });
    std::array<uint8_t, 64> payload{};
    const auto period = std::chrono::nanoseconds(int64_t(1e9 / rate));
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
        next += period;
        std::this_thread::sleep_until(next);
        const int64_t now = rawNow();
        std::memcpy(payload.data(), &now, sizeof now);
        ::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
    }
    reading.join();
    ::close(sender);
    ::close(receiver);
    return times;
}

// The build names the folder: with ccache's base_dir this file's own name is relative to the build folder.
std::string resultsPath() {
    return (std::filesystem::path(VELTO_BENCH_RESULTS) / "end-to-end.txt").string();
}

struct Options {
    // As the desktop application runs its network context.
    int networkThreads = 1;
    bool scaling = true;
    bool traceAllocations = false;
    bool write = true;
    // The one phase callgrind instruments (run under valgrind --tool=callgrind --instr-atstart=no).
    std::string profile;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quick")
            options.scaling = false;
        else if (arg == "--trace-allocations")
            options.traceAllocations = true, options.scaling = false, options.write = false;
        else if (arg == "--no-write")
            options.write = false;
        else if (arg == "--profile" && i + 1 < argc)
            options.profile = argv[++i], options.scaling = false, options.write = false;
        else if (arg == "--network-threads" && i + 1 < argc)
            options.networkThreads = std::max(1, std::atoi(argv[++i]));
        else
            throw std::invalid_argument(
                "usage: velto_bench_EndToEndLatencyBench [--quick] [--no-write] [--trace-allocations] "
                "[--network-threads N] [--profile idle|stream]");
    }
    return options;
}

// What the hub's threads spent over one phase.
struct Usage {
    double mainCpu = 0, networkCpu = 0; // shares of one core, in percent
    double seconds = 0;
    long allocations = 0;
    long switches = 0;
    double totalCpu() const { return mainCpu + networkCpu; }
};

struct StreamResult {
    double rate = 0;
    std::size_t samples = 0;
    std::size_t frames = 0, arrived = 0, posted = 0;
    Percentiles endToEnd, added, wire;
    Usage usage;
};

class Bench {
public:
    Bench(HubThreads& main, HubThreads& network, asio::io_context& phoneIo,
          std::shared_ptr<PhoneSimulator> phone, std::shared_ptr<Stamps> stamps)
        : main_(main)
        , network_(network)
        , phoneIo_(phoneIo)
        , phone_(std::move(phone))
        , stamps_(std::move(stamps)) {}

    struct Reading {
        double mainCpu, networkCpu;
        long allocations, switches;
        std::chrono::steady_clock::time_point at;
    };
    Reading read() {
        return Reading{main_.cpuSeconds(), network_.cpuSeconds(), bench::groupAllocationCount(),
                       main_.contextSwitches() + network_.contextSwitches(),
                       std::chrono::steady_clock::now()};
    }
    static Usage between(const Reading& a, const Reading& b) {
        Usage u;
        u.seconds = std::chrono::duration<double>(b.at - a.at).count();
        u.mainCpu = 100 * (b.mainCpu - a.mainCpu) / u.seconds;
        u.networkCpu = 100 * (b.networkCpu - a.networkCpu) / u.seconds;
        u.allocations = b.allocations - a.allocations;
        u.switches = b.switches - a.switches;
        return u;
    }

    Usage idle(std::chrono::milliseconds length) {
        const Reading start = read();
        std::this_thread::sleep_for(length);
        return between(start, read());
    }

    StreamResult stream(double rate, std::size_t samples, std::size_t frames, bool traced = false) {
        for (auto& f : stamps_->frames)
            f.sent.store(0), f.decrypted.store(0), f.posted.store(0);
        if (traced) AllocationTrace::start();
        const Reading start = read();
        const StreamReport report =
            runOn(phoneIo_, [phone = phone_, rate, samples, frames]() -> asio::awaitable<StreamReport> {
                co_return co_await phone->streamFrames(frames, rate, samples);
            });
        const Reading end = read();
        if (traced) AllocationTrace::stop();
        std::this_thread::sleep_for(50ms);

        StreamResult result;
        result.rate = rate;
        result.samples = samples;
        result.frames = report.pointerFrames;
        result.usage = between(start, end);
        std::vector<int64_t> endToEnd, added, wire;
        for (auto& f : stamps_->frames) {
            const int64_t sent = f.sent.load(), decrypted = f.decrypted.load(), posted = f.posted.load();
            if (!decrypted) continue;
            ++result.arrived;
            wire.push_back(decrypted - sent);
            if (!posted) continue;
            endToEnd.push_back(posted - sent);
            added.push_back(posted - decrypted);
        }
        result.posted = endToEnd.size();
        result.endToEnd = percentiles(std::move(endToEnd));
        result.added = percentiles(std::move(added));
        result.wire = percentiles(std::move(wire));
        return result;
    }

private:
    HubThreads& main_;
    HubThreads& network_;
    asio::io_context& phoneIo_;
    std::shared_ptr<PhoneSimulator> phone_;
    std::shared_ptr<Stamps> stamps_;
};

// Nothing is counted before the phase; callgrind writes what was counted, per thread with
// --separate-threads=yes, when the program ends, so the disconnection and the shutdown that follow the phase
// are in it too (stopping the instrumentation would drop the counts of every thread but this one).
void profileStart() {
    CALLGRIND_START_INSTRUMENTATION;
}

double perFrame(long count, const StreamResult& r) {
    return double(count) / double(std::max<std::size_t>(r.frames, 1));
}

} // namespace

int main(int argc, char** argv) {
    const bool countsOpenSsl = bench::countOpenSslAllocations();
    const Options options = parse(argc, argv);
    setLogSink(std::make_shared<StderrLogSink>());
    auto stamps = std::make_shared<Stamps>();
    const auto state = std::filesystem::temp_directory_path() / fmt::format("velto-bench-{}", ::getpid());

    asio::io_context mainIo(1);
    asio::io_context networkIo(options.networkThreads);
    asio::io_context phoneIo(1);
    HubThreads mainThread(mainIo, 1, "hub-main");
    HubThreads networkThreads(networkIo, options.networkThreads, "hub-net");
    auto phoneWork = asio::make_work_guard(phoneIo);
    std::thread phoneThread([&] {
        ::pthread_setname_np(::pthread_self(), "phone");
        phoneIo.run();
    });

    DesktopServices::Options desktop;
    desktop.mainExecutor = mainIo.get_executor();
    desktop.networkExecutor = networkIo.get_executor();
    desktop.arguments = {"velto-bench"};
    desktop.stateDirectory = state;
    desktop.bindHost = "127.0.0.1";
    desktop.advertise = false;
    desktop.injector = std::make_shared<StampingInjector>(stamps);
    auto ports = DesktopServices::ports(std::move(desktop));
    ports.makeListener = [inner = ports.makeListener, stamps](const BindScope& scope, bool peerToPeer) {
        return std::make_shared<StampingListener>(inner(scope, peerToPeer), stamps);
    };

    std::shared_ptr<VeltoServer> hub;
    onHub(mainIo, [&] {
        hub = VeltoServer::create(std::move(ports));
        hub->start();
    });
    waitFor(
        mainIo, [&] { return hub->hasAcceptTask(); }, "listener");
    auto address = [&] {
        return DesktopAddress{"127.0.0.1", onHub(mainIo, [&] { return hub->listener()->controlPort(); })};
    };
    const IdempotencyKey desktopID = onHub(mainIo, [&] { return hub->deviceID(); });

    // Pair, wait for the listener to come back with the phone's key, and connect as the paired phone.
    onHub(mainIo, [&] { hub->beginPairing(); });
    const std::string code = onHub(mainIo, [&] { return hub->pairingCode().value_or(""); });
    auto phone = PhoneSimulator::make(phoneIo.get_executor());
    const PhoneKey key =
        runOn(phoneIo, [phone, a = address(), desktopID, code]() -> asio::awaitable<PhoneKey> {
            co_return co_await phone->pair(a, desktopID, code);
        });
    waitFor(
        mainIo,
        [&] {
            return hub->hasAcceptTask() && !hub->activeSession() && !hub->needsRestartAfterSession() &&
                   std::any_of(hub->log().begin(), hub->log().end(), [](const std::string& line) {
                       return line.ends_with("starting with 1 paired device(s)");
                   });
        },
        "listener with the paired key");
    runOn(phoneIo,
          [phone, a = address(), key]() -> asio::awaitable<void> { co_await phone->connect(a, key); });
    waitFor(
        mainIo, [&] { return hub->activeSession() != nullptr; }, "session");

    Bench bench(mainThread, networkThreads, phoneIo, phone, stamps);
    // Warm-up at every rate and size the runs use, so every buffer and cache has its working size.
    for (const std::size_t samples : {64, 8, 1})
        bench.stream(240, samples, 240);
    std::this_thread::sleep_for(300ms);

    // The session with no frames (heartbeats, display tick, watchdogs, status loop), then the measured
    // stream.
    if (options.traceAllocations) AllocationTrace::start();
    if (options.profile == "idle") profileStart();
    const Usage idle = bench.idle(kIdle);
    if (options.profile == "idle") {
        // Ends here, so that only the idle session is in the profile.
        std::error_code ignored;
        std::filesystem::remove_all(state, ignored);
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (options.traceAllocations) {
        AllocationTrace::stop();
        fmt::print("==== allocations on the hub's threads with no frames, over {:.1f} s\n{}", idle.seconds,
                   AllocationTrace::report(idle.seconds * 125, "tick"));
    }
    if (options.profile == "stream") profileStart();
    const StreamResult main = bench.stream(kRate, 1, kMeasuredFrames, options.traceAllocations);
    if (options.traceAllocations)
        fmt::print("==== allocations on the hub's threads over {} frames\n{}", main.frames,
                   AllocationTrace::report(double(main.frames), "frame"));

    std::vector<StreamResult> scaling;
    if (options.scaling)
        for (const double rate : {60.0, 120.0, 240.0})
            for (const std::size_t samples : {1, 8, 64})
                scaling.push_back(bench.stream(rate, samples, std::size_t(rate * 3)));

    runOn(phoneIo, [phone]() -> asio::awaitable<void> { co_await phone->disconnect(); });
    const auto raw = rawUdpOneWay(kMeasuredFrames, kRate);

    onHub(mainIo, [&] { hub->stop(); });
    std::this_thread::sleep_for(200ms);
    onHub(mainIo, [&] { hub.reset(); });
    asio::post(phoneIo, [p = std::move(phone)]() mutable { p.reset(); });
    phoneWork.reset();
    phoneThread.join();
    networkThreads.stop();
    mainThread.stop();
    std::error_code ignored;
    std::filesystem::remove_all(state, ignored);

    const auto udp = percentiles(raw);
    const auto& e2e = main.endToEnd;
    const auto& desk = main.added;
    const double idleAllocationsPerSecond = double(idle.allocations) / idle.seconds;
    // What the frames themselves add over a live session that receives none.
    const double marginalPerFrame =
        (double(main.usage.allocations) - idleAllocationsPerSecond * main.usage.seconds) /
        double(main.frames);
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    double loads[3] = {0, 0, 0};
    ::getloadavg(loads, 3);

    std::string table;
    table += fmt::format(
        "End-to-end over DTLS on loopback, {} pointer frames at {:.0f} frames/s, 1 sample each "
        "({} arrived, {} posted); {} network thread(s); load average {:.2f} {:.2f} {:.2f}\n",
        main.frames, kRate, main.arrived, main.posted, options.networkThreads, loads[0], loads[1], loads[2]);
    table += fmt::format("{:<44} {:>10} {:>10}\n", "measure", "p50 (us)", "p99 (us)");
    table += fmt::format("{:<44} {:>10.1f} {:>10.1f}\n", "phone send -> datagram decrypted", main.wire.p50,
                         main.wire.p99);
    table +=
        fmt::format("{:<44} {:>10.1f} {:>10.1f}\n", "datagram decrypted -> event posted", desk.p50, desk.p99);
    table += fmt::format("{:<44} {:>10.1f} {:>10.1f}\n", "phone send -> event posted (end to end)", e2e.p50,
                         e2e.p99);
    table += fmt::format("{:<44} {:>10.1f} {:>10.1f}\n", "raw UDP one-way (plain sockets, same rate)",
                         udp.p50, udp.p99);
    table += fmt::format("{:<44} {:>10.2f} {:>10.2f}\n", "end to end / raw UDP",
                         udp.p50 > 0 ? e2e.p50 / udp.p50 : 0, udp.p99 > 0 ? e2e.p99 / udp.p99 : 0);
    table +=
        fmt::format("{:<44} {:>10} {:>10} {:>10}\n", "hub CPU, % of one core", "main", "network", "total");
    table += fmt::format("{:<44} {:>10.2f} {:>10.2f} {:>10.2f}\n", "live session, no frames", idle.mainCpu,
                         idle.networkCpu, idle.totalCpu());
    table += fmt::format("{:<44} {:>10.2f} {:>10.2f} {:>10.2f}\n", "streaming at 120 frames/s",
                         main.usage.mainCpu, main.usage.networkCpu, main.usage.totalCpu());
    table += fmt::format(
        "hub allocations: {} over {} frames = {:.2f} per frame; {:.1f}/s with no frames ({:.3f} per "
        "8 ms tick), so {:.2f} per frame come with the frames\n",
        main.usage.allocations, main.frames, perFrame(main.usage.allocations, main), idleAllocationsPerSecond,
        idleAllocationsPerSecond / 125, marginalPerFrame);
    table += fmt::format("hub context switches: {:.2f} per frame streaming; {:.1f}/s with no frames\n",
                         perFrame(main.usage.switches, main), double(idle.switches) / idle.seconds);
    if (!scaling.empty()) {
        table += "scaling (3 s each; CPU is the hub's threads, latency is end to end):\n";
        table += fmt::format("{:>8} {:>8} {:>10} {:>10} {:>10} {:>12} {:>12}\n", "frames/s", "samples",
                             "CPU %", "p50 (us)", "p99 (us)", "allocs/frame", "switch/frame");
        for (const auto& r : scaling)
            table += fmt::format("{:>8.0f} {:>8} {:>10.2f} {:>10.1f} {:>10.1f} {:>12.2f} {:>12.2f}\n", r.rate,
                                 r.samples, r.usage.totalCpu(), r.endToEnd.p50, r.endToEnd.p99,
                                 perFrame(r.usage.allocations, r), perFrame(r.usage.switches, r));
    }
    table += "how: every stamp is CLOCK_BOOTTIME (the phone's packet clock) in this one process; 'decrypted' "
             "is the\n"
             "  moment the session pump has the datagram (DTLS-decrypted, through the link's receive queue) "
             "decoded,\n"
             "  before it handles it; 'posted' is the first pointer event the injector is given after that "
             "frame. Hub CPU is the sum\n"
             "  of the CPU clocks of the hub's main thread and its network threads (the phone has a thread "
             "of its\n"
             "  own); allocations are operator new, aligned_alloc (Asio's recycled blocks) and OpenSSL's "
             "mallocs on\n"
             "  those threads; context switches are the threads' voluntary and involuntary ones (/proc).\n";
    if (!countsOpenSsl) table += "  (OpenSSL's mallocs could not be counted in this run.)\n";
    table += "goals:\n";
    table +=
        fmt::format("  desktop-side added latency p99 <= 25 us: {}\n", verdict(desk.count && desk.p99 <= 25));
    table += fmt::format("  end to end <= 1.5x raw UDP at p50 and <= 2x at p99: {}\n",
                         verdict(e2e.count && e2e.p50 <= 1.5 * udp.p50 && e2e.p99 <= 2 * udp.p99));
    table += fmt::format("  hub CPU <= 1 % of one core at 120 frames/s: {}\n",
                         verdict(main.usage.totalCpu() <= 1.0));
    table += fmt::format("  hub CPU <= 0.5 % with a live session and no frames: {}\n",
                         verdict(idle.totalCpu() <= 0.5));
    table +=
        fmt::format("  0 allocations per frame after warm-up: {}\n", verdict(main.usage.allocations == 0));
    table += fmt::format("  0 allocations per idle tick: {}\n", verdict(idle.allocations == 0));

    fmt::print("{}", table);
    if (options.write) {
        std::filesystem::create_directories(std::filesystem::path(resultsPath()).parent_path(), ignored);
        std::ofstream(resultsPath()) << table;
    }
    return 0;
}
