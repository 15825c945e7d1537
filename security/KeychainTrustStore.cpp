#include "security/KeychainTrustStore.h"

#include "VeltoCore/base/DeviceIDText.h"

#include <algorithm>
#include <fmt/format.h>

namespace velto {
namespace {

constexpr std::string_view kFallbackName = "paired device";
constexpr const char* kMarkerAccount = "service";
// A line of the record that names a phone kept in the keyring, by its account.
constexpr std::string_view kPhoneLine = "phone ";
// A line that names a phone forgotten while its keyring was away, whose item is still to be removed.
constexpr std::string_view kForgetLine = "forget ";
// Status of a pairing or a forget refused because Velto's record of them could not be written.
constexpr int32_t kRecordNotWritten = -10;
constexpr const char* kRecordNotWrittenWords =
    "Velto's record of the phones it paired and forgot could not be written";
constexpr std::string_view kAnyService = "your keyring service (GNOME Keyring, KeePassXC or KWallet)";

// Only for a store that cannot tell whether it is there. Writing would make a keyring that is locked, or not
// made yet, ask the user at every start.
KeychainTrustStore::Backend probe(SecretStore& store, const std::string& service) {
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

// The service the marker names, or the ones a user may run.
std::string serviceNamed(const SecretStore::Item& marker) {
    return marker.label && !marker.label->empty() ? *marker.label : std::string(kAnyService);
}

bool namesService(const SecretStore::Item& marker) {
    return marker.label && !marker.label->empty();
}

// Phones the record keeps that a read of the keyring, whole, did not find; `service` as the record names it
// (none where it does not): only KeePassXC shares a group of its database.
std::string movedWords(std::size_t missing, const std::optional<std::string>& service) {
    const std::string where = !service || service->empty() || *service == "KeePassXC"
                                  ? "the keyring (in KeePassXC, the group shared with the Secret Service)"
                                  : fmt::format("the keyring ({})", *service);
    if (missing > 1)
        return fmt::format(
            "the keys of {} paired phones are no longer where Velto keeps them - move them back "
            "into {}, or pair those phones again",
            missing, where);
    return fmt::format(
        "the key of a paired phone is no longer where Velto keeps it - move it back into {}, or pair that "
        "phone again",
        where);
}

// A pairing, or a forget, while that service is away: `toDo` is what starting it lets the user do.
std::string awayReason(const SecretStore::Item& marker, std::string_view toDo) {
    if (namesService(marker))
        return fmt::format("{}, which keeps the paired phones' keys, is not running - start it, then {}",
                           *marker.label, toDo);
    return fmt::format("the keyring service that keeps the paired phones' keys is not running - start {}, "
                       "then {}",
                       kAnyService, toDo);
}

// A reading that says nothing of which phones are paired, and why.
TrustStore::Reading unreadableReading(std::string why) {
    TrustStore::Reading reading;
    reading.problem = std::move(why);
    return reading;
}

} // namespace

std::string_view rawValue(KeychainTrustStore::Backend backend) {
    return backend == KeychainTrustStore::Backend::dataProtection ? "dataProtection" : "legacyFile";
}

KeychainTrustStore::KeychainTrustStore(std::string service, std::shared_ptr<SecretStore> dataProtection,
                                       std::shared_ptr<SecretStore> legacyFile, ServiceName serviceName)
    : service_(std::move(service))
    , keyring_(dataProtection ? std::move(dataProtection) : legacyFile)
    , files_(std::move(legacyFile))
    , serviceName_(std::move(serviceName))
    , pairings_(files_, service_) {
    if (keyring_ == files_) return;
    if (!keyring_->isPresent()) {
        probed_ = true;
        keeping_ = probe(*keyring_, service_) == Backend::dataProtection ? Keeping::keyring : Keeping::file;
        return;
    }
    place();
    // What every call answers from, before the first read too: where the phones were kept.
    if (hasSecondStore()) expectRecordedPlaces(marker());
}

KeychainTrustStore::Place KeychainTrustStore::place() {
    if (keyring_ == files_ || probed_) return {keeping_.load(), std::nullopt};
    if (keyring_->isPresent().value_or(false)) {
        keeping_ = Keeping::keyring;
        return {Keeping::keyring, std::nullopt};
    }
    // No service runs: the file store keeps the phones, unless the keyring has kept them before.
    const auto kept = marker();
    if (kept.isAbsent()) {
        keeping_ = Keeping::file;
        return {Keeping::file, std::nullopt};
    }
    keeping_ = Keeping::keyringAway;
    // A marker that cannot be read says as much as one that is there: its own trouble is what to mend.
    if (kept.isUnknown()) return {Keeping::keyringAway, kept.problem().why};
    return {
        Keeping::keyringAway,
        fmt::format("{} - start {}, which keeps the paired phones' keys: they are read as soon as it runs",
                    serviceAwayProblem, serviceNamed(kept.value()))};
}

bool KeychainTrustStore::neverKeptInKeyring() {
    return hasSecondStore() && marker().isAbsent();
}

Lookup<SecretStore::Item> KeychainTrustStore::marker() {
    return files_->find(markerService(), kMarkerAccount);
}

KeychainTrustStore::Record KeychainTrustStore::recordOf(const Lookup<SecretStore::Item>& kept) {
    Record record;
    if (!kept.isFound() || !kept->secret) return record;
    std::string line;
    const auto take = [&] {
        if (line.starts_with(kPhoneLine))
            record.phones.push_back(line.substr(kPhoneLine.size()));
        else if (line.starts_with(kForgetLine))
            record.forgets.push_back(line.substr(kForgetLine.size()));
        else if (!line.empty())
            record.places.push_back(line);
        line.clear();
    };
    for (const uint8_t byte : kept->secret->bytes()) {
        if (byte == '\n')
            take();
        else
            line += char(byte);
    }
    take();
    return record;
}

void KeychainTrustStore::writeRecord(const Lookup<SecretStore::Item>& kept, std::optional<std::string> name,
                                     const Record& record) {
    std::string text;
    for (const auto& place : record.places)
        text += place + "\n";
    for (const auto& phone : record.phones)
        text += fmt::format("{}{}\n", kPhoneLine, phone);
    for (const auto& phone : record.forgets)
        text += fmt::format("{}{}\n", kForgetLine, phone);
    if (!name && kept.isFound()) name = kept->label;
    const std::string before = kept.isFound() && kept->secret
                                   ? std::string(kept->secret->bytes().begin(), kept->secret->bytes().end())
                                   : std::string();
    if (kept.isFound() && kept->label == name.value_or(std::string()) && text == before) return;
    // No key: that the keyring kept them, which service that was, in which of its keyrings (known by the mark
    // Velto keeps in each), and which phones.
    files_->store(markerService(), kMarkerAccount, name.value_or(std::string()),
                  std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void KeychainTrustStore::markKeptInKeyring(const Lookup<SecretStore::Item>& kept,
                                           const std::vector<std::string>& phonesNow) {
    if (!hasSecondStore() || kept.isUnknown()) return;
    auto record = recordOf(kept);
    // Where they are is what this read saw, whole: a keyring that no longer holds them drops out. As recorded
    // before where none is seen now.
    if (auto places = keyring_->itemPlaces(service_); !places.empty()) record.places = std::move(places);
    // A phone stays recorded until it is forgotten: one that went from where Velto keeps it is said as such.
    for (const auto& phone : phonesNow) {
        if (std::find(record.phones.begin(), record.phones.end(), phone) == record.phones.end())
            record.phones.push_back(phone);
        // Paired again: its new key is the phone's.
        std::erase(record.forgets, phone);
    }
    writeRecord(kept, serviceName_ ? serviceName_() : std::nullopt, record);
    keyring_->expectItemsIn(service_, record.places);
}

void KeychainTrustStore::forgetInRecord(const std::optional<std::string>& account, bool pending) {
    if (!hasSecondStore()) return;
    const auto kept = marker();
    if (kept.isUnknown() && pending)
        throw TrustStoreError::forgetFailed(serviceAwayStatus, kept.problem().why);
    if (!kept.isFound()) return;
    auto record = recordOf(kept);
    // A record of an older Velto's names no phone: it stands until a read names them.
    const bool namedPhones = !record.phones.empty() || !record.forgets.empty();
    if (account) std::erase(record.phones, *account);
    if (account && pending &&
        std::find(record.forgets.begin(), record.forgets.end(), *account) == record.forgets.end())
        record.forgets.push_back(*account);
    // Every phone forgotten, none still to be removed: no keyring is waited for, whatever service runs or
    // not.
    if (!account || (namedPhones && record.phones.empty() && record.forgets.empty())) {
        files_->remove(markerService(), kMarkerAccount);
        keyring_->expectItemsIn(service_, {});
        return;
    }
    writeRecord(kept, std::nullopt, record);
    if (pending && !(recordOf(marker()).forgets == record.forgets))
        throw TrustStoreError::forgetFailed(serviceAwayStatus,
                                            "what was forgotten could not be written down");
}

std::vector<std::string> KeychainTrustStore::finishForgets(const Lookup<SecretStore::Item>& kept) {
    auto record = recordOf(kept);
    if (record.forgets.empty()) return {};
    std::vector<std::string> left;
    for (const auto& account : record.forgets)
        if (keyring_->remove(service_, account) != 0) left.push_back(account);
    if (left == record.forgets) return left;
    record.forgets = left;
    if (record.phones.empty() && record.forgets.empty()) {
        files_->remove(markerService(), kMarkerAccount);
        keyring_->expectItemsIn(service_, {});
    } else {
        writeRecord(kept, std::nullopt, record);
    }
    return left;
}

void KeychainTrustStore::expectRecordedPlaces(const Lookup<SecretStore::Item>& kept) {
    // None recorded yet, the keyring still learns whose items it is to mark.
    if (!hasSecondStore() || kept.isUnknown()) return;
    keyring_->expectItemsIn(service_, recordOf(kept).places);
}

std::optional<PairedPeer> KeychainTrustStore::peerOf(const SecretStore::Item& item) {
    if (!item.account || !item.secret) return std::nullopt;
    // The identifier is the one the item itself carries.
    const auto id = DeviceIDText::decode(*item.account);
    if (!id) return std::nullopt;
    return PairedPeer{*id, item.label ? *item.label : std::string(kFallbackName), *item.secret};
}

Lookup<PairedPeer> KeychainTrustStore::readAccount(SecretStore& store, const std::string& service,
                                                   const std::string& account) {
    const auto item = store.find(service, account);
    if (item.isUnknown()) return Lookup<PairedPeer>::unknown(item.problem());
    if (item.isAbsent()) return Lookup<PairedPeer>::absent();
    // An item that does not read as a phone's pairs no phone.
    auto peer = peerOf(item.value());
    return peer ? Lookup<PairedPeer>::found(std::move(*peer)) : Lookup<PairedPeer>::absent();
}

TrustStore::Reading KeychainTrustStore::readFrom(SecretStore& store, const std::string& service,
                                                 std::vector<std::string>* held) {
    Reading reading;
    const auto unreadable = [&](CannotTell why) {
        reading.problem = std::move(why.why);
        reading.locked = why.withheld || store.isLocked();
        return reading;
    };
    if (auto problem = store.readProblem(service)) return unreadable({std::move(*problem)});
    const auto items = store.readAll(service);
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
        reading.locked = items->problem->withheld || store.isLocked();
        // With nothing read, the reading says nothing of which phones are paired.
        reading.partial = !reading.peers.empty();
    }
    reading.othersUnknown = items->othersUnknown;
    if (held) {
        for (const auto& item : items->items)
            held->push_back(item.account.value_or(std::string()));
        held->insert(held->end(), items->unread.begin(), items->unread.end());
    }
    return reading;
}

Lookup<ForgottenPairings::Record> KeychainTrustStore::pairings() {
    auto record = pairings_.read();
    if (record.isUnknown())
        return Lookup<ForgottenPairings::Record>::unknown(fmt::format(
            "Velto's record of the phones it paired and forgot cannot be read - {}", record.problem().why));
    return record;
}

void KeychainTrustStore::admitOnly(Reading& reading, const ForgottenPairings::Record& record) {
    std::erase_if(reading.peers, [&](const PairedPeer& peer) {
        const std::string account = DeviceIDText::encode(peer.deviceID);
        if (record.admits(account, peer.keyBytes)) return false;
        // A copy of the database, a backup or an item restored: the phone stays forgotten, and the item goes
        // where the keyring lets it. An old key of a phone paired again since is only refused: its account
        // names the new pairing too.
        if (record.forgotten(account) && keeping_.load() == Keeping::keyring)
            keyring_->remove(service_, account);
        reading.pairedAt.erase(peer.deviceID);
        return true;
    });
}

TrustStore::Reading KeychainTrustStore::read() {
    auto reading = readKept();
    if (!keepsPairings()) return reading;
    std::lock_guard lock(writeMutex_);
    const auto record = pairings();
    if (record.isUnknown()) return unreadableReading(record.problem().why);
    admitOnly(reading, record.value());
    return reading;
}

TrustStore::Reading KeychainTrustStore::readKept() {
    const Place where = place();
    if (where.keeping == Keeping::file) return readFrom(*files_, service_);
    Reading reading;
    bool never = false;
    std::vector<std::string> recorded;
    std::optional<std::string> service;
    if (where.keeping == Keeping::keyring) {
        std::vector<std::string> held;
        const auto before = hasSecondStore() ? marker() : Lookup<SecretStore::Item>::absent();
        expectRecordedPlaces(before);
        // A forgotten phone's item that cannot be read (KeePassXC keeps back the keys of entries another run
        // made) is no paired phone locked away: the keyring counts it nowhere.
        std::vector<std::string> ended = recordOf(before).forgets;
        if (keepsPairings()) {
            std::lock_guard lock(writeMutex_);
            if (const auto record = pairings(); record.isFound())
                ended.insert(ended.end(), record->forgot.begin(), record->forgot.end());
        }
        keyring_->passOver(service_, std::move(ended));
        reading = readFrom(*keyring_, service_, &held);
        // The records are read, and written, only under the lock and after the keyring's read: a forget made
        // while it was read is in them, and never written over with what was read before it.
        std::lock_guard lock(writeMutex_);
        auto kept = hasSecondStore() ? marker() : Lookup<SecretStore::Item>::absent();
        // Phones forgotten while their keyring was away go from it once it is there.
        if (!recordOf(kept).forgets.empty()) {
            finishForgets(kept);
            kept = marker();
        }
        const auto forgotten = recordOf(kept).forgets;
        std::erase_if(reading.peers, [&](const PairedPeer& p) {
            return std::find(forgotten.begin(), forgotten.end(), DeviceIDText::encode(p.deviceID)) !=
                   forgotten.end();
        });
        std::erase_if(held, [&](const std::string& account) {
            return std::find(forgotten.begin(), forgotten.end(), account) != forgotten.end();
        });
        if (keepsPairings()) {
            const auto record = pairings();
            if (record.isUnknown()) return unreadableReading(record.problem().why);
            admitOnly(reading, record.value());
            std::erase_if(held, [&](const std::string& account) { return record->forgotten(account); });
        }
        // Only what stays there marks the keyring as the phones': one that held forgotten phones alone is
        // waited for no more.
        const bool holds = !held.empty();
        if (holds) {
            std::vector<std::string> phones;
            for (const auto& peer : reading.peers)
                phones.push_back(DeviceIDText::encode(peer.deviceID));
            markKeptInKeyring(kept, phones);
        }
        // Away: where a new phone could go instead, should the user give up waiting.
        if (reading.problem) reading.elsewhere = keyring_->placeInsteadOfAway();
        if (!hasSecondStore()) return reading;
        // Marked just now where the keyring was seen holding phones.
        never = kept.isAbsent() && !holds;
        recorded = recordOf(kept).phones;
        if (kept.isFound()) service = kept->label;
    }
    // The file store's phones, paired before a keyring service was seen, stand beside the keyring's.
    Reading files = readFrom(*files_, service_);
    if (where.keeping == Keeping::keyringAway) {
        files.problem = where.away;
        files.locked = false;
        files.partial = !files.peers.empty();
        return files;
    }
    if (files.problem) {
        // A phone the file keeps may be among those not read: none is taken for one that is not paired.
        if (!reading.othersUnknown) reading.othersUnknown = files.problem;
        return reading;
    }
    // The keyring is locked before it was ever seen keeping a phone, and the file keeps none: as far as Velto
    // knows no phone has been paired, and none is waited for. It stays locked, for the first pairing to
    // unlock; a phone that dials all the same (its keyring kept elsewhere before) is not told it is unknown.
    if (where.keeping == Keeping::keyring && reading.problem && reading.locked && !reading.partial &&
        reading.peers.empty() && files.peers.empty() && never) {
        if (!reading.othersUnknown) reading.othersUnknown = std::move(reading.problem);
        reading.problem.reset();
        return reading;
    }
    for (auto& peer : files.peers) {
        const auto fileAt = files.pairedAt.find(peer.deviceID);
        const auto same = std::find_if(reading.peers.begin(), reading.peers.end(),
                                       [&](const PairedPeer& p) { return p.deviceID == peer.deviceID; });
        if (same != reading.peers.end()) {
            // The later pairing is the phone's: one paired again while no keyring service ran.
            const auto keyringAt = reading.pairedAt.find(peer.deviceID);
            if (fileAt == files.pairedAt.end() || keyringAt == reading.pairedAt.end() ||
                fileAt->second <= keyringAt->second)
                continue;
            *same = std::move(peer);
            reading.pairedAt[same->deviceID] = fileAt->second;
            continue;
        }
        if (fileAt != files.pairedAt.end()) reading.pairedAt[peer.deviceID] = fileAt->second;
        reading.peers.push_back(std::move(peer));
    }
    // A keyring that could not be read at all leaves the file's phones standing, and only the others unknown.
    if (reading.problem && !reading.peers.empty()) reading.partial = true;
    if (!reading.problem && !reading.othersUnknown) movedAway(reading, recorded, service);
    return reading;
}

void KeychainTrustStore::movedAway(Reading& reading, const std::vector<std::string>& recorded,
                                   const std::optional<std::string>& service) {
    std::size_t missing = 0;
    for (const auto& account : recorded)
        if (std::none_of(reading.peers.begin(), reading.peers.end(),
                         [&](const PairedPeer& p) { return DeviceIDText::encode(p.deviceID) == account; }))
            ++missing;
    if (missing == 0) return;
    // Read whole, and a phone Velto kept there is not among them: its item was moved (out of the database
    // group KeePassXC shares with the Secret Service, say) or deleted by hand. Never "not paired" unsaid.
    const std::string why = movedWords(missing, service);
    reading.problem = why;
    reading.partial = !reading.peers.empty();
    reading.othersUnknown = why;
}

Lookup<PairedPeer> KeychainTrustStore::peer(const IdempotencyKey& deviceID) {
    if (!keepsPairings()) return peerKept(deviceID);
    // Asked before the keyring: a phone forgotten is refused whatever copy of its item is open.
    const auto before = pairings();
    if (before.isUnknown()) return Lookup<PairedPeer>::unknown(before.problem());
    const std::string account = DeviceIDText::encode(deviceID);
    if (before->forgotten(account)) return Lookup<PairedPeer>::absent();
    auto found = peerKept(deviceID);
    if (!found.isFound()) return found;
    // Asked again after it: a forget made meanwhile holds at once.
    const auto after = pairings();
    if (after.isUnknown()) return Lookup<PairedPeer>::unknown(after.problem());
    return after->admits(found.value()) ? found : Lookup<PairedPeer>::absent();
}

Lookup<PairedPeer> KeychainTrustStore::peerKept(const IdempotencyKey& deviceID) {
    const std::string account = DeviceIDText::encode(deviceID);
    const Place where = place();
    if (where.keeping == Keeping::file || !hasSecondStore())
        return readAccount(store(where.keeping), service_, account);
    const auto record = recordOf(marker());
    // Forgotten while its keyring was away: its item, still there, pairs nothing.
    if (std::find(record.forgets.begin(), record.forgets.end(), account) != record.forgets.end())
        return Lookup<PairedPeer>::absent();
    auto inFile = files_->find(service_, account);
    const auto fromFile = [&]() -> Lookup<PairedPeer> {
        if (inFile.isUnknown()) return Lookup<PairedPeer>::unknown(inFile.problem());
        auto peer = inFile.isFound() ? peerOf(inFile.value()) : std::nullopt;
        return peer ? Lookup<PairedPeer>::found(std::move(*peer)) : Lookup<PairedPeer>::absent();
    };
    if (where.keeping == Keeping::keyringAway) {
        auto found = fromFile();
        return found.isFound() ? found : Lookup<PairedPeer>::unknown(*where.away);
    }
    const auto inKeyring = keyring_->find(service_, account);
    if (inKeyring.isAbsent()) return fromFile();
    if (inKeyring.isUnknown()) {
        auto found = fromFile();
        return found.isFound() ? found : Lookup<PairedPeer>::unknown(inKeyring.problem());
    }
    // The later pairing is the phone's.
    if (inFile.isFound() && inFile->created && inKeyring->created && *inFile->created > *inKeyring->created)
        if (auto found = fromFile(); found.isFound()) return found;
    auto peer = peerOf(inKeyring.value());
    return peer ? Lookup<PairedPeer>::found(std::move(*peer)) : fromFile();
}

std::vector<PairedPeer> KeychainTrustStore::allPeersOf(SecretStore& store, const std::string& service) {
    const auto items = store.list(service);
    if (items.isUnknown()) throw TrustStoreError::unreadable(items.problem().why);
    std::vector<PairedPeer> peers;
    for (const auto& item : items.value()) {
        if (!item.account) continue;
        const auto id = DeviceIDText::decode(*item.account);
        if (!id) continue;
        // Looked up by the identifier's own text, as a phone's admission does.
        auto peer = readAccount(store, service, DeviceIDText::encode(*id));
        if (peer.isUnknown()) throw TrustStoreError::unreadable(peer.problem().why);
        if (peer.isFound()) peers.push_back(std::move(peer).value());
    }
    return peers;
}

std::vector<PairedPeer> KeychainTrustStore::allPeers() {
    auto peers = allPeersKept();
    if (!keepsPairings()) return peers;
    const auto record = pairings();
    if (record.isUnknown()) throw TrustStoreError::unreadable(record.problem().why);
    std::erase_if(peers, [&](const PairedPeer& peer) { return !record->admits(peer); });
    return peers;
}

std::vector<PairedPeer> KeychainTrustStore::allPeersKept() {
    const Place where = place();
    if (where.keeping == Keeping::keyringAway) throw TrustStoreError::unreadable(*where.away);
    auto peers = allPeersOf(store(where.keeping), service_);
    if (where.keeping == Keeping::file || !hasSecondStore()) return peers;
    for (auto& peer : allPeersOf(*files_, service_))
        if (std::none_of(peers.begin(), peers.end(),
                         [&](const auto& p) { return p.deviceID == peer.deviceID; }))
            peers.push_back(std::move(peer));
    return peers;
}

Lookup<PairedPeer> KeychainTrustStore::remember(const PairedPeer& peer) {
    std::lock_guard lock(writeMutex_);
    const CountedWrite counted{writes_};
    const Place where = place();
    if (where.keeping == Keeping::keyringAway) {
        // Not into the file: the next start, with the service running, would not take it for the phone's.
        const auto kept = marker();
        if (kept.isUnknown()) throw TrustStoreError::writeFailed(serviceAwayStatus, kept.problem().why);
        throw TrustStoreError::writeFailed(serviceAwayStatus, awayReason(kept.value(), "pair again"));
    }
    // The file's pairing of the phone, which moving the phones into the keyring takes out of the file: the
    // one the write goes over where the keyring has none, or an older one.
    std::optional<SecretStore::Item> inFile;
    if (where.keeping == Keeping::keyring && hasSecondStore())
        if (auto kept = files_->find(service_, DeviceIDText::encode(peer.deviceID)); kept.isFound())
            inFile = std::move(kept).value();
    Lookup<SecretStore::Item> earlier;
    try {
        rememberIn(store(where.keeping), peer, earlier);
    } catch (TrustStoreError& e) {
        if (const auto over = overwritten(earlier, inFile); e.undoPending() && over.isFound())
            e.withEarlier(std::make_shared<const PairedPeer>(over.value()));
        // The new key may be kept until it is taken back: it is the one read then, as the take-back expects.
        if (e.undoPending() && keepsPairings())
            pairings_.paired(DeviceIDText::encode(peer.deviceID), peer.keyBytes);
        throw;
    }
    // The new key is the phone's: a forget of it gives way, and an old key found anywhere stays refused.
    if (keepsPairings() && !pairings_.paired(DeviceIDText::encode(peer.deviceID), peer.keyBytes))
        throw TrustStoreError::writeFailed(kRecordNotWritten, kRecordNotWrittenWords);
    if (where.keeping == Keeping::keyring) {
        markKeptInKeyring(hasSecondStore() ? marker() : Lookup<SecretStore::Item>::absent(),
                          {DeviceIDText::encode(peer.deviceID)});
        if (hasSecondStore()) moveFilePhonesIntoKeyring(peer);
    }
    return overwritten(earlier, inFile);
}

Lookup<PairedPeer> KeychainTrustStore::overwritten(const Lookup<SecretStore::Item>& earlier,
                                                   const std::optional<SecretStore::Item>& inFile) {
    // The later pairing is the phone's, as a look reads it.
    const bool fileLater =
        inFile &&
        (!earlier.isFound() || (inFile->created && earlier->created && *inFile->created > *earlier->created));
    if (fileLater)
        if (auto peer = peerOf(*inFile)) return Lookup<PairedPeer>::found(std::move(*peer));
    if (earlier.isAbsent()) return Lookup<PairedPeer>::absent();
    if (earlier.isUnknown()) return Lookup<PairedPeer>::unknown(earlier.problem());
    if (auto peer = peerOf(earlier.value())) return Lookup<PairedPeer>::found(std::move(*peer));
    return Lookup<PairedPeer>::unknown("the item written over did not read as a phone's");
}

void KeychainTrustStore::rememberIn(SecretStore& items, const PairedPeer& peer,
                                    Lookup<SecretStore::Item>& earlier) {
    const std::string account = DeviceIDText::encode(peer.deviceID);
    // What a write that does not read back would put back; one that could not be read could not be. Copies
    // that disagree are settled by the write itself, which keeps one: there is nothing of theirs to put back.
    earlier = items.findBeforeWrite(service_, account);
    // A locked keyring in which Velto never saw a phone kept holds no earlier pairing of Velto's to put back;
    // but where the new one goes must be open: one that locked itself since Pair... is said as locked, as it
    // is once a phone is kept, and the write is never left to bring up its dialog.
    const bool nothingEarlier = earlier.isUnknown() && earlier.problem().withheld &&
                                &items == keyring_.get() && neverKeptInKeyring() && items.takesNewItems();
    if (earlier.isUnknown() && !earlier.problem().conflicting && !nothingEarlier)
        throw TrustStoreError::unreadable(earlier.problem().why);

    // Written over the old item rather than after deleting it, so a refused write keeps the old pairing.
    if (const int32_t status = items.store(service_, account, peer.displayName, peer.keyBytes.bytes());
        status != 0)
        throw TrustStoreError::writeFailed(status, items.failureReason(status));

    const auto back = readAccount(items, service_, account);
    if (back.isFound() && back->keyBytes == peer.keyBytes) return;

    // Put back what was there, and seen put back: an undo that did not take leaves the new key where the
    // phone's working one was, which the caller takes back once the store lets it.
    bool undone = false;
    if (earlier.isFound() && earlier->secret) {
        const int32_t status = items.store(
            service_, account, earlier->label.value_or(std::string(kFallbackName)), earlier->secret->bytes());
        const auto now = status == 0 ? readAccount(items, service_, account) : Lookup<PairedPeer>();
        undone = now.isFound() && now->keyBytes == *earlier->secret;
    } else if (earlier.isAbsent()) {
        // A removal counts once the item is seen gone.
        undone = items.remove(service_, account) == 0;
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

void KeychainTrustStore::moveFilePhonesIntoKeyring(const PairedPeer& written) {
    const auto listed = files_->list(service_);
    if (!listed.isFound()) return;
    const std::string writtenAccount = DeviceIDText::encode(written.deviceID);
    for (const auto& item : listed.value()) {
        if (!item.account || !DeviceIDText::decode(*item.account)) continue;
        // The pairing just kept is the phone's now.
        if (*item.account == writtenAccount) {
            files_->remove(service_, *item.account);
            continue;
        }
        const auto inFile = files_->find(service_, *item.account);
        if (!inFile.isFound() || !inFile->secret) continue;
        // Looked at only: an item the keyring withholds is left, and the file's copy with it.
        const auto inKeyring = keyring_->find(service_, *item.account);
        if (inKeyring.isUnknown()) continue;
        const bool keyringLater =
            inKeyring.isFound() && inKeyring->secret &&
            (*inKeyring->secret == *inFile->secret ||
             (inKeyring->created && inFile->created && *inKeyring->created >= *inFile->created));
        if (!keyringLater) {
            if (keyring_->store(service_, *item.account, inFile->label.value_or(std::string(kFallbackName)),
                                inFile->secret->bytes()) != 0)
                continue;
            const auto back = keyring_->find(service_, *item.account);
            if (!back.isFound() || !back->secret || !(*back->secret == *inFile->secret)) continue;
        }
        files_->remove(service_, *item.account);
    }
}

void KeychainTrustStore::forget(const IdempotencyKey& deviceID) {
    std::lock_guard lock(writeMutex_);
    const CountedWrite counted{writes_};
    const Place where = place();
    const std::string account = DeviceIDText::encode(deviceID);
    if (where.keeping == Keeping::keyringAway) {
        const auto kept = marker();
        if (kept.isUnknown()) throw TrustStoreError::forgetFailed(serviceAwayStatus, kept.problem().why);
        throw TrustStoreError::forgetFailed(serviceAwayStatus, awayReason(kept.value(), "forget it"));
    }
    if (!keepsPairings()) return forgetKept(account, where);
    // Written down before any store is touched, and taken back where the forget does not happen (an unlock
    // the user dismissed): the phone stays paired then.
    const auto before = pairings();
    if (before.isUnknown()) throw TrustStoreError::forgetFailed(kRecordNotWritten, before.problem().why);
    if (!pairings_.forget({account}))
        throw TrustStoreError::forgetFailed(kRecordNotWritten, kRecordNotWrittenWords);
    try {
        forgetKept(account, where);
    } catch (...) {
        pairings_.write(before.value());
        throw;
    }
}

void KeychainTrustStore::forgetKept(const std::string& account, const Place& where) {
    auto& items = store(where.keeping);
    if (const int32_t status = items.remove(service_, account); status != 0) {
        // The keyring that keeps it is away: refused from now on, and its item removed once it is there.
        if (status == SecretStore::placeAway && where.keeping == Keeping::keyring && hasSecondStore()) {
            const std::string why = items.failureReason(status);
            if (files_->remove(service_, account) != 0) throw TrustStoreError::forgetFailed(status, why);
            forgetInRecord(account, true);
            return;
        }
        throw TrustStoreError::forgetFailed(status, items.failureReason(status));
    }
    if (where.keeping == Keeping::file || !hasSecondStore()) return;
    if (const int32_t status = files_->remove(service_, account); status != 0)
        throw TrustStoreError::forgetFailed(status, files_->failureReason(status));
    forgetInRecord(account);
}

void KeychainTrustStore::forgetEverything() {
    std::lock_guard lock(writeMutex_);
    const CountedWrite counted{writes_};
    const Place where = place();
    if (where.keeping == Keeping::keyringAway) throw TrustStoreError::unreadable(*where.away);
    std::vector<SecretStore*> stores{&store(where.keeping)};
    if (where.keeping == Keeping::keyring && hasSecondStore()) stores.push_back(files_.get());
    std::vector<Lookup<std::vector<SecretStore::Item>>> lists;
    for (SecretStore* items : stores) {
        lists.push_back(items->list(service_));
        if (lists.back().isUnknown()) throw TrustStoreError::unreadable(lists.back().problem().why);
    }
    std::optional<ForgottenPairings::Record> before;
    if (keepsPairings()) {
        const auto record = pairings();
        if (record.isUnknown()) throw TrustStoreError::unreadable(record.problem().why);
        before = record.value();
        std::vector<std::string> accounts;
        for (const auto& [account, print] : before->paired)
            accounts.push_back(account);
        for (const auto& listed : lists)
            for (const auto& item : listed.value())
                if (item.account && DeviceIDText::decode(*item.account)) accounts.push_back(*item.account);
        if (!pairings_.forget(accounts))
            throw TrustStoreError::forgetFailed(kRecordNotWritten, kRecordNotWrittenWords);
    }
    try {
        removeAll(stores, lists);
    } catch (...) {
        if (before) pairings_.write(*before);
        throw;
    }
    if (where.keeping == Keeping::keyring) forgetInRecord(std::nullopt);
}

void KeychainTrustStore::removeAll(const std::vector<SecretStore*>& stores,
                                   const std::vector<Lookup<std::vector<SecretStore::Item>>>& lists) {
    for (std::size_t i = 0; i < stores.size(); ++i) {
        SecretStore* items = stores[i];
        const auto& listed = lists[i];
        // Accounts that do not read as identifiers go too; one that stays does not keep the others.
        std::optional<int32_t> refused;
        for (const auto& item : listed.value())
            if (item.account)
                if (const int32_t status = items->remove(service_, *item.account); status != 0 && !refused)
                    refused = status;
        if (refused) throw TrustStoreError::forgetFailed(*refused, items->failureReason(*refused));
    }
}

std::optional<StoreStamp> KeychainTrustStore::changeStamp() {
    // Counted before the items are looked at: a write under way shows in this stamp or the next.
    const uint64_t writes = writes_.load();
    const Place where = place();
    if (where.keeping == Keeping::keyringAway) return std::nullopt;
    auto stamp = store(where.keeping).changeStamp(service_);
    if (stamp && where.keeping == Keeping::keyring && hasSecondStore()) {
        // The file's phones are read too: its inode, size and times stand beside the keyring's count.
        const auto file = files_->changeStamp(service_);
        if (!file) return std::nullopt;
        for (std::size_t i = 1; i < stamp->file.size(); ++i)
            stamp->file[i] = file->file[i];
    }
    if (stamp) stamp->writes = writes;
    return stamp;
}

std::optional<std::string> KeychainTrustStore::readProblem() {
    const Place where = place();
    if (where.keeping == Keeping::keyringAway) return where.away;
    return store(where.keeping).readProblem(service_);
}

bool KeychainTrustStore::isOpen() {
    // As last seen, asking nobody: called where nothing may wait (a press of Pair...). open() looks again.
    const Keeping keeping = keeping_.load();
    return keeping != Keeping::keyringAway && store(keeping).isOpen();
}

bool KeychainTrustStore::isLocked() {
    // A keyring whose service is away is not locked: its Unlock could not help.
    const Keeping keeping = keeping_.load();
    return keeping != Keeping::keyringAway && store(keeping).isLocked();
}

bool KeychainTrustStore::withholdsItemsOnly() {
    const Keeping keeping = keeping_.load();
    return keeping != Keeping::keyringAway && store(keeping).withholdsItemsOnly();
}

bool KeychainTrustStore::takesNewPhones() {
    const Keeping keeping = keeping_.load();
    return keeping != Keeping::keyringAway && store(keeping).takesNewItems();
}

SecretStore::Opening KeychainTrustStore::openForNewPhones() {
    const Place where = place();
    if (where.keeping != Keeping::keyringAway) return store(where.keeping).openForNewItems();
    return open();
}

SecretStore::Opening KeychainTrustStore::open() {
    const Place where = place();
    if (where.keeping != Keeping::keyringAway) return store(where.keeping).open();
    const auto kept = marker();
    return {SecretStore::Opening::Outcome::failed,
            kept.isUnknown() ? kept.problem().why : awayReason(kept.value(), "pair again")};
}

std::optional<std::string> KeychainTrustStore::newPhonesPlace() {
    return keeping_.load() == Keeping::keyring ? keyring_->newItemsPlace() : std::nullopt;
}

std::string KeychainTrustStore::holder() const {
    return keeping_.load() == Keeping::file ? files_->holder() : keyring_->holder();
}

void KeychainTrustStore::setAccessObserver(std::function<void()> observer) {
    // The keyring's watch hears its service come and go, whichever keeps the phones now.
    if (probed_ && keeping_.load() == Keeping::file) {
        files_->setAccessObserver(std::move(observer));
        return;
    }
    keyring_->setAccessObserver(std::move(observer));
}

void KeychainTrustStore::stopAsking() {
    keyring_->stopAsking();
    if (files_ != keyring_) files_->stopAsking();
}

void KeychainTrustStore::setDialogParent(std::function<std::string()> window) {
    if (files_ != keyring_) files_->setDialogParent(window);
    keyring_->setDialogParent(std::move(window));
}

void KeychainTrustStore::stopOpening() {
    keyring_->stopOpening();
    if (files_ != keyring_) files_->stopOpening();
}

void KeychainTrustStore::stopWaitingForAway() {
    std::lock_guard lock(writeMutex_);
    const CountedWrite counted{writes_};
    if (keeping_.load() != Keeping::keyring) return;
    keyring_->stopWaitingForAway();
    if (!hasSecondStore()) return;
    const auto kept = marker();
    if (kept.isUnknown()) throw TrustStoreError::unreadable(kept.problem().why);
    // The phones kept in the place given up are paired again, as the user was told: should it come back,
    // none of them is admitted from it.
    std::vector<std::string> givenUp;
    for (const auto& phone : recordOf(kept).phones)
        if (keyring_->find(service_, phone).isAbsent()) givenUp.push_back(phone);
    if (keepsPairings() && !givenUp.empty() && !pairings_.forget(givenUp))
        throw TrustStoreError::unreadable(kRecordNotWrittenWords);
    // The forgets still to be made stand: the keyring given up may come back.
    Record record{keyring_->itemPlaces(service_), {}, recordOf(kept).forgets};
    if (record.places.empty() && record.forgets.empty()) {
        if (kept.isFound()) files_->remove(markerService(), kMarkerAccount);
        return;
    }
    writeRecord(kept, std::nullopt, record);
}

void KeychainTrustStore::phoneTurnedAway() {
    // Only the keyring withholds phones it holds; the file store reads them all or none.
    if (keeping_.load() == Keeping::keyring) keyring_->phoneTurnedAway();
}

} // namespace velto
