#pragma once

#include "security/TrustStore.h"

#include <mutex>
#include <vector>

namespace velto {

// The paired phones as last read from the real store, served from memory, in the order the store gave them:
// a look-up here never waits on a keyring. The hub replaces the whole list after each clean read, and notes
// here at once what it saved or forgot itself.
class KnownPeers final : public TrustStore {
public:
    // Every phone of a clean read, in its order.
    void replace(std::vector<PairedPeer> peers);
    // The phones of a partial read: each replaces its entry, or is added at the end; phones known before that
    // it did not read stay as they were, since whether they are still paired cannot be told.
    void merge(std::vector<PairedPeer> peers);

    // Found or absent: memory always answers.
    Lookup<PairedPeer> peer(const IdempotencyKey& deviceID) override;
    std::vector<PairedPeer> allPeers() override;
    // Replaces the phone's entry in place, or adds it at the end.
    Lookup<PairedPeer> remember(const PairedPeer& peer) override;
    void forget(const IdempotencyKey& deviceID) override;
    void forgetEverything() override;
    // Every change is made here, so counting them tells.
    std::optional<StoreStamp> changeStamp() override;

private:
    std::mutex mutex_;
    std::vector<PairedPeer> peers_;
    uint64_t writes_ = 0;
};

} // namespace velto
