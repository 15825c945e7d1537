#pragma once

// The pairing window and forgetting: the pairing secret the listener offers, the code on screen while a
// window is open, the window's expiry, the enrolment server that admits a new phone under that code, and
// whether the listener's keys went stale (a phone enrolled or was forgotten) and want a restart. A pairing
// the user starts first has the keyring made ready to keep it (the keyring may ask the user to make or
// unlock it): the code shows only then. What became of that, or of a pairing that did not complete, is the
// window's notice.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/base/InputModel.h"
#include "VeltoCore/link/ListenerMachine.h"
#include "VeltoCore/pairing/PairingSecret.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoMacKit/hub/HubPart.h"
#include "VeltoMacKit/hub/HubTasks.h"
#include "net/MacAvailability.h"
#include "security/EnrolmentServer.h"
#include "security/TrustStore.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

class TimestampSource;

// What the pairing card says instead of, or after, a code.
struct PairingNotice {
    enum class Kind : uint8_t {
        // The keyring is asked to be ready to keep the pairing; its dialog may be in front of the user.
        waitingForKeyring,
        // The same while the keyring does not answer: no dialog is in front of the user.
        waitingForKeyringToAnswer,
        // The user was asked to make a first keyring and declined.
        keyringNotCreated,
        // The user was asked to unlock the keyring and declined.
        keyringNotUnlocked,
        // The keyring cannot keep a pairing now; `detail` says why.
        keyringUnavailable,
        // The phone left before its pairing was saved, so nothing was kept; `detail` is its name.
        didNotComplete,
        // The phone left before its pairing was saved, and its key could not be taken back yet: it stays
        // stored until it can be. `detail` is its name.
        didNotCompleteKeyStayed,
    };
    Kind kind = Kind::waitingForKeyring;
    std::string detail;
    bool operator==(const PairingNotice&) const = default;
};

// A phone the user asked to forget that is still paired, and why.
struct ForgetProblem {
    std::string name;
    std::string reason;
    // Which phone of that name.
    IdempotencyKey deviceID;
    bool operator==(const ForgetProblem&) const = default;
};

class PairingWindow {
public:
    static constexpr int64_t defaultSeconds = 120;
    static constexpr int attempts = 5;
    static constexpr Duration forgetRestartDelay = std::chrono::milliseconds(400);

    // The window length from "--uitest-pairing-window <seconds>", else 120.
    static int64_t windowSeconds(std::span<const std::string> arguments);
    // The same as a duration, saturated at the duration's range.
    static Duration windowLength(std::span<const std::string> arguments);
    static SleepInstant saturatingDeadline(SleepInstant from, Duration length);
    // A window's length in words, rounded up to the second: "2 minutes", "1 minute", "20 seconds",
    // "90 seconds".
    static std::string lengthText(Duration length);

    struct Ports {
        std::shared_ptr<TrustStore> store;
        std::shared_ptr<SleepClock> sleepClock;
        std::shared_ptr<TimestampSource> timestamps;
        // The process arguments, for the window length.
        std::vector<std::string> arguments;
        IdempotencyKey deviceID;
        // The union of the displays, as the enrolment tells a new phone.
        Size2 displayBounds;
    };

    // What the window needs of the hub.
    class Context : public HubPartContext {
    public:
        // Runs the event through the hub's listener machine; false when the machine ignores it.
        virtual bool send(ListenerEvent event, std::string_view reason) = 0;
        // Stops and starts the listener, which takes the stored keys and a fresh pending secret.
        virtual void restart() = 0;
        virtual void refreshAdvertisement() = 0;
        virtual void healthLines() = 0;
        // Whether the hub shows the pairing status: a window open and no failure in front of it.
        virtual bool showsPairing() const = 0;
        // The phone of the live session, none without one.
        virtual std::optional<IdempotencyKey> livePeer() const = 0;
        // The store's phones changed: the hub reads its list of paired devices again.
        virtual void reloadPairedDevices() = 0;
        // Advertises the listener's availability in place, without a restart, and returns it; none while the
        // advertisement is paused for the live session.
        virtual std::optional<MacAvailability> advertiseInPlace() = 0;
        // Whether the keyring takes a pairing now without asking anyone, as far as is known.
        virtual bool keyringOpen() const { return true; }
        // Whether the keyring answers, as far as is known: one that does not shows no dialog either.
        virtual bool keyringAnswers() const { return true; }
        // Has the keyring made ready to keep a pairing (its dialog may ask the user); `done` with the
        // outcome, on the main executor. Returns the asker's number, for withdrawKeyringOpen.
        virtual uint64_t openKeyring(std::function<void(const SecretStore::Opening&)> done) {
            done({});
            return 0;
        }
        // The pairing that asked is cancelled: `done` is not called, and the open is cut short unless
        // someone else waits on it too (a keyring's dialog to make one goes with it).
        virtual void withdrawKeyringOpen(uint64_t asker) { (void)asker; }
        // Forgets the phone where the paired phones are kept; `done` with none, or why it is still paired.
        virtual void forgetInKeyring(const IdempotencyKey& deviceID,
                                     std::function<void(std::optional<std::string>)> done) {
            done(std::nullopt);
        }
        // The user pairs again: a pairing whose save failed is said no more.
        virtual void clearFailedSave() {}
    };

