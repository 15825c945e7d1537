#pragma once

// Steps the keyring tests take with a trust store, as the hub takes them: a pairing kept or refused, and the
// store opened as Pair... or Unlock... opens it, within a bound.

#include "security/TrustStore.h"
#include "security/TrustStoreError.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace velto::test {

// Why the store refused to keep the phone; none when it kept it.
inline std::optional<std::string> refusal(TrustStore& store, const PairedPeer& peer) {
    try {
        store.remember(peer);
    } catch (const TrustStoreError& e) {
        return e.reason();
    }
    return std::nullopt;
}

// The store opened within a bound: one left waiting on a dialog of the keyring's is cut short (as a quit
// does) and answers none.
inline std::optional<SecretStore::Opening> openedWithin(TrustStore& store, std::chrono::seconds bound) {
    using namespace std::chrono_literals;
    std::optional<SecretStore::Opening> opened;
    std::atomic<bool> done{false};
    // Owner: this function, which joins it before returning.
    std::thread opening([&] {
        auto answer = store.open();
        if (!done.exchange(true)) opened = std::move(answer);
    });
    for (auto waited = 0ms; waited < bound && !done; waited += 100ms)
        std::this_thread::sleep_for(100ms);
    if (!done.exchange(true)) store.stopAsking();
    opening.join();
    return opened;
}

} // namespace velto::test
