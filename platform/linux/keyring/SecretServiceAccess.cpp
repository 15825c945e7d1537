#include "platform/linux/keyring/SecretServiceAccess.h"

#include "platform/linux/keyring/SecretServiceConversation.h"
#include "platform/linux/keyring/SecretServiceItems.h"
#include "platform/linux/keyring/SecretServiceSession.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <gio/gio.h>
#include <utility>

namespace velto {

namespace {

using secretservice::kCollectionInterface;
using secretservice::kKeyringTimeoutMs;
using secretservice::kPropertiesInterface;
using secretservice::kService;
using secretservice::kServiceInterface;
using secretservice::kServicePath;
using secretservice::Variant;
// The bus itself answers at once.
constexpr int kBusTimeoutMs = 2000;
// KWallet's own interface, which says which wallets kwalletd holds open whatever their collections say.
constexpr const char* kKWalletService = "org.kde.kwalletd5";
constexpr const char* kKWalletPath = "/modules/kwalletd5";
constexpr const char* kKWalletInterface = "org.kde.KWallet";
constexpr const char* kKeePassXCWindow = "org.keepassxc.KeePassXC.MainWindow";

bool serviceGone(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// A keyring deleted since it was followed: the service answers that there is no such object.
bool keyringGone(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

} // namespace

SecretServiceAccess::SecretServiceAccess(std::function<void()> changed)
    : changed_(std::move(changed))
    , context_(g_main_context_new())
    , loop_(g_main_loop_new(context_, FALSE))
    , cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this] { run(); });
}

SecretServiceAccess::~SecretServiceAccess() {
    g_cancellable_cancel(cancellable_);
    // Quit from inside the loop: a quit asked for before the loop runs would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_object_unref(cancellable_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

SecretServiceAccess::State SecretServiceAccess::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string SecretServiceAccess::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::vector<SecretServiceAccess::Keyring> SecretServiceAccess::keyrings() const {
    std::lock_guard lock(mutex_);
    return keyrings_;
}

std::string SecretServiceAccess::target() const {
    std::lock_guard lock(mutex_);
    return target_;
}

std::vector<SecretServiceAccess::Keyring> SecretServiceAccess::listed() const {
    std::lock_guard lock(mutex_);
    return listed_;
}

bool SecretServiceAccess::keepassxc() const {
    std::lock_guard lock(mutex_);
    return keepassxc_;
}

bool SecretServiceAccess::kwallet() const {
    std::lock_guard lock(mutex_);
    return kwallet_;
}

bool SecretServiceAccess::follow(const std::vector<std::string>& collections) {
    bool added = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& path : collections) {
            if (std::find(followed_.begin(), followed_.end(), path) != followed_.end()) continue;
            followed_.push_back(path);
            added = true;
        }
    }
    return added;
}

bool SecretServiceAccess::followOnly(const std::vector<std::string>& collections) {
    std::vector<std::string> wanted;
    for (const auto& path : collections)
        if (std::find(wanted.begin(), wanted.end(), path) == wanted.end()) wanted.push_back(path);
    std::lock_guard lock(mutex_);
    auto sorted = wanted, followed = followed_;
    std::sort(sorted.begin(), sorted.end());
    std::sort(followed.begin(), followed.end());
    if (sorted == followed) return false;
    followed_ = std::move(wanted);
    return true;
}

void SecretServiceAccess::setHolders(std::vector<std::string> collections) {
    std::lock_guard lock(mutex_);
    holders_ = std::move(collections);
}

void SecretServiceAccess::knowOpenNames(const std::map<std::string, std::string>& names) {
    std::lock_guard lock(mutex_);
    for (const auto& [path, label] : names)
        if (!label.empty()) openNames_.try_emplace(path, label);
}

void SecretServiceAccess::nameAsOpen(std::vector<Keyring>& keyrings) const {
    std::lock_guard lock(mutex_);
    for (auto& keyring : keyrings)
        if (const auto name = openNames_.find(keyring.path); keyring.locked && name != openNames_.end())
            keyring.label = name->second;
}

bool SecretServiceAccess::waitForAnswer(int milliseconds) const {
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                       [this] { return state_ != State::checking || interrupted_; });
    return state_ != State::checking;
}

