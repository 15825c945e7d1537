/*
 * Runs the Avahi advertiser and browser against a real daemon on a private D-Bus bus. Services go
 * out through an advertiser, or through a SocketListener that owns one, and come back through a
 * ServiceBrowser, whose latest list the fixture keeps. The test thread drives the io_context
 * itself, in short slices between checks of a condition, so nothing posted to it proceeds unless a
 * test is waiting in runUntil. The tests cover the record's contents, updates and withdrawal, a
 * daemon that is absent or restarts, and name collisions.
 */
#include "VeltoCore/runtime/MonotonicClock.h"
#include "net/ServiceBrowser.h"
#include "net/SocketListener.h"
#include "net/VeltoService.h"
#include "platform/linux/AvahiServiceAdvertiser.h"
#include "platform/linux/AvahiServiceBrowserBackend.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/PrivateAvahiDaemon.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An upper bound, not a delay: runUntil returns as soon as its condition holds.
constexpr auto kWait = 15s;
// The two halves are written as sixteen hex digits each, which gives the did entry expected in the
// record below.
const IdempotencyKey kMacID{0x0123456789abcdefULL, 0x00000000000000abULL};

// The port goes both into the service and into its TXT record, so a browser should find the same
// number in the service endpoint and in the wired endpoint.
AdvertisedService studio(MacAvailability availability, uint16_t port = 7123) {
    return {
        "Studio", std::string(VeltoService::type), port,
        VeltoService::txtRecord(kMacID, availability, LinkPreference::wifi, "10.1.2.3", "169.254.7.8", port),
        true};
}

// Avahi's clients reach the private bus through DBUS_SYSTEM_BUS_ADDRESS, which libdbus reads once per
// process: the suite keeps one bus for all its tests and starts a fresh daemon for each, so that nothing one
// test published is still cached in the next.
class AvahiDiscoveryThreaded : public ::testing::Test {
protected:
    // The earlier address is saved before it is overwritten, so that the teardown can put it back.
    // If the bus did not start, the variable stays untouched and SetUp skips each test.
    static void SetUpTestSuite() {
        bus = new test::PrivateAvahiDaemon();
        if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previousBus = previous;
        if (bus->busIsRunning()) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->busAddress().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
        // A variable that was absent before is removed rather than set to an empty string, which
        // would not be the same state.
        if (previousBus)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousBus->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // A skip here keeps the test body from running, but TearDown still follows.
    void SetUp() override {
        if (!bus->busIsRunning()) GTEST_SKIP() << "no private D-Bus bus: " << bus->failure();
    }
    void TearDown() override {
        // Also reached by tests that were skipped or never started the daemon.
        if (bus) bus->stopAvahi();
    }

    // Keeps the reason in failure, because the callers use it as their skip message.
    bool startAvahi() {
        if (bus->startAvahi()) return true;
        failure = bus->failure();
        return false;
    }

    // Runs the io_context until `done` holds or the wait runs out.
    template <typename Done> bool runUntil(Done done, std::chrono::steady_clock::duration limit = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is checked before the deadline, so one that already holds succeeds without
        // running any work, and the outcome of the last slice still counts.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // An io_context that ran out of work is stopped, and run_for would then return at once
            // without running handlers posted since.
            io.restart();
            io.run_for(20ms);
        }
        return true;
    }

    // The latest list the browser reported.
    std::vector<DiscoveredMac>& latest(ServiceBrowser& browser) {
        // Drains the queue and keeps only the newest list. When nothing new has arrived, found
        // still holds the previous one, so repeated calls go on showing the last known state.
        while (auto list = browser.results().tryNext())
            found = std::move(*list);
        return found;
    }

    // The pointer leads into found, which the next call to latest or studioIn may replace. Compare
    // it with null or copy the element at once; do not keep it.
    const DiscoveredMac* studioIn(ServiceBrowser& browser, std::optional<MacAvailability> availability = {}) {
        for (const DiscoveredMac& m : latest(browser))
            if (m.name == "Studio" && (!availability || m.availability == *availability)) return &m;
        return nullptr;
    }

