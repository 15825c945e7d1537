#pragma once

// A hub on the virtual clock, with a single-threaded io_context as its main executor and a fake of every
// port. Tests change the fakes before make(), then drive the hub and the clock.

#include "VeltoCore/base/TimestampSource.h"
#include "VeltoMacKit/VeltoServer.h"
#include "security/InMemoryTrustStore.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ClockTimestamps.h"
#include "tests/support/FakeAppBundles.h"
#include "tests/support/FakeDeckDesktop.h"
#include "tests/support/FakeNetworkInterfaces.h"
#include "tests/support/HubFakes.h"
#include "tests/support/InMemoryUserDefaults.h"
#include "tests/support/RecordingPointerPosting.h"
#include "tests/support/RecordingTransport.h"
#include "tests/support/SurfaceFakes.h"
#include "tests/support/VirtualTime.h"

#include <memory>
#include <string>
#include <vector>

namespace velto {

namespace test {

struct HubHarness {
    HubHarness() {
        clock = std::shared_ptr<SleepClock>(std::shared_ptr<void>(), &vt.clock);
        // An identity of its own already, as on every start after the first.
        defaults->set("com.velto.macDeviceID", "0000000000000d5c0000000000000001");
    }
    ~HubHarness() {
        if (hub) hub->stop();
        vt.runUntilIdle();
        hub.reset();
        vt.runUntilIdle();
    }
    HubHarness(const HubHarness&) = delete;
    HubHarness& operator=(const HubHarness&) = delete;

    VeltoServer::Ports ports() {
        VeltoServer::Ports p;
        p.mainExecutor = vt.io.get_executor();
        p.store = otherStore ? otherStore : std::shared_ptr<TrustStore>(store);
        p.defaults = defaults;
        p.makeListener = listeners.function();
        p.poster = poster;
        p.hostName = hostName;
        p.interfaces = interfaces;
        p.logSink = sink;
        p.sleepClock = clock;
        p.timestamps = clockTimestamps ? std::shared_ptr<TimestampSource>(std::make_shared<ClockTimestamps>(
                                             vt.clock, std::chrono::seconds(1)))
                                       : std::shared_ptr<TimestampSource>(timestamps);
        p.timeOfDay = [this] { return timeOfDay; };
        p.arguments = arguments;
        SurfacePorts surfaces;
        surfaces.mainExecutor = vt.io.get_executor();
        surfaces.clock = clock;
        surfaces.workspace = workspace;
        surfaces.bundles = bundles;
        surfaces.icons = icons;
        surfaces.dock = desktopDock;
        p.surfaces = surfaces;
        p.usage = usage;
        p.studio = studio;
        p.sliders = sliders;
        p.desktop = desk.ports();
        p.bluetoothAcceptor = bluetoothAcceptor;
        p.bluetooth = bluetoothFactory ? bluetoothFactory : std::shared_ptr<BluetoothFactorySeam>(bluetooth);
        p.logDrain = drain;
        p.experiment = experiment;
        p.deviceIdentityFile = deviceIdentityFile;
        return p;
    }

    // Made, with its first read of the paired phones in, as an application's hub has before it starts.
    VeltoServer& make() {
        hub = VeltoServer::create(ports());
        vt.runUntilIdle();
        return *hub;
    }
    // Made and started, its listener's start finished.
    VeltoServer& started() {
        make();
        hub->start();
        vt.runUntilIdle();
        return *hub;
    }
    void run() { vt.runUntilIdle(); }
    // Lets what was just started begin (and register its sleeps) before the clock moves.
    template <typename Rep, typename Period> void advance(std::chrono::duration<Rep, Period> d) {
        vt.runUntilIdle();
        vt.clock.advance(d);
    }

    // The hub log's texts, without their time of day.
    std::vector<std::string> logTexts() const {
        std::vector<std::string> texts;
        for (const auto& line : hub->log())
            texts.push_back(line.substr(timeOfDay.size() + 2));
        return texts;
    }
    // The texts logged since the last call.
    std::vector<std::string> newLogTexts() {
        auto all = logTexts();
        std::vector<std::string> fresh(all.begin() + std::min(all.size(), seen_), all.end());
        seen_ = all.size();
        return fresh;
    }
    const std::shared_ptr<FakeAdvertisingListener>& listener() const { return listeners.last(); }

