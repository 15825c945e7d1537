#pragma once

#include "VeltoMacKit/studio/StudioPasswordStore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace velto::test {

// The studio's secret items in memory, as a keychain holds them: several may exist when someone else
// added them. A test may have it unable to read or to remove or add (a locked keyring's answers), and may
// hold its writes until it lets them go, as a keyring that is slow to answer does.
class FakeStudioPasswordStore final : public StudioPasswordStore {
public:
    Lookup<SecretBytes> read() override {
        std::lock_guard lock(mutex_);
        ++reads_;
        if (unreadable_) return Lookup<SecretBytes>::unknown(*unreadable_);
        if (items_.empty()) return Lookup<SecretBytes>::absent();
        return Lookup<SecretBytes>::found(SecretBytes(items_.front()));
    }
    Outcome removeAll() override {
        std::unique_lock lock(mutex_);
        ++removals_;
        waitWhileHeld(lock);
        if (stopped_) return Outcome::failed("Velto is quitting");
        if (removeFails_) return Outcome::failed(*removeFails_);
        items_.clear();
        return Outcome::done();
    }
    Outcome add(std::span<const uint8_t> secret) override {
        std::unique_lock lock(mutex_);
        if (stopped_) return Outcome::failed("Velto is quitting");
        if (addFails_) return Outcome::failed(*addFails_);
        items_.emplace_back(secret.begin(), secret.end());
        return Outcome::done();
    }

    // A write held waiting ends at once, and every later one.
    void stopAsking() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

    void plant(std::string_view text) {
        std::lock_guard lock(mutex_);
        items_.emplace_back(text.begin(), text.end());
    }
    void plantBytes(std::vector<uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(bytes));
    }
    // None answers again.
    void failReads(std::optional<std::string> why) {
        std::lock_guard lock(mutex_);
        unreadable_ = std::move(why);
    }
    void failRemovals(std::optional<std::string> why) {
        std::lock_guard lock(mutex_);
        removeFails_ = std::move(why);
    }
    void failAdds(std::optional<std::string> why) {
        std::lock_guard lock(mutex_);
        addFails_ = std::move(why);
    }
    // Writes wait until let go (half a minute at most).
    void holdWrites(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    // Whether a write waits now.
    bool writeWaiting() const {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

    std::vector<std::vector<uint8_t>> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    // Writes begun: each starts with a removal.
    int writes() const {
        std::lock_guard lock(mutex_);
        return removals_;
    }
    // Whether a held write was ended by stopAsking() rather than let go.
    bool cutShort() const {
        std::lock_guard lock(mutex_);
        return cutShort_;
    }

private:
    void waitWhileHeld(std::unique_lock<std::mutex>& lock) {
        ++waiting_;
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_ || stopped_; });
        cutShort_ |= held_ && stopped_;
        --waiting_;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<uint8_t>> items_;
    std::optional<std::string> unreadable_;
    std::optional<std::string> removeFails_;
    std::optional<std::string> addFails_;
    bool held_ = false;
    bool stopped_ = false;
    bool cutShort_ = false;
    int waiting_ = 0;
    int reads_ = 0;
    int removals_ = 0;
};

} // namespace velto::test
