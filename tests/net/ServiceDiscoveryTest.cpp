#include "net/ServiceBrowser.h"
#include "net/VeltoService.h"
#include "tests/support/FakeServiceRegistry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unordered_set>

namespace velto {
namespace {

namespace asio = boost::asio;
using test::FakeServiceRegistry;

const IdempotencyKey kMacID{0x0123456789abcdefULL, 0xfedcba9876543210ULL};

TxtRecord macRecord(MacAvailability availability = MacAvailability::ready,
                    LinkPreference preference = LinkPreference::automatic,
                    std::optional<std::string> experimentHost = std::nullopt,
                    std::optional<std::string> wiredHost = std::nullopt, uint16_t controlPort = 0) {
    return VeltoService::txtRecord(kMacID, availability, preference, experimentHost, wiredHost, controlPort);
}

AdvertisedService service(std::string name, TxtRecord txt, uint16_t port = 7000) {
    return {std::move(name), std::string(VeltoService::type), port, std::move(txt), true};
}

// A browser on a fake registry, with the latest list it reported.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override { browser.start(); }

    // Runs the posted handlers and returns the last list reported, if any.
    std::optional<std::vector<DiscoveredMac>> settle() {
        io.restart();
        io.poll();
        std::optional<std::vector<DiscoveredMac>> last;
        while (auto list = browser.results().tryNext())
            last = std::move(list);
        return last;
    }

    // The one Mac found after publishing `txt`.
    DiscoveredMac discover(TxtRecord txt) {
        advertiser->advertise(service("Studio", std::move(txt)));
        const auto list = settle();
        EXPECT_TRUE(list && list->size() == 1);
        return list && !list->empty() ? list->front() : DiscoveredMac{};
    }

    asio::io_context io;
    std::shared_ptr<FakeServiceRegistry> registry = FakeServiceRegistry::create(io.get_executor());
    std::unique_ptr<ServiceAdvertiser> advertiser = registry->makeAdvertiser();
    ServiceBrowser browser{registry->browserBackend()};
};

TEST(VeltoServiceRecord, KeysInOrderWithOptionalHosts) {
    struct Case {
        const char* what;
        std::optional<std::string> experimentHost;
        std::optional<std::string> wiredHost;
        uint16_t controlPort;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"no hosts", std::nullopt, std::nullopt, 7000, {}},
        {"experiment host", "192.168.1.4", std::nullopt, 7000, {"exp=192.168.1.4"}},
        {"wired host", std::nullopt, "169.254.3.9", 7000, {"wh=169.254.3.9:7000"}},
        {"both", "10.0.0.2", "169.254.3.9", 65535, {"exp=10.0.0.2", "wh=169.254.3.9:65535"}},
        {"wired host before the port is known", std::nullopt, "169.254.3.9", 0, {}},
        {"empty experiment host", "", std::nullopt, 7000, {"exp="}},
    };
    for (const Case& c : cases) {
        const TxtRecord record =
            VeltoService::txtRecord({1, 171}, MacAvailability::notAccepting, LinkPreference::wifiDirect,
                                    c.experimentHost, c.wiredHost, c.controlPort);
        std::vector<std::string> expected{"did=000000000000000100000000000000ab", "v=10", "st=notAccepting",
                                          "lp=2"};
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(record.strings(), expected) << c.what;
    }
}

TEST_F(Discovery, AdvertisedRecordReadsBack) {
    const DiscoveredMac mac = discover(
        macRecord(MacAvailability::pairing, LinkPreference::wired, "192.168.1.4", "169.254.3.9", 7000));
    EXPECT_EQ(mac.name, "Studio");
    EXPECT_EQ(mac.id(), "Studio");
    EXPECT_EQ(mac.deviceID, kMacID);
    EXPECT_EQ(mac.wireVersion, std::optional<uint8_t>(10));
    EXPECT_EQ(mac.availability, MacAvailability::pairing);
    EXPECT_TRUE(mac.canConnect());
    EXPECT_EQ(mac.linkPreference, LinkPreference::wired);
    EXPECT_EQ(mac.experimentHost, std::optional<std::string>("192.168.1.4"));
    ASSERT_TRUE(mac.wiredEndpoint);
    EXPECT_EQ(mac.wiredEndpoint->host, asio::ip::make_address("169.254.3.9"));
    EXPECT_EQ(mac.wiredEndpoint->port, 7000);
    EXPECT_TRUE(mac.reachableOverInfrastructure);
    const auto* endpoint = std::get_if<ServiceEndpoint>(&mac.endpoint);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->name, "Studio");
    EXPECT_EQ(endpoint->type, "_velto._tcp");
    ASSERT_EQ(endpoint->addresses.size(), 1u);
    EXPECT_EQ(endpoint->addresses[0].port, 7000);
}

