// The whole desktop path under a simulated phone streaming at 120 frames/s over real DTLS on loopback: the
// hub on the real desktop services, its input going to an injector that only stamps each post. Measures, in
// one run:
//   - end to end: the phone's send stamp (carried in the packet header) to the event posted;
//   - desktop-side added latency: the decrypted datagram handed to the hub to the event posted;
//   - raw UDP one-way time between two plain sockets on 127.0.0.1 at the same rate;
//   - the hub's CPU per second (the CPU clocks of the hub's own threads; the phone runs on its own thread);
//   - heap allocations per frame on the hub's threads after warm-up.
// Prints a table and writes it to bench/results/end-to-end.txt.

#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/wire/PacketCodec.h"
#include "VeltoMac/DesktopServices.h"
#include "bench/AllocationCounter.h"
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
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace velto;
using namespace std::chrono_literals;

constexpr double kRate = 120;
constexpr size_t kWarmUpFrames = 240;
constexpr size_t kMeasuredFrames = 600; // five seconds
constexpr size_t kSlots = 4096;
constexpr auto kIdle = 2s;

int64_t rawNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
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
// handed to the hub.
class StampingTransport final : public Transport, public PathReporting {
public:
    StampingTransport(std::shared_ptr<Transport> inner, std::shared_ptr<Stamps> stamps)
        : inner_(std::move(inner))
        , stamps_(std::move(stamps)) {}
    asio::awaitable<void> sendDatagram(Datagram datagram) override {
        co_await inner_->sendDatagram(std::move(datagram));
    }
    asio::awaitable<void> sendPacket(Packet packet) override {
        co_await inner_->sendPacket(std::move(packet));
    }
    asio::awaitable<Datagram> receive() override {
        Datagram datagram = co_await inner_->receive();
        const auto& b = datagram.bytes;
        if (b.size() >= size_t(WireFormat::headerSize) && b[3] == uint8_t(MessageType::pointerFrame)) {
            uint32_t sequence = 0;
            uint64_t sent = 0;
            for (int i = 3; i >= 0; --i)
                sequence = (sequence << 8) | b[4 + i];
            for (int i = 7; i >= 0; --i)
                sent = (sent << 8) | b[8 + i];
            stamps_->arrived(sequence, int64_t(sent));
        }
        co_return datagram;
    }
    asio::awaitable<void> close() override { co_await inner_->close(); }
    asio::awaitable<void> abort() override { co_await inner_->abort(); }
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

private:
    std::shared_ptr<VeltoAdvertisingListener> inner_;
    std::shared_ptr<Stamps> stamps_;
};

// An io_context run by its own threads, which count as the hub's for CPU time and allocations.
class HubThreads {
public:
    HubThreads(asio::io_context& io, int count)
        : io_(io)
        , work_(asio::make_work_guard(io)) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                bench::countThisThreadInGroup();
                io_.run();
            });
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

private:
    asio::io_context& io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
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

// One-way times of `count` 64-byte datagrams between two plain UDP sockets on 127.0.0.1, sent at kRate.
std::vector<int64_t> rawUdpOneWay(size_t count) {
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
    const auto period = std::chrono::nanoseconds(int64_t(1e9 / kRate));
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

template <typename F> auto runOn(asio::io_context& io, F f) {
    auto result = asio::co_spawn(io, std::move(f), asio::use_future);
    if (result.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the phone hangs");
    return result.get();
}

template <typename F> auto onHub(asio::io_context& io, F f) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    asio::post(io, [task] { (*task)(); });
    if (result.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the hub hangs");
    return result.get();
}

template <typename F> void waitFor(asio::io_context& hub, F condition, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!onHub(hub, condition)) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string("no ") + what);
        std::this_thread::sleep_for(5ms);
    }
}

// The build names the folder: with ccache's base_dir this file's own name is relative to the build folder.
std::string resultsPath() {
    return (std::filesystem::path(VELTO_BENCH_RESULTS) / "end-to-end.txt").string();
}

} // namespace

