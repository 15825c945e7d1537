#pragma once

#include "security/SecretStore.h"

#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace velto::test {

// Secret items in memory, with switches for the failures a real keychain can produce.
class FakeSecretStore final : public SecretStore {
public:
    struct Stored {
        std::optional<std::string> label;
        std::optional<std::vector<uint8_t>> secret;
    };

    // The status of a write refused while it is locked, as a keyring's.
    static constexpr int32_t lockedStatus = -3;

    int32_t store(const std::string& service, const std::string& account, const std::string& label,
                  std::span<const uint8_t> secret) override {
        const int32_t status = storeLocked(service, account, label, secret);
        std::function<void()> then;
        if (status == 0) {
            std::lock_guard lock(mutex_);
            then = std::exchange(afterNextStore_, {});
        }
        if (then) then();
        return status;
    }
    Lookup<ItemsRead> readAll(const std::string& service) override {
        std::function<void()> first;
        {
            std::lock_guard lock(mutex_);
            first = std::exchange(beforeNextReadAll_, {});
        }
        if (first) first();
        return SecretStore::readAll(service);
    }
    // Runs `first` as the next read of every item begins, before anything is read: a test holds a read
    // there while another thread changes the store.
    void beforeNextReadAll(std::function<void()> first) {
        std::lock_guard lock(mutex_);
        beforeNextReadAll_ = std::move(first);
    }
    // Runs `then` right after the next store that succeeds (the keyring locking as it lands, say).
    void afterNextStore(std::function<void()> then) {
        std::lock_guard lock(mutex_);
        afterNextStore_ = std::move(then);
    }

private:
    int32_t storeLocked(const std::string& service, const std::string& account, const std::string& label,
                        std::span<const uint8_t> secret) {
        std::lock_guard lock(mutex_);
        if (failStoresWith_ != 0) return failStoresWith_;
        if (locked_ || !answering_) return lockedStatus;
        std::vector<uint8_t> kept(secret.begin(), secret.end());
        if (garbleNextStore_ && !kept.empty()) {
            garbleNextStore_ = false;
            kept[0] ^= 0xFF;
        }
        items_[{service, account}] = Stored{label, std::move(kept)};
        if (stamp_)
            created_[{service, account}] = *stamp_;
        else
            created_.erase({service, account});
        return 0;
    }

public:
    Lookup<Item> find(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        ++reads_;
        if (!answering_) return Lookup<Item>::unknown(silentProblem);
        if (const auto why = failingRead()) return Lookup<Item>::unknown(*why);
        if (locked_) return Lookup<Item>::unknown(lockedProblem, true);
        if (withheld_) return Lookup<Item>::unknown(*withheld_, unlockable_);
        const auto found = items_.find({service, account});
        if (found == items_.end()) return Lookup<Item>::absent();
        return Lookup<Item>::found(
            Item{account, found->second.label,
                 found->second.secret ? std::optional(SecretBytes(*found->second.secret)) : std::nullopt,
                 createdOf(found->first)});
    }

    Lookup<std::vector<Item>> list(const std::string& service) override {
        std::lock_guard lock(mutex_);
        ++reads_;
        if (!answering_) return Lookup<std::vector<Item>>::unknown(silentProblem);
        if (const auto why = failingRead()) return Lookup<std::vector<Item>>::unknown(*why);
        if (locked_) return Lookup<std::vector<Item>>::unknown(lockedProblem, true);
        std::vector<Item> out;
        for (const auto& [key, stored] : items_)
            if (key.first == service)
                out.push_back(Item{key.second, stored.label, std::nullopt, createdOf(key)});
        for (const auto& [s, label] : accountless_)
            if (s == service) out.push_back(Item{std::nullopt, label, std::nullopt, std::nullopt});
        return Lookup<std::vector<Item>>::found(std::move(out));
    }