    // A session on the hub's poster, as the session start makes it.
    std::shared_ptr<LinkSession> makeSession() {
        LinkSession::Desktop desktop;
        desktop.walks = {vt.io.get_executor(), clock};
        return std::make_shared<LinkSession>(
            poster, timestamps, [](const std::string&) {}, std::move(desktop));
    }
    // A reading of a session that holds input over a stalling radio.
    static SessionStats stallingStats(std::optional<LatencySnapshot> latency = LatencySnapshot{},
                                      std::optional<int64_t> uncertaintyNanoseconds = 1000) {
        SessionStats stats;
        stats.latency = std::move(latency);
        stats.clockUncertaintyNanoseconds = uncertaintyNanoseconds;
        stats.isHoldingInput = true;
        stats.verdict = LinkDoctor::RadioStalling{200};
        return stats;
    }
    // Tells the live session what its status loop and pump would of a running link: the Mac's path (which
    // it sees direct), the phone's report, the wire version and a reading of the session.
    static void showLiveLink(LiveSession& live, LinkPath path, PathReportMessage report, uint8_t version,
                             std::unordered_set<MessageType> unavailable,
                             const SessionStats& stats = stallingStats()) {
        live.storeLinkPath(path, true);
        live.notePathReport(report, live.generation());
        live.noteWireVersion(version, std::move(unavailable));
        live.noteStats(stats);
    }

    // How often the poster was told to let go.
    int posterReleases() const {
        int n = 0;
        for (const auto& call : poster->calls())
            n += call.kind == RecordingPointerPosting::Call::Kind::releaseAll;
        return n;
    }

    // An installed application: its file "/apps/<name>.desktop", identifier "org.example.<name>".
    static std::string appPath(const std::string& name) { return "/apps/" + name + ".desktop"; }
    static std::string appID(const std::string& name) { return "org.example." + name; }
    void install(const std::string& name) {
        bundles->files[appPath(name)] = AppBundles::Bundle{appID(name), std::nullopt, std::nullopt, name};
        bundles->installed[appID(name)] = appPath(name);
    }

    static PairedPeer peer(uint64_t n, std::string name) {
        return PairedPeer{IdempotencyKey{n, n}, std::move(name), SecretBytes(32, uint8_t(n))};
    }

    VirtualTime vt;
    std::shared_ptr<SleepClock> clock;
    std::shared_ptr<InMemoryTrustStore> store = std::make_shared<InMemoryTrustStore>();
    // Used instead of `store` when set.
    std::shared_ptr<TrustStore> otherStore;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    FakeListenerFactory listeners{vt.io.get_executor()};
    // Its injector says whether input may be posted and which displays there are.
    std::shared_ptr<RecordingPointerPosting> poster = std::make_shared<RecordingPointerPosting>();
    std::shared_ptr<FakeHostName> hostName = std::make_shared<FakeHostName>();
    std::shared_ptr<FakeNetworkInterfaces> interfaces = std::make_shared<FakeNetworkInterfaces>();
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    std::shared_ptr<ManualTimestampSource> timestamps =
        std::make_shared<ManualTimestampSource>(1'000'000'000);
    std::string timeOfDay = "12:00:00.000";
    std::vector<std::string> arguments{"velto"};
    // None: the identifier is kept in `defaults` alone.
    std::optional<std::filesystem::path> deviceIdentityFile;
    // The desktop the surface publishers read.
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeAppBundles> bundles = std::make_shared<FakeAppBundles>();
    std::shared_ptr<FakeKeyIcons> icons = std::make_shared<FakeKeyIcons>();
    std::shared_ptr<FakeDesktopDock> desktopDock = std::make_shared<FakeDesktopDock>();
    std::shared_ptr<AppUsageTracker> usage =
        std::make_shared<AppUsageTracker>(defaults, "com.velto.mac.rail.usage", "com.velto.mac");
    std::shared_ptr<FakeStudio> studio = std::make_shared<FakeStudio>();
    std::shared_ptr<FakeSliders> sliders = std::make_shared<FakeSliders>();
    // What pressed keys do on the desktop, in one journal.
    FakeDeckDesktop desk{vt.clock};
    std::shared_ptr<BluetoothAcceptorSeam> bluetoothAcceptor;
    // Hub stamps read off the virtual clock (one second ahead of it), for sessions and their watchdogs.
    bool clockTimestamps = false;
    std::shared_ptr<FakeBluetoothFactory> bluetooth =
        std::make_shared<FakeBluetoothFactory>(vt.io.get_executor());
    // Used instead of `bluetooth` when set.
    std::shared_ptr<BluetoothFactorySeam> bluetoothFactory;
    std::shared_ptr<FakeLogDrain> drain = std::make_shared<FakeLogDrain>();
    std::shared_ptr<FakeExperiment> experiment = std::make_shared<FakeExperiment>();
    std::shared_ptr<VeltoServer> hub;

private:
    size_t seen_ = 0;
};

} // namespace test
} // namespace velto
