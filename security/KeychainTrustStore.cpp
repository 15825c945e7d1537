#include "security/KeychainTrustStore.h"

#include "VeltoCore/base/ConstantTime.h"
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

std::optional<PairedPeer> KeychainTrustStore::readAccount(const std::string& account) {
    const auto item = items_->find(service_, account);
    return item ? peerOf(*item) : std::nullopt;
}

TrustStore::Reading KeychainTrustStore::read() {
    Reading reading;
    const auto unreadable = [&](std::optional<std::string> problem) {
        reading.problem = std::move(problem);
        reading.locked = items_->isLocked();
        return reading;
    };
    if (auto problem = items_->readProblem(service_)) return unreadable(std::move(problem));
    const auto items = items_->readAll(service_);
    // Asked again after the read: one that failed half-way, or met a lock on the way, is no list of phones.
    auto problem = items_->readProblem(service_);
    if (!items || problem)
        return unreadable(problem ? std::move(problem)
                                  : fmt::format("{} could not be read - the paired phones wait", holder()));
    for (const auto& item : *items) {
        auto peer = peerOf(item);
        if (!peer) continue;
        if (item.created) reading.pairedAt[peer->deviceID] = *item.created;
        reading.peers.push_back(std::move(*peer));
    }
    return reading;
}

std::optional<PairedPeer> KeychainTrustStore::peer(const IdempotencyKey& deviceID) {
    return readAccount(DeviceIDText::encode(deviceID));
}

std::vector<PairedPeer> KeychainTrustStore::allPeers() {
    std::vector<PairedPeer> peers;
    for (const auto& item : items_->list(service_)) {
        if (!item.account) continue;
        const auto id = DeviceIDText::decode(*item.account);
        if (!id) continue;
        if (auto peer = this->peer(*id)) peers.push_back(std::move(*peer));
    }
    return peers;
}

void KeychainTrustStore::remember(const PairedPeer& peer) {
    std::lock_guard lock(writeMutex_);
    const CountedWrite counted{writes_};
    const std::string account = DeviceIDText::encode(peer.deviceID);
    const auto earlier = items_->find(service_, account);

    // Written over the old item rather than after deleting it, so a refused write keeps the old pairing.
    if (const int32_t status = items_->store(service_, account, peer.displayName, peer.keyBytes); status != 0)
        throw TrustStoreError::writeFailed(status, items_->failureReason(status));

    const auto back = readAccount(account);
    if (back && ConstantTime::equal(back->keyBytes, peer.keyBytes)) return;

    if (earlier && earlier->secret)
        items_->store(service_, account, earlier->label.value_or(std::string(kFallbackName)),
                      *earlier->secret);
    else
        items_->remove(service_, account);
    throw TrustStoreError::writeNotReadableBack();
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
    // Accounts that do not read as identifiers go too.
    for (const auto& item : items_->list(service_))
        if (item.account) items_->remove(service_, *item.account);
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
