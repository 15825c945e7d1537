// Deck presses of a launch key against the hub on the real desktop services, with a simulated phone over
// TLS and DTLS on loopback. Measures, in one run:
//   - where a launch's time goes: each piece the press runs, timed on this thread (the window manager's and
//     /proc's look for a running copy, reading the entry, GIO's launch, the whole opening, a bare spawn);
//   - presses one at a time: how long the hub's main thread stays busy around each press (a probe on the
//     main executor notes how late its 1 ms timer fires), beside the same windows with no press (the hub's
//     own polls), and how long the phone waits for the answer to the page request it sends after the press;
//   - a burst of 100 presses back to back, each followed by a page request, while the phone's heartbeats go
//     on: time until every press is answered, the slowest answer, the main thread's longest stall, the
//     longest the phone heard nothing, and whether the session survived without the hub releasing input.
// The launched program is /bin/true, from a desktop entry in a temporary data folder. On the X display in
// $DISPLAY when there is one, so the window manager's lists are asked as on a desktop. Prints a table and
// writes it to bench/results/deck-burst.txt (--no-write leaves the file alone).

#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMac/DesktopDeck.h"
#include "VeltoMac/DesktopServices.h"
#include "bench/HubCalls.h"
#include "platform/linux/apps/GioAppOpener.h"
#include "platform/linux/process/ProcRunningApplications.h"
#include "platform/linux/process/SpawnedProcessLauncher.h"
#include "platform/linux/windows/EwmhDesktopApplications.h"
#include "tools/PhoneSimulator.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace velto;
using namespace std::chrono_literals;
using bench::onHub;
using bench::runOn;
using bench::waitFor;
using Clock = std::chrono::steady_clock;

constexpr int kPieceRuns = 20;
constexpr int kSinglePresses = 10;
constexpr std::size_t kBurstPresses = 100;
const char* const kEntryID = "org.example.BurstBench";

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Spread {
    double median = 0, worst = 0;
};
Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.back()};
}

// Posts nothing: a deck press needs no pointer.
class SilentInjector final : public InputInjector {
public:
    bool canPost() const override { return true; }
    void post(const InjectedEvent&) override {}
    std::optional<Vec2> cursorLocation() override { return Vec2{960, 540}; }
    std::vector<DisplayInfo> displays() override {
        return {DisplayInfo{1, Rect::make(0, 0, 1920, 1080), true}};
    }
    EventFlags currentFlags() override { return {}; }
    uint64_t uptimeNanoseconds() const override {
        return uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    }
};

// An io_context with a thread of its own.
class Thread {
public:
    Thread()
        : work_(asio::make_work_guard(io_))
        , thread_([this] { io_.run(); }) {}
    ~Thread() { stop(); }
    void stop() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// How late a 1 ms timer on the main executor fires: the longest lateness since the last take() is the
// longest the main thread was kept from its queue.
class StallProbe {
public:
    void start(asio::io_context& io) { asio::co_spawn(io, run(io.get_executor(), state_), asio::detached); }
    void stop() { state_->stopped = true; }
    Clock::duration take() { return Clock::duration(state_->worst.exchange(0)); }

private:
    struct State {
        std::atomic<Clock::rep> worst{0};
        std::atomic<bool> stopped{false};
    };
    static asio::awaitable<void> run(asio::any_io_executor executor, std::shared_ptr<State> state) {
        asio::steady_timer timer(executor);
        while (!state->stopped) {
            const auto due = Clock::now() + 1ms;
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            const Clock::rep late = (Clock::now() - due).count();
            Clock::rep seen = state->worst.load();
            while (late > seen && !state->worst.compare_exchange_weak(seen, late)) {
            }
        }
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string loadText() {
    std::ifstream load("/proc/loadavg");
    std::string one, five, fifteen;
    load >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string rssText() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return line.substr(6 + line.substr(6).find_first_not_of(" \t"));
    return "?";
}

template <typename F> Spread timed(F f) {
    std::vector<double> runs;
    for (int i = 0; i < kPieceRuns; ++i) {
        const auto start = Clock::now();
        f();
        runs.push_back(ms(Clock::now() - start));
    }
    return spread(std::move(runs));
}

// Reaps the children a piece left to this process (a bare spawn), so none piles up as a zombie.
void reapOwnChildren() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

} // namespace

int main(int argc, char** argv) {
    bool write = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--no-write") {
            write = false;
        } else {
            std::fprintf(stderr, "usage: velto_bench_DeckBurstBench [--no-write]\n");
            return 2;
        }
    }
    // Only the hub's complaints; its routine lines would drown the table.
    class QuietSink final : public LogSink {
    public:
        void write(std::string_view, std::string_view, std::string_view) override {}
    };
    setLogSink(std::make_shared<QuietSink>());

