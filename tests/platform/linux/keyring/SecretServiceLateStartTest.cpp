// A Secret Service that starts after Velto and says nothing when it does (no signal of its own): its name
// coming onto the bus is what tells Velto. Against a stand-in service on a private bus, which sends no signal
// at its start, as a service started by hand need not.

#include "VeltoCore/base/DeviceIDText.h"
#include "platform/linux/keyring/SecretServiceStore.h"
#include "platform/linux/keyring/SystemKeychain.h"
#include "tests/support/PrivateBusTest.h"
#include "tests/support/StandInSecretService.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Service = test::StandInSecretService;

constexpr const char* kService = "com.velto.test";
const PairedPeer kPhone{{5, 6}, "Phone", SecretBytes(PairedPeer::keyLength, 5)};

Service::Setup keepingThePhone() {
    Service::Item item;
    item.attributes = {{"service", kService},
                       {"account", DeviceIDText::encode(kPhone.deviceID)},
                       {"xdg:schema", "com.velto.GenericPassword"}};
    item.label = kPhone.displayName;
    item.secret.assign(kPhone.keyBytes.bytes().begin(), kPhone.keyBytes.bytes().end());
    Service::Setup setup;
    setup.collections = {{"c1", "Login", false, {item}}};
    setup.defaultCollection = "c1";
    return setup;
}

// The stand-in on the test's private bus; the bus may still be letting the name go from the one before.
std::unique_ptr<Service> serve() {
    const char* bus = std::getenv("VELTO_PRIVATE_BUS");
    for (int attempt = 0; bus && attempt < 50; ++attempt) {
        auto service = std::make_unique<Service>(bus, keepingThePhone());
        if (service->running()) return service;
        std::this_thread::sleep_for(100ms);
    }
    return nullptr;
}

template <typename F> bool eventually(F ready, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 50ms) {
        if (ready()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ready();
}

TEST(SecretServiceLateStartTest, AServiceThatComesWithoutASignalIsHeardFromTheBus) {
    VELTO_ON_PRIVATE_BUS();
    // An earlier run read the phone there.
    {
        const auto service = serve();
        ASSERT_TRUE(service);
        ASSERT_EQ(makeSystemTrustStore(kService)->read().peers, std::vector<PairedPeer>{kPhone});
    }

    // Outlives the store, whose watch calls the observer until the store goes: the stand-in's leaving at the
    // end is heard at once.
    std::atomic<int> heard{0};
    const auto store = makeSystemTrustStore(kService);
    store->setAccessObserver([&heard] { ++heard; });
    EXPECT_TRUE(store->serviceAway());
    EXPECT_TRUE(store->peer(kPhone.deviceID).isUnknown()) << "never told it is not paired";
    // Long enough that the pause between the watch's own looks has grown past the wait below: the coming is
    // heard from the bus, not found at the next look.
    std::this_thread::sleep_for(8s);
    const int before = heard.load();
    const auto service = serve();
    ASSERT_TRUE(service);
    EXPECT_TRUE(eventually([&] { return heard.load() > before; }, 3s))
        << "the service's coming was not heard";
    // A service may take its name a moment before its keyrings answer (this one does): asked again soon.
    TrustStore::Reading reading;
    EXPECT_TRUE(eventually([&] { return !(reading = store->read()).peers.empty(); }, 5s))
        << reading.problem.value_or("no problem");
    EXPECT_EQ(reading.peers, std::vector<PairedPeer>{kPhone});
    EXPECT_FALSE(store->serviceAway());
}

// A keyring daemon that restarts (kwalletd, every wallet closed after it) takes its name a moment before its
// keyrings are there, and says nothing when they come: the look its coming brings finds none, and is made
// again after the first pause, which finds the keyring locked and tells the readers (the card then says so).
TEST(SecretServiceLateStartTest, AServiceWhoseKeyringsComeAfterItsNameIsLookedAtAgain) {
    VELTO_ON_PRIVATE_BUS();
    auto setup = keepingThePhone();
    setup.collections[0].locked = true;
    setup.collectionsAfterMs = 500;
    // Outlives the store, whose watch calls the observer until the store goes.
    std::atomic<int> heard{0};
    SecretServiceStore store;
    store.setAccessObserver([&heard] { ++heard; });
    ASSERT_TRUE(store.waitForAnswer(10000));
    EXPECT_EQ(store.access(), SecretServiceAccess::State::noService);
    std::unique_ptr<Service> service;
    for (int attempt = 0; !service && attempt < 50; ++attempt) {
        service = std::make_unique<Service>(std::getenv("VELTO_PRIVATE_BUS"), setup);
        if (!service->running()) service.reset();
    }
    ASSERT_TRUE(service);
    const int before = heard.load();
    EXPECT_TRUE(eventually([&] { return store.access() == SecretServiceAccess::State::locked; }, 5s))
        << "the keyring's lock was not heard";
    EXPECT_GT(heard.load(), before);
}

} // namespace
} // namespace velto