void SecretServiceAccess::interruptWaits() {
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
    }
    answered_.notify_all();
}

void SecretServiceAccess::askNow() {
    if (lookPending_.exchange(true)) return;
    g_main_context_invoke(
        context_,
        [](gpointer data) {
            auto* self = static_cast<SecretServiceAccess*>(data);
            self->lookPending_ = false;
            if (!g_cancellable_is_cancelled(self->cancellable_)) self->lookAgain(true);
            return G_SOURCE_REMOVE;
        },
        this);
}

void SecretServiceAccess::readFailed(std::string error) {
    readFailing_ = true;
    struct Failure {
        SecretServiceAccess* self;
        std::string error;
    };
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) {
            auto* failure = static_cast<Failure*>(data);
            if (!g_cancellable_is_cancelled(failure->self->cancellable_))
                failure->self->settle(State::notAnswering, std::move(failure->error),
                                      failure->self->keyrings());
            return G_SOURCE_REMOVE;
        },
        new Failure{this, std::move(error)}, [](gpointer data) { delete static_cast<Failure*>(data); });
}

bool SecretServiceAccess::lookNowAndWait(int milliseconds) {
    std::unique_lock lock(mutex_);
    // A look under way began before this was asked: the answer wanted is the one after it.
    const uint64_t wanted = looks_ + (looking_ ? 2 : 1);
    lock.unlock();
    askNow();
    lock.lock();
    answered_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                       [this, wanted] { return looks_ >= wanted || interrupted_; });
    return looks_ >= wanted;
}

bool SecretServiceAccess::serviceOnBus() {
    if (!secretservice::sessionBusReachable()) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!bus) return false;
    const auto ask = [&](const char* method, GVariant* arguments, const char* type) {
        Variant reply(g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, arguments,
            G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error));
        g_clear_error(&error);
        return reply;
    };
    bool found = false;
    if (auto owned = ask("NameHasOwner", g_variant_new("(s)", kService), "(b)")) {
        gboolean has = FALSE;
        g_variant_get(owned.get(), "(b)", &has);
        found = has;
    }
    if (!found) {
        if (auto names = ask("ListActivatableNames", nullptr, "(as)")) {
            GVariantIter* iter = nullptr;
            const char* name = nullptr;
            g_variant_get(names.get(), "(as)", &iter);
            while (!found && g_variant_iter_loop(iter, "&s", &name))
                found = std::strcmp(name, kService) == 0;
            g_variant_iter_free(iter);
        }
    }
    g_object_unref(bus);
    return found;
}

void SecretServiceAccess::run() {
    g_main_context_push_thread_default(context_);
    connectAndWatch();
    if (!g_cancellable_is_cancelled(cancellable_)) g_main_loop_run(loop_);
    if (retry_) {
        if (GSource* pending = g_main_context_find_source_by_id(context_, *retry_)) g_source_destroy(pending);
        retry_.reset();
    }
    hearing_ = false;
    unwatch();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
}

void SecretServiceAccess::unwatch() {
    if (!connection_) return;
    for (auto& id : subscriptions_)
        if (id) g_dbus_connection_signal_unsubscribe(connection_, *std::exchange(id, std::nullopt));
    // Signals already queued on this context come first: once an idle of lower priority runs, none is left
    // to call this object. The connection itself stays, everyone's.
    bool drained = false;
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_LOW);
    g_source_set_callback(
        idle,
        [](gpointer done) {
            *static_cast<bool*>(done) = true;
            return G_SOURCE_REMOVE;
        },
        &drained, nullptr);
    g_source_attach(idle, context_);
    g_source_unref(idle);
    while (!drained)
        g_main_context_iteration(context_, TRUE);
    g_clear_object(&connection_);
    owners_.clear();
}

