#pragma once

// The paired phones as the hub knows them: read from the trust store away from the main executor (a keyring
// may be slow, locked, or about to ask the user something), kept in memory for everyone who looks a phone up,
// and the asks of the keyring the user makes (an Unlock, a keyring made ready for a pairing). A read that
// fails, or is cut short, says why and never replaces the phones known with none.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoMacKit/hub/HubPart.h"
#include "VeltoMacKit/hub/HubTasks.h"
#include "security/KnownPeers.h"
#include "security/TrustStore.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto {

class PairedKeys {
public:
    // How long the first start waits for the first read before it starts without the phones.
    static constexpr Duration firstReadWait = std::chrono::seconds(3);

    struct Ports {
        // Where the phones are kept.
        std::shared_ptr<TrustStore> store;
        // Where its calls run; none makes them where they are awaited.
        asio::any_io_executor storeCalls;
        std::shared_ptr<SleepClock> sleepClock;
    };

    class Context : public HubPartContext {
    public:
        // A read came in: the phones known, why they cannot be read, or both, may have changed.
        virtual void keysRead() = 0;
        // A key that had stayed was taken back at last: the store holds what it held before that pairing.
        virtual void keyTakenBack(const PendingTakeBack& takenBack) { (void)takenBack; }
    };

    PairedKeys(Context& context, HubTasks tasks, Ports ports);

    // Where `store` keeps the keys, in the words the user is told ("the keyring (Secret Service)").
    static std::string holderOf(TrustStore& store);

    // The phones known, in the store's order, served from memory to any thread.
    const std::shared_ptr<KnownPeers>& known() const { return known_; }
    // When the phone was paired, in seconds since 1970, where the store says.
    std::optional<int64_t> pairedAt(const IdempotencyKey& deviceID) const;
    // Whether a read came through whole: until then nobody knows which phones are paired.
    bool everRead() const { return everRead_; }
    // Why the phones cannot be read now; none when the last read came through.
    const std::optional<std::string>& problem() const { return problem_; }
    // The store is locked, and opening it would unlock it.
    bool locked() const { return locked_; }
    // What is locked is only items the keyring keeps from Velto one by one; the keyring itself is open.
    bool withholdsItemsOnly() const { return withholdsItemsOnly_; }
    // The last read came through only in part: the phones it read stand, and the problem says why others
    // cannot be read.
    bool partial() const { return partial_; }
    // Why a phone that is not among those known may still be paired, so that it is never taken for one that
    // is not: not read yet, a read that came through in part, a keyring left unsearched; none once every
    // paired phone is known.
    std::optional<std::string> withheld() const;
    // While the place that keeps the phones is away: where a new phone would go instead
    // (TrustStore::Reading's elsewhere).
    const std::optional<std::string>& elsewhere() const { return elsewhere_; }
    // The user, told what it means, gives up waiting for that place: new phones go elsewhere(); then the
    // store is read again. `done` on the main executor with none, or why not.
    void stopWaitingForAway(std::function<void(std::optional<std::string>)> done);
    // The store is being opened: its dialog may be in front of the user.
    bool opening() const { return opening_; }
    // Whether the store answers, as far as is known: a locked one does (its dialog unlocks it); one not read
    // yet, or that cannot be read and is not locked, has not, and shows no dialog either.
    bool answers() const { return locked_ || (everRead_ && !problem_); }

    // Reads the store again; a read under way is followed by one more.
    void reload();
    // Runs `start` once the first read is in, or once firstReadWait is over, whichever comes first; at once
    // when it is in already. None drops a start still waiting.
    void afterFirstRead(std::function<void()> start);
    // Opens the store (the keyring's own dialog may ask the user to make or unlock it); `done`, when given,
    // runs on the main executor with the outcome. Asked again meanwhile, every asker gets the same answer.
    // Returns the asker's number, for withdraw().
    // `forNewPhone`: only the place a new phone goes to is opened (a pairing), unless an open of the whole
    // store is under way already, which answers it too. An open of the whole store asked while only that
    // place is being opened is not answered by it: it is made next.
    uint64_t open(std::function<void(const SecretStore::Opening&)> done = {}, bool forNewPhone = false);
    // The asker no longer wants the store opened (a pairing cancelled) and is not told how it went; once no
    // asker is left, the open is cut short (SecretStore::stopOpening).
    void withdraw(uint64_t asker);
    // Forgets the phone in the store, as the user asked: where the store keeps it locked (a keyring, or its
    // item), the store is opened first, with its dialog, for as long as the user takes, and the phone
    // forgotten then. `done` on the main executor with none, or why it is still paired.
    void forget(IdempotencyKey deviceID, std::function<void(std::optional<std::string>)> done);
    // A phone the hub saved itself: known from now on, paired now.
    void noteSaved(const PairedPeer& peer, int64_t pairedAt);
    // A key saved for a phone that left, which could not be taken back: the phone is known as the store now
    // holds it, and the key is taken back after the next read that comes through.
    void takeBackLater(PendingTakeBack takeBack);
    // A phone the listener does not hold dialled and was turned away while withheld() said why: the store
    // learns that what it left unread holds a phone (a locked keyring then shows as locked, with its Unlock),
    // and is read again.
    void phoneTurnedAway();
    // The keys still to be taken back.
    const std::vector<PendingTakeBack>& pendingTakeBacks() const { return pending_; }

private:
    void apply(TrustStore::Reading reading, StoreStamp startedAt, bool itemsOnly = false);
    void firstReadIn();
    void takeBackPending();
    void startOpening(bool forNewPhone = false);
    // `unlocks`: how often the store has been opened for this forget already.
    void forgetting(IdempotencyKey deviceID, std::function<void(std::optional<std::string>)> done,
                    int unlocks);

    Context& context_;
    HubTasks tasks_;
    Ports ports_;
    std::shared_ptr<KnownPeers> known_ = std::make_shared<KnownPeers>();
    std::map<IdempotencyKey, int64_t> pairedAt_;
    bool everRead_ = false;
    std::optional<std::string> problem_;
    bool locked_ = false;
    bool withholdsItemsOnly_ = false;
    bool partial_ = false;
    std::optional<std::string> othersUnknown_;
    std::optional<std::string> elsewhere_;
    bool reading_ = false;
    bool readAgain_ = false;
    bool firstIn_ = false;
    std::vector<std::function<void()>> afterFirstRead_;
    std::optional<TaskHandle> firstReadTimer_;
    bool opening_ = false;
    // Who waits for the open under way, by number, and whether only for the place a new phone goes.
    struct Opener {
        uint64_t asker;
        bool forNewPhone;
        std::function<void(const SecretStore::Opening&)> told;
    };
    std::vector<Opener> openers_;
    uint64_t lastAsker_ = 0;
    // Set once every asker of the open under way has withdrawn.
    std::shared_ptr<std::atomic<bool>> openWithdrawn_;
    // Run once the next read to start has come in.
    std::vector<std::function<void()>> afterRead_;
    std::vector<PendingTakeBack> pending_;
    bool takingBack_ = false;
    bool tellingTurnedAway_ = false;
};

} // namespace velto
