#include "platform/linux/keyring/SecretServiceStore.h"

#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/keyring/SecretServiceConversation.h"
#include "platform/linux/keyring/SecretServiceItems.h"
#include "platform/linux/keyring/SecretServicePrompt.h"
#include "platform/linux/keyring/SecretServiceReading.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gio/gio.h>
#include <openssl/rand.h>

namespace velto {

namespace {

using State = SecretServiceAccess::State;
using secretservice::Found;
using secretservice::Scope;

// Longer than the watch waits for the keyring itself.
constexpr int kFirstAnswerWaitMs = 12000;
constexpr const char* kQuitting = "Velto is quitting";
// KeePassXC shows the Secret Service no keyring while no database is open, or none is open to it (which the
// service cannot tell apart): asked for one, it would start a new database beside the one that keeps Velto's
// keys.
constexpr const char* kNoneOpen = "KeePassXC shows Velto no database - open the one that keeps Velto's keys, "
                                  "or, where it is open, expose it to "
                                  "the Secret Service in its Database Settings (Secret Service Integration)";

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

// The database file KeePassXC names a keyring's object path after: its file's name less the extension, each
// character but a letter or a digit written as "_" and its two hex digits.
std::string databaseFileOf(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    std::string file;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '_' && i + 2 < name.size() && std::isxdigit(uint8_t(name[i + 1])) &&
            std::isxdigit(uint8_t(name[i + 2]))) {
            file += char(std::stoi(name.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            file += name[i];
        }
    }
    return file + ".kdbx";
}

void addOnce(std::vector<std::string>& paths, const std::string& path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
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
    return secretservice::keyringsNamed(labels);
}

std::string SecretServiceStore::lockedProblem(const std::vector<std::string>& labels) {
    return secretservice::lockedProblem(labels);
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
        watch_ = std::make_unique<SecretServiceAccess>([this] { tellObservers(); });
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

void SecretServiceStore::setAloneObserver(std::function<void()> observer) {
    std::lock_guard lock(observerMutex_);
    // Nothing is started for it: the watch, once the phones' reader or a call starts it, tells it too.
    aloneObserver_ = std::move(observer);
}

void SecretServiceStore::tellObservers() {
    std::lock_guard lock(observerMutex_);
    if (observer_) observer_();
    if (aloneObserver_) aloneObserver_();
}

void SecretServiceStore::setDialogParent(std::function<std::string()> window) {
    std::lock_guard lock(seenMutex_);
    dialogParent_ = std::move(window);
}

std::string SecretServiceStore::dialogParent() {
    std::function<std::string()> window;
    {
        std::lock_guard lock(seenMutex_);
        window = dialogParent_;
    }
    return window ? window() : std::string();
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

bool SecretServiceStore::isLocked() {
    {
        std::lock_guard lock(seenMutex_);
        // Items the service refuses without asking are not unlocked by asking.
        if ((!lockedItems_.empty() && !refused_) || !aloneLocked_.empty()) return true;
        // The keyring that keeps the phones is away, and no locked one may be it: no unlock brings them.
        if (!holdersSeen_.away.empty() && holdersSeen_.locked.empty()) return false;
    }
    return access() == State::locked;
}

bool SecretServiceStore::withholdsItemsOnly() {
    {
        std::lock_guard lock(seenMutex_);
        if (lockedItems_.empty()) return false;
    }
    return access() == State::open;
}

bool SecretServiceStore::isOpen() {
    {
        std::lock_guard lock(seenMutex_);
        if (!lockedItems_.empty() || !aloneLocked_.empty()) return false;
    }
    return access() == State::open;
}

std::optional<std::string> SecretServiceStore::stateProblem() {
    auto& access = watch();
    switch (access.state()) {
    case State::checking:
        return std::string("the keyring has not answered yet - the paired phones wait for it");
    case State::notAnswering:
        return fmt::format("the keyring service cannot be asked now ({}) - the paired phones cannot be read",
                           access.error());
    case State::noService:
        return std::string("the keyring service has left the session - the paired phones cannot be read");
    case State::noneOpen:
        return fmt::format("{} - the paired phones cannot be read until then", kNoneOpen);
    case State::open:
    case State::locked:
    case State::noKeyring:
    case State::noDefault:
        break;
    }
    return std::nullopt;
}

std::optional<StoreStamp> SecretServiceStore::changeStamp(const std::string&) {
    auto& access = watch();
    const auto changes = access.changes();
    if (const State state = access.state(); !changes || (state != State::open && state != State::locked))
        return std::nullopt;
    StoreStamp stamp;
    stamp.file[0] = int64_t(*changes);
    return stamp;
}

std::optional<std::string> SecretServiceStore::readProblem(const std::string&) {
    // A keyring that does not answer is asked again at the watch's own pace, not at every read.
    watch().waitForAnswer(kFirstAnswerWaitMs);
    if (auto problem = stateProblem()) return problem;
    // As last worked out, while nothing changed since: otherwise the read that follows works it out again
    // from its own search.
    const auto changes = watch().changes();
    std::lock_guard lock(seenMutex_);
    if (!changes || holdersAt_ != changes) return std::nullopt;
    return awayWords(holdersSeen_);
}

std::string SecretServiceStore::failureReason(int32_t status) {
    if (status == noSessionBus) return "there is no session bus to reach the keyring on";
    if (status == quitting) return kQuitting;
    if (status == secretservice::locked) {
        std::lock_guard lock(failureMutex_);
        return lockedFailure_;
    }
    if (status == secretservice::dismissed) return "its dialog in the keyring was dismissed";
    if (status == holderClosed)
        return awayWords(holdersSeen()).value_or("the keyring that keeps the paired phones is closed");
    if (status == keyringUnavailable) {
        switch (access()) {
        case State::noKeyring:
            return "there is no keyring yet";
        case State::noneOpen:
            return kNoneOpen;
        case State::noDefault: {
            std::vector<std::string> labels;
            for (const auto& keyring : watch().listed())
                labels.push_back(keyring.label);
            return fmt::format("the keyring service names no default keyring - make one of {} the default, "
                               "or unlock the one to keep Velto's keys in",
                               keyringsNamed(labels));
        }
        case State::checking:
            return "the keyring has not answered yet";
        case State::notAnswering:
            return fmt::format("the keyring service cannot be asked now ({})", watch().error());
        case State::noService:
            return "the keyring service has left the session";
        case State::open:
        case State::locked:
            return kQuitting;
        }
    }
    std::lock_guard lock(failureMutex_);
    if (status == secretservice::itemsRemain) return writeFailure_;
    return writeFailure_.empty() ? fmt::format("the keyring refused it (status {})", status)
                                 : fmt::format("the keyring refused it ({})", writeFailure_);
}

void SecretServiceStore::noteSeen(const Found& found, bool whole,
                                  const std::vector<std::string>& withholding) {
    std::vector<std::string> holding, lockedItems, unlockedItems;
    for (const auto& item : found.items) {
        addOnce(holding, item.collection);
        const bool keyringLocked =
            std::any_of(found.keyrings.begin(), found.keyrings.end(),
                        [&](const auto& k) { return k.path == item.collection && k.locked; });
        (item.locked && !keyringLocked ? lockedItems : unlockedItems).push_back(item.path);
    }
    std::vector<std::string> followed;
    bool lockedItemsChanged = false;
    {
        std::lock_guard lock(seenMutex_);
        if (whole) {
            // A keyring left unsearched that held items before holds them still, as far as anyone knows.
            for (const auto& keyring : found.unsearched)
                if (std::find(holders_.begin(), holders_.end(), keyring.path) != holders_.end())
                    addOnce(holding, keyring.path);
            holders_ = holding;
            // Said to withhold them only because nothing could be read at all: followed, so that its unlock
            // is heard, but not taken to hold any at the next read.
            suspects_.clear();
            for (const auto& path : withholding)
                if (std::find(holders_.begin(), holders_.end(), path) == holders_.end())
                    suspects_.push_back(path);
            lockedItemsChanged = lockedItems_ != lockedItems;
            lockedItems_ = lockedItems;
            unsearched_.clear();
            for (const auto& keyring : found.unsearched)
                unsearched_.push_back(keyring.path);
        } else {
            for (const auto& path : holding)
                addOnce(holders_, path);
            const auto before = lockedItems_;
            for (const auto& path : unlockedItems)
                std::erase(lockedItems_, path);
            for (const auto& path : lockedItems)
                addOnce(lockedItems_, path);
            lockedItemsChanged = before != lockedItems_;
        }
        followed = holders_;
        for (const auto& path : suspects_)
            addOnce(followed, path);
        for (const auto& path : aloneKeyrings_)
            addOnce(followed, path);
    }
    // A keyring seen to hold items for the first time is followed from then on, so that its lock is heard;
    // after a read of all the items, only the keyrings that hold some are: one that held them once and locks
    // now withholds nothing.
    auto& access = watch();
    {
        std::lock_guard lock(seenMutex_);
        access.setHolders(holders_);
    }
    if (whole ? access.followOnly(followed) : access.follow(followed))
        access.lookNowAndWait(kFirstAnswerWaitMs);
    if (lockedItemsChanged) {
        tellObservers();
    }
}

void SecretServiceStore::phoneTurnedAway() {
    std::vector<std::string> followed;
    {
        std::lock_guard lock(seenMutex_);
        bool added = false;
        for (const auto& path : unsearched_)
            if (std::find(holders_.begin(), holders_.end(), path) == holders_.end()) {
                holders_.push_back(path);
                added = true;
            }
        if (!added) return;
        followed = holders_;
        for (const auto& path : suspects_)
            addOnce(followed, path);
    }
    // Followed from now on: the watch finds them locked, open() unlocks them, and the next read says so.
    auto& access = watch();
    if (access.follow(followed)) access.lookNowAndWait(kFirstAnswerWaitMs);
}

std::string SecretServiceStore::lockedWords(const secretservice::Outcome& outcome) {
    auto& access = watch();
    // Followed from now on, and looked at now, so that its name is known and its unlock is heard.
    if (!outcome.lockedCollections.empty()) {
        access.follow(outcome.lockedCollections);
        access.lookNowAndWait(kFirstAnswerWaitMs);
    }
    if (!outcome.lockedItems.empty()) {
        std::lock_guard lock(seenMutex_);
        for (const auto& path : outcome.lockedItems)
            addOnce(lockedItems_, path);
    }
    std::vector<std::string> keyrings = outcome.lockedCollections;
    for (const auto& path : outcome.lockedItems)
        addOnce(keyrings, secretservice::collectionOf(path));
    const auto labels = labelsOf(keyrings);
    if (outcome.lockedCollections.empty())
        return fmt::format("{} {} the phone's key locked", keyringsNamed(labels),
                           labels.size() > 1 ? "keep" : "keeps");
    return fmt::format("{} {} locked", keyringsNamed(labels), labels.size() > 1 ? "are" : "is");
}

Lookup<Found> SecretServiceStore::searched(const std::string& service, const std::string* account,
                                           bool withSecrets, Scope scope) {
    if (!secretservice::sessionBusReachable()) return Lookup<Found>::unknown(failureReason(noSessionBus));
    // Never on the GUI thread: a read may wait for the first answer about the keyring.
    auto& access = watch();
    access.waitForAnswer(kFirstAnswerWaitMs);
    // A keyring that does not answer is asked again at the watch's own pace; nothing is searched meanwhile.
    // Nor is KeePassXC with no database open: it would answer a search of every keyring with its
    // new-database wizard.
    if (const State state = access.state();
        state == State::checking || state == State::noneOpen || mayPass(state))
        return Lookup<Found>::unknown(*stateProblem());
    const auto attrs = secretservice::attributes(service, account);
    // Twice at most: an item found whose secret did not come (it went meanwhile, or a keyring locked and
    // unlocked again) is searched for again.
    for (int attempt = 0;; ++attempt) {
        std::optional<Found> found;
        std::string why;
        bool cutShort = false;
        {
            const Call call(*this);
            found = secretservice::search(attrs.get(), withSecrets,
                                          scope == Scope::look && access.kwallet() ? Scope::lookListingLocked
                                                                                   : scope,
                                          call.get(), &why);
            cutShort = call.cancelled();
        }
        if (!found) {
            // One cut short at the end of the process says nothing of the keyring.
            if (cutShort) return Lookup<Found>::unknown(fmt::format("not read - {}", kQuitting));
            // Counted as a keyring that does not answer: asked again after its pause, and read again then.
            access.readFailed(why);
            // It may have answered, with what cannot be used (a session that does not open): `why` says
            // which.
            return Lookup<Found>::unknown(fmt::format(
                "a read of the keyring service failed ({}) - the paired phones cannot be read", why));
        }
        access.readSucceeded();
        // Named as the user knows them, whatever their lock.
        access.nameAsOpen(found->keyrings);
        access.nameAsOpen(found->unsearched);
        if (found->withoutSecret == 0 || attempt > 0) return Lookup<Found>::found(std::move(*found));
    }
}

Lookup<SecretStore::Item> SecretServiceStore::find(const std::string& service, const std::string& account) {
    auto found = searched(service, &account, true, Scope::look);
    if (found.isUnknown()) return Lookup<Item>::unknown(found.problem());
    noteSeen(found.value(), false);
    auto item = secretservice::itemOf(found.value());
    // Not found where it was looked for, while the keyring that holds the phones is closed: it may be there.
    if (item.isAbsent())
        if (auto away = awayWords(holdersNow(service))) return Lookup<Item>::unknown(std::move(*away));
    return item;
}

Lookup<SecretStore::Item> SecretServiceStore::findBeforeWrite(const std::string& service,
                                                              const std::string& account) {
    if (auto away = awayWords(holdersNow(service))) return Lookup<Item>::unknown(std::move(*away));
    // A keyring the write needs that locked since the user's Pair... (KeePassXC locks itself when idle) is
    // said as locked: a search of every keyring would bring up its unlock dialog, which nobody asked for.
    auto& access = watch();
    access.lookNowAndWait(kFirstAnswerWaitMs);
    std::vector<std::string> needed;
    {
        std::lock_guard lock(seenMutex_);
        needed = holders_;
    }
    if (const auto target = access.target(); !target.empty()) addOnce(needed, target);
    if (const auto locked = lockedAmong(access.keyrings(), &needed); !locked.empty()) {
        std::vector<std::string> labels;
        for (const auto& keyring : locked)
            labels.push_back(keyring.label);
        const bool several = labels.size() > 1;
        return Lookup<Item>::unknown(
            CannotTell{fmt::format("{} {} locked - unlock {}, then pair again", keyringsNamed(labels),
                                   several ? "are" : "is", several ? "them" : "it"),
                       true, false});
    }
    auto found = searched(service, &account, true, Scope::asked);
    if (found.isUnknown()) return Lookup<Item>::unknown(found.problem());
    noteSeen(found.value(), false);
    return secretservice::itemOf(found.value());
}

Lookup<std::vector<SecretStore::Item>> SecretServiceStore::list(const std::string& service) {
    using Items = Lookup<std::vector<Item>>;
    const auto changes = watch().changes();
    auto found = searched(service, nullptr, false, Scope::look);
    if (found.isUnknown()) return Items::unknown(found.problem());
    // What is listed while the keyring that holds the items is closed is not all there is: a forget of
    // everything would leave them there.
    if (auto away = awayWords(settleHolders(service, found.value(), changes)))
        return Items::unknown(std::move(*away));
    dropMarks(found.value());
    const auto read = secretservice::itemsOf(found.value(), {});
    // Only the accounts: an item whose account could not be read, or a keyring left unsearched, leaves the
    // list one that cannot tell.
    if (read.othersUnknown) return Items::unknown(*read.othersUnknown, !found->unsearched.empty());
    // One entry per account; an item without an account (someone else's) stands on its own.
    std::vector<Item> items;
    for (const auto& each : found->items) {
        if (each.item.account && std::any_of(items.begin(), items.end(),
                                             [&](const Item& i) { return i.account == each.item.account; }))
            continue;
        items.push_back(each.item);
    }
    return Items::found(std::move(items));
}

Lookup<SecretStore::ItemsRead> SecretServiceStore::readAll(const std::string& service) {
    const auto changes = watch().changes();
    auto found = searched(service, nullptr, true, Scope::look);
    if (found.isUnknown()) return Lookup<ItemsRead>::unknown(found.problem());
    // KeePassXC's locked databases need not be open to the Secret Service at all.
    found.value().lockedMayServeNone = watch().keepassxc();
    // The keyrings an earlier run saw hold them, known by the mark the same search shows, count as holders
    // while they are there; while one is closed nothing read elsewhere is all there is.
    const auto recorded = settleHolders(service, found.value(), changes);
    if (auto away = awayWords(recorded)) return Lookup<ItemsRead>::unknown(std::move(*away));
    dropMarks(found.value());
    std::vector<std::string> holders;
    // The items of phones no longer paired are counted nowhere; those read whole are handed on below.
    Found counted = found.value();
    std::vector<Item> ended;
    {
        std::lock_guard lock(seenMutex_);
        holders = holders_;
        std::erase_if(counted.items, [&](const secretservice::FoundItem& item) {
            if (!item.item.account ||
                std::find(passedOver_.begin(), passedOver_.end(), *item.item.account) == passedOver_.end())
                return false;
            if (!item.locked && !item.unreadable && item.item.secret) ended.push_back(item.item);
            return true;
        });
    }
    // A locked keyring that may be the recorded holder is the one that withholds them.
    for (const auto& path : recorded.locked)
        addOnce(holders, path);
    std::vector<std::string> withholding;
    auto read = secretservice::itemsOf(counted, holders, &withholding);
    noteSeen(found.value(), true, withholding);
    explainWithheld(counted, read);
    read.items.insert(read.items.end(), ended.begin(), ended.end());
    return Lookup<ItemsRead>::found(std::move(read));
}

void SecretServiceStore::explainWithheld(const Found& found, ItemsRead& read) {
    if (!read.problem || !read.problem->withheld || !found.unsearched.empty()) return;
    // Only items locked one by one, in keyrings that are unlocked: a locked keyring is said as it is.
    std::vector<std::string> oneByOne;
    for (const auto& item : found.items) {
        if (!item.locked) continue;
        if (std::any_of(found.keyrings.begin(), found.keyrings.end(),
                        [&](const auto& k) { return k.path == item.collection && k.locked; }))
            return;
        oneByOne.push_back(item.path);
    }
    if (oneByOne.empty()) return;
    bool refused = false, granted = false, dismissed = false;
    {
        std::lock_guard lock(seenMutex_);
        refused = refused_;
        dismissed = itemsDismissed_;
        granted = std::all_of(oneByOne.begin(), oneByOne.end(), [&](const std::string& path) {
            return std::find(granted_.begin(), granted_.end(), path) != granted_.end();
        });
    }
    if (refused) {
        // Asking again shows nothing: no Unlock is offered, and the words say what the user can do instead.
        read.problem->why = refusal();
        read.problem->withheld = false;
        return;
    }
    if (!granted && !dismissed) return;
    std::string program;
    {
        const Call call(*this);
        secretservice::Conversation talk(call.get(), secretservice::kKeyringTimeoutMs);
        program = talk.serviceProgram();
    }
    const bool several = oneByOne.size() > 1;
    if (dismissed) {
        // The dialog was closed, or KeePassXC's "Deny All & Future" answered, which closes it the same way:
        // an Unlock asks again, and after such a refusal the words say the way out.
        const char* keys = several ? "the keys of the paired phones" : "the key of a paired phone";
        read.problem->why =
            program == "keepassxc"
                ? fmt::format("KeePassXC's access dialog closed without letting Velto read {} - Unlock\u2026 "
                              "asks again; after \"Deny All & Future\", press Disconnect beside Velto in "
                              "KeePassXC's settings (Secret Service Integration) first",
                              keys)
                : fmt::format("the keyring's dialog closed without letting Velto read {} - Unlock\u2026 asks "
                              "again",
                              keys);
        return;
    }
    // Let through by the user's Unlock in this run and locked again: the service gave leave for one read
    // (KeePassXC's "Allow Selected" without "Remember" lets one call read the item). The keyring is open.
    read.problem->why =
        program == "keepassxc"
            ? fmt::format(
                  "KeePassXC let Velto read {} only once (\"Allow Selected\" without \"Remember\") - "
                  "Unlock\u2026 asks for {} again, and with \"Remember\" ticked Velto may read {} while "
                  "both run",
                  several ? "the keys of the paired phones" : "the key of a paired phone",
                  several ? "them" : "it", several ? "them" : "it")
            : fmt::format("the keyring service let Velto read {} only once - Unlock\u2026 asks for {} again",
                          several ? "the keys of the paired phones" : "the key of a paired phone",
                          several ? "them" : "it");
}

int32_t SecretServiceStore::store(const std::string& service, const std::string& account,
                                  const std::string& label, std::span<const uint8_t> secret) {
    if (!secretservice::sessionBusReachable()) return noSessionBus;
    const Call call(*this);
    if (call.cancelled()) return quitting;
    // A keyring that is locked may not be the one the item goes to: the write itself says whether it is.
    // Making a keyring is for open(), which the user asked for.
    if (const State state = freshState(); state != State::open && state != State::locked)
        return call.cancelled() ? quitting : keyringUnavailable;
    // Where a new item goes, as it is now: the service says nothing when its default keyring changes.
    watch().lookNowAndWait(kFirstAnswerWaitMs);
    // Not beside the phones in another keyring while theirs is closed: the next start would not find it.
    if (!holdersNow(service).away.empty()) return holderClosed;
    const auto attrs = secretservice::attributes(service, &account);
    const auto outcome = secretservice::store(attrs.get(), label, secret, "application/octet-stream",
                                              call.get(), dialogParent(), watch().target());
    if (outcome.status != 0 && call.cancelled()) return quitting;
    // The keyring that keeps it carries a mark of Velto's, by which it is known from any other of its name.
    if (outcome.status == 0) {
        markHolder(service, account, call.get());
        writeThrough(call.get());
    }
    if (outcome.status == secretservice::locked) {
        // Locked since it was last looked at: nothing written, nobody asked, and the lock said.
        auto words = lockedWords(outcome);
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
    if (call.cancelled()) return quitting;
    // Without a default keyring items may still be kept in another one: removed and looked for all the same.
    // KeePassXC with no database open would answer the search with its new-database wizard.
    if (const State state = freshState();
        state == State::checking || state == State::noneOpen || mayPass(state))
        return call.cancelled() ? quitting : keyringUnavailable;
    // Not removed elsewhere while the keyring that keeps it is closed: it would be found there once it opens.
    if (!holdersNow(service).away.empty()) return holderClosed;
    // A search of every keyring is what the removal goes by, and a service may answer it only once the user
    // has unlocked them all (KeePassXC brings up its unlock dialog for it, and the call runs out of time
    // under it): while a keyring that may keep the item is locked, nothing is searched and the lock is said.
    // The user's forget then unlocks it through open(), whose dialog waits for the user, and asks again.
    watch().lookNowAndWait(kFirstAnswerWaitMs);
    if (call.cancelled()) return quitting;
    if (const auto locked = lockedAmong(watch().keyrings()); !locked.empty()) {
        secretservice::Outcome outcome{secretservice::locked, "it is locked", {}, {}};
        for (const auto& keyring : locked)
            outcome.lockedCollections.push_back(keyring.path);
        auto words = lockedWords(outcome);
        std::lock_guard lock(failureMutex_);
        lockedFailure_ = std::move(words);
        return secretservice::locked;
    }
    const auto attrs = secretservice::attributes(service, &account);
    auto outcome = secretservice::clear(attrs.get(), call.get(), dialogParent());
    if (outcome.status != 0 && call.cancelled()) return quitting;
    if (outcome.status == secretservice::itemsRemain &&
        (!outcome.lockedCollections.empty() || !outcome.lockedItems.empty())) {
        // Kept by a keyring, or an item, locked since it was last looked at: its lock said; items the service
        // refuses Velto, as that.
        bool refused = false;
        {
            std::lock_guard lock(seenMutex_);
            refused = refused_ && outcome.lockedCollections.empty();
        }
        auto words = refused ? refusal() : lockedWords(outcome);
        std::lock_guard lock(failureMutex_);
        lockedFailure_ = std::move(words);
        return secretservice::locked;
    }
    if (outcome.status == 0) writeThrough(call.get());
    if (outcome.status != 0) {
        std::lock_guard lock(failureMutex_);
        writeFailure_ = outcome.error;
    }
    return outcome.status;
}

void SecretServiceStore::writeThrough(GCancellable* cancellable) {
    if (const auto failed = watch().writeWalletsNow(cancellable))
        logToHub(Logger(kMacSubsystem, "keyring"),
                 "keyring: " + *failed +
                     "; kwalletd writes it on its own within seconds, unless the session "
                     "ends first");
}

bool SecretServiceStore::takesNewItems() {
    auto& access = watch();
    if (!holdersSeen().away.empty()) return false;
    if (access.state() == State::open) return isOpen();
    if (access.state() != State::locked) return false;
    const std::string target = access.target();
    const auto keyrings = access.keyrings();
    return std::any_of(keyrings.begin(), keyrings.end(),
                       [&](const SecretServiceAccess::Keyring& k) { return k.path == target && !k.locked; });
}

SecretStore::Opening SecretServiceStore::openForNewItems() {
    if (!secretservice::sessionBusReachable()) return {Opening::Outcome::failed, failureReason(noSessionBus)};
    const std::string service = recordedService();
    const auto holders = holdersNow(service);
    if (auto away = awayWords(holders)) return {Opening::Outcome::failed, std::move(*away)};
    auto opened = openTarget();
    if (opened.outcome != Opening::Outcome::open || holders.locked.empty()) return opened;
    // A locked keyring at the holder's object path may be it or a namesake (KeePassXC names a locked
    // database's path after its file): only unlocked does it show Velto's mark. A namesake is refused as the
    // holder's absence is, before any code shows.
    watch().lookNowAndWait(kFirstAnswerWaitMs);
    const auto changes = watch().changes();
    if (auto away = awayWords(holdersLooked(service, changes)))
        return {Opening::Outcome::failed, std::move(*away)};
    return opened;
}

SecretStore::Opening SecretServiceStore::openTarget() {
    if (freshState() != State::locked) return open();
    const std::string target = watch().target();
    const auto keyrings = watch().keyrings();
    const auto at = std::find_if(keyrings.begin(), keyrings.end(),
                                 [&](const SecretServiceAccess::Keyring& k) { return k.path == target; });
    if (at == keyrings.end()) return open();
    if (!at->locked) return {Opening::Outcome::open, {}};
    const Call call(*this, Call::Kind::opening);
    if (call.cancelled()) return {Opening::Outcome::failed, kQuitting};
    return unlock({target}, {}, call.get());
}

SecretStore::Opening SecretServiceStore::open() {
    if (!secretservice::sessionBusReachable()) return {Opening::Outcome::failed, failureReason(noSessionBus)};
    const Call call(*this, Call::Kind::opening);
    if (call.cancelled()) return {Opening::Outcome::failed, kQuitting};
    const State state = freshState();
    switch (state) {
    case State::open:
    case State::locked:
        break;
    case State::noKeyring: {
        const auto answer = secretservice::makeDefaultKeyring(call.get(), dialogParent());
        // The watch hears of it by the keyring's own signals too; asked now, its answer is in when we return.
        watch().lookNowAndWait(kFirstAnswerWaitMs);
        switch (answer.asked) {
        case secretservice::Asked::done:
            return {Opening::Outcome::open, {}};
        case secretservice::Asked::dismissed:
        case secretservice::Asked::refused:
            return {Opening::Outcome::notCreated, {}};
        case secretservice::Asked::failed:
            break;
        }
        return {Opening::Outcome::failed, answer.error};
    }
    // Nothing is made: a new keyring would stand beside the ones the user has.
    case State::noneOpen:
    case State::noDefault:
    case State::checking:
    case State::notAnswering:
    case State::noService:
        return {Opening::Outcome::failed, failureReason(keyringUnavailable)};
    }
    // Every keyring that keeps the items, which need not be the default one, and the default one, where a new
    // item goes; then the items locked one by one: those a read found, and those the keyrings just unlocked
    // show, so that one Unlock goes the whole way.
    std::vector<std::string> keyrings;
    for (const auto& keyring : lockedAmong(watch().keyrings()))
        keyrings.push_back(keyring.path);
    // Where the keyring that keeps the phones is recorded and not seen open, only a locked one that may be it
    // is worth unlocking: another (a hidden database of KeePassXC's) would not bring them.
    if (const auto holders = holdersNow(recordedService());
        !holders.away.empty() || !holders.locked.empty()) {
        std::erase_if(keyrings, [&](const std::string& path) {
            return std::find(holders.locked.begin(), holders.locked.end(), path) == holders.locked.end();
        });
        if (auto away = awayWords(holders); away && keyrings.empty())
            return {Opening::Outcome::failed, std::move(*away)};
    }
    if (!keyrings.empty()) {
        auto opened = unlock(keyrings, {}, call.get());
        if (opened.outcome != Opening::Outcome::open) return opened;
        lockedOneByOne(call.get());
    }
    std::vector<std::string> items;
    {
        std::lock_guard lock(seenMutex_);
        items = lockedItems_;
        for (const auto& path : aloneLocked_)
            addOnce(items, path);
    }
    // Asked again after a refusal too: one taken back in the service's settings is then asked of the user.
    if (items.empty()) return {Opening::Outcome::open, {}};
    auto opened = unlock({}, items, call.get());
    // Refused without a dialog: the keyrings are open and take a new item (a pairing is kept); the phones
    // refused are said where they are read.
    bool refused = false;
    {
        std::lock_guard lock(seenMutex_);
        refused = refused_;
    }
    if (refused && opened.outcome == Opening::Outcome::failed) return {Opening::Outcome::open, {}};
    return opened;
}

void SecretServiceStore::lockedOneByOne(GCancellable* cancellable) {
    // Every item of Velto's, of every service: the attributes name only the schema.
    const secretservice::Attributes everyItem(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    const auto found = secretservice::search(everyItem.get(), false, Scope::look, cancellable);
    // One that does not answer leaves the items as the last read found them.
    if (found) noteSeen(*found, false);
}

SecretStore::Opening SecretServiceStore::unlock(const std::vector<std::string>& keyrings,
                                                const std::vector<std::string>& items,
                                                GCancellable* cancellable) {
    auto objects = keyrings;
    objects.insert(objects.end(), items.begin(), items.end());
    auto answer = secretservice::unlockObjects(objects, cancellable, dialogParent());
    // Whatever the user answered, each reader looks again: a leave given or refused for items changes no
    // keyring's state, which the watch would hear.
    const auto tellAfterwards = std::shared_ptr<void>(nullptr, [this](void*) { tellObservers(); });
    // A keyring's unlock always asks someone (its password); one answered at once was dismissed by whatever
    // answers for the user.
    if (answer.asked == secretservice::Asked::refused && !keyrings.empty())
        answer.asked = secretservice::Asked::dismissed;
    // The watch hears of it by the keyring's own signals too; asked now, its answer is in when we return.
    watch().lookNowAndWait(kFirstAnswerWaitMs);
    if (answer.asked != secretservice::Asked::refused && answer.asked != secretservice::Asked::failed) {
        std::lock_guard lock(seenMutex_);
        refused_ = false;
    }
    if (answer.asked != secretservice::Asked::failed) {
        std::lock_guard lock(seenMutex_);
        itemsDismissed_ = answer.asked == secretservice::Asked::dismissed && keyrings.empty();
    }
    switch (answer.asked) {
    case secretservice::Asked::done:
        break;
    case secretservice::Asked::dismissed:
        return {Opening::Outcome::notUnlocked, {}};
    case secretservice::Asked::refused: {
        std::string program;
        {
            secretservice::Conversation talk(cancellable, secretservice::kKeyringTimeoutMs);
            program = talk.serviceProgram();
        }
        {
            std::lock_guard lock(seenMutex_);
            refused_ = true;
            refusedBy_ = program;
        }
        log(kMacSubsystem, "keyring",
            fmt::format("the keyring service ({}) refused Velto its items without asking anyone - {}",
                        program.empty() ? "not known" : program, refusal()));
        return {Opening::Outcome::failed, refusal()};
    }
    case secretservice::Asked::failed:
        return {Opening::Outcome::failed, answer.error};
    }
    // What the dialog says it did is not taken for what is so: each keyring and item asked for is looked at.
    const auto still = secretservice::stillLocked(keyrings, items, cancellable);
    if (!still)
        return {Opening::Outcome::failed, g_cancellable_is_cancelled(cancellable)
                                              ? std::string(kQuitting)
                                              : std::string("the keyring service did not say whether it is "
                                                            "unlocked now")};
    {
        std::lock_guard lock(seenMutex_);
        for (const auto& path : items)
            if (std::find(still->begin(), still->end(), path) == still->end()) {
                std::erase(lockedItems_, path);
                std::erase(aloneLocked_, path);
                addOnce(granted_, path);
            }
    }
    if (still->empty()) return {Opening::Outcome::open, {}};
    std::vector<std::string> stillKeyrings;
    for (const auto& path : *still)
        addOnce(stillKeyrings, std::find(keyrings.begin(), keyrings.end(), path) != keyrings.end()
                                   ? path
                                   : secretservice::collectionOf(path));
    const auto labels = labelsOf(stillKeyrings);
    return {Opening::Outcome::failed, fmt::format("{} {} still locked after its dialog",
                                                  keyringsNamed(labels), labels.size() > 1 ? "are" : "is")};
}

std::vector<std::string> SecretServiceStore::itemPlaces(const std::string&) {
    std::vector<std::string> holders;
    std::map<std::string, std::string> marks;
    {
        std::lock_guard lock(seenMutex_);
        holders = holders_;
        marks = marks_;
    }
    std::vector<std::string> places;
    const auto listed = watch().listed();
    for (const auto& path : holders)
        for (const auto& keyring : listed) {
            if (keyring.path != path || keyring.label.empty()) continue;
            places.push_back(path + "\t" + keyring.label);
            if (const auto mark = marks.find(path); mark != marks.end())
                places.push_back(fmt::format("mark {} {}", path, mark->second));
        }
    return places;
}

void SecretServiceStore::expectItemsIn(const std::string& service, std::vector<std::string> places) {
    std::vector<Recorded> expected;
    std::map<std::string, std::string> marks;
    for (const auto& place : places) {
        if (place.starts_with("mark ")) {
            const auto space = place.find(' ', 5);
            if (space != std::string::npos && space > 5 && space + 1 < place.size())
                marks[place.substr(5, space - 5)] = place.substr(space + 1);
            continue;
        }
        const auto tab = place.find('\t');
        if (tab == std::string::npos || tab == 0 || tab + 1 == place.size()) continue;
        expected.push_back({place.substr(0, tab), place.substr(tab + 1), {}});
    }
    std::map<std::string, std::string> names;
    for (auto& each : expected) {
        if (const auto mark = marks.find(each.path); mark != marks.end()) each.mark = mark->second;
        names[each.path] = each.label;
    }
    // A holder locked from the start is named as it was while open.
    watch().knowOpenNames(names);
    std::lock_guard lock(seenMutex_);
    // Unchanged, what was worked out from it holds.
    const bool same =
        markService_ == service && expected.size() == expected_.size() &&
        std::equal(expected.begin(), expected.end(), expected_.begin(), [](const auto& a, const auto& b) {
            return a.path == b.path && a.label == b.label && a.mark == b.mark;
        });
    if (same) return;
    expected_ = std::move(expected);
    markService_ = service;
    holdersAt_.reset();
    holdersSeen_ = {};
}

void SecretServiceStore::passOver(const std::string&, std::vector<std::string> accounts) {
    std::lock_guard lock(seenMutex_);
    passedOver_ = std::move(accounts);
}

void SecretServiceStore::dropMarks(Found& found) {
    std::erase_if(found.items, [](const secretservice::FoundItem& item) {
        return item.item.account && item.item.account->starts_with(markPrefix);
    });
}

SecretServiceStore::Holders SecretServiceStore::holdersIn(const Found& seen) {
    std::map<std::string, std::string> marks;
    for (const auto& item : seen.items)
        if (item.item.account && item.item.account->starts_with(markPrefix))
            marks[item.collection] = *item.item.account;
    const auto labelOf = [&](const std::string& path) {
        for (const auto& keyring : seen.keyrings)
            if (keyring.path == path) return keyring.label;
        return std::string();
    };
    const bool keepassxc = watch().keepassxc();
    Holders holders;
    std::lock_guard lock(seenMutex_);
    // As this look saw them: a keyring searched without a mark has none (a namesake KeePassXC gave the same
    // object path); one not listed is not there. A locked one is left as it was.
    std::erase_if(marks_, [&](const auto& each) {
        const auto keyring =
            std::find_if(seen.keyrings.begin(), seen.keyrings.end(),
                         [&](const secretservice::Keyring& k) { return k.path == each.first; });
        return keyring == seen.keyrings.end() || !keyring->locked;
    });
    for (const auto& [path, mark] : marks)
        marks_[path] = mark;
    // Only KeePassXC closes a keyring out of sight: a database closed shows the service nothing at all.
    if (!keepassxc) return holders;
    for (auto& each : expected_) {
        // Known by its mark; a record of an older Velto's, which names none, by the phones' items it shows
        // where it was, by object path or label.
        std::string here;
        if (!each.mark.empty()) {
            for (const auto& [path, mark] : marks)
                if (mark == each.mark) here = path;
        } else {
            for (const auto& item : seen.items)
                if (item.item.account && !item.item.account->starts_with(markPrefix) &&
                    (item.collection == each.path || labelOf(item.collection) == each.label))
                    here = item.collection;
        }
        if (!here.empty()) {
            addOnce(holders_, here);
            continue;
        }
        // A locked keyring shows nothing of what it holds: one at the holder's path (KeePassXC's is its
        // file's name) may be it. Its label says nothing: KeePassXC labels a locked database with its file's
        // name.
        bool maybeLocked = false;
        for (const auto& keyring : seen.unsearched)
            if (keyring.path == each.path) {
                addOnce(holders.locked, keyring.path);
                maybeLocked = true;
            }
        if (!maybeLocked &&
            std::find(holders.away.begin(), holders.away.end(), each.label) == holders.away.end()) {
            holders.away.push_back(each.label);
            holders.awayAt.push_back(each.path);
        }
    }
    return holders;
}

SecretServiceStore::Holders SecretServiceStore::settleHolders(const std::string& service, const Found& seen,
                                                              std::optional<uint64_t> changes) {
    // Only a look of the items whose holders are recorded tells where those are.
    {
        std::lock_guard lock(seenMutex_);
        if (service != markService_) return {};
    }
    auto holders = holdersIn(seen);
    std::lock_guard lock(seenMutex_);
    holdersSeen_ = holders;
    holdersAt_ = changes;
    return holders;
}

std::string SecretServiceStore::recordedService() {
    std::lock_guard lock(seenMutex_);
    return markService_;
}

SecretServiceStore::Holders SecretServiceStore::holdersSeen() {
    std::lock_guard lock(seenMutex_);
    return holdersSeen_;
}

SecretServiceStore::Holders SecretServiceStore::holdersNow(const std::string& service) {
    {
        std::lock_guard lock(seenMutex_);
        if (expected_.empty() || service != markService_) return {};
    }
    auto& access = watch();
    // Counted before the look: a change while it is made shows at the next call.
    const auto changes = access.changes();
    {
        std::lock_guard lock(seenMutex_);
        if (changes && holdersAt_ == changes) return holdersSeen_;
    }
    return holdersLooked(service, changes);
}

SecretServiceStore::Holders SecretServiceStore::holdersLooked(const std::string& service,
                                                              std::optional<uint64_t> changes) {
    auto& access = watch();
    // Where the service shows no keyring, or does not answer, that is what every call says.
    if (!access.keepassxc() || (access.state() != State::open && access.state() != State::locked)) return {};
    const auto attrs = secretservice::attributes(service, nullptr);
    std::optional<Found> seen;
    {
        const Call call(*this);
        seen = secretservice::search(attrs.get(), false, Scope::look, call.get());
    }
    // One that does not answer is said by the call's own state; what was worked out last stands.
    if (!seen) return holdersSeen();
    return settleHolders(service, *seen, changes);
}

std::optional<std::string> SecretServiceStore::awayWords(const Holders& holders) {
    const auto& away = holders.away;
    if (away.empty()) return std::nullopt;
    const bool several = away.size() > 1;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < away.size() && i < holders.awayAt.size(); ++i)
        if (namesakeListed(away[i], holders.awayAt[i])) files.push_back(databaseFileOf(holders.awayAt[i]));
    std::string named = keyringsNamed(away);
    if (!files.empty()) named += " (" + fmt::format("{}", fmt::join(files, ", ")) + ")";
    return fmt::format("{}{}, which {} closed - open {} in KeePassXC", placeAwayProblem, named,
                       several ? "are" : "is", several ? "them" : "it");
}

bool SecretServiceStore::namesakeListed(const std::string& label, const std::string& path) {
    const auto listed = watch().listed();
    return std::any_of(listed.begin(), listed.end(), [&](const SecretServiceAccess::Keyring& keyring) {
        return keyring.label == label && keyring.path != path;
    });
}

void SecretServiceStore::markHolder(const std::string& service, const std::string& account,
                                    GCancellable* cancellable) {
    // Only the phones', and only where a keyring may go out of sight.
    {
        std::lock_guard lock(seenMutex_);
        if (service != markService_) return;
    }
    if (!watch().keepassxc()) return;
    const auto attrs = secretservice::attributes(service, nullptr);
    const auto seen = secretservice::search(attrs.get(), false, Scope::look, cancellable);
    if (!seen) return;
    holdersIn(*seen);
    std::vector<std::string> holding;
    for (const auto& item : seen->items)
        if (item.item.account == account) addOnce(holding, item.collection);
    for (const auto& keyring : holding) {
        {
            std::lock_guard lock(seenMutex_);
            if (marks_.contains(keyring)) continue;
        }
        std::array<uint8_t, 16> random{};
        if (RAND_bytes(random.data(), int(random.size())) != 1) return;
        std::string mark(markPrefix);
        for (const uint8_t byte : random)
            mark += fmt::format("{:02x}", byte);
        const auto markAttrs = secretservice::attributes(service, &mark);
        // Not secret: what tells this keyring from any other of the same name.
        const auto outcome =
            secretservice::store(markAttrs.get(), "Velto: the paired phones' keys are kept here",
                                 std::span(reinterpret_cast<const uint8_t*>(mark.data()), mark.size()),
                                 "text/plain", cancellable, dialogParent(), keyring);
        if (outcome.status != 0) {
            log(kMacSubsystem, "keyring",
                fmt::format("could not mark the keyring that keeps the paired phones ({})", outcome.error));
            continue;
        }
        std::lock_guard lock(seenMutex_);
        marks_[keyring] = mark;
    }
}

std::optional<std::string> SecretServiceStore::placeInsteadOfAway() {
    const auto holders = holdersSeen();
    if (holders.away.empty()) return std::nullopt;
    const std::string target = watch().target();
    if (std::find(holders.locked.begin(), holders.locked.end(), target) != holders.locked.end())
        return std::nullopt;
    for (const auto& keyring : watch().keyrings()) {
        if (keyring.path != target || keyring.locked || keyring.label.empty()) continue;
        // A namesake of the one waited for is told apart from it by being the open one.
        if (std::find(holders.away.begin(), holders.away.end(), keyring.label) != holders.away.end())
            return fmt::format("the open {} keyring ({})", keyring.label, databaseFileOf(keyring.path));
        return keyringsNamed({keyring.label});
    }
    return std::nullopt;
}

void SecretServiceStore::stopWaitingForAway() {
    const auto holders = holdersNow(recordedService());
    std::lock_guard lock(seenMutex_);
    std::erase_if(expected_, [&](const Recorded& each) {
        return std::find(holders.away.begin(), holders.away.end(), each.label) != holders.away.end();
    });
    holdersAt_.reset();
    holdersSeen_ = {};
}

std::optional<std::string> SecretServiceStore::newItemsPlace() {
    const std::string target = watch().target();
    if (target.empty()) return std::nullopt;
    for (const auto& keyring : watch().listed())
        if (keyring.path == target && !keyring.label.empty()) return keyringsNamed({keyring.label});
    return std::nullopt;
}

std::vector<std::string> SecretServiceStore::labelsOf(const std::vector<std::string>& keyrings) {
    const auto seen = watch().keyrings();
    std::vector<std::string> labels;
    for (const auto& path : keyrings) {
        const auto keyring = std::find_if(
            seen.begin(), seen.end(), [&](const SecretServiceAccess::Keyring& k) { return k.path == path; });
        labels.push_back(keyring != seen.end() ? keyring->label : std::string());
    }
    return labels;
}

std::string SecretServiceStore::aloneLockedWords(const std::vector<std::string>& keyrings,
                                                 const std::vector<std::string>& items) {
    std::vector<std::string> paths = keyrings;
    for (const auto& path : items)
        addOnce(paths, secretservice::collectionOf(path));
    const auto labels = labelsOf(paths);
    const bool many = labels.size() > 1;
    if (keyrings.empty())
        return fmt::format("{} {} it locked", keyringsNamed(labels), many ? "keep" : "keeps");
    return fmt::format("{} {} locked", keyringsNamed(labels), many ? "are" : "is");
}

Lookup<SecretBytes> SecretServiceStore::readAlone(const std::string& service) {
    using Secret = Lookup<SecretBytes>;
    auto look = searched(service, nullptr, true, Scope::look);
    if (look.isUnknown()) return Secret::unknown(look.problem());
    Found* found = &look.value();
    // Where it is, or (nothing found) the keyrings not searched that may keep it: followed, so that their
    // lock is heard and the user's Unlock opens them; and the item locked one by one, for that Unlock too.
    std::vector<std::string> keyrings, lockedItems;
    for (const auto& item : found->items) {
        addOnce(keyrings, item.collection);
        if (item.locked) lockedItems.push_back(item.path);
    }
    // Nothing found: the locked keyrings that may keep it are the default one, where it goes, and those it
    // was seen in before. Another one (a second database of KeePassXC's, locked) is not taken to hold it.
    std::vector<std::string> withholding;
    bool changed = false;
    {
        std::lock_guard lock(seenMutex_);
        if (found->items.empty())
            for (const auto& keyring : found->unsearched)
                if (keyring.path == found->defaultKeyring ||
                    std::find(aloneKeyrings_.begin(), aloneKeyrings_.end(), keyring.path) !=
                        aloneKeyrings_.end())
                    withholding.push_back(keyring.path);
        for (const auto& path : withholding)
            addOnce(keyrings, path);
        changed = aloneLocked_ != lockedItems;
        aloneLocked_ = lockedItems;
        aloneKeyrings_ = keyrings;
    }
    auto& access = watch();
    if (access.follow(keyrings)) access.lookNowAndWait(kFirstAnswerWaitMs);
    if (changed) {
        tellObservers();
    }
    for (auto& each : found->items)
        if (each.item.secret) return Secret::found(std::move(*each.item.secret));
    if (!lockedItems.empty()) return Secret::unknown(aloneLockedWords({}, lockedItems), true);
    if (found->items.empty()) {
        // A keyring left unsearched, being locked, may keep it: withheld, not absent.
        if (!withholding.empty()) return Secret::unknown(aloneLockedWords(withholding, {}), true);
        // No keyring at all, where one that is closed may keep it.
        if (found->keyrings.empty() && found->defaultKeyring.empty())
            return Secret::unknown("no keyring is open in the keyring service");
        return Secret::absent();
    }
    return Secret::unknown("the keyring did not give it");
}

secretservice::Outcome SecretServiceStore::storeAlone(const std::string& service, const std::string& label,
                                                      const std::optional<std::span<const uint8_t>>& secret) {
    using secretservice::Outcome;
    if (!secretservice::sessionBusReachable()) return {noSessionBus, failureReason(noSessionBus), {}, {}};
    const Call call(*this);
    if (call.cancelled()) return {quitting, kQuitting, {}, {}};
    if (const State state = freshState(); state != State::open && state != State::locked)
        return {keyringUnavailable, call.cancelled() ? kQuitting : failureReason(keyringUnavailable), {}, {}};
    // A keyring that keeps it, locked, would let a look pass it over and a copy be added beside it.
    std::vector<std::string> keeping;
    {
        std::lock_guard lock(seenMutex_);
        keeping = aloneKeyrings_;
    }
    std::vector<std::string> lockedKeyrings;
    for (const auto& keyring : lockedAmong(watch().keyrings(), &keeping))
        lockedKeyrings.push_back(keyring.path);
    if (!lockedKeyrings.empty())
        return {secretservice::locked, aloneLockedWords(lockedKeyrings, {}), lockedKeyrings, {}};
    const auto attrs = secretservice::attributes(service, nullptr);
    auto outcome =
        secretservice::putSeen(attrs.get(), label, secret, "text/plain", call.get(), dialogParent());
    if (outcome.status != 0 && call.cancelled()) return {quitting, kQuitting, {}, {}};
    if (outcome.status == secretservice::locked ||
        (outcome.status == secretservice::itemsRemain && !outcome.lockedCollections.empty())) {
        // Locked since it was last looked at: followed, and counted for the user's Unlock.
        if (!outcome.lockedCollections.empty()) {
            watch().follow(outcome.lockedCollections);
            watch().lookNowAndWait(kFirstAnswerWaitMs);
        }
        {
            std::lock_guard lock(seenMutex_);
            for (const auto& path : outcome.lockedCollections)
                addOnce(aloneKeyrings_, path);
            for (const auto& path : outcome.lockedItems)
                addOnce(aloneLocked_, path);
        }
        if (!outcome.lockedItems.empty()) {
            tellObservers();
        }
        outcome.error = aloneLockedWords(outcome.lockedCollections, outcome.lockedItems);
        outcome.status = secretservice::locked;
        return outcome;
    }
    if (outcome.status == secretservice::dismissed) outcome.error = "its dialog in the keyring was dismissed";
    return outcome;
}

std::string SecretServiceStore::refusal() {
    std::string program;
    {
        std::lock_guard lock(seenMutex_);
        program = refusedBy_;
    }
    if (program == "keepassxc")
        return "KeePassXC refuses Velto the keys of the paired phones while both run (\"Deny All & Future\" "
               "in its access dialog) - press Disconnect beside Velto in KeePassXC's settings (Secret "
               "Service "
               "Integration) and then Pair\u2026, or quit Velto and start it again, to be asked again";
    return "the keyring service refuses Velto the keys of the paired phones without asking anyone - quit "
           "Velto "
           "and start it again to be asked again";
}

} // namespace velto