void SecretServiceAccess::connectAndWatch() {
    GError* error = nullptr;
    // The keyring's one connection: a second one would be a second application to the service (two rows
    // for Velto in KeePassXC's settings, a "Deny All & Future" held for one and disconnected on the other).
    connection_ = secretservice::keyringBus(cancellable_, &error);
    if (!connection_) {
        if (!g_cancellable_is_cancelled(cancellable_))
            settle(State::notAnswering, error ? secretservice::reasonOf(error) : "there is no session bus");
        g_clear_error(&error);
        return;
    }
    // The service coming and going, a keyring made, deleted, locked or unlocked: each is a reason to look.
    subscriptions_[0] = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kService, G_DBUS_SIGNAL_FLAGS_NONE, &SecretServiceAccess::onSignal, this,
        nullptr);
    subscriptions_[1] = g_dbus_connection_signal_subscribe(connection_, nullptr, kServiceInterface, nullptr,
                                                           kServicePath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           &SecretServiceAccess::onSignal, this, nullptr);
    subscriptions_[2] = g_dbus_connection_signal_subscribe(
        connection_, nullptr, kPropertiesInterface, "PropertiesChanged", nullptr, kCollectionInterface,
        G_DBUS_SIGNAL_FLAGS_NONE, &SecretServiceAccess::onSignal, this, nullptr);
    // An item made, changed or removed in any keyring: only counted, for whoever keeps what it read.
    subscriptions_[3] = g_dbus_connection_signal_subscribe(
        connection_, nullptr, kCollectionInterface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &SecretServiceAccess::onItemSignal, this, nullptr);
    // A wallet kwalletd opened (a login, another program) may still say locked to the Secret Service.
    subscriptions_[4] = g_dbus_connection_signal_subscribe(
        connection_, nullptr, kKWalletInterface, "walletOpened", kKWalletPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &SecretServiceAccess::onSignal, this, nullptr);
    // Who serves KeePassXC's window and KWallet, followed as the service's own owner is.
    subscriptions_[5] = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kKeePassXCWindow, G_DBUS_SIGNAL_FLAGS_NONE,
        &SecretServiceAccess::onOwnerChanged, this, nullptr);
    subscriptions_[6] = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kKWalletService, G_DBUS_SIGNAL_FLAGS_NONE,
        &SecretServiceAccess::onOwnerChanged, this, nullptr);
    hearing_ = true;
    look(true);
}

void SecretServiceAccess::onOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                                         GVariant* parameters, void* data) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const char* name = nullptr;
    const char* owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &owner);
    static_cast<SecretServiceAccess*>(data)->owners_[name] = owner;
}

std::optional<uint64_t> SecretServiceAccess::changes() const {
    if (!hearing_) return std::nullopt;
    return changes_.load();
}

void SecretServiceAccess::onItemSignal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                       GVariant*, void* data) {
    ++static_cast<SecretServiceAccess*>(data)->changes_;
}

void SecretServiceAccess::onSignal(GDBusConnection* bus, const char* sender, const char* path,
                                   const char* interface, const char* signal, GVariant* parameters,
                                   void* data) {
    auto* self = static_cast<SecretServiceAccess*>(data);
    ++self->changes_;
    if (std::strcmp(signal, "NameOwnerChanged") == 0) {
        onOwnerChanged(bus, sender, path, interface, signal, parameters, data);
        const char* coming = nullptr;
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &coming);
        if (coming && *coming) self->justCame_ = true;
        // A service that could not answer is asked again once the pause is over, however often its name
        // changes hands meanwhile: one that fails at start would otherwise be started again at once, for
        // good.
        const State state = self->state();
        // A daemon that came back (kwalletd restarted once its crypto plugin is installed) is looked at at
        // once, without starting anything; one that keeps coming back, once a pause.
        if (state == State::notAnswering &&
            (!coming || !*coming || std::exchange(self->ownerFollowed_, true)))
            return;
        // One that was not there (nothing could start it) and now has an owner started by itself (KeePassXC,
        // which nothing starts on demand): looked at now, without starting anything, and should it not answer
        // yet (its keyrings still being set up), again after the first pause: this is a new service, which
        // no look of ours started.
        if (state == State::noService) {
            if (!coming || !*coming) return;
            self->cancelRetry();
            self->retryMs_ = firstRetryMs;
        }
    }
    self->look(false);
}