    static inline test::PrivateAvahiDaemon* bus = nullptr;
    // Empty when the variable was not set at all, as distinct from set to an empty string.
    static inline std::optional<std::string> previousBus;
    std::string failure;
    asio::io_context io;
    std::vector<DiscoveredMac> found;
};

// Records what a registration callback was told.
struct Registrations {
    // Guards seen, so that a callback may write on one thread while a test polls on another.
    std::mutex mutex;
    std::vector<bool> seen;
    // The callback captures this, so the object has to outlive whatever holds it. The tests
    // declare their Registrations ahead of the advertisers and listeners for that reason.
    std::function<void(bool)> callback() {
        return [this](bool registered) {
            std::lock_guard lock(mutex);
            seen.push_back(registered);
        };
    }
    // Empty until the first callback, so a test can tell "nothing reported yet" from "reported as
    // not registered".
    std::optional<bool> last() {
        std::lock_guard lock(mutex);
        return seen.empty() ? std::nullopt : std::optional<bool>(seen.back());
    }
};

TEST_F(AvahiDiscoveryThreaded, AdvertisedServiceIsFoundWithItsRecord) {
    if (!startAvahi()) GTEST_SKIP() << failure;
    Registrations registrations;
    AvahiServiceAdvertiser advertiser(io.get_executor());
    advertiser.setRegistrationChanged(registrations.callback());
    advertiser.advertise(studio(MacAvailability::ready));
    ASSERT_TRUE(runUntil([&] { return registrations.last() == true; })) << "the service was not registered";

    // The raw results, to see the record's order and the addresses.
    std::mutex mutex;
    // Declared before the backend and the browse, so the list and its mutex are still there for
    // the handlers until both are destroyed.
    std::vector<BrowseResult> raw;
    ServiceBrowserBackend::Handlers handlers;
    handlers.resultsChanged = [&](std::vector<BrowseResult> results) {
        std::lock_guard lock(mutex);
        raw = std::move(results);
    };
    handlers.stateChanged = [](BrowseState) {};
    auto backend = std::make_shared<AvahiServiceBrowserBackend>(io.get_executor());
    // A browse of its own beside the one that ServiceBrowser makes from the same backend.
    auto rawBrowse = backend->browse(std::string(VeltoService::type), handlers);

    ServiceBrowser browser(backend);
    browser.start();
    ASSERT_TRUE(runUntil([&] { return studioIn(browser) != nullptr; })) << "the service was not found";
    // A copy, because further calls to studioIn could replace the list the pointer leads into.
    const DiscoveredMac mac = *studioIn(browser);
    EXPECT_EQ(mac.deviceID, kMacID);
    EXPECT_EQ(mac.availability, MacAvailability::ready);
    EXPECT_EQ(mac.linkPreference, LinkPreference::wifi);
    EXPECT_EQ(mac.wireVersion, std::optional<uint8_t>(10));
    EXPECT_EQ(mac.experimentHost, std::optional<std::string>("10.1.2.3"));
    ASSERT_TRUE(mac.wiredEndpoint);
    EXPECT_EQ(mac.wiredEndpoint->host, asio::ip::make_address("169.254.7.8"));
    EXPECT_EQ(mac.wiredEndpoint->port, 7123);
    EXPECT_TRUE(mac.reachableOverInfrastructure);
    // An optional holding false means the browser reported that it is not blocked; an empty one
    // would mean that it reported nothing.
    EXPECT_EQ(browser.blocked().tryNext(), std::optional<bool>(false));

    // The raw browse is separate and may deliver later than the ServiceBrowser, so it needs its
    // own wait.
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard lock(mutex);
        return !raw.empty();
    }));
    // Held to the end of the test. No runUntil may follow, since the handler and the wait
    // condition above lock the same mutex, which is not recursive.
    std::lock_guard lock(mutex);
    ASSERT_EQ(raw.size(), 1u);
    ASSERT_TRUE(raw[0].txt);
    EXPECT_EQ(raw[0].txt->strings(),
              (std::vector<std::string>{"did=0123456789abcdef00000000000000ab", "v=10", "st=ready", "lp=3",
                                        "exp=10.1.2.3", "wh=169.254.7.8:7123"}));
    EXPECT_EQ(raw[0].interfaces, std::vector<std::string>{"lo"});
    const auto& endpoint = std::get<ServiceEndpoint>(raw[0].endpoint);
    EXPECT_EQ(endpoint.type, "_velto._tcp");
    EXPECT_EQ(endpoint.domain, "local");
    // Announced over IPv4 only: no IPv6 address is offered to dial.
    ASSERT_FALSE(endpoint.addresses.empty());
    for (const HostPortEndpoint& a : endpoint.addresses) {
        EXPECT_TRUE(a.host.is_v4()) << a.host.to_string();
        EXPECT_EQ(a.port, 7123);
    }
}

