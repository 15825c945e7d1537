#include "VeltoMacKit/surfaces/AppUsageTracker.h"

#include "VeltoMacKit/deck/LocalizedCompare.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace velto {

namespace {

using Json = UserDefaults::Value;

// Seconds from the reference date, some three thousand years either way: well inside the clock's range.
constexpr double kLatestStoredDate = 1e11;

double referenceSeconds(AppUsageTracker::Time t) {
    const auto sinceEpoch = std::chrono::duration<double>(t.time_since_epoch());
    return (sinceEpoch - AppUsageTracker::referenceDateFromUnixEpoch).count();
}

AppUsageTracker::Time fromReferenceSeconds(double seconds) {
    const auto sinceEpoch =
        std::chrono::duration<double>(seconds) + AppUsageTracker::referenceDateFromUnixEpoch;
    return AppUsageTracker::Time(std::chrono::duration_cast<AppUsageTracker::Time::duration>(sinceEpoch));
}

// Heavier first; equal weights by identifier.
bool ranksBefore(const AppUsageTracker::Score& a, const AppUsageTracker::Score& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return localizedStandardLess(a.bundleID, b.bundleID);
}

// A map of identifiers to finite numbers, else none.
std::optional<std::map<std::string, double>> numberMap(const Json* value) {
    if (!value || !value->is_object()) return std::nullopt;
    std::map<std::string, double> out;
    for (const auto& [key, number] : value->items()) {
        if (!number.is_number()) return std::nullopt;
        const double v = number.get<double>();
        if (!std::isfinite(v)) return std::nullopt;
        out.emplace(key, v);
    }
    return out;
}

} // namespace

AppUsageTracker::AppUsageTracker(std::shared_ptr<UserDefaults> defaults, std::string storageKey,
                                 std::string ownBundleID, Counts counts)
    : defaults_(std::move(defaults))
    , storageKey_(std::move(storageKey))
    , ownBundleID_(std::move(ownBundleID))
    , counts_(std::move(counts)) {
    load();
}

double AppUsageTracker::decayed(double weight, Time lastUsed, Time now) {
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - lastUsed).count());
    return weight * std::pow(dailyDecay, elapsed / secondsPerDay);
}

void AppUsageTracker::load() {
    const auto stored = defaults_ ? defaults_->value(storageKey_) : std::nullopt;
    if (!stored || !stored->is_object()) return;
    const auto find = [&](const char* key) -> const Json* {
        const auto it = stored->find(key);
        return it == stored->end() ? nullptr : &*it;
    };
    const auto weights = numberMap(find("weights"));
    const auto dates = numberMap(find("dates"));
    if (!weights || !dates) return;
    for (const auto& [id, weight] : *weights) {
        const auto date = dates->find(id);
        // A date the clock cannot hold (a damaged value) counts as missing.
        if (date != dates->end() && std::abs(date->second) < kLatestStoredDate)
            records_[id] = Record{weight, fromReferenceSeconds(date->second)};
    }
}

void AppUsageTracker::record(const RunningApplication& app, Time now) {
    if (app.activationPolicy != RunningApplication::ActivationPolicy::regular || !app.bundleID) return;
    if (counts_ && !counts_(app)) return;
    record(*app.bundleID, now);
}

void AppUsageTracker::record(const std::string& bundleID, Time now) {
    if (bundleID.empty() || bundleID == ownBundleID_) return;
    const auto found = records_.find(bundleID);
    const double weight =
        found == records_.end() ? 1.0 : decayed(found->second.weight, found->second.lastUsed, now) + 1;
    records_[bundleID] = Record{weight, now};
    prune(now);
    save();
}

void AppUsageTracker::prune(Time now) {
    std::erase_if(records_, [&](const auto& entry) {
        return decayed(entry.second.weight, entry.second.lastUsed, now) < forgottenWeight;
    });
    if (records_.size() <= capacity) return;
    const auto ranked = scores(now);
    std::set<std::string> kept;
    for (std::size_t i = 0; i < capacity && i < ranked.size(); ++i)
        kept.insert(ranked[i].bundleID);
    std::erase_if(records_, [&](const auto& entry) { return !kept.contains(entry.first); });
}

void AppUsageTracker::save() {
    if (!defaults_) return;
    Json weights = Json::object();
    Json dates = Json::object();
    for (const auto& [id, record] : records_) {
        weights[id] = record.weight;
        dates[id] = referenceSeconds(record.lastUsed);
    }
    Json stored = Json::object();
    stored["weights"] = std::move(weights);
    stored["dates"] = std::move(dates);
    defaults_->set(storageKey_, std::move(stored));
}

std::vector<AppUsageTracker::Score> AppUsageTracker::scores(Time now) const {
    std::vector<Score> out;
    for (const auto& [id, record] : records_) {
        const double weight = decayed(record.weight, record.lastUsed, now);
        if (weight >= forgottenWeight) out.push_back(Score{id, weight, record.lastUsed});
    }
    std::sort(out.begin(), out.end(), ranksBefore);
    return out;
}

std::vector<std::string> AppUsageTracker::mostUsed(Time now, std::span<const std::string> among) const {
    const auto ranking = scores(now);
    std::map<std::string, const Score*> byID;
    for (const auto& s : ranking)
        byID.emplace(s.bundleID, &s);
    const std::set<std::string> shown(among.begin(), among.end());
    std::set<std::string> chosen;
    std::vector<const Score*> picked;

    // The apps shown now keep their places first.
    for (std::size_t i = 0; i < among.size() && i < capacity; ++i) {
        const auto score = byID.find(among[i]);
        if (picked.size() < shownApps && score != byID.end() && chosen.insert(among[i]).second)
            picked.push_back(score->second);
    }
    // Free places go to the heaviest others.
    for (const auto& s : ranking)
        if (picked.size() < shownApps && chosen.insert(s.bundleID).second) picked.push_back(&s);
    // A shown app gives way only to one that clearly leads it.
    for (const auto& challenger : ranking) {
        if (chosen.contains(challenger.bundleID)) continue;
        const Score** weakest = nullptr;
        for (auto& place : picked)
            if (shown.contains(place->bundleID) && (!weakest || place->weight < (*weakest)->weight))
                weakest = &place;
        if (!weakest) break;
        if (challenger.weight > displacementMargin * (*weakest)->weight) {
            chosen.erase((*weakest)->bundleID);
            *weakest = &challenger;
            chosen.insert(challenger.bundleID);
        }
    }

    std::vector<std::string> out;
    for (const auto* s : picked)
        out.push_back(s->bundleID);
    std::sort(out.begin(), out.end(), localizedStandardLess);
    return out;
}

} // namespace velto
