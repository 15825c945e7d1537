#pragma once

// Whether the desktop's Secret Service has a default keyring and whether it is unlocked, and whether the
// other keyrings that hold the application's items are, asked without ever making the keyring prompt, and
// followed from then on: the service's collection signals and its name on the bus tell when to look again,
// and a service that did not answer, or was not there, is asked again after a pause that doubles up to a
// minute, however often it is asked in between, and however often its name changes hands meanwhile (a daemon
// that fails at start). A look that only follows a signal never starts the service. While a keyring is
// locked it is looked at again at the pace of the pause too: an unlock made elsewhere (a login, a screen
// unlock through the keyring's own socket) sends no signal. Asking and watching happen on a thread of this
// object's own.

#include "platform/linux/keyring/SecretServiceItems.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;
typedef struct _GError GError;

namespace velto {

class SecretServiceAccess {
public:
    enum class State {
        // Not asked yet.
        checking,
        // The keyring a new item goes to is there and unlocked, and so is every keyring followed.
        open,
        // The keyring a new item goes to, or one followed, is locked.
        locked,
        // The service runs but has no keyring yet: saving an item would have it made.
        noKeyring,
        // The service runs and shows no keyring, and making one is not what it needs: KeePassXC with no
        // database open (asked for a keyring, it would start a new database beside the one closed).
        noneOpen,
        // The service lists keyrings but names none the default, and none of them is the one a new item
        // plainly goes to (none holds the items, none is unlocked, there is more than one).
        noDefault,
        // Nothing on the bus provides the service.
        noService,
        // The bus or the service failed to answer; `error()` says how.
        notAnswering,
    };

    // Starts asking at once; `changed` is called on the watching thread after every change of state.
    explicit SecretServiceAccess(std::function<void()> changed);
    // Stops the watching thread and joins it; a question under way is cut short.
    ~SecretServiceAccess();
    SecretServiceAccess(const SecretServiceAccess&) = delete;
    SecretServiceAccess& operator=(const SecretServiceAccess&) = delete;

    // A keyring as last seen: its collection's object path, its label and whether it is locked.
    using Keyring = secretservice::Keyring;

    State state() const;
    std::string error() const;
    // The keyrings followed (the one a new item goes to first, when there is one), as last seen.
    std::vector<Keyring> keyrings() const;
    // The keyring (collection's object path) a new item goes to, as last seen; empty for none. The default
    // one where the service names one, except in KeePassXC, whose default is merely the database shown: a
    // locked database there, not known to hold the items, is passed over for an open one. Without a default,
    // a keyring that holds the items, else one that is unlocked, else the only one there is.
    std::string target() const;
    // Every keyring the service lists but its session one (kept in memory only), as last seen.
    std::vector<Keyring> listed() const;
    // Whether the service, as last seen, is KeePassXC; KWallet.
    bool keepassxc() const;
    bool kwallet() const;
    // Follows these keyrings too (collections' object paths): those that hold the application's items, from
    // the next look on. Whether any was not followed yet. From any thread.
    bool follow(const std::vector<std::string>& collections);
    // Follows these keyrings, and no others besides the default one: those where a read of all the items
    // found them. Whether that changed what is followed. From any thread.
    bool followOnly(const std::vector<std::string>& collections);
    // The keyrings seen to hold the items (followed too), as against those only suspected to: a new item goes
    // where they are. From any thread.
    void setHolders(std::vector<std::string> collections);
    // The names of keyrings (object path to label) as they were while open: KeePassXC labels a locked
    // database with its file's name and an open one with the database's own, and the user is told one name
    // for it in every state. Learned from every look at an open keyring; these, from a record of an earlier
    // run, count until a look sees the keyring open. From any thread.
    void knowOpenNames(const std::map<std::string, std::string>& names);
    // Gives each locked keyring of these the name it had while open, where it is known. From any thread.
    void nameAsOpen(std::vector<Keyring>& keyrings) const;
    // Waits until the first answer is in, at most `milliseconds`; whether it is.
    bool waitForAnswer(int milliseconds) const;
    // Looks again now and waits, at most `milliseconds`, until a look has finished; whether one has.
    bool lookNowAndWait(int milliseconds);
    // Ends every wait above at once, and every later one: for the end of the process. From any thread.
    void interruptWaits();
    // A read of the items failed (a search that timed out, say) although the last look had an answer: the
    // service counts as not answering, and is asked again after the pause, which goes on doubling until a
    // read succeeds. From any thread.
    void readFailed(std::string error);
    // A read succeeded: the next pause is the first one again. From any thread.
    void readSucceeded() { readFailing_ = false; }
    // How often what the service holds may have changed since the watch began to hear it: each of its
    // signals (an item made, changed or removed, a keyring made, locked or unlocked, the service coming or
    // going) and each change of state counts. None while the watch cannot hear them. From any thread.
    std::optional<uint64_t> changes() const;

