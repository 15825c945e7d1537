/*
 * Keeps settings in process memory, with one mutex guarding both the values and the write count,
 * so threads can share an instance.
 */
#pragma once

#include "VeltoMacKit/UserDefaults.h"

#include <map>
#include <mutex>
#include <string>

namespace velto::test {

// User defaults kept in a map, with a count of writes.
class InMemoryUserDefaults final : public UserDefaults {
public:
    std::optional<Value> value(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        // Returns a copy, which stays valid after the lock is released.
        return it->second;
    }
    void set(std::string_view key, Value value) override {
        std::lock_guard lock(mutex_);
        values_.insert_or_assign(std::string(key), std::move(value));
        // Counts even when the stored value is unchanged.
        ++writes_;
    }
    void remove(std::string_view key) override {
        std::lock_guard lock(mutex_);
        // Removing an absent key is not counted: set, remove, remove gives 2.
        if (values_.erase(std::string(key)) > 0) ++writes_;
    }

    int writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    mutable std::mutex mutex_;
    // The transparent comparator lets value() search by string_view without building a string.
    std::map<std::string, Value, std::less<>> values_;
    int writes_ = 0;
};

} // namespace velto::test
