#include "platform/linux/keyring/SecretServiceStore.h"

#include "platform/linux/keyring/SecretServiceItems.h"
#include "platform/linux/keyring/SecretServicePrompt.h"

#include <algorithm>
#include <fmt/format.h>
#include <gio/gio.h>

namespace velto {

namespace {

using State = SecretServiceAccess::State;

// Longer than the watch waits for the keyring itself.
constexpr int kFirstAnswerWaitMs = 12000;

// A state that may pass by itself, so that a write asks again.
bool mayPass(State state) {
    return state == State::notAnswering || state == State::noService;
}

// The keyrings of `paths` that are locked, as last seen.
std::vector<SecretServiceAccess::Keyring> lockedAmong(const std::vector<SecretServiceAccess::Keyring>& seen,
                                                      const std::vector<std::string>* paths = nullptr) {
    std::vector<SecretServiceAccess::Keyring> locked;
    for (const auto& keyring : seen)
        if (keyring.locked &&
            (!paths || std::find(paths->begin(), paths->end(), keyring.path) != paths->end()))
            locked.push_back(keyring);
    return locked;
}

std::vector<std::string> labelsOf(const std::vector<SecretServiceAccess::Keyring>& keyrings) {
    std::vector<std::string> labels;
    for (const auto& keyring : keyrings)
        labels.push_back(keyring.label);
    return labels;
}

using Item = SecretStore::Item;

// One item per account: copies that hold the same secret (or whose secrets were not asked for) are one item;
// copies that hold different secrets cannot tell which one is the account's, and a read of them cannot tell
// at all. Items without an account are kept as they are.
Lookup<std::vector<Item>> onePerAccount(std::vector<Item> items) {
    std::vector<Item> kept;
    for (auto& item : items) {
        const auto same = std::find_if(kept.begin(), kept.end(), [&](const Item& k) {
            return item.account && k.account == item.account;
        });
        if (same == kept.end()) {
            kept.push_back(std::move(item));
            continue;
        }
        if (same->secret != item.secret)
            return Lookup<std::vector<Item>>::unknown(CannotTell{
                "the login keyring holds two different keys for one paired phone - pair that phone "
                "again to keep one of them",
                false, true});
    }
    return Lookup<std::vector<Item>>::found(std::move(kept));
}

} // namespace

class SecretServiceStore::Call {
public:
    // An open() is cut short by stopOpening() too.
    enum class Kind { other, opening };

