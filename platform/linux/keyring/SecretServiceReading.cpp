#include "platform/linux/keyring/SecretServiceReading.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <optional>

namespace velto::secretservice {
namespace {

using Item = SecretStore::Item;

// Why one account's copies do not give one item.
enum class Fault { conflicting, itemLocked, keyringLocked, noSecret, unreadable };

struct Verdict {
    // The item, when its copies give one.
    const FoundItem* item = nullptr;
    Fault fault = Fault::noSecret;
    // The keyrings of the copies at fault.
    std::vector<std::string> keyrings;
};

void addOnce(std::vector<std::string>& paths, const std::string& path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

bool keyringIsLocked(const Found& found, const std::string& path) {
    return std::any_of(found.keyrings.begin(), found.keyrings.end(),
                       [&](const Keyring& k) { return k.path == path && k.locked; });
}

// One account's copies: one item when they agree and every one was read; otherwise why not.
Verdict judge(const Found& found, const std::vector<const FoundItem*>& copies) {
    Verdict verdict;
    const auto fault = [&](Fault kind, auto&& which) {
        verdict.fault = kind;
        for (const auto* copy : copies)
            if (which(*copy)) addOnce(verdict.keyrings, copy->collection);
        return verdict;
    };
    if (std::any_of(copies.begin(), copies.end(), [](const FoundItem* c) { return c->unreadable; }))
        return fault(Fault::unreadable, [](const FoundItem& c) { return c.unreadable; });
    const FoundItem* first = nullptr;
    for (const auto* copy : copies) {
        if (!copy->item.secret) continue;
        if (!first) {
            first = copy;
        } else if (*copy->item.secret != *first->item.secret) {
            return fault(Fault::conflicting, [](const FoundItem& c) { return bool(c.item.secret); });
        }
    }
    // A copy that cannot be read may hold another key than the one that can: neither is taken.
    if (std::any_of(copies.begin(), copies.end(), [](const FoundItem* c) { return c->locked; })) {
        const bool inLockedKeyring = std::any_of(copies.begin(), copies.end(), [&](const FoundItem* c) {
            return c->locked && keyringIsLocked(found, c->collection);
        });
        return fault(inLockedKeyring ? Fault::keyringLocked : Fault::itemLocked,
                     [](const FoundItem& c) { return c.locked; });
    }
    if (std::any_of(copies.begin(), copies.end(), [](const FoundItem* c) { return !c->item.secret; }))
        return fault(Fault::noSecret, [](const FoundItem& c) { return !c.item.secret; });
    verdict.item = first;
    return verdict;
}

// The keyrings' names with a verb that agrees: "the Login keyring holds", "the Login and Work keyrings hold".
std::string keyringsThat(const std::vector<std::string>& labels, const char* one, const char* several) {
    return keyringsNamed(labels) + " " + (labels.size() > 1 ? several : one);
}

// Why `count` accounts are not read for this fault, in the words the user is told.
CannotTell why(Fault fault, const std::vector<std::string>& labels, std::size_t count) {
    switch (fault) {
    case Fault::conflicting:
        return {keyringsThat(labels, "holds", "hold") + " two different keys for " +
                    (count > 1 ? fmt::format("each of {} paired phones - pair those phones", count)
                               : std::string("one paired phone - pair that phone")) +
                    " again to keep one of them",
                false, true};
    case Fault::itemLocked:
        return {count > 1 ? keyringsThat(labels, "keeps", "keep") +
                                fmt::format(" the keys of {} paired phones locked - unlock them to let Velto "
                                            "read them",
                                            count)
                          : keyringsThat(labels, "keeps", "keep") +
                                " the key of a paired phone locked - unlock it to let Velto read it",
                true, false};
    case Fault::keyringLocked:
        return {lockedProblem(labels), true, false};
    case Fault::noSecret:
        return {keyringsThat(labels, "did", "did") + " not give every key " +
                    (labels.size() > 1 ? "they" : "it") + " holds - the paired phones wait for it",
                false, false};
    case Fault::unreadable:
        return {
            keyringsThat(labels, "holds", "hold") +
                " an item of Velto's whose attributes do not read as text - which phone it pairs cannot be "
                "told",
            false, false};
    }
    return {};
}

std::vector<std::string> pathsOf(const std::vector<Keyring>& keyrings) {
    std::vector<std::string> paths;
    for (const auto& keyring : keyrings)
        paths.push_back(keyring.path);
    return paths;
}

// Why an account not found may still be kept; none when what was searched is all there is.
std::optional<std::string> othersUnknownOf(const Found& found) {
    if (found.everywhere) return std::nullopt;
    if (!found.unsearched.empty()) {
        const auto labels = labelsOf(found, pathsOf(found.unsearched));
        const bool several = labels.size() > 1;
        return fmt::format("{} {} locked - a paired phone kept in {} cannot be read until {} unlocked",
                           keyringsNamed(labels), several ? "are" : "is", several ? "them" : "it",
                           several ? "they are" : "it is");
    }
    if (found.keyrings.empty() && found.defaultKeyring.empty())
        return std::string("no keyring is open in the keyring service - a paired phone kept in one that is "
                           "closed cannot be read");
    return std::nullopt;
}

} // namespace

std::string keyringsNamed(const std::vector<std::string>& labels) {
    if (labels.empty()) return "the keyring";
    std::string names;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) names += i + 1 == labels.size() ? " and " : ", ";
        names += labels[i].empty() ? std::string("unnamed") : labels[i];
    }
    return fmt::format("the {} keyring{}", names, labels.size() > 1 ? "s" : "");
}