TEST_F(Discovery, EachTxtValueReadsToItsFieldOrDefault) {
    struct Case {
        std::string key;
        std::optional<std::string> value; // none: the key is left out
        std::function<void(const DiscoveredMac&)> check;
    };
    auto availability = [](MacAvailability expected) {
        return [expected](const DiscoveredMac& m) { EXPECT_EQ(m.availability, expected); };
    };
    auto preference = [](LinkPreference expected) {
        return [expected](const DiscoveredMac& m) { EXPECT_EQ(m.linkPreference, expected); };
    };
    auto version = [](std::optional<uint8_t> expected) {
        return [expected](const DiscoveredMac& m) { EXPECT_EQ(m.wireVersion, expected); };
    };
    auto wired = [](std::optional<std::string> host, uint16_t port = 0) {
        return [host, port](const DiscoveredMac& m) {
            if (!host) {
                EXPECT_FALSE(m.wiredEndpoint);
                return;
            }
            ASSERT_TRUE(m.wiredEndpoint);
            EXPECT_EQ(m.wiredEndpoint->host, asio::ip::make_address(*host));
            EXPECT_EQ(m.wiredEndpoint->port, port);
        };
    };
    auto deviceID = [](std::optional<IdempotencyKey> expected) {
        return [expected](const DiscoveredMac& m) { EXPECT_EQ(m.deviceID, expected); };
    };
    const Case cases[] = {
        {"st", "ready", availability(MacAvailability::ready)},
        {"st", "notAccepting", availability(MacAvailability::notAccepting)},
        {"st", "unknown", availability(MacAvailability::unknown)},
        {"st", "Ready", availability(MacAvailability::unknown)},
        {"st", "ready ", availability(MacAvailability::unknown)},
        {"st", std::nullopt, availability(MacAvailability::unknown)},
        {"lp", "2", preference(LinkPreference::wifiDirect)},
        {"lp", "+3", preference(LinkPreference::wifi)},
        {"lp", "4", preference(LinkPreference::bluetooth)},
        {"lp", "-0", preference(LinkPreference::automatic)},
        {"lp", "5", preference(LinkPreference::automatic)},
        {"lp", "256", preference(LinkPreference::automatic)},
        {"lp", "x", preference(LinkPreference::automatic)},
        {"lp", "", preference(LinkPreference::automatic)},
        {"lp", " 1", preference(LinkPreference::automatic)},
        {"lp", std::nullopt, preference(LinkPreference::automatic)},
        {"v", "10", version(10)},
        {"v", "0", version(0)},
        {"v", "255", version(255)},
        {"v", "300", version(std::nullopt)},
        {"v", "ten", version(std::nullopt)},
        {"v", "-1", version(std::nullopt)},
        {"v", "", version(std::nullopt)},
        {"v", std::nullopt, version(std::nullopt)},
        {"wh", "169.254.10.20:1", wired("169.254.10.20", 1)},
        {"wh", "255.255.255.255:65535", wired("255.255.255.255", 65535)},
        {"wh", "169.254.10.20:0", wired(std::nullopt)},
        {"wh", "169.254.10.20", wired(std::nullopt)},
        {"wh", "169.254.10.20:", wired(std::nullopt)},
        {"wh", ":7000", wired(std::nullopt)},
        {"wh", "fe80::1:7000", wired(std::nullopt)},
        {"wh", "169.254.10.20%en5:7000", wired(std::nullopt)},
        {"wh", "mac.local:7000", wired(std::nullopt)},
        {"wh", "169.254.10.20:70000", wired(std::nullopt)},
        {"wh", "169.254.10.20:+7000", wired("169.254.10.20", 7000)},
        {"wh", "169.254.10.20:7000:1", wired(std::nullopt)},
        {"wh", "1.2.3.4:" + std::string(23, '0') + "1", wired("1.2.3.4", 1)}, // 32 characters
        {"wh", "1.2.3.4:" + std::string(24, '0') + "1", wired(std::nullopt)}, // 33 characters
        {"wh", std::nullopt, wired(std::nullopt)},
        {"did", "000000000000000100000000000000ab", deviceID(IdempotencyKey{1, 171})},
        {"did", "00000000000000010000000000000ab", deviceID(std::nullopt)},
        {"did", "not an identifier", deviceID(std::nullopt)},
        {"did", std::nullopt, deviceID(std::nullopt)},
        {"exp", "",
         [](const DiscoveredMac& m) { EXPECT_EQ(m.experimentHost, std::optional<std::string>("")); }},
        {"exp", " host with spaces ",
         [](const DiscoveredMac& m) {
             EXPECT_EQ(m.experimentHost, std::optional<std::string>(" host with spaces "));
         }},
        {"exp", std::nullopt, [](const DiscoveredMac& m) { EXPECT_FALSE(m.experimentHost); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value.value_or("(absent)"));
        // A full record with only this key changed: a bad value must not disturb the others.
        TxtRecord txt;
        const TxtRecord base = macRecord(MacAvailability::ready, LinkPreference::wifi);
        for (const auto& entry : base.entries())
            if (entry.key != c.key) txt.set(entry.key, *entry.value);
        if (c.value) txt.set(c.key, *c.value);
        const DiscoveredMac mac = discover(txt);
        c.check(mac);
        EXPECT_EQ(mac.name, "Studio");
        if (c.key != "did") {
            EXPECT_EQ(mac.deviceID, kMacID);
        }
        if (c.key != "lp") {
            EXPECT_EQ(mac.linkPreference, LinkPreference::wifi);
        }
    }
}

TEST_F(Discovery, ReceivedRecordQuirks) {
    // What a TXT reader does with entries no Mac writes: a key alone reads as an empty value, keys ignore
    // case and the first of two entries counts.
    const auto mac = [&](std::vector<std::string> strings) {
        return discover(TxtRecord::fromStrings(strings));
    };
    EXPECT_EQ(mac({"exp"}).experimentHost, std::optional<std::string>(""));
    EXPECT_EQ(mac({"ST=pairing"}).availability, MacAvailability::pairing);
    EXPECT_EQ(mac({"lp=1", "lp=3"}).linkPreference, LinkPreference::wired);
    EXPECT_EQ(mac({"=ready", "", "v=9"}).wireVersion, std::optional<uint8_t>(9));
    EXPECT_EQ(mac({"v=9=1"}).wireVersion, std::nullopt);
}

TEST_F(Discovery, ResultsWithoutRecordOrServiceEndpoint) {
    registry->addResult({HostPortEndpoint{asio::ip::make_address("10.0.0.1"), 7000}, macRecord(), {"en0"}});
    registry->addResult(
        {ServiceEndpoint{"Bare", "_velto._tcp", "local", "en0", "bare.local", {}}, std::nullopt, {"en0"}});
    const auto list = settle();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    const DiscoveredMac& bare = list->front();
    EXPECT_EQ(bare.name, "Bare");
    EXPECT_EQ(bare.availability, MacAvailability::unknown);
    EXPECT_EQ(bare.deviceID, std::nullopt);
    EXPECT_EQ(bare.linkPreference, LinkPreference::automatic);
    EXPECT_EQ(bare.wireVersion, std::nullopt);
    EXPECT_EQ(bare.experimentHost, std::nullopt);
    EXPECT_EQ(bare.wiredEndpoint, std::nullopt);
}

TEST_F(Discovery, InfrastructureReachabilityFromInterfaceNames) {
    struct Case {
        std::vector<std::string> interfaces;
        bool infrastructure;
    };
    const Case cases[] = {
        {{"awdl0"}, false},
        {{"awdl0", "llw0"}, false},
        {{"awdl0", "en0"}, true},
        {{"wlan0"}, true},
        {{}, true},
        {{"lo"}, true},
    };
    advertiser->advertise(service("Studio", macRecord()));
    for (const Case& c : cases) {
        registry->setInterfaces(c.interfaces);
        const auto list = settle();
        ASSERT_TRUE(list && list->size() == 1);
        EXPECT_EQ(list->front().reachableOverInfrastructure, c.infrastructure)
            << ::testing::PrintToString(c.interfaces);
    }
}

TEST(DiscoveredMacIdentity, EqualityAndHashCoverTheAdvertisedState) {
    DiscoveredMac a;
    a.name = "Studio";
    a.deviceID = kMacID;
    a.availability = MacAvailability::ready;
    a.wireVersion = 10;
    a.endpoint = ServiceEndpoint{"Studio", "_velto._tcp", "local", "en0", "studio.local", {}};

    DiscoveredMac seenElsewhere = a;
    seenElsewhere.reachableOverInfrastructure = false;
    seenElsewhere.experimentHost = "10.0.0.2";
    seenElsewhere.wiredEndpoint = HostPortEndpoint{asio::ip::make_address("169.254.1.1"), 7000};
    seenElsewhere.endpoint = ServiceEndpoint{"Studio", "_velto._tcp", "local", "awdl0", "studio.local", {}};
    EXPECT_EQ(a, seenElsewhere);
    EXPECT_EQ(std::hash<DiscoveredMac>{}(a), std::hash<DiscoveredMac>{}(seenElsewhere));
    EXPECT_EQ(std::unordered_set<DiscoveredMac>({a, seenElsewhere}).size(), 1u);

    std::vector<DiscoveredMac> differing(5, a);
    differing[0].name = "Office";
    differing[1].deviceID = std::nullopt;
    differing[2].availability = MacAvailability::pairing;
    differing[3].linkPreference = LinkPreference::bluetooth;
    differing[4].wireVersion = std::nullopt;
    for (const DiscoveredMac& d : differing)
        EXPECT_NE(a, d);

    DiscoveredMac closed = a;
    closed.availability = MacAvailability::notAccepting;
    EXPECT_FALSE(closed.canConnect());
    closed.availability = MacAvailability::unknown;
    EXPECT_TRUE(closed.canConnect());
}

TEST_F(Discovery, ListFollowsAdvertisingAndWithdrawal) {
    advertiser->advertise(service("Studio", macRecord()));
    auto second = registry->makeAdvertiser();
    second->advertise(service("Office", macRecord(MacAvailability::notAccepting)));
    auto list = settle();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);

    // Re-advertising replaces the record: still one entry for the Mac, with the new state.
    advertiser->advertise(service("Studio", macRecord(MacAvailability::pairing)));
    list = settle();
    ASSERT_TRUE(list && list->size() == 2);
    const auto studio = std::find_if(list->begin(), list->end(), [](auto& m) { return m.name == "Studio"; });
    ASSERT_NE(studio, list->end());
    EXPECT_EQ(studio->availability, MacAvailability::pairing);

    second->stopAdvertising();
    advertiser->stopAdvertising();
    list = settle();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST_F(Discovery, OtherServiceTypesAreNotListed) {
    advertiser->advertise({"Printer", "_ipp._tcp", 631, TxtRecord(), false});
    EXPECT_FALSE(settle());
}

TEST_F(Discovery, BlockedFollowsPolicyDenialAndReadiness) {
    settle();
    EXPECT_EQ(browser.blocked().tryNext(), std::optional<bool>(false)); // the registry starts ready
    const BrowseState states[] = {
        {BrowseState::Kind::waiting, BrowseState::kPolicyDenied},
        {BrowseState::Kind::waiting, BrowseState::kServiceNotRunning},
        {BrowseState::Kind::failed, BrowseState::kPolicyDenied},
        {BrowseState::Kind::setup, BrowseState::kNoError},
        {BrowseState::Kind::cancelled, BrowseState::kNoError},
        {BrowseState::Kind::ready, BrowseState::kNoError},
    };
    std::vector<bool> seen;
    for (const BrowseState& s : states) {
        registry->setState(s);
        settle();
        while (auto b = browser.blocked().tryNext())
            seen.push_back(*b);
    }
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(Discovery, StopThenStartKeepsTheStreams) {
    const auto results = browser.results(); // a copy shares the stream
    browser.stop();
    EXPECT_FALSE(browser.isBrowsing());
    EXPECT_EQ(registry->runningBrowses(), 0);
    advertiser->advertise(service("Studio", macRecord()));
    io.poll();
    EXPECT_FALSE(results.tryNext()); // nothing is delivered while stopped

    browser.start();
    io.restart();
    io.poll();
    const auto list = results.tryNext();
    ASSERT_TRUE(list && list->size() == 1);
    EXPECT_EQ(list->front().name, "Studio");
}

TEST_F(Discovery, SecondStartCancelsTheRunningBrowse) {
    browser.start();
    EXPECT_EQ(registry->runningBrowses(), 1);
    settle();
    advertiser->advertise(service("Studio", macRecord()));
    io.restart();
    io.poll();
    int lists = 0;
    while (browser.results().tryNext())
        ++lists;
    EXPECT_EQ(lists, 1); // one browse reports each change once
}

TEST_F(Discovery, FailedStartLeavesTheBrowserIdle) {
    registry->failNextBrowse("no service daemon");
    browser.start();
    EXPECT_FALSE(browser.isBrowsing());
    EXPECT_EQ(registry->runningBrowses(), 0); // the browse it replaced was cancelled as well
    advertiser->advertise(service("Studio", macRecord()));
    EXPECT_FALSE(settle());

    browser.start(); // a later start browses again
    EXPECT_TRUE(browser.isBrowsing());
    const auto list = settle();
    ASSERT_TRUE(list && list->size() == 1);
}

TEST_F(Discovery, HandlersAlreadyQueuedAfterStopDeliverNothing) {
    advertiser->advertise(service("Studio", macRecord())); // posted, not yet run
    browser.stop();
    EXPECT_FALSE(settle());
    EXPECT_FALSE(browser.blocked().tryNext());
}

TEST(ServiceBrowserLifetime, DestroyingTheBrowserEndsBothStreamsAfterWhatWasBuffered) {
    asio::io_context io;
    auto registry = FakeServiceRegistry::create(io.get_executor());
    auto advertiser = registry->makeAdvertiser();
    auto browser = std::make_unique<ServiceBrowser>(registry->browserBackend());
    const auto results = browser->results();
    const auto blocked = browser->blocked();
    browser->start();
    advertiser->advertise(service("Studio", macRecord()));
    io.poll();

    std::vector<std::size_t> sizes;
    int blockedValues = 0;
    bool resultsEnded = false;
    bool blockedEnded = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto list = co_await results.next())
                sizes.push_back(list->size());
            resultsEnded = true;
            while (co_await blocked.next())
                ++blockedValues;
            blockedEnded = true;
        },
        asio::detached);
    io.restart();
    io.poll();
    EXPECT_EQ(sizes, std::vector<std::size_t>{1});
    EXPECT_FALSE(resultsEnded); // waiting for more

    browser.reset();
    EXPECT_EQ(registry->runningBrowses(), 0);
    io.restart();
    io.poll();
    EXPECT_TRUE(resultsEnded);
    EXPECT_TRUE(blockedEnded);
    EXPECT_EQ(blockedValues, 1); // the ready state, buffered before the end
}