    explicit Call(SecretServiceStore& store, Kind kind = Kind::other)
        : store_(store)
        , cancellable_(g_cancellable_new()) {
        std::lock_guard lock(store_.callsMutex_);
        if (store_.stopped_)
            g_cancellable_cancel(cancellable_);
        else
            store_.calls_.emplace(cancellable_, kind == Kind::opening);
    }
    ~Call() {
        {
            std::lock_guard lock(store_.callsMutex_);
            store_.calls_.erase(cancellable_);
        }
        g_object_unref(cancellable_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* get() const { return cancellable_; }
    bool cancelled() const { return g_cancellable_is_cancelled(cancellable_); }

private:
    SecretServiceStore& store_;
    GCancellable* cancellable_;
};

std::string SecretServiceStore::keyringsNamed(const std::vector<std::string>& labels) {
    if (labels.empty()) return "the login keyring";
    std::string names;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) names += i + 1 == labels.size() ? " and " : ", ";
        names += labels[i].empty() ? std::string("unnamed") : labels[i];
    }
    return fmt::format("the {} keyring{}", names, labels.size() > 1 ? "s" : "");
}

std::string SecretServiceStore::lockedProblem(const std::vector<std::string>& labels) {
    const bool several = labels.size() > 1;
    return fmt::format("{} {} locked - the paired phones in {} cannot be read until {} unlocked",
                       keyringsNamed(labels), several ? "are" : "is", several ? "them" : "it",
                       several ? "they are" : "it is");
}

SecretServiceStore::SecretServiceStore() = default;

SecretServiceStore::~SecretServiceStore() {
    watch_.reset();
}

void SecretServiceStore::stopAsking() {
    {
        std::lock_guard lock(callsMutex_);
        stopped_ = true;
        for (const auto& [call, opening] : calls_)
            g_cancellable_cancel(call);
    }
    if (auto* watch = started_.load()) watch->interruptWaits();
}

void SecretServiceStore::stopOpening() {
    std::lock_guard lock(callsMutex_);
    for (const auto& [call, opening] : calls_)
        if (opening) g_cancellable_cancel(call);
}

SecretServiceAccess& SecretServiceStore::watch() {
    std::call_once(watchStarted_, [this] {
        watch_ = std::make_unique<SecretServiceAccess>([this] {
            std::lock_guard lock(observerMutex_);
            if (observer_) observer_();
        });
        started_ = watch_.get();
        // Stopped already: nothing waits on its answers.
        std::lock_guard lock(callsMutex_);
        if (stopped_) watch_->interruptWaits();
    });
    return *watch_;
}

SecretServiceAccess::State SecretServiceStore::access() {
    return watch().state();
}

void SecretServiceStore::setAccessObserver(std::function<void()> observer) {
    {
        std::lock_guard lock(observerMutex_);
        observer_ = std::move(observer);
    }
    watch();
}

State SecretServiceStore::freshState() {
    auto& access = watch();
    access.waitForAnswer(kFirstAnswerWaitMs);
    if (mayPass(access.state())) access.lookNowAndWait(kFirstAnswerWaitMs);
    return access.state();
}

std::optional<bool> SecretServiceStore::isPresent() {
    return SecretServiceAccess::serviceOnBus();
}

std::optional<std::string> SecretServiceStore::stateProblem() {
    auto& access = watch();
    switch (access.state()) {
    case State::checking:
        return std::string("the login keyring has not answered yet - the paired phones wait for it");
    case State::locked:
        return lockedProblem(labelsOf(lockedAmong(access.keyrings())));
    case State::notAnswering:
        return fmt::format("the login keyring does not answer ({}) - the paired phones cannot be read",
                           access.error());
    case State::noService:
        return std::string("the keyring service has left the session - the paired phones cannot be read");
    case State::open:
    case State::noKeyring:
        break;
    }
    return std::nullopt;
}

std::optional<std::string> SecretServiceStore::readProblem(const std::string&) {
    // A keyring that does not answer is asked again at the watch's own pace, not at every read.
    watch().waitForAnswer(kFirstAnswerWaitMs);
    return stateProblem();
}

std::string SecretServiceStore::failureReason(int32_t status) {
    if (status == noSessionBus) return "there is no session bus to reach the login keyring on";
    if (status == secretservice::locked) {
        std::lock_guard lock(failureMutex_);
        return lockedFailure_;
    }
    if (status == keyringUnavailable) {
        switch (access()) {
        case State::locked: {
            const auto locked = labelsOf(lockedAmong(watch().keyrings()));
            return fmt::format("{} {} locked", keyringsNamed(locked), locked.size() > 1 ? "are" : "is");
        }
        case State::noKeyring:
            return "there is no login keyring yet";
        case State::checking:
            return "the login keyring has not answered yet";
        case State::notAnswering:
            return fmt::format("the login keyring does not answer ({})", watch().error());
        case State::noService:
            return "the keyring service has left the session";
        case State::open:
            return "Velto is quitting";
        }
    }
    std::lock_guard lock(failureMutex_);
    return writeFailure_.empty() ? fmt::format("the login keyring refused it (status {})", status)
                                 : fmt::format("the login keyring refused it ({})", writeFailure_);
}

std::vector<std::string> SecretServiceStore::lockedLabels(const std::vector<std::string>& holding,
                                                          const std::vector<std::string>& locked,
                                                          bool whole) {
    auto& access = watch();
    // A keyring seen to hold items for the first time is looked at now: its lock is followed from then on,
    // and its name is known. After a read of all the items, only the keyrings that hold some are followed:
    // one that held them once and locks now withholds nothing.
    const bool changed = whole ? access.followOnly(holding) : access.follow(holding);
    if (changed && (whole || !locked.empty())) access.lookNowAndWait(kFirstAnswerWaitMs);
    return labelsOf(lockedAmong(access.keyrings(), &locked));
}

std::string SecretServiceStore::lockedWords(const std::vector<std::string>& collections) {
    auto& access = watch();
    // Followed from now on, and looked at now, so that its name is known and its unlock is heard.
    access.follow(collections);
    access.lookNowAndWait(kFirstAnswerWaitMs);
    auto labels = labelsOf(lockedAmong(access.keyrings(), &collections));
    if (labels.empty()) labels = labelsOf(lockedAmong(access.keyrings()));
    return fmt::format("{} {} locked", keyringsNamed(labels), labels.size() > 1 ? "are" : "is");
}

Lookup<std::vector<SecretStore::Item>>
SecretServiceStore::searched(const std::string& service, const std::string* account, bool withSecrets) {
    using Items = Lookup<std::vector<Item>>;
    if (!secretservice::sessionBusReachable()) return Items::unknown(failureReason(noSessionBus));
    // Never on the GUI thread: a read may wait for the first answer about the keyring.
    auto& access = watch();
    access.waitForAnswer(kFirstAnswerWaitMs);
    // A keyring that does not answer is asked again at the watch's own pace; nothing is searched meanwhile.
    if (const State state = access.state(); state == State::checking || mayPass(state))
        return Items::unknown(*stateProblem());
    const auto attrs = secretservice::attributes(service, account);
    // Twice at most: an item found whose secret did not come (it went meanwhile, or a keyring locked and
    // unlocked again) is searched for again.
    for (int attempt = 0;; ++attempt) {
        std::optional<secretservice::Found> found;
        std::string why;
        bool cutShort = false;
        {
            const Call call(*this);
            found = secretservice::search(attrs.get(), withSecrets, call.get(), &why);
            cutShort = call.cancelled();
        }
        if (!found) {
            // Counted as a keyring that does not answer: asked again after its pause, and read again then.
            // One cut short at the end of the process says nothing of the keyring.
            if (!cutShort) access.readFailed(why);
            return Items::unknown(fmt::format(
                "the login keyring did not answer a read ({}) - the paired phones cannot be read", why));
        }
        access.readSucceeded();
        const auto locked = lockedLabels(found->collections, found->lockedCollections, account == nullptr);
        if (!withSecrets || found->withoutSecret == 0) return onePerAccount(std::move(found->items));
        // Items there but without their secrets: what they hold is withheld, not absent.
        if (!locked.empty()) return Items::unknown(lockedProblem(locked), true);
        if (attempt > 0)
            return Items::unknown(
                "the login keyring did not give every key it holds - the paired phones wait for it",
                !found->lockedCollections.empty());
    }
}

Lookup<SecretStore::Item> SecretServiceStore::find(const std::string& service, const std::string& account) {
    auto items = searched(service, &account, true);
    if (items.isUnknown()) return Lookup<Item>::unknown(items.problem());
    if (items->empty()) return Lookup<Item>::absent();
    // One account: what is left is one item.
    return Lookup<Item>::found(std::move(items.value().front()));
}

Lookup<std::vector<SecretStore::Item>> SecretServiceStore::list(const std::string& service) {
    return searched(service, nullptr, false);
}

Lookup<std::vector<SecretStore::Item>> SecretServiceStore::readAll(const std::string& service) {
    return searched(service, nullptr, true);
}

int32_t SecretServiceStore::store(const std::string& service, const std::string& account,
                                  const std::string& label, std::span<const uint8_t> secret) {
    if (!secretservice::sessionBusReachable()) return noSessionBus;
    const Call call(*this);
    // Only into a keyring that is there and open: making or unlocking one is for open(), which the user
    // asked for.
    if (call.cancelled() || freshState() != State::open) return keyringUnavailable;
    const auto attrs = secretservice::attributes(service, &account);
    const auto outcome =
        secretservice::store(attrs.get(), label, secret, "application/octet-stream", call.get());
    if (outcome.status == secretservice::locked) {
        // Locked since it was last looked at: nothing written, nobody asked, and the lock said.
        auto words = lockedWords(outcome.lockedCollections);
        std::lock_guard lock(failureMutex_);
        lockedFailure_ = std::move(words);
    } else if (outcome.status != 0) {
        std::lock_guard lock(failureMutex_);
        writeFailure_ = outcome.error;
    }
    return outcome.status;
}

int32_t SecretServiceStore::remove(const std::string& service, const std::string& account) {
    if (!secretservice::sessionBusReachable()) return noSessionBus;
    const Call call(*this);
    const State state = call.cancelled() ? State::checking : freshState();
    // Without a default keyring items may still be kept in another one: removed and looked for all the same.
    if (state != State::open && state != State::noKeyring) return keyringUnavailable;
    const auto attrs = secretservice::attributes(service, &account);
    const auto outcome = secretservice::clear(attrs.get(), call.get());
    if (outcome.status == secretservice::itemsRemain && !outcome.lockedCollections.empty()) {
        // Kept by a keyring locked since it was last looked at: followed from now on, and its lock said.
        watch().follow(outcome.lockedCollections);
        watch().lookNowAndWait(kFirstAnswerWaitMs);
        if (access() == State::locked) return keyringUnavailable;
    }
    if (outcome.status != 0) {
        std::lock_guard lock(failureMutex_);
        writeFailure_ = outcome.error;
    }
    return outcome.status;
}

SecretStore::Opening SecretServiceStore::open() {
    if (!secretservice::sessionBusReachable()) return {Opening::Outcome::failed, failureReason(noSessionBus)};
    const Call call(*this, Call::Kind::opening);
    if (call.cancelled()) return {Opening::Outcome::failed, "Velto is quitting"};
    const State state = freshState();
    secretservice::Answer answer;
    switch (state) {
    case State::open:
        return {Opening::Outcome::open, {}};
    case State::noKeyring:
        answer = secretservice::makeDefaultKeyring(call.get());
        break;
    case State::locked: {
        // Every keyring that keeps the items, which need not be the default one.
        std::vector<std::string> paths;
        for (const auto& keyring : lockedAmong(watch().keyrings()))
            paths.push_back(keyring.path);
        answer = secretservice::unlockKeyrings(paths, call.get());
        break;
    }
    case State::checking:
    case State::notAnswering:
    case State::noService:
        return {Opening::Outcome::failed, failureReason(keyringUnavailable)};
    }
    // The watch hears of it by the keyring's own signals too; asked now, its answer is in when we return.
    watch().lookNowAndWait(kFirstAnswerWaitMs);
    switch (answer.asked) {
    case secretservice::Asked::done:
        return {Opening::Outcome::open, {}};
    case secretservice::Asked::dismissed:
        return {state == State::noKeyring ? Opening::Outcome::notCreated : Opening::Outcome::notUnlocked, {}};
    case secretservice::Asked::failed:
        break;
    }
    return {Opening::Outcome::failed, answer.error};
}

} // namespace velto
