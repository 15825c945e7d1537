#pragma once

#include "security/TrustStore.h"

#include <mutex>
#include <unordered_map>

namespace velto {

// The paired phones in a locked dictionary; nothing is kept across launches.
class InMemoryTrustStore final : public TrustStore {
public:
    // A later entry with the same identifier replaces an earlier one.
    explicit InMemoryTrustStore(const std::vector<PairedPeer>& seeded = {});

    // Found or absent: memory always answers.
    Lookup<PairedPeer> peer(const IdempotencyKey& deviceID) override;
    std::vector<PairedPeer> allPeers() override;
    Lookup<PairedPeer> remember(const PairedPeer& peer) override;
    void forget(const IdempotencyKey& deviceID) override;
    void forgetEverything() override;
    // Every change is made here, so counting them tells.
    std::optional<StoreStamp> changeStamp() override;

private:
    std::mutex mutex_;
    std::unordered_map<IdempotencyKey, PairedPeer> peers_;
    uint64_t writes_ = 0;
};

} // namespace velto
