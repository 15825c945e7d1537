#include "security/KeychainTrustStore.h"

#include "VeltoCore/base/DeviceIDText.h"

#include <fmt/format.h>

namespace velto {
namespace {

constexpr std::string_view kFallbackName = "paired device";

KeychainTrustStore::Backend probe(SecretStore& store, const std::string& service) {
    // Writing would make a keyring that is locked, or not made yet, ask the user at every start.
    if (const auto present = store.isPresent())
        return *present ? KeychainTrustStore::Backend::dataProtection
                        : KeychainTrustStore::Backend::legacyFile;
    const std::string probeService = service + ".probe";
    const std::string account = "probe";
    const uint8_t data[1] = {0x00};
    store.remove(probeService, account);
    if (store.store(probeService, account, "", data) != 0) return KeychainTrustStore::Backend::legacyFile;
    store.remove(probeService, account);
    return KeychainTrustStore::Backend::dataProtection;
}

// Counts a write once it is over, failed or not: a reader that took its stamp before the count then reads
// again at its next look.
struct CountedWrite {
    std::atomic<uint64_t>& writes;
    ~CountedWrite() { ++writes; }
};

} // namespace

std::string_view rawValue(KeychainTrustStore::Backend backend) {
    return backend == KeychainTrustStore::Backend::dataProtection ? "dataProtection" : "legacyFile";
}

KeychainTrustStore::KeychainTrustStore(std::string service, std::shared_ptr<SecretStore> dataProtection,
                                       std::shared_ptr<SecretStore> legacyFile)
    : service_(std::move(service))
    , backend_(probe(*dataProtection, service_))
    , items_(backend_ == Backend::dataProtection ? std::move(dataProtection) : std::move(legacyFile)) {}

std::optional<PairedPeer> KeychainTrustStore::peerOf(const SecretStore::Item& item) {
    if (!item.account || !item.secret) return std::nullopt;
    // The identifier is the one the item itself carries.
    const auto id = DeviceIDText::decode(*item.account);
    if (!id) return std::nullopt;
    return PairedPeer{*id, item.label ? *item.label : std::string(kFallbackName), *item.secret};
}

Lookup<PairedPeer> KeychainTrustStore::readAccount(const std::string& account) {
    const auto item = items_->find(service_, account);
    if (item.isUnknown()) return Lookup<PairedPeer>::unknown(item.problem());
    if (item.isAbsent()) return Lookup<PairedPeer>::absent();
    // An item that does not read as a phone's pairs no phone.
    auto peer = peerOf(item.value());
    return peer ? Lookup<PairedPeer>::found(std::move(*peer)) : Lookup<PairedPeer>::absent();
}

TrustStore::Reading KeychainTrustStore::read() {
    Reading reading;
    const auto unreadable = [&](CannotTell why) {
        reading.problem = std::move(why.why);
        reading.locked = why.withheld || items_->isLocked();
        return reading;
    };
    if (auto problem = items_->readProblem(service_)) return unreadable({std::move(*problem)});
    const auto items = items_->readAll(service_);
    if (items.isUnknown()) return unreadable(items.problem());
    // What was read stands; a phone that could not be read is no phone fewer.
    for (const auto& item : items->items) {
        auto peer = peerOf(item);
        if (!peer) continue;
        if (item.created) reading.pairedAt[peer->deviceID] = *item.created;
        reading.peers.push_back(std::move(*peer));
    }
    if (items->problem) {
        reading.problem = items->problem->why;
        reading.locked = items->problem->withheld || items_->isLocked();
        // With nothing read, the reading says nothing of which phones are paired.
        reading.partial = !reading.peers.empty();
    }
    reading.othersUnknown = items->othersUnknown;
    return reading;
}

Lookup<PairedPeer> KeychainTrustStore::peer(const IdempotencyKey& deviceID) {
    return readAccount(DeviceIDText::encode(deviceID));
}

std::vector<PairedPeer> KeychainTrustStore::allPeers() {
    const auto items = items_->list(service_);
    if (items.isUnknown()) throw TrustStoreError::unreadable(items.problem().why);
    std::vector<PairedPeer> peers;
    for (const auto& item : items.value()) {
        if (!item.account) continue;
        const auto id = DeviceIDText::decode(*item.account);
        if (!id) continue;
        auto peer = this->peer(*id);
        if (peer.isUnknown()) throw TrustStoreError::unreadable(peer.problem().why);
        if (peer.isFound()) peers.push_back(std::move(peer).value());
    }
    return peers;
}

void KeychainTrustStore::remember(const PairedPeer& peer) {
    std::lock_guard lock(writeMutex_);
    const CountedWrite counted{writes_};
    const std::string account = DeviceIDText::encode(peer.deviceID);
    // What a write that does not read back would put back; one that could not be read could not be. Copies
    // that disagree are settled by the write itself, which keeps one: there is nothing of theirs to put back.
    const auto earlier = items_->findBeforeWrite(service_, account);
    if (earlier.isUnknown() && !earlier.problem().conflicting)
        throw TrustStoreError::unreadable(earlier.problem().why);

    // Written over the old item rather than after deleting it, so a refused write keeps the old pairing.
    if (const int32_t status = items_->store(service_, account, peer.displayName, peer.keyBytes.bytes());
        status != 0)
        throw TrustStoreError::writeFailed(status, items_->failureReason(status));

    const auto back = readAccount(account);
    if (back.isFound() && back->keyBytes == peer.keyBytes) return;

    // Put back what was there, and seen put back: an undo that did not take leaves the new key where the
    // phone's working one was, which the caller takes back once the store lets it.
    bool undone = false;
    if (earlier.isFound() && earlier->secret) {
        const int32_t status = items_->store(
            service_, account, earlier->label.value_or(std::string(kFallbackName)), earlier->secret->bytes());
        const auto now = status == 0 ? readAccount(account) : Lookup<PairedPeer>();
        undone = now.isFound() && now->keyBytes == *earlier->secret;
    } else if (earlier.isAbsent()) {
        // A removal counts once the item is seen gone.
        undone = items_->remove(service_, account) == 0;
    }
    if (undone)
        throw TrustStoreError::writeNotReadableBack(
            false, earlier.isFound() ? "the phone's earlier pairing is kept" : "nothing of it was kept");
    if (earlier.isUnknown())
        throw TrustStoreError::writeNotReadableBack(false,
                                                    "the new key may be kept in place of the two there were");
    throw TrustStoreError::writeNotReadableBack(
        true, "the new key may still be kept - it is taken back once the paired phones can be read");
}

void KeychainTrustStore::forget(const IdempotencyKey& deviceID) {
    std::lock_guard lock(writeMutex_);
    const CountedWrite counted{writes_};
    if (const int32_t status = items_->remove(service_, DeviceIDText::encode(deviceID)); status != 0)
        throw TrustStoreError::forgetFailed(status, items_->failureReason(status));
}

void KeychainTrustStore::forgetEverything() {
    std::lock_guard lock(writeMutex_);
    const CountedWrite counted{writes_};
    const auto items = items_->list(service_);
    if (items.isUnknown()) throw TrustStoreError::unreadable(items.problem().why);
    // Accounts that do not read as identifiers go too; one that stays does not keep the others.
    std::optional<int32_t> refused;
    for (const auto& item : items.value())
        if (item.account)
            if (const int32_t status = items_->remove(service_, *item.account); status != 0 && !refused)
                refused = status;
    if (refused) throw TrustStoreError::forgetFailed(*refused, items_->failureReason(*refused));
}

std::optional<StoreStamp> KeychainTrustStore::changeStamp() {
    // Counted before the items are looked at: a write under way shows in this stamp or the next.
    const uint64_t writes = writes_.load();
    auto stamp = items_->changeStamp(service_);
    if (stamp) stamp->writes = writes;
    return stamp;
}

std::optional<std::string> KeychainTrustStore::readProblem() {
    return items_->readProblem(service_);
}

void KeychainTrustStore::setAccessObserver(std::function<void()> observer) {
    items_->setAccessObserver(std::move(observer));
}

} // namespace velto