    PairingWindow(Context& context, HubTasks tasks, Ports ports);

    // A fresh secret that the listener now being built offers, until the next one.
    PairingSecret renewPendingSecret();
    // Opens the window once the keyring can keep a pairing.
    void begin();
    void cancel();
    // Forgets the phone once the keyring has let it go; says so when it could not.
    void forget(PairedPeer peer);
    // The phone left before its pairing was saved: the window closes and the notice says so, and whether its
    // key (of the phone `stayed`) could not be taken back yet.
    void didNotComplete(const std::string& phoneName, std::optional<IdempotencyKey> stayed = std::nullopt);
    // A phone's pairing could not be saved: its code is spent, so the window closes. The next Pair... opens
    // it again with the same pending secret.
    void notSaved();
    // The key that had stayed for that phone was taken back: the notice says nothing was kept.
    void keyTakenBack(const IdempotencyKey& deviceID);
    // The keyring was read again: a wait for it says whether it answers. With `answersAgain` it reads again
    // after it could not: what it kept from being done (a forget, a pairing) may be done now, and is said no
    // more.
    void keyringRead(bool answersAgain);
    // Velto quits: a pairing still waiting for the keyring is not started, and its dialog is not waited on;
    // an open window closes with the listener, its expiry with it, and nothing starts again.
    void quit();
    void dismissNotice() { setNotice(std::nullopt); }
    // An admitted phone (named `phoneName`) takes the code off the screen, and its window closes with it.
    void takeCodeOff(std::string_view phoneName);
    // A phone enrolled: the listener's keys are stale until it restarts.
    void markKeysStale() { keysStale_ = true; }
    // Whether the keys were stale; they are not any more, the caller restarts the listener.
    bool takeStaleKeys() { return std::exchange(keysStale_, false); }

    const std::optional<std::string>& code() const { return code_; }
    const std::optional<PairingNotice>& notice() const { return notice_; }
    const std::optional<ForgetProblem>& forgetProblem() const { return forgetProblem_; }
    const std::optional<PairingSecret>& secret() const { return secret_; }
    const std::optional<PairingSecret>& pendingSecret() const { return pendingSecret_; }
    bool keysStale() const { return keysStale_; }
    bool hasExpiryTimer() const { return bool(expiryTimer_); }
    // How long the code on screen has left, on the hub's sleep clock; none while no code shows.
    std::optional<Duration> timeLeft() const;
    EnrolmentServer& enrolment() { return enrolment_; }
    const EnrolmentServer& enrolment() const { return enrolment_; }

private:
    // Opens the window with the pending secret: the code goes on screen.
    void open();
    void keyringOpened(const SecretStore::Opening& opened);
    // What the card says while the keyring is made ready: its dialog, or that it does not answer yet.
    PairingNotice waitingNotice() const;
    void forgotten(const PairedPeer& peer, std::optional<std::string> failure);
    // Closes the window, the code, the expiry and the policy's window with it.
    void close();
    // Leaves the key reload to a live session's end or an open window's close; false when neither holds.
    bool deferKeyReload();
    void setCode(std::optional<std::string> code);
    void setNotice(std::optional<PairingNotice> notice);

    Context& context_;
    HubTasks tasks_;
    Ports ports_;
    EnrolmentServer enrolment_;
    std::optional<std::string> code_;
    std::optional<PairingSecret> secret_;
    std::optional<PairingSecret> pendingSecret_;
    std::optional<TaskHandle> expiryTimer_;
    // When the open window's code expires.
    std::optional<SleepInstant> expiresAt_;
    bool keysStale_ = false;
    // The keyring is being made ready for a pairing the user started, asked as this asker.
    bool waitingForKeyring_ = false;
    uint64_t keyringAsker_ = 0;
    std::optional<PairingNotice> notice_;
    // The phone whose key the notice says stayed.
    std::optional<IdempotencyKey> stayedFor_;
    std::optional<ForgetProblem> forgetProblem_;
};

} // namespace velto