    int32_t remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (locked_ || !answering_) return lockedStatus;
        items_.erase({service, account});
        return 0;
    }
    // The next `count` reads (every later one when negative) cannot tell, for this reason, as a keyring that
    // does not answer (none: reads answer).
    void failReads(std::optional<std::string> why, int count = -1) {
        std::lock_guard lock(mutex_);
        readsFail_ = std::move(why);
        readsFailLeft_ = count;
    }
    // Reads made so far.
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::string failureReason(int32_t status) override {
        return status == lockedStatus ? "the keychain is locked" : SecretStore::failureReason(status);
    }
    bool isLocked() override {
        std::lock_guard lock(mutex_);
        return locked_ || (withheld_ && unlockable_);
    }
    bool withholdsItemsOnly() override {
        std::lock_guard lock(mutex_);
        return !locked_ && withheld_ && unlockable_;
    }
    // Keeps each item from its reader while the keychain itself is open, as a service that asks the user's
    // leave item by item does: a read says `why`, and `unlockable` is whether open() would ask for the items
    // (an Unlock is offered). None reads them again.
    void withholdItems(std::optional<std::string> why, bool unlockable = true) {
        std::lock_guard lock(mutex_);
        withheld_ = std::move(why);
        unlockable_ = unlockable;
    }
    bool isOpen() override {
        std::lock_guard lock(mutex_);
        return !locked_ && answering_;
    }
    // Unlocks it, as a user who answers the dialog does, unless told to answer otherwise; one that does not
    // answer cannot be opened.
    Opening open() override {
        std::optional<Opening> answer;
        {
            std::lock_guard lock(mutex_);
            ++opened_;
            answer = openAnswer_;
            if (!answering_) answer = Opening{Opening::Outcome::failed, silentReason};
        }
        if (answer) return *answer;
        setLocked(false);
        return {};
    }

    // Plants an item as another program might have left it.
    void plant(const std::string& service, const std::string& account, Stored stored) {
        std::lock_guard lock(mutex_);
        items_[{service, account}] = std::move(stored);
    }
    void plantWithoutAccount(const std::string& service, std::string label) {
        std::lock_guard lock(mutex_);
        accountless_.emplace_back(service, std::move(label));
    }
    std::optional<std::string> readProblem(const std::string& service) override {
        std::lock_guard lock(mutex_);
        (void)service;
        if (locked_) return std::string(lockedProblem);
        if (!answering_) return std::string(silentProblem);
        return readProblem_;
    }
    void setAccessObserver(std::function<void()> observer) override {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }
    static constexpr const char* lockedProblem =
        "the login keyring is locked - the paired phones in it cannot be read until it is unlocked";
    // Locked, as a keyring: the items are there but nothing reads them, and the observer hears of each change
    // (on the caller's thread).
    void setLocked(bool locked) { changeAccess(locked_, locked); }
    static constexpr const char* silentReason = "the login keyring does not answer (Timeout was reached)";
    static constexpr const char* silentProblem =
        "the login keyring does not answer (Timeout was reached) - the paired phones cannot be read";
    // Not answering, as a keyring whose service is stopped: nothing reads or writes, it is neither open nor
    // locked, and opening it fails; the observer hears of each change (on the caller's thread).
    void setAnswering(bool answering) { changeAccess(answering_, answering); }
    // Whether it says its service is there (none: it cannot tell, so a trust store probes it with a write);
    // the observer hears of each change (on the caller's thread).
    void setPresent(std::optional<bool> present) {
        std::function<void()> observer;
        {
            std::lock_guard lock(mutex_);
            present_ = present;
            observer = observer_;
        }
        if (observer) observer();
    }
    std::optional<bool> isPresent() override {
        std::lock_guard lock(mutex_);
        return present_;
    }
    // Says this problem when asked why the items cannot be read (none: they can).
    void setReadProblem(std::optional<std::string> problem) {
        std::lock_guard lock(mutex_);
        readProblem_ = std::move(problem);
    }
    // What the next stores say of when their items were made (seconds since 1970); none says nothing.
    void stampCreated(std::optional<int64_t> created) {
        std::lock_guard lock(mutex_);
        stamp_ = created;
    }
    // open() answers this instead of unlocking.
    void answerOpen(std::optional<Opening> answer) {
        std::lock_guard lock(mutex_);
        openAnswer_ = std::move(answer);
    }
    int opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // Every later store fails with this status (0 switches failures off).
    void failStores(int32_t status) {
        std::lock_guard lock(mutex_);
        failStoresWith_ = status;
    }
    // The next store keeps a corrupted copy of its secret, as a keychain that loses data would.
    void garbleNextStore() {
        std::lock_guard lock(mutex_);
        garbleNextStore_ = true;
    }
    std::map<std::string, Stored> items(const std::string& service) const {
        std::lock_guard lock(mutex_);
        std::map<std::string, Stored> out;
        for (const auto& [key, stored] : items_)
            if (key.first == service) out[key.second] = stored;
        return out;
    }

private:
    // Sets one of the switches readProblem answers by, and tells the observer outside the lock.
    void changeAccess(bool& field, bool value) {
        std::function<void()> observer;
        {
            std::lock_guard lock(mutex_);
            field = value;
            observer = observer_;
        }
        if (observer) observer();
    }
    // Why this read fails, if it does; under the lock.
    std::optional<std::string> failingRead() {
        if (!readsFail_ || readsFailLeft_ == 0) return std::nullopt;
        if (readsFailLeft_ > 0) --readsFailLeft_;
        return readsFail_;
    }
    std::optional<int64_t> createdOf(const std::pair<std::string, std::string>& key) const {
        const auto found = created_.find(key);
        if (found == created_.end()) return std::nullopt;
        return found->second;
    }

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Stored> items_;
    std::vector<std::pair<std::string, std::string>> accountless_;
    int32_t failStoresWith_ = 0;
    bool garbleNextStore_ = false;
    std::optional<std::string> readProblem_;
    std::optional<std::string> readsFail_;
    int readsFailLeft_ = -1;
    int reads_ = 0;
    bool locked_ = false;
    std::optional<std::string> withheld_;
    bool unlockable_ = true;
    bool answering_ = true;
    std::optional<bool> present_;
    std::optional<Opening> openAnswer_;
    std::optional<int64_t> stamp_;
    std::map<std::pair<std::string, std::string>, int64_t> created_;
    int opened_ = 0;
    std::function<void()> observer_;
    std::function<void()> afterNextStore_;
    std::function<void()> beforeNextReadAll_;
};

} // namespace velto::test
