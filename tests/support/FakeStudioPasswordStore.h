#pragma once

#include "VeltoMacKit/studio/StudioPasswordStore.h"

#include <mutex>
#include <string_view>

namespace velto::test {

// The studio's secret items in memory, as a keychain holds them: several may exist when someone else
// added them.
class FakeStudioPasswordStore final : public StudioPasswordStore {
public:
    std::optional<std::vector<uint8_t>> read() override {
        std::lock_guard lock(mutex_);
        ++reads_;
        if (items_.empty()) return std::nullopt;
        return items_.front();
    }
    void removeAll() override {
        std::lock_guard lock(mutex_);
        items_.clear();
    }
    void add(std::span<const uint8_t> secret) override {
        std::lock_guard lock(mutex_);
        items_.emplace_back(secret.begin(), secret.end());
    }

    void plant(std::string_view text) {
        std::lock_guard lock(mutex_);
        items_.emplace_back(text.begin(), text.end());
    }
    void plantBytes(std::vector<uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(bytes));
    }
    std::vector<std::vector<uint8_t>> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> items_;
    int reads_ = 0;
};

} // namespace velto::test
