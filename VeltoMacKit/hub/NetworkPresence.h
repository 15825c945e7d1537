#pragma once

// The hub on the local network: the listener's start with the keys it accepts, its accept loop, the
// advertisement and the watch that notices when it never registers (Local Network blocked), the pause of the
// advertisement while a session runs off the cable, and the health lines with the input permission and its
// poll.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/link/ListenerMachine.h"
#include "VeltoCore/pairing/PairingSecret.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoCore/wire/LinkPreference.h"
#include "VeltoCore/wire/Messages.h"
#include "VeltoMacKit/HubSeams.h"
#include "VeltoMacKit/hub/HubPart.h"
#include "VeltoMacKit/hub/HubTasks.h"
#include "net/LinkPath.h"
#include "net/MacAvailability.h"
#include "net/TLSParameters.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct PairedPeer;
class PointerPosting;
class SymmetricKey;
class Transport;
class TrustStore;
class VeltoAdvertisingListener;

class NetworkPresence {
public:
    static constexpr Duration advertisementGrace = std::chrono::seconds(5);
    // The health line while the paired phones cannot be read: this prefix, then why.
    static constexpr std::string_view unreadableKeysPrefix = "Keys UNREADABLE - ";
    static std::string unreadableKeysLine(std::string_view problem);
    // The health line of keys kept where nothing encrypts them.
    static constexpr std::string_view unencryptedKeysLine =
        "Keys UNENCRYPTED - no keyring service runs, so they are kept in a file only you can read";
    // The same where the state folder given on the command line keeps them, whether a keyring service runs
    // or not.
    static constexpr std::string_view apartKeysLine =
        "Keys UNENCRYPTED - the state folder given (--state-dir) keeps them in a file only you can read, not "
        "in the keyring";
    static constexpr Duration permissionPollInterval = std::chrono::seconds(1);
    // Links turned away while the keys cannot be read are said once in this long, with how many more came.
    static constexpr Duration turnedAwayLineInterval = std::chrono::seconds(30);

    // Builds a listener for the scope; may throw. The flag allows peer-to-peer Wi-Fi.
    using ListenerFactory = std::function<std::shared_ptr<VeltoAdvertisingListener>(const BindScope& scope,
                                                                                    bool allowPeerToPeer)>;

    struct Ports {
        ListenerFactory makeListener;
        // The paired phones the listener takes the keys of: read in memory, never from a keyring.
        std::shared_ptr<TrustStore> store;
        std::shared_ptr<PointerPosting> poster;
        std::shared_ptr<SleepClock> sleepClock;
        std::shared_ptr<LogDrainSeam> logDrain;
        std::shared_ptr<ExperimentSeam> experiment;
        IdempotencyKey deviceID;
        std::string displayName;
        // Where the paired phones are kept, named in the log and the health lines; none is `store`.
        std::shared_ptr<TrustStore> keychain;
    };

    // What presence needs of the hub.
    class Context : public HubPartContext {
    public:
        virtual bool send(ListenerEvent event, std::string_view reason) = 0;
        virtual void setFailure(std::optional<HubFailure> failure) = 0;
        virtual bool showsPairing() const = 0;
        virtual LinkPreference linkPreference() const = 0;
        virtual size_t pairedDeviceCount() const = 0;
        // A new pending pairing secret for the listener about to start.
        virtual PairingSecret renewPendingSecret() = 0;
        // Before the listener is built: the strip publisher, when there is none yet.
        virtual void listenerBuilding() = 0;
        // The listener is built but not started: the cable side becomes its wired host.
        virtual void listenerBuilt(VeltoAdvertisingListener& listener) = 0;
        // The listener started and advertises: the cable watch and the Bluetooth server follow.
        virtual void listenerStarted() = 0;
        virtual void scheduleCableFallbackOffer() = 0;
        // Admits a link the listener accepted, in a task of its own.
        virtual void admit(std::shared_ptr<Transport> link) = 0;
        // The injector can no longer post: whatever the live session holds is let go.
        virtual void inputLost() {}
        // Why the paired phones cannot be read now; none when they can.
        virtual std::optional<std::string> keysProblem() const { return std::nullopt; }
        // Whether the paired phones are known: read whole once at least. Until then a key the listener
        // does not hold may be a paired phone's.
        virtual bool keysKnown() const { return true; }
        // Why a key the listener does not hold may be a paired phone's (the phones not read yet, a keyring
        // left unsearched while it is locked); none once every paired phone is known.
        virtual std::optional<std::string> keysWithheld() const {
            return keysKnown() ? std::nullopt
                               : std::optional<std::string>("the paired phones cannot be read yet");
        }
        // The keys' problem concerns only some phones: the others were read and stand.
        virtual bool keysPartial() const { return false; }
        // A link was turned away while the paired phones were known but some withheld: it may be a paired
        // phone's, kept where the store could not read.
        virtual void turnedAwayWhileWithheld() {}
    };

    NetworkPresence(Context& context, HubTasks tasks, Ports ports);
    ~NetworkPresence();
    NetworkPresence(const NetworkPresence&) = delete;
    NetworkPresence& operator=(const NetworkPresence&) = delete;