std::string lockedProblem(const std::vector<std::string>& labels) {
    const bool several = labels.size() > 1;
    return fmt::format("{} {} locked - the paired phones in {} cannot be read until {} unlocked",
                       keyringsNamed(labels), several ? "are" : "is", several ? "them" : "it",
                       several ? "they are" : "it is");
}

std::vector<std::string> labelsOf(const Found& found, const std::vector<std::string>& paths) {
    std::vector<std::string> labels;
    for (const auto& path : paths) {
        const auto keyring = std::find_if(found.keyrings.begin(), found.keyrings.end(),
                                          [&](const Keyring& k) { return k.path == path; });
        labels.push_back(keyring != found.keyrings.end() ? keyring->label : std::string());
    }
    return labels;
}

Lookup<Item> itemOf(const Found& found) {
    if (found.items.empty()) {
        if (auto others = othersUnknownOf(found)) return Lookup<Item>::unknown(std::move(*others), true);
        return Lookup<Item>::absent();
    }
    // Searched by its account: every item found is a copy of it, one whose attributes do not read included.
    std::vector<const FoundItem*> copies;
    for (const auto& item : found.items)
        copies.push_back(&item);
    const auto verdict = judge(found, copies);
    if (verdict.item) return Lookup<Item>::found(verdict.item->item);
    return Lookup<Item>::unknown(why(verdict.fault, labelsOf(found, verdict.keyrings), 1));
}

SecretStore::ItemsRead itemsOf(const Found& found, const std::vector<std::string>& holders,
                               std::vector<std::string>* withheldBy) {
    SecretStore::ItemsRead read;
    // Each account's copies, in the order the search found them.
    std::vector<std::string> accounts;
    std::map<std::string, std::vector<const FoundItem*>> copies;
    std::vector<const FoundItem*> unowned;
    for (const auto& item : found.items) {
        if (item.unreadable || !item.item.account) {
            if (item.unreadable) unowned.push_back(&item);
            continue;
        }
        if (!copies.contains(*item.item.account)) accounts.push_back(*item.item.account);
        copies[*item.item.account].push_back(&item);
    }
    // Accounts not read, by fault, with the keyrings at fault.
    std::map<Fault, std::pair<std::size_t, std::vector<std::string>>> faults;
    for (const auto& account : accounts) {
        const auto verdict = judge(found, copies[account]);
        if (verdict.item) {
            read.items.push_back(verdict.item->item);
            continue;
        }
        read.unread.push_back(account);
        auto& [count, keyrings] = faults[verdict.fault];
        ++count;
        for (const auto& keyring : verdict.keyrings)
            addOnce(keyrings, keyring);
    }
    if (!unowned.empty()) {
        auto& [count, keyrings] = faults[Fault::unreadable];
        for (const auto* item : unowned) {
            ++count;
            addOnce(keyrings, item->collection);
        }
    }
    // A keyring left unsearched is said where it is known to hold items, or where nothing could be read at
    // all (the items may well be there) unless it may keep nothing for the service and another keyring was
    // read; otherwise it only keeps any other phone from being taken for unpaired, until a phone turned away
    // shows it holds one. A keyring kept in memory only is no place the items could have been read from.
    std::vector<std::string> withholding;
    for (const auto& keyring : found.unsearched)
        if (std::find(holders.begin(), holders.end(), keyring.path) != holders.end())
            withholding.push_back(keyring.path);
    const bool anyRead = std::any_of(found.keyrings.begin(), found.keyrings.end(), [&](const Keyring& k) {
        return !k.locked && k.path != found.sessionKeyring;
    });
    if (withholding.empty() && read.items.empty() && read.unread.empty() && unowned.empty() &&
        !(anyRead && found.lockedMayServeNone))
        withholding = pathsOf(found.unsearched);
    if (withheldBy) *withheldBy = withholding;
    if (!withholding.empty()) {
        auto& [count, keyrings] = faults[Fault::keyringLocked];
        ++count;
        for (const auto& keyring : withholding)
            addOnce(keyrings, keyring);
    }

    std::vector<std::string> sentences;
    CannotTell problem;
    // Locks first: the user's Unlock mends them.
    for (const Fault fault :
         {Fault::keyringLocked, Fault::itemLocked, Fault::conflicting, Fault::unreadable, Fault::noSecret}) {
        const auto at = faults.find(fault);
        if (at == faults.end()) continue;
        const auto said = why(fault, labelsOf(found, at->second.second), at->second.first);
        if (std::find(sentences.begin(), sentences.end(), said.why) == sentences.end())
            sentences.push_back(said.why);
        problem.withheld = problem.withheld || said.withheld;
        problem.conflicting = problem.conflicting || said.conflicting;
    }
    if (!sentences.empty()) {
        for (std::size_t i = 0; i < sentences.size(); ++i)
            problem.why += (i > 0 ? "; " : "") + sentences[i];
        read.problem = std::move(problem);
    }
    read.othersUnknown = othersUnknownOf(found);
    if (!read.othersUnknown && !unowned.empty())
        read.othersUnknown =
            why(Fault::unreadable, labelsOf(found, faults[Fault::unreadable].second), unowned.size()).why;
    return read;
}

} // namespace velto::secretservice