    const auto root =
        std::filesystem::temp_directory_path() / fmt::format("velto-burst-bench-{}", ::getpid());
    const auto data = root / "data";
    std::filesystem::create_directories(data / "applications");
    const auto entry = data / "applications" / (std::string(kEntryID) + ".desktop");
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Burst Bench\nExec=/bin/true\n";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const char* display = std::getenv("DISPLAY");
    const std::string displayName = display ? display : "";

    Thread main, network, phoneThread;
    StallProbe probe;
    probe.start(main.io());

    DesktopServices::Options services;
    services.mainExecutor = main.io().get_executor();
    services.networkExecutor = network.io().get_executor();
    services.arguments = {"velto-bench"};
    services.stateDirectory = root / "state";
    services.bindHost = "127.0.0.1";
    services.advertise = false;
    services.displayName = displayName;
    services.injector = std::make_shared<SilentInjector>();
    auto ports = DesktopServices::ports(std::move(services));

    // ---- Where a launch's time goes, on this thread, in a process that runs the hub.
    DesktopDeck::Options deckOptions;
    deckOptions.displayName = displayName;
    deckOptions.injector = std::make_shared<SilentInjector>();
    deckOptions.processes = std::make_shared<ProcRunningApplications>();
    const DeckDesktop deck = DesktopDeck::ports(deckOptions);
    auto applications = std::dynamic_pointer_cast<EwmhDesktopApplications>(deck.applications);
    ProcRunningApplications proc;
    struct Piece {
        std::string what;
        Spread time;
    };
    std::vector<Piece> pieces;
    pieces.push_back({"/proc scan for a running copy", timed([&] { proc.processIDs(kEntryID); })});
    if (applications)
        pieces.push_back(
            {"bring forward (window list + /proc)", timed([&] { applications->activate(kEntryID); })});
    pieces.push_back({"read the entry (GIO)", timed([&] { GioAppOpener::commandLine(entry.string(), {}); })});
    pieces.push_back({"launch the entry (GIO: fork, exec wait)",
                      timed([&] { (void)GioAppOpener::launch(entry.string(), {}); })});
    pieces.push_back({"open the app (all of the above)",
                      timed([&] { (void)deck.opener->openApplication(entry.string()); })});
    pieces.push_back(
        {"bare posix_spawn of /bin/true", timed([&] { SpawnedProcessLauncher::spawn("/bin/true", {}); })});
    std::this_thread::sleep_for(200ms);
    reapOwnChildren();

    // ---- The hub, a paired phone and a deck with one launch key.
    std::shared_ptr<VeltoServer> hub;
    onHub(main.io(), [&] {
        hub = VeltoServer::create(std::move(ports));
        hub->start();
    });
    waitFor(
        main.io(), [&] { return hub->hasAcceptTask(); }, "listener");
    const auto address = [&] {
        return DesktopAddress{"127.0.0.1", onHub(main.io(), [&] { return hub->listener()->controlPort(); })};
    };
    const IdempotencyKey desktopID = onHub(main.io(), [&] { return hub->deviceID(); });
    onHub(main.io(), [&] { hub->beginPairing(); });
    const std::string code = onHub(main.io(), [&] { return hub->pairingCode().value_or(""); });
    auto phone = PhoneSimulator::make(phoneThread.io().get_executor());
    const PhoneKey key =
        runOn(phoneThread.io(), [phone, a = address(), desktopID, code]() -> asio::awaitable<PhoneKey> {
            co_return co_await phone->pair(a, desktopID, code);
        });
    waitFor(
        main.io(),
        [&] {
            return hub->hasAcceptTask() && !hub->activeSession() && !hub->needsRestartAfterSession() &&
                   std::any_of(hub->log().begin(), hub->log().end(), [](const std::string& line) {
                       return line.ends_with("starting with 1 paired device(s)");
                   });
        },
        "listener with the paired key");
    runOn(phoneThread.io(),
          [phone, a = address(), key]() -> asio::awaitable<void> { co_await phone->connect(a, key); });
    waitFor(
        main.io(), [&] { return hub->activeSession() != nullptr; }, "session");
    DeckOperation launch;
    launch.kind = DeckOperation::Kind::launchApps;
    launch.appPaths = {UnicodeText(entry.string())};
    onHub(main.io(),
          [&] { hub->setDeckLayout(DeckLayout(DeckSource::custom, {DeckEntry::actionKey(0, launch)}, 1)); });
    std::this_thread::sleep_for(1500ms);
    const int64_t generation = onHub(main.io(), [&] { return hub->sessionGeneration(); });
    const auto press = [&](std::size_t presses) {
        BurstOptions burst;
        burst.presses = presses;
        burst.answerBound = 60s;
        return runOn(phoneThread.io(), [phone, burst]() -> asio::awaitable<BurstReport> {
            co_return co_await phone->pressBurst(burst);
        });
    };