    // Builds and starts the listener unless there is one; a failure to build or start fails the hub.
    void startListener();
    // The listener's half of stopping: the advertisement watch and the accept loop end.
    void stopAccepting();
    // Stops and drops the listener; the advertisement is no longer paused.
    void dropListener();
    void stopPermissionPoll() { cancelTask(permissionPoll_); }

    void healthLines();
    // The keys may have become readable or unreadable (a keyring unlocked or locked): says so, and answers
    // whether the listener holds other keys than `peers` (the phones known now), or withholds keys no more,
    // or now would.
    bool keysAccessChanged(const std::vector<PairedPeer>& peers);
    // The listener takes up the keys of these phones it does not hold yet (a phone just paired, phones read
    // since it started) at once: none of them is told it is unknown while it waits for a restart.
    void acceptKeysOf(const std::vector<PairedPeer>& peers);
    void watchAdvertisement(const std::shared_ptr<VeltoAdvertisingListener>& of);
    void stopWatchingAdvertisement();
    void refreshAdvertisement();
    // Advertises again with the availability it has now, unless paused; none while paused.
    std::optional<MacAvailability> advertiseInPlace();
    // Pauses the advertisement while the session runs over Wi-Fi, Ethernet or cellular.
    void updateAdvertising(const LinkPath& path);
    // Pauses or resumes it as updateAdvertising does, without touching the listener.
    void setAdvertisingPaused(bool paused) { advertisingPaused_ = paused; }
    // The session ended: a paused advertisement comes back.
    void resumeAdvertising();
    MacAvailability readyOrNotAccepting() const;

    bool permissionGranted() const { return permissionGranted_; }
    bool localNetworkBlocked() const { return localNetworkBlocked_; }
    const std::vector<std::string>& health() const { return health_; }
    bool hasPermissionPoll() const { return bool(permissionPoll_); }
    const std::shared_ptr<VeltoAdvertisingListener>& listener() const { return listener_; }
    bool hasAcceptTask() const { return bool(acceptTask_); }
    bool advertisementExpected() const { return advertisementExpected_; }
    bool hasAdvertisementGraceTimer() const { return bool(advertisementGraceTimer_); }
    bool advertisingPaused() const { return advertisingPaused_; }

private:
    template <typename T> void assign(T& field, T value, HubProperty property) {
        const bool changed = !(field == value);
        field = std::move(value);
        if (changed) context_.notify(property);
    }

    static std::set<std::string> identities(const std::vector<SymmetricKey>& keys);
    TrustStore* keychainStore() const { return (ports_.keychain ? ports_.keychain : ports_.store).get(); }
    void failStart(const std::exception_ptr& error, std::string_view reason, std::string_view logPrefix);
    static asio::awaitable<void> runStart(std::shared_ptr<void> owner, NetworkPresence* self,
                                          std::shared_ptr<VeltoAdvertisingListener> listener);
    static asio::awaitable<void> acceptLinks(std::shared_ptr<void> owner, NetworkPresence* self,
                                             std::shared_ptr<VeltoAdvertisingListener> listener);
    void startPermissionPoll();
    bool checkPermission();
    // The desktop may give or take the permission at any time (a Wayland portal's consent): follow it.
    void watchInputAccess();
    void inputAccessChanged();
    void checkAdvertisement(const std::shared_ptr<VeltoAdvertisingListener>& of, Duration elapsed);
    // The listener turned a link away: its key may be a paired phone's that cannot be read yet.
    void linkTurnedAway();
    void linkWithUnknownKey();
    void noteAdvertisementRegistration(bool registered, const std::shared_ptr<VeltoAdvertisingListener>& of);
    // The line for an advertisement that is missing: never registered, or registered and lost since.
    std::string blockedLine() const;

    Context& context_;
    HubTasks tasks_;
    Ports ports_;
    bool permissionGranted_ = false;
    bool localNetworkBlocked_ = false;
    // Why the keys could not be read, at the last listener start or since.
    std::optional<std::string> keysProblem_;
    // Where the keys were last said to be kept.
    std::string keptSaid_;
    // The identities of the paired phones' keys the listener was started with, and whether it was started
    // while they were not known.
    std::set<std::string> startedWith_;
    // Why the listener was started with keys that may not be all the paired phones'; none when they are.
    std::optional<std::string> startedWithheld_;
    // The identities of the phones' keys the listener holds now: those it started with and those taken up
    // since.
    std::set<std::string> held_;
    // When a turned-away link was last said, and how many came since.
    std::optional<SleepInstant> turnedAwaySaid_;
    int turnedAwayUnsaid_ = 0;
    std::vector<std::string> health_;
    std::optional<TaskHandle> permissionPoll_;
    bool watchingInputAccess_ = false;
    std::shared_ptr<VeltoAdvertisingListener> listener_;
    std::optional<TaskHandle> acceptTask_;
    bool advertisementExpected_ = false;
    std::optional<TaskHandle> advertisementGraceTimer_;
    bool advertisingPaused_ = false;
    // The advertisement registered, then went (its daemon or the system bus went away).
    bool registrationLost_ = false;
    // The missing advertisement's line as last said; empty once it was seen registered since.
    std::string blockedSaid_;
};

} // namespace velto