int main() {
    setLogSink(std::make_shared<StderrLogSink>());
    auto stamps = std::make_shared<Stamps>();
    const auto state = std::filesystem::temp_directory_path() / fmt::format("velto-bench-{}", ::getpid());

    asio::io_context mainIo(1);
    asio::io_context networkIo;
    asio::io_context phoneIo(1);
    HubThreads mainThread(mainIo, 1);
    HubThreads networkThreads(networkIo, 2);
    auto phoneWork = asio::make_work_guard(phoneIo);
    std::thread phoneThread([&] { phoneIo.run(); });

    DesktopServices::Options options;
    options.mainExecutor = mainIo.get_executor();
    options.networkExecutor = networkIo.get_executor();
    options.arguments = {"velto-bench"};
    options.stateDirectory = state;
    options.bindHost = "127.0.0.1";
    options.advertise = false;
    options.injector = std::make_shared<StampingInjector>(stamps);
    auto ports = DesktopServices::ports(std::move(options));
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
    const IdempotencyKey desktop = onHub(mainIo, [&] { return hub->deviceID(); });

    // Pair, wait for the listener to come back with the phone's key, and connect as the paired phone.
    onHub(mainIo, [&] { hub->beginPairing(); });
    const std::string code = onHub(mainIo, [&] { return hub->pairingCode().value_or(""); });
    auto phone = PhoneSimulator::make(phoneIo.get_executor());
    const PhoneKey key = runOn(phoneIo, [phone, a = address(), desktop, code]() -> asio::awaitable<PhoneKey> {
        co_return co_await phone->pair(a, desktop, code);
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

    // Warm-up, then the session with no frames (heartbeats, display tick, status loop), then the measured
    // stream.
    runOn(phoneIo, [phone]() -> asio::awaitable<StreamReport> {
        co_return co_await phone->streamFrames(kWarmUpFrames, kRate);
    });
    std::this_thread::sleep_for(300ms);
    struct Reading {
        double mainCpu, networkCpu;
        long allocations;
        std::chrono::steady_clock::time_point at;
    };
    auto read = [&] {
        return Reading{mainThread.cpuSeconds(), networkThreads.cpuSeconds(), bench::groupAllocationCount(),
                       std::chrono::steady_clock::now()};
    };
    const Reading idleStart = read();
    std::this_thread::sleep_for(kIdle);
    const Reading idleEnd = read();

    for (auto& f : stamps->frames)
        f.sent.store(0), f.decrypted.store(0), f.posted.store(0);
    const Reading streamStart = read();
    const StreamReport report = runOn(phoneIo, [phone]() -> asio::awaitable<StreamReport> {
        co_return co_await phone->streamFrames(kMeasuredFrames, kRate);
    });
    const Reading streamEnd = read();
    std::this_thread::sleep_for(50ms);

    std::vector<int64_t> endToEnd, added, wire;
    size_t arrived = 0;
    for (auto& f : stamps->frames) {
        const int64_t sent = f.sent.load(), decrypted = f.decrypted.load(), posted = f.posted.load();
        if (!decrypted) continue;
        ++arrived;
        wire.push_back(decrypted - sent);
        if (!posted) continue;
        endToEnd.push_back(posted - sent);
        added.push_back(posted - decrypted);
    }

    runOn(phoneIo, [phone]() -> asio::awaitable<void> { co_await phone->disconnect(); });
    const auto raw = rawUdpOneWay(kMeasuredFrames);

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

    const auto e2e = percentiles(endToEnd), desk = percentiles(added), dtls = percentiles(wire),
               udp = percentiles(raw);
    const auto seconds = [](const Reading& a, const Reading& b) {
        return std::chrono::duration<double>(b.at - a.at).count();
    };
    const double idleSeconds = seconds(idleStart, idleEnd), streamSeconds = seconds(streamStart, streamEnd);
    const double frames = double(std::max<size_t>(report.pointerFrames, 1));
    // Shares of one core.
    const double idleMain = 100 * (idleEnd.mainCpu - idleStart.mainCpu) / idleSeconds;
    const double idleNetwork = 100 * (idleEnd.networkCpu - idleStart.networkCpu) / idleSeconds;
    const double streamMain = 100 * (streamEnd.mainCpu - streamStart.mainCpu) / streamSeconds;
    const double streamNetwork = 100 * (streamEnd.networkCpu - streamStart.networkCpu) / streamSeconds;
    const double cpuShare = streamMain + streamNetwork;
    const long allocations = streamEnd.allocations - streamStart.allocations;
    const double idleAllocationsPerSecond = double(idleEnd.allocations - idleStart.allocations) / idleSeconds;
    const double perFrame = double(allocations) / frames;
    // What the frames themselves add over a live session that receives none.
    const double marginalPerFrame = (double(allocations) - idleAllocationsPerSecond * streamSeconds) / frames;
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };

    std::string table;
    table += fmt::format(
        "End-to-end over DTLS on loopback, {} pointer frames at {:.0f} frames/s ({} arrived, {} posted)\n",
        report.pointerFrames, kRate, arrived, endToEnd.size());
    table += fmt::format("{:<44} {:>10} {:>10}\n", "measure", "p50 (us)", "p99 (us)");
    table +=
        fmt::format("{:<44} {:>10.1f} {:>10.1f}\n", "phone send -> datagram decrypted", dtls.p50, dtls.p99);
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
    table += fmt::format("{:<44} {:>10.2f} {:>10.2f} {:>10.2f}\n", "live session, no frames", idleMain,
                         idleNetwork, idleMain + idleNetwork);
    table += fmt::format("{:<44} {:>10.2f} {:>10.2f} {:>10.2f}\n", "streaming at 120 frames/s", streamMain,
                         streamNetwork, cpuShare);
    table +=
        fmt::format("hub allocations: {} over {} frames = {:.1f} per frame; {:.0f}/s with no frames, so "
                    "{:.1f} per frame come with the frames\n",
                    allocations, report.pointerFrames, perFrame, idleAllocationsPerSecond, marginalPerFrame);
    table += "how: every stamp is CLOCK_MONOTONIC_RAW in this one process; 'decrypted' is the moment the "
             "hub's link\n"
             "  hands the datagram (DTLS-decrypted, through its receive queue) to the session pump; 'posted' "
             "is the\n"
             "  first pointer event the injector is given after that frame. Hub CPU is the sum of the CPU "
             "clocks of\n"
             "  the hub's main thread and its two network threads (the phone has a thread of its own); "
             "allocations\n"
             "  are operator new calls made on those threads (OpenSSL's own mallocs are not counted).\n";
    table += "goals:\n";
    table +=
        fmt::format("  desktop-side added latency p99 <= 50 us: {}\n", verdict(desk.count && desk.p99 <= 50));
    table += fmt::format("  end to end <= 2x raw UDP (p50 and p99): {}\n",
                         verdict(e2e.count && e2e.p50 <= 2 * udp.p50 && e2e.p99 <= 2 * udp.p99));
    table += fmt::format("  hub CPU <= 2 % of one core: {}\n", verdict(cpuShare <= 2.0));
    table += fmt::format("  0 allocations per frame after warm-up: {}\n", verdict(allocations == 0));

    fmt::print("{}", table);
    std::filesystem::create_directories(std::filesystem::path(resultsPath()).parent_path(), ignored);
    std::ofstream(resultsPath()) << table;
    return 0;
}
