#include "platform/linux/SecretServiceStore.h"

#include "platform/linux/SecretServiceItems.h"
#include "platform/linux/SecretServicePrompt.h"

#include <fmt/format.h>
#include <gio/gio.h>

namespace velto {

namespace {

using State = SecretServiceAccess::State;

// Longer than the watch waits for the keyring itself.
constexpr int kFirstAnswerWaitMs = 12000;

// Reads and writes go to the keyring only once it is known to be there and unlocked, or not made yet: then
// there is nothing to find, and searching asks nobody anything.
bool usable(State state) {
    return state == State::open || state == State::noKeyring;
}

// A state that may pass by itself, so that a read or a write asks again.
bool mayPass(State state) {
    return state == State::notAnswering || state == State::noService;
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
        return std::string(lockedProblem);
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
    auto& access = watch();
    access.waitForAnswer(kFirstAnswerWaitMs);
    // Said now; asked again too, so that the next look may find it answering.
    if (mayPass(access.state())) access.lookNow();
    if (auto problem = stateProblem()) return problem;
    std::lock_guard lock(failureMutex_);
    if (readFailure_)
        return fmt::format("the login keyring did not answer a read ({}) - the paired phones cannot be read",
                           *readFailure_);
    return std::nullopt;
}

std::string SecretServiceStore::failureReason(int32_t status) {
    if (status == noSessionBus) return "there is no session bus to reach the login keyring on";
    if (status == keyringUnavailable) {
        switch (access()) {
        case State::locked:
            return "the login keyring is locked";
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

std::optional<std::vector<SecretStore::Item>>
SecretServiceStore::searched(const std::string& service, const std::string* account, bool withSecrets) {
    if (!secretservice::sessionBusReachable()) return std::vector<Item>{};
    // Never on the GUI thread: a read may wait for the first answer about the keyring.
    watch().waitForAnswer(kFirstAnswerWaitMs);
    const State state = access();
    if (mayPass(state)) watch().lookNow();
    if (!usable(state)) return std::nullopt;
    const Call call(*this);
    const auto attrs = secretservice::attributes(service, account);
    std::string why;
    auto items = secretservice::search(attrs.get(), withSecrets, call.get(), &why);
    std::lock_guard lock(failureMutex_);
    if (items) {
        readFailure_.reset();
    } else {
        readFailure_ = why;
        // A keyring that stopped answering: the watch finds out, and says so.
        watch().lookNow();
    }
    return items;
}

std::optional<SecretStore::Item> SecretServiceStore::find(const std::string& service,
                                                          const std::string& account) {
    auto items = searched(service, &account, true);
    if (!items || items->empty()) return std::nullopt;
    return std::move(items->front());
}

std::vector<SecretStore::Item> SecretServiceStore::list(const std::string& service) {
    return searched(service, nullptr, false).value_or(std::vector<Item>{});
}

std::optional<std::vector<SecretStore::Item>> SecretServiceStore::readAll(const std::string& service) {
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
    if (outcome.status != 0) {
        std::lock_guard lock(failureMutex_);
        writeFailure_ = outcome.error;
    }
    return outcome.status;
}

int32_t SecretServiceStore::remove(const std::string& service, const std::string& account) {
    if (!secretservice::sessionBusReachable()) return noSessionBus;
    const Call call(*this);
    const State state = call.cancelled() ? State::checking : freshState();
    // Nothing kept where there is no keyring yet.
    if (state == State::noKeyring) return 0;
    if (state != State::open) return keyringUnavailable;
    const auto attrs = secretservice::attributes(service, &account);
    const auto outcome = secretservice::clear(attrs.get(), call.get());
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
    case State::locked:
        answer = secretservice::unlockKeyrings({}, call.get());
        break;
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
