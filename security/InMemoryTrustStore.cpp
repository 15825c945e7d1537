#include "security/InMemoryTrustStore.h"

#include <utility>

namespace velto {

InMemoryTrustStore::InMemoryTrustStore(const std::vector<PairedPeer>& seeded) {
    for (const auto& peer : seeded)
        peers_.insert_or_assign(peer.deviceID, peer);
    ++writes_;
}

Lookup<PairedPeer> InMemoryTrustStore::peer(const IdempotencyKey& deviceID) {
    std::lock_guard lock(mutex_);
    const auto found = peers_.find(deviceID);
    if (found == peers_.end()) return Lookup<PairedPeer>::absent();
    return Lookup<PairedPeer>::found(found->second);
}

std::vector<PairedPeer> InMemoryTrustStore::allPeers() {
    std::lock_guard lock(mutex_);
    std::vector<PairedPeer> all;
    all.reserve(peers_.size());
    for (const auto& [id, peer] : peers_)
        all.push_back(peer);
    return all;
}

Lookup<PairedPeer> InMemoryTrustStore::remember(const PairedPeer& peer) {
    std::lock_guard lock(mutex_);
    ++writes_;
    auto [at, added] = peers_.try_emplace(peer.deviceID, peer);
    if (added) return Lookup<PairedPeer>::absent();
    return Lookup<PairedPeer>::found(std::exchange(at->second, peer));
}

void InMemoryTrustStore::forget(const IdempotencyKey& deviceID) {
    std::lock_guard lock(mutex_);
    peers_.erase(deviceID);
    ++writes_;
}

void InMemoryTrustStore::forgetEverything() {
    std::lock_guard lock(mutex_);
    peers_.clear();
    ++writes_;
}

std::optional<StoreStamp> InMemoryTrustStore::changeStamp() {
    std::lock_guard lock(mutex_);
    return StoreStamp{{}, writes_};
}

} // namespace velto
