#include "net/TxtRecord.h"

#include "VeltoCore/base/Precondition.h"

#include <algorithm>

namespace velto {
namespace {

bool sameKey(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool isValidKey(std::string_view key) {
    return !key.empty() &&
           std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '='; });
}

} // namespace

TxtRecord TxtRecord::fromStrings(const std::vector<std::string>& strings) {
    TxtRecord record;
    for (const std::string& s : strings) {
        const auto equals = s.find('=');
        if (s.empty() || equals == 0) continue;
        if (equals == std::string::npos)
            record.entries_.push_back({s, std::nullopt});
        else
            record.entries_.push_back({s.substr(0, equals), s.substr(equals + 1)});
    }
    return record;
}

void TxtRecord::set(std::string_view key, std::string_view value) {
    precondition(isValidKey(key), "a TXT key is printable ASCII without '='");
    for (Entry& e : entries_)
        if (sameKey(e.key, key)) {
            e.value = std::string(value);
            return;
        }
    entries_.push_back({std::string(key), std::string(value)});
}

const TxtRecord::Entry* TxtRecord::find(std::string_view key) const {
    for (const Entry& e : entries_)
        if (sameKey(e.key, key)) return &e;
    return nullptr;
}

std::optional<std::string> TxtRecord::value(std::string_view key) const {
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    return e->value.value_or(std::string());
}

bool TxtRecord::contains(std::string_view key) const {
    return find(key) != nullptr;
}

std::vector<std::string> TxtRecord::strings() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_)
        out.push_back(e.value ? e.key + "=" + *e.value : e.key);
    return out;
}

bool TxtRecord::fitsOnWire() const {
    return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) {
        return e.key.size() + (e.value ? 1 + e.value->size() : 0) <= kMaxEntrySize;
    });
}

} // namespace velto