    // The first pause before a service that did not answer is asked again, and the longest.
    static constexpr int firstRetryMs = 1000;
    static constexpr int longestRetryMs = 60000;

    // kwalletd writes a wallet's file some seconds after a change, and not at all when it ends first: at a
    // Plasma logout on Wayland it exits as soon as the compositor goes. So the open wallets among the
    // keyrings followed are written now, through KWallet's own interface, which asks nothing of the user; a
    // wallet kwalletd holds closed is left alone (opening it would bring up its password dialog). Nothing to
    // do for another service. Why a wallet was not written; none when every one was. From any thread.
    std::optional<std::string> writeWalletsNow(GCancellable* cancellable);

    // Whether a Secret Service is on the session bus (running, or started on demand), asked of the bus alone:
    // the keyring itself is not involved. False without a session bus.
    static bool serviceOnBus();

private:
    void run();
    // Looks now, the pause or not: for a write or an open() the user asked for.
    void askNow();
    void connectAndWatch();
    // Stops hearing the connection's signals and lets it go.
    void unwatch();
    // `mayStart`: a service started on demand is started by this look; one that only follows a signal or a
    // lock does not.
    // `onlyLocks`: the keyrings' names are taken as last seen (a look while a keyring is locked, for its
    // unlock).
    void look(bool mayStart, bool onlyLocks = false);
    // The keyrings followed, each asked whether it is locked; false when the service did not answer.
    bool lookAtKeyrings(const char* defaultPath, const std::vector<std::string>& listed,
                        std::vector<Keyring>& seen, bool onlyLocks, GError** error);
    // Whether the service on the bus is also `name`'s owner: KeePassXC's main window, kwalletd.
    bool servedBy(const char* name);
    // The keyrings seen locked whose wallets kwalletd holds open (opened by a login's PAM hand-off, or by
    // another program), unlocked for the Secret Service too: kwalletd does it with no dialog. A wallet that
    // must have its password typed is left locked.
    void takeOpenWallets(std::vector<Keyring>& seen);
    // Whether kwalletd holds the wallet open now; false when it does not say.
    bool walletOpen(const std::string& wallet);
    void settle(State state, std::string error = {}, std::vector<Keyring> keyrings = {},
                std::optional<std::pair<std::string, std::vector<Keyring>>> targetAndListed = std::nullopt);
    // Asks again once the pause is over; its next pause is twice as long.
    void retryLater();
    // Looks now: the pause, if one is running, is over.
    void lookAgain(bool mayStart, bool onlyLocks = false);
    void cancelRetry();
    static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                         void*);
    static void onItemSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                             void*);
    static void onOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant*, void*);

    std::function<void()> changed_;
    mutable std::mutex mutex_;
    mutable std::condition_variable answered_;
    State state_ = State::checking;
    std::string error_;
    std::vector<Keyring> keyrings_;
    std::string target_;
    std::vector<Keyring> listed_;
    bool keepassxc_ = false;
    bool kwallet_ = false;
    // The keyrings' names while open, by object path.
    std::map<std::string, std::string> openNames_;
    // The keyrings asked for besides the default one.
    std::vector<std::string> followed_;
    // Those of them seen to hold the items.
    std::vector<std::string> holders_;
    // Looks finished so far.
    uint64_t looks_ = 0;
    bool looking_ = false;
    bool interrupted_ = false;

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    // Touched on the watching thread only.
    GDBusConnection* connection_ = nullptr;
    std::optional<unsigned> subscriptions_[7];
    // Who owns each name servedBy() asked after, by unique name ("" for nobody): asked of the bus once, then
    // followed by its NameOwnerChanged signals.
    std::map<std::string, std::string> owners_;
    std::optional<unsigned> retry_;
    int retryMs_ = firstRetryMs;
    // A new owner of the service's name was looked at since the pause began.
    bool ownerFollowed_ = false;
    // The service has just come onto the bus: the look that follows may be too early to find its keyrings.
    bool justCame_ = false;
    std::atomic<bool> lookPending_{false};
    std::atomic<bool> readFailing_{false};
    std::atomic<uint64_t> changes_{0};
    std::atomic<bool> hearing_{false};
    // Owner: this object; stopped and joined in the destructor, before anything it uses goes.
    std::thread thread_;
};

} // namespace velto
