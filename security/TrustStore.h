#pragma once

#include "VeltoCore/base/IdempotencyKey.h"
#include "security/SecretStore.h"
#include "security/SymmetricKey.h"
#include "security/TrustStoreError.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// One paired phone: its identifier, the name it gave and the pre-shared key agreed when it enrolled.
struct PairedPeer {
    IdempotencyKey deviceID;
    std::string displayName;
    // 32 bytes when written by enrolment; any other length is carried unchanged.
    SecretBytes keyBytes;

    // The length of every key the enrolment makes. A stored key of another length (a damaged item, an
    // empty secret) would derive channel keys and proofs that anyone can compute: it is never used.
    static constexpr std::size_t keyLength = 32;
    bool hasUsableKey() const { return keyBytes.size() == keyLength; }
    // The log line that tells a stored key is not used, naming the phone.
    std::string unusableKeyLine() const;

    SymmetricKey key() const { return SymmetricKey(keyBytes); }
    bool operator==(const PairedPeer&) const = default;

    // Names the phone, never its key.
    friend void PrintTo(const PairedPeer& peer, std::ostream* os);
};

// A key saved for a phone that left before it could be told, which could not be taken back at once: what was
// written, and what was there before it (none: nothing). It is taken back once the store lets it, and only
// while the item still holds the key written.
struct PendingTakeBack {
    PairedPeer written;
    std::optional<PairedPeer> earlier;
    bool operator==(const PendingTakeBack&) const = default;
};

// The paired phones. Holders share one store; every operation may be called from any thread.
class TrustStore {
public:
    // Every paired phone in one look, or why they cannot be read now.
    struct Reading {
        // None with a problem, unless the read is partial: a failed look says nothing about which phones are
        // paired.
        std::vector<PairedPeer> peers;
        // When each phone was paired, in seconds since 1970, where the store knows it.
        std::map<IdempotencyKey, int64_t> pairedAt;
        // Why the paired phones, or some of them, cannot be read now, in the words the user is told.
        std::optional<std::string> problem;
        // The store is locked: open() would unlock it.
        bool locked = false;
        // With a problem: the phones above were read whole all the same and stand; only others cannot be
        // told.
        bool partial = false;
        // Why a phone that is not among those read may still be paired (a keyring that shows nothing while it
        // is locked, an item that does not read): such a phone is never taken for one that is not paired.
        std::optional<std::string> othersUnknown;
        // While the place that keeps the phones is away (a database closed, or gone for good): the open place
        // a new phone would go to instead, if the user gives up waiting for it ("the Second keyring").
        std::optional<std::string> elsewhere;
        bool operator==(const Reading&) const = default;
    };

    virtual ~TrustStore() = default;
    // The phone, absent when it is not paired, or cannot tell (and why) when the store could not be read.
    virtual Lookup<PairedPeer> peer(const IdempotencyKey& deviceID) = 0;
    // Every paired phone; throws TrustStoreError (unreadable) when the store cannot tell which they are.
    virtual std::vector<PairedPeer> allPeers() = 0;
    // Throws TrustStoreError; nothing is written where the phone's earlier item could not be read. What the
    // key was written over, as the write itself read it: the phone's earlier pairing; absent where it had
    // none; cannot tell where the write went over what it could not read (copies that disagreed). A pairing
    // taken back puts back this, never what a look before the write saw: a keyring may be unlocked between.
    virtual Lookup<PairedPeer> remember(const PairedPeer& peer) = 0;
    // Throws TrustStoreError when the phone could not be removed, and is still paired (or may be).
    virtual void forget(const IdempotencyKey& deviceID) = 0;
    // Throws TrustStoreError when a phone could not be removed, or the store could not say which there are.
    virtual void forgetEverything() = 0;
    // Where a new phone is kept, as last seen, in the words the user is told ("the Work keyring"), where
    // there is more than one place it may go; none otherwise.
    virtual std::optional<std::string> newPhonesPlace() { return std::nullopt; }
    virtual Reading read();
    // Why the paired phones cannot be read now, naming where they are kept; none when they can.
    virtual std::optional<std::string> readProblem() { return std::nullopt; }
    // As SecretStore::isOpen and SecretStore::open.
    virtual bool isOpen() { return true; }
    // As SecretStore::isLocked: open() would unlock what keeps a phone's key.
    virtual bool isLocked() { return false; }
    // As SecretStore::withholdsItemsOnly.
    virtual bool withholdsItemsOnly() { return false; }
    virtual SecretStore::Opening open() { return {}; }
    // As SecretStore::takesNewItems and SecretStore::openForNewItems: for a pairing.
    virtual bool takesNewPhones() { return isOpen(); }
    virtual SecretStore::Opening openForNewPhones() { return open(); }
    // As SecretStore::changeStamp, for the paired phones.
    virtual std::optional<StoreStamp> changeStamp() { return std::nullopt; }
    // As SecretStore::setAccessObserver: told when the phones may have become readable or unreadable.
    virtual void setAccessObserver(std::function<void()> observer) { (void)observer; }
    // As SecretStore::stopAsking.
    virtual void stopAsking() {}
    // As SecretStore::setDialogParent.
    virtual void setDialogParent(std::function<std::string()> window) { (void)window; }

    // As SecretStore::stopOpening.
    virtual void stopOpening() {}
    // As SecretStore::phoneTurnedAway.
    virtual void phoneTurnedAway() {}
    // As the user asked, after being told what it means: the place that kept the phones, away, is waited for
    // no longer, and a new phone goes to the one Reading::elsewhere named. Throws TrustStoreError where it
    // cannot.
    virtual void stopWaitingForAway() {}
};

} // namespace velto

template <> struct std::hash<velto::PairedPeer> {
    std::size_t operator()(const velto::PairedPeer& peer) const noexcept;
};
