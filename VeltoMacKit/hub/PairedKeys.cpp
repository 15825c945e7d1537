#include "VeltoMacKit/hub/PairedKeys.h"

#include "VeltoCore/base/ConstantTime.h"
#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMacKit/actions/OffThreadCalls.h"
#include "security/KeychainTrustStore.h"
#include "security/TrustStoreError.h"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace velto {

PairedKeys::PairedKeys(Context& context, HubTasks tasks, Ports ports)
    : context_(context)
    , tasks_(std::move(tasks))
    , ports_(std::move(ports)) {}

std::string PairedKeys::holderOf(TrustStore& store) {
    const auto* keychain = dynamic_cast<const KeychainTrustStore*>(&store);
    return keychain ? keychain->holder() : std::string("the keyring");
}

std::optional<int64_t> PairedKeys::pairedAt(const IdempotencyKey& deviceID) const {
    const auto found = pairedAt_.find(deviceID);
    if (found == pairedAt_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> PairedKeys::withheld() const {
    if (!everRead_) return std::string("the paired phones cannot be read yet");
    if (othersUnknown_) return othersUnknown_;
    // A read that failed as a whole after one came through leaves the phones known as they were: those are
    // every phone paired here. One that came through in part has not read some.
    if (partial_) return problem_;
    return std::nullopt;
}

void PairedKeys::reload() {
    if (reading_) {
        readAgain_ = true;
        return;
    }
    reading_ = true;
    tasks_.spawn("reading the paired phones",
                 [weak = weakPart(context_.owner(), this), store = ports_.store, calls = ports_.storeCalls,
                  known = known_, then = std::exchange(afterRead_, {})]() -> asio::awaitable<void> {
                     const StoreStamp startedAt = known->changeStamp().value_or(StoreStamp{});
                     std::pair<TrustStore::Reading, bool> read;
                     // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
                     auto look = [store] {
                         auto reading = store->read();
                         return std::pair(std::move(reading), store->withholdsItemsOnly());
                     };
                     try {
                         read = co_await offThread(calls, std::move(look));
                     } catch (...) {
                         read.first.problem = describeError(std::current_exception());
                     }
                     auto self = weak.lock();
                     if (!self) co_return;
                     self->apply(std::move(read.first), startedAt, read.second);
                     for (const auto& next : then)
                         next();
                 });
}

void PairedKeys::apply(TrustStore::Reading reading, StoreStamp startedAt, bool itemsOnly) {
    reading_ = false;
    // The hub saved or forgot a phone itself while this read was under way, which it may not show: read
    // again.
    const bool stale = known_->changeStamp().value_or(StoreStamp{}) != startedAt;
    if (!stale) {
        if (!reading.problem) {
            known_->replace(std::move(reading.peers));
            pairedAt_ = std::move(reading.pairedAt);
            everRead_ = true;
        } else if (reading.partial) {
            // What was read stands; the phones it could not read are kept as last known.
            known_->merge(std::move(reading.peers));
            for (auto& [deviceID, at] : reading.pairedAt)
                pairedAt_[deviceID] = at;
            everRead_ = true;
        }
        problem_ = std::move(reading.problem);
        locked_ = reading.locked;
        withholdsItemsOnly_ = reading.locked && itemsOnly;
        partial_ = problem_ && reading.partial;
        othersUnknown_ = std::move(reading.othersUnknown);
        elsewhere_ = std::move(reading.elsewhere);
    }
    if (stale || std::exchange(readAgain_, false))
        reload();
    else if (!problem_)
        takeBackPending();
    context_.keysRead();
    firstReadIn();
}

void PairedKeys::afterFirstRead(std::function<void()> start) {
    if (!start) {
        afterFirstRead_.clear();
        cancelTask(firstReadTimer_);
        return;
    }
    if (firstIn_) {
        start();
        return;
    }
    afterFirstRead_.push_back(std::move(start));
    if (firstReadTimer_) return;
    firstReadTimer_ = tasks_.spawn(
        "first read of the paired phones",
        [weak = weakPart(context_.owner(), this), clock = ports_.sleepClock]() -> asio::awaitable<void> {
            if (!co_await sleepQuietly(*clock, clock->now().advanced(firstReadWait))) co_return;
            auto self = weak.lock();
            if (!self || self->firstIn_) co_return;
            self->firstReadTimer_.reset();
            self->context_.log("the paired phones are still being read - starting without them");
            self->firstReadIn();
        });
}

void PairedKeys::firstReadIn() {
    if (std::exchange(firstIn_, true)) return;
    cancelTask(firstReadTimer_);
    for (auto& start : std::exchange(afterFirstRead_, {}))
        start();
}

uint64_t PairedKeys::open(std::function<void(const SecretStore::Opening&)> done, bool forNewPhone) {
    const uint64_t asker = ++lastAsker_;
    openers_.push_back({asker, forNewPhone, std::move(done)});
    // One under way answers this asker too; one every asker withdrew from starts again once it ends.
    if (!opening_) startOpening(forNewPhone);
    return asker;
}

void PairedKeys::withdraw(uint64_t asker) {
    std::erase_if(openers_, [asker](const Opener& opener) { return opener.asker == asker; });
    if (!opening_ || !openers_.empty() || *openWithdrawn_) return;
    *openWithdrawn_ = true;
    ports_.store->stopOpening();
}

void PairedKeys::startOpening(bool forNewPhone) {
    opening_ = true;
    openWithdrawn_ = std::make_shared<std::atomic<bool>>(false);
    context_.notify(HubProperty::keys);
    tasks_.spawn(
        "opening the keyring",
        [weak = weakPart(context_.owner(), this), store = ports_.store, calls = ports_.storeCalls,
         withdrawn = openWithdrawn_, forNewPhone]() -> asio::awaitable<void> {
            SecretStore::Opening opened;
            // Named: g++ 12 destroys a lambda written inside a co_await expression twice. Withdrawn before it
            // began, it asks nobody.
            auto ask = [store, withdrawn, forNewPhone] {
                if (*withdrawn) return SecretStore::Opening{SecretStore::Opening::Outcome::failed, {}};
                return forNewPhone ? store->openForNewPhones() : store->open();
            };
            try {
                opened = co_await offThread(calls, std::move(ask));
            } catch (...) {
                opened = {SecretStore::Opening::Outcome::failed, describeError(std::current_exception())};
            }
            auto self = weak.lock();
            if (!self) co_return;
            self->opening_ = false;
            // Asked again after everyone withdrew: this answer was not for them.
            if (*withdrawn && !self->openers_.empty()) {
                self->startOpening(std::ranges::all_of(self->openers_, &Opener::forNewPhone));
                co_return;
            }
            // Opened only where a new phone goes, which answers no ask of the whole store (an Unlock pressed
            // meanwhile): the keyrings that keep the phones may still be locked. Those askers are asked for
            // next, on their own.
            std::vector<Opener> wider;
            if (forNewPhone && opened.outcome == SecretStore::Opening::Outcome::open) {
                for (auto& opener : self->openers_)
                    if (!opener.forNewPhone) wider.push_back(std::move(opener));
                std::erase_if(self->openers_, [](const Opener& opener) { return !opener.forNewPhone; });
            }
            self->context_.notify(HubProperty::keys);
            if (opened.outcome == SecretStore::Opening::Outcome::failed && !opened.reason.empty())
                self->context_.log(fmt::format("the keyring was not opened - {}", opened.reason));
            else if (opened.outcome == SecretStore::Opening::Outcome::notUnlocked &&
                     std::none_of(self->openers_.begin(), self->openers_.end(),
                                  [](const Opener& opener) { return bool(opener.told); }))
                // An Unlock alone: a pairing or a forget that asked says what became of it in its own words.
                self->context_.log("the keyring was not opened - its dialog was closed without it");
            // Told once the store has been read again (its own signals may come later), so that the
            // listener has taken up the phones it holds before anything goes on.
            self->afterRead_.push_back([openers = std::exchange(self->openers_, {}), opened] {
                for (const auto& opener : openers)
                    if (opener.told) opener.told(opened);
            });
            self->reload();
            if (!wider.empty()) {
                self->openers_ = std::move(wider);
                self->startOpening(false);
            }
        });
}

void PairedKeys::forget(IdempotencyKey deviceID, std::function<void(std::optional<std::string>)> done) {
    forgetting(deviceID, std::move(done), 0);
}

void PairedKeys::forgetting(IdempotencyKey deviceID, std::function<void(std::optional<std::string>)> done,
                            int unlocks) {
    tasks_.spawn("forgetting a phone",
                 [weak = weakPart(context_.owner(), this), store = ports_.store, calls = ports_.storeCalls,
                  deviceID, unlocks, done = std::move(done)]() mutable -> asio::awaitable<void> {
                     // Why it is still paired, and whether what keeps it is locked (opening would unlock it).
                     using Outcome = std::pair<std::optional<std::string>, bool>;
                     // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
                     auto removal = [store, deviceID]() -> Outcome {
                         try {
                             store->forget(deviceID);
                             return {std::nullopt, false};
                         } catch (const TrustStoreError& e) {
                             return {e.reason().empty() ? e.description() : e.reason(), store->isLocked()};
                         }
                     };
                     Outcome outcome;
                     try {
                         outcome = co_await offThread(calls, std::move(removal));
                     } catch (...) {
                         outcome = {describeError(std::current_exception()), false};
                     }
                     auto self = weak.lock();
                     if (!self) co_return;
                     auto& [failure, locked] = outcome;
                     // A keyring, and then the item in it (a service may lock them one by one), each opened
                     // once at most.
                     if (failure && locked && unlocks < 2) {
                         self->open([weak, deviceID, unlocks,
                                     done = std::move(done)](const SecretStore::Opening& opened) mutable {
                             auto self = weak.lock();
                             if (!self) return;
                             switch (opened.outcome) {
                             case SecretStore::Opening::Outcome::open:
                                 self->forgetting(deviceID, std::move(done), unlocks + 1);
                                 return;
                             case SecretStore::Opening::Outcome::notUnlocked:
                             case SecretStore::Opening::Outcome::notCreated:
                                 done(std::string("its keyring stayed locked (its dialog was dismissed)"));
                                 return;
                             case SecretStore::Opening::Outcome::failed:
                                 break;
                             }
                             done(opened.reason.empty() ? std::string("its keyring stayed locked")
                                                        : opened.reason);
                         });
                         co_return;
                     }
                     if (!failure) {
                         self->known_->forget(deviceID);
                         self->pairedAt_.erase(deviceID);
                     }
                     done(std::move(failure));
                 });
}

void PairedKeys::stopWaitingForAway(std::function<void(std::optional<std::string>)> done) {
    tasks_.spawn("no longer waiting for the phones' keyring",
                 [weak = weakPart(context_.owner(), this), store = ports_.store, calls = ports_.storeCalls,
                  done = std::move(done)]() mutable -> asio::awaitable<void> {
                     // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
                     auto giveUp = [store]() -> std::optional<std::string> {
                         try {
                             store->stopWaitingForAway();
                             return std::nullopt;
                         } catch (const TrustStoreError& e) {
                             return e.reason().empty() ? e.description() : e.reason();
                         }
                     };
                     std::optional<std::string> failure;
                     try {
                         failure = co_await offThread(calls, std::move(giveUp));
                     } catch (...) {
                         failure = describeError(std::current_exception());
                     }
                     auto self = weak.lock();
                     if (!self) co_return;
                     self->reload();
                     if (done) done(std::move(failure));
                 });
}

void PairedKeys::phoneTurnedAway() {
    // A phone tries again and again: one telling at a time is enough.
    if (tellingTurnedAway_ || !othersUnknown_) return;
    tellingTurnedAway_ = true;
    tasks_.spawn("telling the store of a phone turned away",
                 [weak = weakPart(context_.owner(), this), store = ports_.store,
                  calls = ports_.storeCalls]() -> asio::awaitable<void> {
                     // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
                     auto tell = [store] { store->phoneTurnedAway(); };
                     std::optional<std::string> failure;
                     try {
                         co_await offThread(calls, std::move(tell));
                     } catch (...) {
                         failure = describeError(std::current_exception());
                     }
                     auto self = weak.lock();
                     if (!self) co_return;
                     if (failure)
                         self->context_.log("the keyring was not told of a phone turned away: " + *failure);
                     self->tellingTurnedAway_ = false;
                     self->reload();
                 });
}

void PairedKeys::noteSaved(const PairedPeer& peer, int64_t pairedAt) {
    known_->remember(peer);
    pairedAt_[peer.deviceID] = pairedAt;
}

void PairedKeys::takeBackLater(PendingTakeBack takeBack) {
    // A phone paired before keeps the key it holds; a new one shows as the store holds it.
    known_->remember(takeBack.earlier ? *takeBack.earlier : takeBack.written);
    pending_.push_back(std::move(takeBack));
}

void PairedKeys::takeBackPending() {
    if (pending_.empty() || takingBack_) return;
    takingBack_ = true;
    tasks_.spawn("taking back keys that stayed",
                 [weak = weakPart(context_.owner(), this), store = ports_.store, calls = ports_.storeCalls,
                  pending = pending_]() -> asio::awaitable<void> {
                     // For each: none once it is taken back (or nothing of it is left to take), or why it is
                     // not.
                     using Outcome = std::pair<PendingTakeBack, std::optional<std::string>>;
                     // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
                     auto takeBack = [store, pending] {
                         std::vector<Outcome> outcomes;
                         for (const auto& each : pending) {
                             try {
                                 const auto now = store->peer(each.written.deviceID);
                                 if (now.isUnknown()) {
                                     outcomes.emplace_back(each, now.problem().why);
                                     continue;
                                 }
                                 // Paired again since, or gone already: only the key written is taken back.
                                 if (now.isFound() && ConstantTime::equal(now->keyBytes.bytes(),
                                                                          each.written.keyBytes.bytes())) {
                                     if (each.earlier)
                                         store->remember(*each.earlier);
                                     else
                                         store->forget(each.written.deviceID);
                                 }
                                 outcomes.emplace_back(each, std::nullopt);
                             } catch (const TrustStoreError& e) {
                                 outcomes.emplace_back(each, e.explained());
                             } catch (...) {
                                 outcomes.emplace_back(each, describeError(std::current_exception()));
                             }
                         }
                         return outcomes;
                     };
                     std::vector<Outcome> outcomes;
                     try {
                         outcomes = co_await offThread(calls, std::move(takeBack));
                     } catch (...) {
                     }
                     auto self = weak.lock();
                     if (!self) co_return;
                     self->takingBack_ = false;
                     bool tookBack = false;
                     for (const auto& [each, failure] : outcomes) {
                         if (failure) continue;
                         std::erase(self->pending_, each);
                         tookBack = true;
                         self->context_.log(
                             fmt::format("took back the key that stayed for {} ({}) - {}",
                                         escapedPhoneText(each.written.displayName),
                                         DeviceIDText::encode(each.written.deviceID).substr(0, 8),
                                         each.earlier ? "its earlier pairing is back" : "it is not paired"));
                         self->context_.keyTakenBack(each);
                     }
                     if (tookBack) self->reload();
                 });
}

} // namespace velto
