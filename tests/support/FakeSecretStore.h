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

    int32_t store(const std::string& service, const std::string& account, const std::string& label,
                  std::span<const uint8_t> secret) override {
        std::lock_guard lock(mutex_);
        if (failStoresWith_ != 0) return failStoresWith_;
        std::vector<uint8_t> kept(secret.begin(), secret.end());
        if (garbleNextStore_ && !kept.empty()) {
            garbleNextStore_ = false;
            kept[0] ^= 0xFF;
        }
        items_[{service, account}] = Stored{label, std::move(kept)};
        return 0;
    }

    std::optional<Item> find(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (locked_) return std::nullopt;
        const auto found = items_.find({service, account});
        if (found == items_.end()) return std::nullopt;
        return Item{account, found->second.label, found->second.secret};
    }

    std::vector<Item> list(const std::string& service) override {
        std::lock_guard lock(mutex_);
        std::vector<Item> out;
        if (locked_) return out;
        for (const auto& [key, stored] : items_)
            if (key.first == service) out.push_back(Item{key.second, stored.label, std::nullopt});
        for (const auto& [s, label] : accountless_)
            if (s == service) out.push_back(Item{std::nullopt, label, std::nullopt});
        return out;
    }

    void remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        items_.erase({service, account});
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
        return readProblem_;
    }
    void setAccessObserver(std::function<void()> observer) override {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }
    static constexpr const char* lockedProblem =
        "the login keyring is locked - unlock it to use the paired phones";
    // Locked, as a keyring: the items are there but nothing reads them, and the observer hears of each change
    // (on the caller's thread).
    void setLocked(bool locked) {
        std::function<void()> observer;
        {
            std::lock_guard lock(mutex_);
            locked_ = locked;
            observer = observer_;
        }
        if (observer) observer();
    }
    // Says this problem when asked why the items cannot be read (none: they can).
    void setReadProblem(std::optional<std::string> problem) {
        std::lock_guard lock(mutex_);
        readProblem_ = std::move(problem);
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
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Stored> items_;
    std::vector<std::pair<std::string, std::string>> accountless_;
    int32_t failStoresWith_ = 0;
    bool garbleNextStore_ = false;
    std::optional<std::string> readProblem_;
    bool locked_ = false;
    std::function<void()> observer_;
};

} // namespace velto::test