TEST_F(AvahiDiscoveryThreaded, RecordIsReplacedInPlaceAndWithdrawn) {
    if (!startAvahi()) GTEST_SKIP() << failure;
    Registrations registrations;
    AvahiServiceAdvertiser advertiser(io.get_executor());
    advertiser.setRegistrationChanged(registrations.callback());
    advertiser.advertise(studio(MacAvailability::notAccepting));
    ServiceBrowser browser(std::make_shared<AvahiServiceBrowserBackend>(io.get_executor()));
    browser.start();
    ASSERT_TRUE(runUntil([&] { return studioIn(browser, MacAvailability::notAccepting) != nullptr; }));
    // A Mac that is not accepting is still listed, but must not be offered for connecting.
    EXPECT_FALSE(studioIn(browser)->canConnect());

    // Advertising again under the same name must change the record in place. A withdrawal and new
    // registration would have left more than one entry in seen.
    advertiser.advertise(studio(MacAvailability::pairing));
    ASSERT_TRUE(runUntil([&] { return studioIn(browser, MacAvailability::pairing) != nullptr; }));
    {
        std::lock_guard lock(registrations.mutex);
        EXPECT_EQ(registrations.seen, std::vector<bool>{true}); // updated without being withdrawn
    }

    advertiser.stopAdvertising();
    // One wait covers both effects, because the advertiser's callback and the browser's empty list
    // may come in either order.
    ASSERT_TRUE(runUntil([&] { return registrations.last() == false && latest(browser).empty(); }));
}

TEST_F(AvahiDiscoveryThreaded, MissingDaemonIsWaitedForAndReturnsAfterARestart) {
    Registrations registrations;
    AvahiServiceAdvertiser advertiser(io.get_executor());
    advertiser.setRegistrationChanged(registrations.callback());
    // There is no daemon yet, so the request has to be kept until one appears; the test never
    // calls advertise again.
    advertiser.advertise(studio(MacAvailability::ready));

    std::mutex mutex;
    std::vector<BrowseState> states;
    ServiceBrowserBackend::Handlers handlers;
    handlers.resultsChanged = [](std::vector<BrowseResult>) {};
    handlers.stateChanged = [&](BrowseState s) {
        std::lock_guard lock(mutex);
        states.push_back(s);
    };
    auto backend = std::make_shared<AvahiServiceBrowserBackend>(io.get_executor());
    auto rawBrowse = backend->browse(std::string(VeltoService::type), handlers);
    ServiceBrowser browser(backend);
    browser.start();
    const BrowseState noDaemon{BrowseState::Kind::waiting, BrowseState::kServiceNotRunning};
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard lock(mutex);
        // Searches every state recorded so far, so a waiting state that has already been followed
        // by another is still found.
        return std::find(states.begin(), states.end(), noDaemon) != states.end();
    }));
    // Checks that the optional is empty: neither a success nor a failure has been reported.
    EXPECT_FALSE(registrations.last());
    EXPECT_FALSE(browser.blocked().tryNext()); // no daemon is not a refusal

    // The skip comes this late because the checks above need only the bus, not the daemon.
    if (!startAvahi()) GTEST_SKIP() << failure;
    ASSERT_TRUE(runUntil([&] { return registrations.last() == true && studioIn(browser) != nullptr; }));
    EXPECT_EQ(browser.blocked().tryNext(), std::optional<bool>(false));

    // Losing the daemon must report the service as unregistered and empty the list. After the
    // restart both return without a new call to advertise or start.
    bus->stopAvahi();
    ASSERT_TRUE(runUntil([&] { return registrations.last() == false && latest(browser).empty(); }));
    // An assertion rather than a skip: the daemon has already started once in this test, so a
    // failure now is a real one.
    ASSERT_TRUE(startAvahi());
    ASSERT_TRUE(runUntil([&] { return registrations.last() == true && studioIn(browser) != nullptr; }));
}