    // ---- The same windows with no press: what the hub's own polls keep the main thread for.
    std::vector<double> idleStalls;
    for (int i = 0; i < kSinglePresses; ++i) {
        std::this_thread::sleep_for(400ms);
        probe.take();
        std::this_thread::sleep_for(300ms);
        idleStalls.push_back(ms(probe.take()));
    }

    // ---- Presses one at a time.
    std::vector<double> stalls, answers;
    for (int i = 0; i < kSinglePresses; ++i) {
        std::this_thread::sleep_for(400ms);
        probe.take();
        const BurstReport one = press(1);
        std::this_thread::sleep_for(300ms);
        stalls.push_back(ms(probe.take()));
        answers.push_back(ms(one.slowestAnswer));
    }

    // ---- The burst.
    std::this_thread::sleep_for(500ms);
    probe.take();
    const BurstReport burst = press(kBurstPresses);
    const double burstStall = ms(probe.take());
    std::this_thread::sleep_for(1s);
    const auto [released, ended, survived] = onHub(main.io(), [&] {
        const auto logged = [&](std::string_view text) {
            return std::any_of(hub->log().begin(), hub->log().end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        };
        return std::make_tuple(logged("released all input"), logged("ending session"),
                               hub->activeSession() && hub->sessionGeneration() == generation);
    });

    runOn(phoneThread.io(), [phone]() -> asio::awaitable<void> { co_await phone->disconnect(); });
    onHub(main.io(), [&] { hub->stop(); });
    std::this_thread::sleep_for(200ms);
    onHub(main.io(), [&] { hub.reset(); });
    probe.stop();
    asio::post(phoneThread.io(), [p = std::move(phone)]() mutable { p.reset(); });
    phoneThread.stop();
    network.stop();
    main.stop();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);

    std::string out = fmt::format(
        "Deck presses of a launch key (Exec=/bin/true), hub on the real desktop services{}; hub process RSS "
        "{}; load average {}\n",
        displayName.empty() ? " without an X display" : " on X display " + displayName, rssText(),
        loadText());
    out += fmt::format(
        "where a launch's time goes ({} runs each, on the calling thread)   median (ms)  worst (ms)\n",
        kPieceRuns);
    for (const auto& piece : pieces)
        out += fmt::format("  {:<62}{:>11.2f}{:>12.2f}\n", piece.what, piece.time.median, piece.time.worst);
    const Spread stall = spread(stalls), answer = spread(answers);
    out += fmt::format(
        "one press at a time ({} presses, 400 ms apart)                  median (ms)  worst (ms)\n",
        kSinglePresses);
    out += fmt::format("  {:<62}{:>11.2f}{:>12.2f}\n", "main thread's longest stall around the press",
                       stall.median, stall.worst);
    const Spread idle = spread(idleStalls);
    out += fmt::format("  {:<62}{:>11.2f}{:>12.2f}\n",
                       "the same, in windows of the same length with no press", idle.median, idle.worst);
    out += fmt::format("  {:<62}{:>11.2f}{:>12.2f}\n", "press to the answer of the page asked for after it",
                       answer.median, answer.worst);
    out += fmt::format("burst of {} presses back to back, each with a page request, heartbeats going on\n",
                       burst.presses);
    out += fmt::format(
        "  answered {} of {} in {:.0f} ms (median answer {:.1f} ms, slowest {:.1f} ms), {} running "
        "marks\n",
        burst.answered, burst.presses, ms(burst.untilAnswered), ms(burst.medianAnswer),
        ms(burst.slowestAnswer), burst.marks);
    out += fmt::format("  main thread's longest stall {:.1f} ms; longest the phone heard nothing {:.0f} ms\n",
                       burstStall, ms(burst.longestSilence));
    out += fmt::format(
        "  hub released input for silence: {}; hub ended the session: {}; session survived: {}\n",
        released ? "yes" : "no", ended ? "yes" : "no", survived && burst.connected ? "yes" : "no");
    std::fputs(out.c_str(), stdout);
    if (write) std::ofstream(std::filesystem::path(VELTO_BENCH_RESULTS) / "deck-burst.txt") << out;
    return 0;
}
