#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto {

// A store of generic-password items, each named by a service and an account, with a label and secret bytes.
// Implementations are safe to call from any thread.
class SecretStore {
public:
    // What an item holds; any part may be missing from an item written by someone else.
    struct Item {
        std::optional<std::string> account;
        std::optional<std::string> label;
        std::optional<std::vector<uint8_t>> secret;
    };

    virtual ~SecretStore() = default;

    // Adds the item, or replaces the item with the same service and account in place.
    // 0 on success, otherwise the backend's non-zero status.
    virtual int32_t store(const std::string& service, const std::string& account, const std::string& label,
                          std::span<const uint8_t> secret) = 0;
    // The item with its secret; none when absent or unreadable.
    virtual std::optional<Item> find(const std::string& service, const std::string& account) = 0;
    // Every item of the service, without secrets; empty on any failure.
    virtual std::vector<Item> list(const std::string& service) = 0;
    // Removes the service's items with this account; a missing item is no error.
    virtual void remove(const std::string& service, const std::string& account) = 0;
};

} // namespace velto