TEST_F(AvahiDiscoveryThreaded, TakenNameIsReplacedByAnAlternative) {
    if (!startAvahi()) GTEST_SKIP() << failure;
    Registrations first;
    Registrations second;
    AvahiServiceAdvertiser a(io.get_executor());
    AvahiServiceAdvertiser b(io.get_executor());
    a.setRegistrationChanged(first.callback());
    b.setRegistrationChanged(second.callback());
    a.advertise(studio(MacAvailability::ready, 7001));
    // The first service must hold the name before the second asks for it; otherwise the two would
    // compete and the collision would not be set up in a known order.
    ASSERT_TRUE(runUntil([&] { return first.last() == true; }));
    b.advertise(studio(MacAvailability::ready, 7002));
    ASSERT_TRUE(runUntil([&] { return second.last() == true; }));

    ServiceBrowser browser(std::make_shared<AvahiServiceBrowserBackend>(io.get_executor()));
    browser.start();
    ASSERT_TRUE(runUntil([&] { return latest(browser).size() == 2; }));
    std::vector<std::string> names;
    for (const DiscoveredMac& m : latest(browser))
        names.push_back(m.name);
    // The order in which the browser lists services is not part of the check.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Studio", "Studio #2"}));
}

// A restart builds a new listener under the same name while the old one may live on (a link it made keeps
// it): the old record is withdrawn when it stops, so the new one is not renamed "Studio #2".
TEST_F(AvahiDiscoveryThreaded, ARestartedListenerKeepsItsName) {
    if (!startAvahi()) GTEST_SKIP() << failure;
    // Installed before either listener exists, so that messages from the whole sequence are
    // captured.
    test::ScopedLogCapture logs;
    MonotonicClock clock;
    auto listen = [&](Registrations& registrations) {
        auto listener =
            SocketListener::make(io.get_executor(), 0, BindScope::loopbackOnly(), false, clock,
                                 std::make_unique<AvahiServiceAdvertiser>(io.get_executor()), "127.0.0.1");
        auto started = asio::co_spawn(io, listener->start(), asio::use_future);
        // The coroutine advances only while this thread runs io, so the future is polled without
        // waiting. Calling get here first would block forever. EXPECT is used because ASSERT
        // cannot appear in a lambda that returns a value.
        EXPECT_TRUE(runUntil([&] { return started.wait_for(0s) == std::future_status::ready; }));
        // Set before advertise, so that the first registration cannot be missed.
        listener->setAdvertisementRegistrationChanged(registrations.callback());
        listener->advertise("Studio", kMacID, MacAvailability::ready, LinkPreference::wifi);
        EXPECT_TRUE(runUntil([&] { return registrations.last() == true; })) << "not registered";
        return listener;
    };
    Registrations first, second;
    const auto old = listen(first);
    // The variable keeps the stopped listener alive to the end of the test, so the name is freed
    // by stop and not by destruction.
    old->stop();
    const auto current = listen(second);

    ServiceBrowser browser(std::make_shared<AvahiServiceBrowserBackend>(io.get_executor()));
    browser.start();
    ASSERT_TRUE(runUntil([&] { return studioIn(browser) != nullptr; }));
    for (const DiscoveredMac& m : latest(browser))
        EXPECT_EQ(m.name, "Studio");
    // Nothing at all may be logged under this category, neither by the restart nor by the
    // browsing.
    EXPECT_EQ(logs->texts("discovery"), std::vector<std::string>{});
    current->stop();
}

} // namespace
} // namespace velto
