#pragma once

// A HotKeyProvider with hot keys set by the test.

#include "input/HotKeyProvider.h"

#include <map>
#include <mutex>

namespace velto::test {

class FakeHotKeyProvider : public HotKeyProvider {
public:
    struct Entry {
        bool enabled = true;
        std::optional<SymbolicHotKeyValue> value;
    };

    bool isAvailable() const override {
        std::lock_guard lock(mutex_);
        return available_;
    }
    bool isEnabled(uint32_t hotKey) override {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(hotKey);
        return it != entries_.end() && it->second.enabled;
    }
    std::optional<SymbolicHotKeyValue> value(uint32_t hotKey) override {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(hotKey);
        if (it == entries_.end()) return std::nullopt;
        return it->second.value;
    }

    void setAvailable(bool available) {
        std::lock_guard lock(mutex_);
        available_ = available;
    }
    void set(uint32_t hotKey, Entry entry) {
        std::lock_guard lock(mutex_);
        entries_[hotKey] = entry;
    }
    void set(uint32_t hotKey, uint16_t keyCode, uint32_t modifiers, bool enabled = true) {
        set(hotKey, Entry{enabled, SymbolicHotKeyValue{keyCode, modifiers}});
    }

private:
    mutable std::mutex mutex_;
    bool available_ = true;
    std::map<uint32_t, Entry> entries_;
};

} // namespace velto::test
