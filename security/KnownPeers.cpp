/*
 * Keeps the paired phones in a vector that each method reads or changes under one mutex, held for
 * the whole call, so no reader sees a half-made change. Look-ups and listings return copies, which
 * later changes don't touch. Each changing method also advances writes_, and changeStamp() hands
 * that count out.
 */
#include "security/KnownPeers.h"

#include <algorithm>
#include <utility>

namespace velto {

void KnownPeers::replace(std::vector<PairedPeer> peers) {
    std::lock_guard lock(mutex_);
    peers_ = std::move(peers);
    ++writes_;
}

void KnownPeers::merge(std::vector<PairedPeer> peers) {
    std::lock_guard lock(mutex_);
    for (auto& peer : peers) {
        const auto known = std::find_if(peers_.begin(), peers_.end(),
                                        [&](const PairedPeer& p) { return p.deviceID == peer.deviceID; });
        // A phone listed twice in `peers` ends up with its later entry, since the second pass
        // finds the one the first added.
        if (known != peers_.end())
            *known = std::move(peer);
        else
            peers_.push_back(std::move(peer));
    }
    ++writes_;
}

Lookup<PairedPeer> KnownPeers::peer(const IdempotencyKey& deviceID) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(peers_.begin(), peers_.end(),
                                    [&](const PairedPeer& peer) { return peer.deviceID == deviceID; });
    if (found == peers_.end()) return Lookup<PairedPeer>::absent();
    return Lookup<PairedPeer>::found(*found);
}

std::vector<PairedPeer> KnownPeers::allPeers() {
    std::lock_guard lock(mutex_);
    return peers_;
}

Lookup<PairedPeer> KnownPeers::remember(const PairedPeer& peer) {
    std::lock_guard lock(mutex_);
    ++writes_;
    // The exchange keeps the phone's position in the list and returns the pairing it replaced.
    for (auto& known : peers_)
        if (known.deviceID == peer.deviceID) return Lookup<PairedPeer>::found(std::exchange(known, peer));
    peers_.push_back(peer);
    return Lookup<PairedPeer>::absent();
}

void KnownPeers::forget(const IdempotencyKey& deviceID) {
    std::lock_guard lock(mutex_);
    // Counted even when no entry matches, so a new stamp doesn't prove the list differs.
    ++writes_;
    std::erase_if(peers_, [&](const PairedPeer& peer) { return peer.deviceID == deviceID; });
}

void KnownPeers::forgetEverything() {
    std::lock_guard lock(mutex_);
    ++writes_;
    peers_.clear();
}

std::optional<StoreStamp> KnownPeers::changeStamp() {
    std::lock_guard lock(mutex_);
    return StoreStamp{{}, writes_};
}

} // namespace velto
