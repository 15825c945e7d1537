#pragma once

// The hub's paired keys over a trust store, as the hub holds them, on a virtual clock: a keyring test asks
// them for what the user asks for (a forget) and runs each ask to its end on the test's thread, where the
// keyring's calls are awaited.

#include "VeltoMacKit/hub/PairedKeys.h"
#include "tests/support/RecordingHubPart.h"
#include "tests/support/VirtualTime.h"

#include <memory>
#include <optional>
#include <string>

namespace velto::test {

class PairedKeysOnStore {
public:
    // Read once before it returns.
    explicit PairedKeysOnStore(std::shared_ptr<TrustStore> store)
        : keys_(hub_, HubTasks(vt_.io.get_executor(), Logger(kMacSubsystem, "server")),
                PairedKeys::Ports{std::move(store), {}, nullptr}) {
        keys_.reload();
        vt_.runUntilIdle();
    }
    ~PairedKeysOnStore() {
        hub_.anchor.reset();
        vt_.runUntilIdle();
    }
    PairedKeysOnStore(const PairedKeysOnStore&) = delete;
    PairedKeysOnStore& operator=(const PairedKeysOnStore&) = delete;

    // The user's forget, run to its end; none, or why the phone is still paired.
    std::optional<std::string> forget(const IdempotencyKey& deviceID) {
        std::optional<std::string> failure = "not told";
        keys_.forget(deviceID, [&](std::optional<std::string> why) { failure = std::move(why); });
        vt_.runUntilIdle();
        return failure;
    }

private:
    struct Hub final : RecordingHubPart<PairedKeys::Context> {
        void keysRead() override {}
    };
    VirtualTime vt_;
    Hub hub_;
    PairedKeys keys_;
};

} // namespace velto::test