TEST(DeviceIDText, WritesAndReadsTheOneTextForm) {
    EXPECT_EQ(ServiceBrowser::encodeDeviceID({0, 0}), std::string(32, '0'));
    EXPECT_EQ(ServiceBrowser::encodeDeviceID({1, 255}), "000000000000000100000000000000ff");
    EXPECT_EQ(ServiceBrowser::encodeDeviceID({~0ULL, ~0ULL}), std::string(32, 'f'));
    for (const IdempotencyKey key :
         {IdempotencyKey{0, 0}, IdempotencyKey{1, 255}, kMacID, IdempotencyKey{~0ULL, ~0ULL}})
        EXPECT_EQ(ServiceBrowser::decodeDeviceID(ServiceBrowser::encodeDeviceID(key)), key);

    struct Case {
        std::string text;
        std::optional<IdempotencyKey> key;
    };
    const std::string zeros15(15, '0');
    const Case cases[] = {
        {std::string(32, 'F'), IdempotencyKey{~0ULL, ~0ULL}},
        {"0123456789ABCDEFfedcba9876543210", kMacID},
        {"+" + std::string(14, '0') + "1" + std::string(16, '0'), IdempotencyKey{1, 0}},
        {"-" + zeros15 + std::string(16, '0'), IdempotencyKey{0, 0}},
        {std::string(16, '0') + "-" + zeros15, IdempotencyKey{0, 0}},
        {"-" + std::string(14, '0') + "1" + std::string(16, '0'), std::nullopt},
        {"+" + std::string(31, '0'), IdempotencyKey{0, 0}},
        {"++" + std::string(30, '0'), std::nullopt},
        {std::string(31, '0'), std::nullopt},
        {std::string(33, '0'), std::nullopt},
        {"", std::nullopt},
        {std::string(15, '0') + "g" + std::string(16, '0'), std::nullopt},
        {std::string(20, '0') + " " + std::string(11, '0'), std::nullopt},
        {std::string(20, '0') + "-" + std::string(11, '0'), std::nullopt},
        {"0x" + std::string(30, '0'), std::nullopt},
        {std::string(31, '0') + "\u00e9", std::nullopt}, // 32 characters, 33 bytes
        {std::string(30, '0') + "\u00e9", std::nullopt}, // 31 characters, 32 bytes
        {std::string(15, '0') + "\xef\xbc\x91" + std::string(14, '0'), std::nullopt}, // a full-width digit
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServiceBrowser::decodeDeviceID(c.text), c.key) << c.text;
}

} // namespace
} // namespace velto
