#pragma once

// A DNS-SD TXT record: an ordered list of "key=value" strings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// Keys compare without regard to ASCII case and the first entry of a key is the one that counts, as every
// DNS-SD reader does. Values are bytes, kept exactly as given or received.
class TxtRecord {
public:
    struct Entry {
        std::string key;
        std::optional<std::string> value; // none: the key alone, without "="
        bool operator==(const Entry&) const = default;
    };

    // The longest string one entry may take on the wire.
    static constexpr std::size_t kMaxEntrySize = 255;

    TxtRecord() = default;

    // Reads the strings of a received record in their order. A string is split at its first "="; one without
    // "=" is a key without a value; an empty string or one that starts with "=" names no key and is skipped.
    static TxtRecord fromStrings(const std::vector<std::string>& strings);

    // Sets the value of a key: in place when the key is present, else as a new last entry. The key must be
    // printable ASCII without "=" (the names used here are fixed texts).
    void set(std::string_view key, std::string_view value);

    // The value of the first entry of the key; an empty text for a key without a value; none when absent.
    std::optional<std::string> value(std::string_view key) const;
    bool contains(std::string_view key) const;

    const std::vector<Entry>& entries() const { return entries_; }
    // "key=value" (or "key") per entry, in order: what goes on the wire.
    std::vector<std::string> strings() const;
    // Whether every entry fits in one TXT string.
    bool fitsOnWire() const;

    bool operator==(const TxtRecord&) const = default;

private:
    const Entry* find(std::string_view key) const;

    std::vector<Entry> entries_;
};

} // namespace velto