void SecretServiceAccess::look(bool mayStart, bool onlyLocks) {
    {
        std::lock_guard lock(mutex_);
        looking_ = true;
    }
    // Only questions that never prompt: which keyring is the default one, which keyrings there are, and
    // whether they are locked. Asked for an answer, this starts a service that is started on demand, as any
    // use of it would; following it does not.
    GError* error = nullptr;
    const auto flags = mayStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START;
    const auto failed = [&] {
        // Cut short by the destructor: nobody is told anything any more.
        if (!g_cancellable_is_cancelled(cancellable_)) {
            if (serviceGone(error))
                settle(State::noService);
            else
                settle(State::notAnswering, secretservice::reasonOf(error));
        }
        g_clear_error(&error);
    };
    const auto aliased = [&](const char* name, GDBusCallFlags callFlags) {
        return Variant(g_dbus_connection_call_sync(
            connection_, kService, kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", name),
            G_VARIANT_TYPE("(o)"), callFlags, kKeyringTimeoutMs, cancellable_, &error));
    };
    Variant alias = aliased("default", flags);
    if (!alias) return failed();
    const char* aliasPath = nullptr;
    g_variant_get(alias.get(), "(&o)", &aliasPath);
    const std::string defaultPath = std::strcmp(aliasPath, "/") == 0 ? std::string() : std::string(aliasPath);
    Variant all(g_dbus_connection_call_sync(connection_, kService, kServicePath, kPropertiesInterface, "Get",
                                            g_variant_new("(ss)", kServiceInterface, "Collections"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            kKeyringTimeoutMs, cancellable_, &error));
    if (!all) return failed();
    std::vector<std::string> listed;
    {
        GVariant* value = nullptr;
        g_variant_get(all.get(), "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
            GVariantIter iter;
            const char* path = nullptr;
            g_variant_iter_init(&iter, value);
            while (g_variant_iter_next(&iter, "&o", &path))
                listed.emplace_back(path);
        }
        g_variant_unref(value);
    }
    // The keyring kept in memory only (GNOME Keyring's) keeps nothing from one login to the next: no place
    // for a phone's key. A service that does not know the alias has none.
    if (Variant session = aliased("session", G_DBUS_CALL_FLAGS_NO_AUTO_START)) {
        const char* path = nullptr;
        g_variant_get(session.get(), "(&o)", &path);
        if (defaultPath != path) std::erase(listed, std::string(path));
    } else {
        if (g_cancellable_is_cancelled(cancellable_) || serviceGone(error)) return failed();
        g_clear_error(&error);
    }
    std::vector<Keyring> seen;
    if (!lookAtKeyrings(defaultPath.empty() ? nullptr : defaultPath.c_str(), listed, seen, onlyLocks, &error))
        return failed();
    nameAsOpen(seen);
    const bool keepassxc = servedBy(kKeePassXCWindow);
    const bool kwallet = !keepassxc && servedBy(kKWalletService);
    {
        std::lock_guard lock(mutex_);
        keepassxc_ = keepassxc;
        kwallet_ = kwallet;
    }
    if (kwallet) takeOpenWallets(seen);

    std::vector<std::string> followed, holders;
    {
        std::lock_guard lock(mutex_);
        followed = followed_;
        holders = holders_;
    }
    const auto seenAt = [&](const std::string& path) -> const Keyring* {
        const auto at =
            std::find_if(seen.begin(), seen.end(), [&](const Keyring& k) { return k.path == path; });
        return at == seen.end() ? nullptr : &*at;
    };
    std::vector<Keyring> keyringsListed;
    for (const auto& path : listed)
        if (const auto* keyring = seenAt(path)) keyringsListed.push_back(*keyring);
    // Where a new item goes. The default keyring is the user's choice, except in KeePassXC, where it is
    // whichever database is shown (a locked one there may not even be open to the Secret Service), and in
    // KWallet, where it is a setting few have seen while the login opens another wallet: there the keyring
    // that holds the items, else the default one if it is open, else an open one, else the default one, else
    // the only one.
    std::string target;
    if (!defaultPath.empty() && !keepassxc && !kwallet) {
        target = defaultPath;
    } else {
        // A keyring only suspected of holding them (locked when nothing could be read) is no place to choose.
        for (const auto& path : keepassxc || kwallet ? holders : followed)
            if (target.empty() && seenAt(path)) target = path;
        if (target.empty() && !defaultPath.empty() && !seenAt(defaultPath)->locked) target = defaultPath;
        for (const auto& keyring : keyringsListed)
            if (target.empty() && !keyring.locked) target = keyring.path;
        if (target.empty()) target = defaultPath;
        if (target.empty() && keyringsListed.size() == 1) target = keyringsListed.front().path;
    }
    std::vector<Keyring> counted;
    if (!target.empty()) counted.push_back(*seenAt(target));
    for (const auto& path : followed)
        if (path != target && seenAt(path)) counted.push_back(*seenAt(path));
    const bool locked =
        std::any_of(counted.begin(), counted.end(), [](const Keyring& k) { return k.locked; });
    State state = State::open;
    if (locked)
        state = State::locked;
    else if (target.empty())
        state = !keyringsListed.empty() ? State::noDefault : keepassxc ? State::noneOpen : State::noKeyring;
    // A service that will not encrypt what crosses the bus (KWallet without its crypto plugin) keeps nothing
    // of Velto's: it counts as one that cannot be asked, so that no pairing is offered that it could not
    // keep.
    std::string refused = secretservice::encryptionRefused(cancellable_).value_or(std::string());
    if (!refused.empty()) state = State::notAnswering;
    settle(state, std::move(refused), std::move(counted),
           std::pair(std::move(target), std::move(keyringsListed)));
}

bool SecretServiceAccess::walletOpen(const std::string& wallet) {
    GError* error = nullptr;
    Variant open(g_dbus_connection_call_sync(connection_, kKWalletService, kKWalletPath, kKWalletInterface,
                                             "isOpen", g_variant_new("(s)", wallet.c_str()),
                                             G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                             kBusTimeoutMs, cancellable_, &error));
    g_clear_error(&error);
    gboolean isOpen = FALSE;
    if (open) g_variant_get(open.get(), "(b)", &isOpen);
    return isOpen;
}

std::optional<std::string> SecretServiceAccess::writeWalletsNow(GCancellable* cancellable) {
    if (!kwallet()) return std::nullopt;
    GError* error = nullptr;
    GDBusConnection* bus = secretservice::keyringBus(cancellable, &error);
    if (!bus) {
        std::string why = secretservice::reasonOf(error);
        g_clear_error(&error);
        return why;
    }
    // kwalletd takes a wallet's handle as given to one program over one connection: the handle is asked
    // for, used and given back over the keyring's own.
    constexpr const char* appid = "Velto";
    const auto ask = [&](const char* method, GVariant* arguments, const char* type) {
        Variant reply(g_dbus_connection_call_sync(
            bus, kKWalletService, kKWalletPath, kKWalletInterface, method, arguments, G_VARIANT_TYPE(type),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, secretservice::kKeyringTimeoutMs, cancellable, &error));
        return reply;
    };
    std::optional<std::string> failed;
    for (const auto& keyring : keyrings()) {
        if (keyring.locked || keyring.label.empty()) continue;
        const char* wallet = keyring.label.c_str();
        gboolean isOpen = FALSE;
        if (const auto open = ask("isOpen", g_variant_new("(s)", wallet), "(b)"))
            g_variant_get(open.get(), "(b)", &isOpen);
        const auto reason = [&](const char* otherwise) {
            std::string why = error ? secretservice::reasonOf(error) : otherwise;
            g_clear_error(&error);
            return why;
        };
        if (!isOpen) {
            // Closed meanwhile (it was written as it closed), or kwalletd did not say.
            if (error)
                failed =
                    std::string("the wallet ") + wallet + " was not written at once (" + reason("") + ")";
            continue;
        }
        gint32 handle = -1;
        if (const auto opened = ask("open", g_variant_new("(sxs)", wallet, gint64(0), appid), "(i)"))
            g_variant_get(opened.get(), "(i)", &handle);
        std::string why;
        if (handle < 0)
            why = reason("kwalletd would not hand it over");
        else if (!ask("sync", g_variant_new("(is)", handle, appid), "()"))
            why = reason("kwalletd did not say it was");
        if (handle >= 0) {
            // Given back without closing it: the wallet stays open to every other program, as it was.
            ask("close", g_variant_new("(ibs)", handle, FALSE, appid), "(i)");
            g_clear_error(&error);
        }
        if (!why.empty())
            failed = std::string("the wallet ") + wallet + " was not written at once (" + why + ")";
    }
    g_object_unref(bus);
    return failed;
}

void SecretServiceAccess::takeOpenWallets(std::vector<Keyring>& seen) {
    for (auto& keyring : seen) {
        if (!keyring.locked || keyring.label.empty() || !walletOpen(keyring.label)) continue;
        // kwalletd answers an Unlock with a prompt, and opens the wallet only once the prompt is run: at once
        // for a wallet it holds open, with its password dialog for one its idle close shut meanwhile. So the
        // wallet is asked after once more, right before the prompt runs, and one closed by then keeps its
        // prompt unrun. Every wait is bounded: a dialog that comes up all the same is the user's.
        secretservice::Conversation talk(cancellable_, kBusTimeoutMs);
        GVariantBuilder objects;
        g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
        g_variant_builder_add(&objects, "o", keyring.path.c_str());
        const Variant asked =
            talk.call(kServicePath, kServiceInterface, "Unlock", g_variant_new("(ao)", &objects), "(aoo)");
        if (!asked) continue;
        const char* prompt = nullptr;
        g_variant_get(asked.get(), "(@ao&o)", nullptr, &prompt);
        if (std::strcmp(prompt, "/") != 0) {
            if (!walletOpen(keyring.label)) {
                // Taken down unrun, it showed nothing.
                talk.call(prompt, secretservice::kPromptInterface, "Dismiss", nullptr, nullptr,
                          G_DBUS_CALL_FLAGS_NO_AUTO_START);
                continue;
            }
            if (!talk.prompt(prompt, secretservice::Conversation::OnStop::leave, {}, kBusTimeoutMs).done)
                continue;
        }
        if (const auto still = secretservice::stillLocked({keyring.path}, {}, cancellable_))
            keyring.locked = !still->empty();
    }
}

bool SecretServiceAccess::servedBy(const char* name) {
    const auto owner = [&](const char* name) {
        if (const auto known = owners_.find(name); known != owners_.end()) return known->second;
        GError* error = nullptr;
        Variant reply(g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
            kBusTimeoutMs, cancellable_, &error));
        std::string unique;
        if (reply) {
            const char* text = nullptr;
            g_variant_get(reply.get(), "(&s)", &text);
            unique = text;
        }
        // Nobody owns it, or the bus did not say: known only once it does, or the name changes hands.
        if (reply || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
            owners_[name] = unique;
        g_clear_error(&error);
        return unique;
    };
    const std::string service = owner(kService);
    return !service.empty() && service == owner(name);
}

bool SecretServiceAccess::lookAtKeyrings(const char* defaultPath, const std::vector<std::string>& listed,
                                         std::vector<Keyring>& seen, bool onlyLocks, GError** error) {
    std::vector<Keyring> before;
    {
        std::lock_guard lock(mutex_);
        before = keyrings_;
        before.insert(before.end(), listed_.begin(), listed_.end());
    }
    std::vector<std::string> paths;
    if (defaultPath) paths.emplace_back(defaultPath);
    {
        std::lock_guard lock(mutex_);
        for (const auto& followed : followed_)
            if (std::find(paths.begin(), paths.end(), followed) == paths.end()) paths.push_back(followed);
    }
    for (const auto& path : listed)
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    const auto property = [&](const std::string& path, const char* name) {
        return Variant(g_dbus_connection_call_sync(connection_, kService, path.c_str(), kPropertiesInterface,
                                                   "Get", g_variant_new("(ss)", kCollectionInterface, name),
                                                   G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                   kKeyringTimeoutMs, cancellable_, error));
    };
    for (const auto& path : paths) {
        Variant locked = property(path, "Locked");
        if (!locked) {
            // A keyring followed that was deleted holds nothing any more; the default one must answer.
            if (defaultPath && path == defaultPath) return false;
            if (!keyringGone(*error)) return false;
            g_clear_error(error);
            std::lock_guard lock(mutex_);
            std::erase(followed_, path);
            continue;
        }
        Keyring keyring{path, {}, false};
        GVariant* value = nullptr;
        g_variant_get(locked.get(), "(v)", &value);
        keyring.locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        // Its name, for telling the user which keyring to unlock: a look that only follows a lock takes the
        // one it knows.
        if (const auto known =
                std::find_if(before.begin(), before.end(), [&](const Keyring& k) { return k.path == path; });
            onlyLocks && known != before.end()) {
            keyring.label = known->label;
        } else if (Variant label = property(path, "Label")) {
            g_variant_get(label.get(), "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                keyring.label = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
        } else {
            g_clear_error(error);
        }
        if (!keyring.locked && !keyring.label.empty()) {
            std::lock_guard lock(mutex_);
            openNames_[path] = keyring.label;
        }
        seen.push_back(std::move(keyring));
    }
    return true;
}

void SecretServiceAccess::cancelRetry() {
    if (!retry_) return;
    if (GSource* pending = g_main_context_find_source_by_id(context_, *retry_)) g_source_destroy(pending);
    retry_.reset();
}

void SecretServiceAccess::lookAgain(bool mayStart, bool onlyLocks) {
    cancelRetry();
    // One the bus closed is replaced, and its signals are heard on the new one.
    if (connection_ && g_dbus_connection_is_closed(connection_)) unwatch();
    // Without a connection (no bus at the first try) there is nothing to ask yet: connect first.
    if (connection_)
        look(mayStart, onlyLocks);
    else
        connectAndWatch();
}

void SecretServiceAccess::retryLater() {
    if (retry_ || g_cancellable_is_cancelled(cancellable_)) return;
    GSource* source = g_timeout_source_new(guint(retryMs_));
    g_source_set_callback(
        source,
        [](gpointer data) {
            auto* self = static_cast<SecretServiceAccess*>(data);
            self->retry_.reset();
            self->ownerFollowed_ = false;
            // A keyring that is locked is only looked at; a service that did not answer is asked.
            const bool locked = self->state() == State::locked;
            if (!g_cancellable_is_cancelled(self->cancellable_)) self->lookAgain(!locked, locked);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    retry_ = g_source_attach(source, context_);
    g_source_unref(source);
    retryMs_ = std::min(retryMs_ * 2, longestRetryMs);
}

void SecretServiceAccess::settle(
    State state, std::string error, std::vector<Keyring> keyrings,
    std::optional<std::pair<std::string, std::vector<Keyring>>> targetAndListed) {
    // A service that did not answer, or was not there, may be back soon: asked again after a pause. A keyring
    // that is locked may be unlocked without a word (by a login, through the keyring's own socket): looked at
    // again after a pause, which starts afresh when it becomes locked.
    const State before = this->state();
    if (state == State::notAnswering || state == State::noService) {
        retryLater();
    } else {
        // Reads that fail where looks succeed keep their pause growing.
        if (!readFailing_ && (state != State::locked || before != State::locked)) retryMs_ = firstRetryMs;
        if (state == State::locked) {
            if (before != State::locked) cancelRetry();
            retryLater();
        } else {
            cancelRetry();
        }
    }
    // A service that has just taken its name may not have made its keyrings yet (kwalletd makes its wallets'
    // collections after, and says nothing when they are there): none found then is looked for once more.
    if (std::exchange(justCame_, false) && state == State::noKeyring) retryLater();
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        ++looks_;
        looking_ = false;
        // What the service says of its failure may differ at every look: that is no change to tell of, or
        // every reader would read again at once, whatever the pause.
        changed =
            state != state_ || keyrings != keyrings_ ||
            (targetAndListed && (targetAndListed->first != target_ || targetAndListed->second != listed_));
        if (changed) ++changes_;
        state_ = state;
        error_ = std::move(error);
        keyrings_ = std::move(keyrings);
        // A service that did not answer leaves what was known of it as it was.
        if (targetAndListed) {
            target_ = std::move(targetAndListed->first);
            listed_ = std::move(targetAndListed->second);
        }
    }
    answered_.notify_all();
    if (changed && changed_) changed_();
}

} // namespace velto
