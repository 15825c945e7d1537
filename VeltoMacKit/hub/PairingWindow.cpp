/*
 * Carries a pairing from the user's request to its end, and forgets paired phones. begin() goes
 * straight to open(), or first waits for the keyring and comes back through keyringOpened();
 * open() then shows the pending secret as a code and arms its expiry. Restarting the listener
 * renews the pending secret, so a restart has to come before the code is shown, or after the
 * window is closed. Forgetting also ends in a restart, which is put off while a session is live or
 * a code shows. Late callbacks hold only a weak reference and check the state again before acting.
 */
#include "VeltoMacKit/hub/PairingWindow.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/base/VeltoLog.h"
#include "security/PairingKeys.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <limits>
#include <utility>

namespace velto {

// The enrolment server is built from `ports_`, not from the parameter, which has been moved from
// by then; this relies on `ports_` being declared before `enrolment_`.
PairingWindow::PairingWindow(Context& context, HubTasks tasks, Ports ports)
    : context_(context)
    , tasks_(std::move(tasks))
    , ports_(std::move(ports))
    , enrolment_(ports_.deviceID, ports_.displayBounds, ports_.store,
                 PairingPolicy(windowLength(ports_.arguments), attempts)) {}

// Stores one copy and returns another, so that the listener offers the same secret that open()
// later shows. An open window's `secret_` is left alone.
PairingSecret PairingWindow::renewPendingSecret() {
    auto secret = PairingKeys::generateSecret();
    pendingSecret_ = std::optional<PairingSecret>(secret);
    return secret;
}

void PairingWindow::setCode(std::optional<std::string> code) {
    // Only a real change is notified, so close() may run when no code shows without waking
    // observers.
    if (code_ == code) return;
    code_ = std::move(code);
    context_.notify(HubProperty::pairingCode);
}

void PairingWindow::setNotice(std::optional<PairingNotice> notice) {
    if (notice_ == notice) return;
    notice_ = std::move(notice);
    context_.notify(HubProperty::pairingNotice);
}

// Needs a pending secret, which exists once a listener has been built. With a code already on
// screen the keyring is not asked again: open() runs at once and starts the window's time afresh.
void PairingWindow::begin() {
    if (!pendingSecret_) {
        context_.log("cannot open a pairing window - the listener never started");
        return;
    }
    context_.clearFailedSave();
    // The user's own act, so the keyring may ask now: a pairing it cannot keep is never shown a code.
    if (!code_ && !context_.keyringOpen()) {
        // Pressed again during the wait, this asks nothing more, so there is one asker number to
        // withdraw. The flag and the notice are set before openKeyring() because its answer may
        // come before the call returns, as in the default implementation; keyringOpened() would
        // otherwise drop it, or its notice be overwritten.
        if (std::exchange(waitingForKeyring_, true)) return;
        setNotice(waitingNotice());
        context_.log("pairing waits for the keyring to be ready to keep it");
        keyringAsker_ = context_.openKeyring(
            [weak = weakPart(context_.owner(), this)](const SecretStore::Opening& opened) {
                if (auto self = weak.lock()) self->keyringOpened(opened);
            });
        return;
    }
    setNotice(std::nullopt);
    open();
}

PairingNotice PairingWindow::waitingNotice() const {
    return {context_.keyringAnswers() ? PairingNotice::Kind::waitingForKeyring
                                      : PairingNotice::Kind::waitingForKeyringToAnswer,
            {}};
}

void PairingWindow::keyringRead(bool answersAgain) {
    // A keyring that comes back locked shows its dialog now.
    if (waitingForKeyring_) setNotice(waitingNotice());
    // Past this point the keyring has recovered, so only what its failure caused is cleared. A
    // declined first keyring or a pairing that did not complete keeps its notice.
    if (!answersAgain) return;
    if (std::exchange(forgetProblem_, std::nullopt)) context_.notify(HubProperty::forgetProblem);
    using Kind = PairingNotice::Kind;
    if (notice_ && (notice_->kind == Kind::keyringUnavailable || notice_->kind == Kind::keyringNotUnlocked))
        setNotice(std::nullopt);
}

// Ends the wait and the window as cancel() does, but without the restart, which would bring the
// listener up again during the quit.
void PairingWindow::quit() {
    if (std::exchange(waitingForKeyring_, false)) {
        context_.log("pairing not started - Velto is quitting");
        setNotice(std::nullopt);
        context_.withdrawKeyringOpen(keyringAsker_);
    }
    close();
}

void PairingWindow::keyringOpened(const SecretStore::Opening& opened) {
    // Cancelled meanwhile: the keyring may be ready now, for the next pairing.
    if (!std::exchange(waitingForKeyring_, false)) return;
    using Outcome = SecretStore::Opening::Outcome;
    // Only an open keyring leads to a code. The other outcomes leave the window closed and replace
    // the waiting notice with the reason.
    switch (opened.outcome) {
    case Outcome::open:
        setNotice(std::nullopt);
        open();
        return;
    case Outcome::notCreated:
        context_.log("pairing not started - no keyring was made to keep it in");
        setNotice(PairingNotice{PairingNotice::Kind::keyringNotCreated, {}});
        return;
    case Outcome::notUnlocked:
        context_.log("pairing not started - the keyring stays locked");
        setNotice(PairingNotice{PairingNotice::Kind::keyringNotUnlocked, {}});
        return;
    case Outcome::failed:
        context_.log(fmt::format("pairing not started - the keyring cannot keep it: {}", opened.reason));
        setNotice(PairingNotice{PairingNotice::Kind::keyringUnavailable, opened.reason});
        return;
    }
}

void PairingWindow::open() {
    context_.send(ListenerEvent::pairingWindowOpening, "a pairing window is opening");
    // A phone enrolled (or one was forgotten) since the listener was built: its pending secret is spent and
    // its keys are stale. Rebuild it so that the window shows a fresh code.
    if (keysStale_ && !context_.livePeer()) {
        // Cleared before the restart, which takes the stored keys, so that the next window does
        // not rebuild the listener again for the same change.
        keysStale_ = false;
        context_.log("reloading keys before opening a pairing window");
        context_.restart();
    }
    // Read only now, because the restart above may have replaced the secret; a copy taken earlier
    // would show a code the listener no longer offers.
    if (!pendingSecret_) return;
    const PairingSecret secret = *pendingSecret_;
    secret_ = std::optional<PairingSecret>(secret);
    enrolment_.beginPairing(secret, ports_.timestamps->nanoseconds());
    const Duration length = windowLength(ports_.arguments);
    // The expiry runs on the sleep clock, while the enrolment server is given its start time from
    // the timestamp source.
    expiresAt_ = saturatingDeadline(ports_.sleepClock->now(), length);
    setCode(secret.displayString());
    context_.log(fmt::format("pairing window open for {} - advertised in place", lengthText(length)));
    context_.refreshAdvertisement();

    // The timer of an earlier window goes first, or it would cancel this one at the old deadline.
    cancelTask(expiryTimer_);
    auto expiry = tasks_.spawn("pairing expiry",
                               [weak = weakPart(context_.owner(), this), clock = ports_.sleepClock,
                                deadline = *expiresAt_]() -> asio::awaitable<void> {
                                   if (!co_await sleepQuietly(*clock, deadline)) co_return;
                                   // Locked only after the sleep, so a waiting timer does not keep
                                   // the window's owner alive.
                                   auto self = weak.lock();
                                   if (!self || !self->context_.showsPairing()) co_return;
                                   self->context_.log("pairing window expired - narrowing back");
                                   // cancel() reaches close(), which cancels this task's own
                                   // handle, so it stays the last step here.
                                   self->cancel();
                               });
    expiryTimer_ = std::move(expiry);
}

// Leaves the notice, the pending secret and the listener as they are; callers that need a fresh
// secret restart afterwards. It can be called with no window open.
void PairingWindow::close() {
    cancelTask(expiryTimer_);
    expiresAt_.reset();
    enrolment_.cancelPairing();
    secret_ = std::optional<PairingSecret>();
    setCode(std::nullopt);
}

void PairingWindow::cancel() {
    // The keyring's dialog to make one goes with it: a late answer would make a keyring for nothing.
    if (std::exchange(waitingForKeyring_, false)) {
        setNotice(std::nullopt);
        context_.withdrawKeyringOpen(keyringAsker_);
    }
    // Runs for a pairing that was still waiting for the keyring too, so either way the listener
    // comes back with a fresh pending secret.
    close();
    context_.log("pairing cancelled");
    context_.restart();
}

void PairingWindow::didNotComplete(const std::string& phoneName, std::optional<IdempotencyKey> stayed) {
    close();
    // Overwritten even with none, so that a key taken back later for an earlier phone cannot
    // change this phone's notice.
    stayedFor_ = stayed;
    setNotice(PairingNotice{stayed ? PairingNotice::Kind::didNotCompleteKeyStayed
                                   : PairingNotice::Kind::didNotComplete,
                            phoneName});
    // A fresh secret for the next window: this one's was spent on the phone that left.
    context_.restart();
}

// There is no restart here, which is why the pending secret survives for the next attempt.
void PairingWindow::notSaved() {
    close();
    // Phones looking for a computer to pair with are no longer shown this one as pairing.
    context_.refreshAdvertisement();
}

void PairingWindow::keyTakenBack(const IdempotencyKey& deviceID) {
    if (stayedFor_ != deviceID || !notice_ || notice_->kind != PairingNotice::Kind::didNotCompleteKeyStayed)
        return;
    // Reached only while the notice still speaks of this phone's key; a dismissed or replaced
    // notice is not brought back. The phone's name carries over in `detail`.
    stayedFor_.reset();
    setNotice(PairingNotice{PairingNotice::Kind::didNotComplete, notice_->detail});
}

void PairingWindow::forget(PairedPeer peer) {
    // Taken by value: callers pass an element of the hub's paired devices, which the reload replaces.
    context_.forgetInKeyring(
        peer.deviceID, [weak = weakPart(context_.owner(), this), peer](std::optional<std::string> failure) {
            if (auto self = weak.lock()) self->forgotten(peer, std::move(failure));
        });
}

void PairingWindow::forgotten(const PairedPeer& peer, std::optional<std::string> failure) {
    // On failure nothing else is touched: the phone stays in the list, its session goes on and the
    // listener keeps its keys. The same problem met twice is notified once.
    if (failure) {
        context_.log(fmt::format("could not forget {} ({}) - {}; it is still paired",
                                 escapedPhoneText(peer.displayName),
                                 DeviceIDText::encode(peer.deviceID).substr(0, 8), *failure));
        // Moves the reason out of `failure`, so the log line that reads it has to come first.
        ForgetProblem problem{peer.displayName, std::move(*failure), peer.deviceID};
        if (forgetProblem_ != problem) {
            forgetProblem_ = std::move(problem);
            context_.notify(HubProperty::forgetProblem);
        }
        return;
    }
    // A successful forget clears the problem shown, even when it was about another phone.
    if (std::exchange(forgetProblem_, std::nullopt)) context_.notify(HubProperty::forgetProblem);
    // The store lets the phone go before the list is read again, or the reload would still find
    // it.
    ports_.store->forget(peer.deviceID);
    context_.reloadPairedDevices();
    if (context_.livePeer() == peer.deviceID) {
        context_.log(fmt::format("revoked {} - ending its session now", escapedPhoneText(peer.displayName)));
        context_.send(ListenerEvent::peerRevoked, "revoked");
    }
    if (const auto availability = context_.advertiseInPlace())
        context_.log(fmt::format("forgot {} - advertising {} in place", escapedPhoneText(peer.displayName),
                                 rawValue(*availability)));
    else
        context_.log(fmt::format("forgot {} - advertising stays paused for the live session",
                                 escapedPhoneText(peer.displayName)));
    // Comes after the revocation above. If the session is still live at this point, the restart is
    // left to its end.
    if (deferKeyReload()) return;
    tasks_.spawn(
        "restart after forgetting",
        [weak = weakPart(context_.owner(), this), clock = ports_.sleepClock]() -> asio::awaitable<void> {
            co_await sleepQuietly(*clock, clock->now().advanced(forgetRestartDelay));
            auto self = weak.lock();
            if (!self) co_return;
            // Whatever started meanwhile decides again: a session reloads the keys when it ends, an
            // open window when it closes.
            if (self->deferKeyReload()) co_return;
            self->context_.restart();
            self->context_.healthLines();
        });
}

// A restart now would cut a live session, or renew the secret behind the code on screen. Only the
// session case marks the keys stale, and it is checked first, so it also wins when a code shows.
bool PairingWindow::deferKeyReload() {
    if (context_.livePeer()) {
        keysStale_ = true;
        context_.log("a session is live - reloading the keys when it ends");
        context_.healthLines();
        return true;
    }
    if (code_) {
        context_.log("a pairing window is open - keeping it, and its key, alive");
        context_.healthLines();
        return true;
    }
    return false;
}

// Unlike close() it ends the enrolment's window only if one is still open. The pending secret and
// the listener are left alone, since a phone has just connected.
void PairingWindow::takeCodeOff(std::string_view phoneName) {
    if (code_) context_.log(fmt::format("pairing window closed - {} connected", escapedPhoneText(phoneName)));
    secret_ = std::optional<PairingSecret>();
    setCode(std::nullopt);
    // The code is gone from the screen, so its window must not go on accepting it.
    cancelTask(expiryTimer_);
    expiresAt_.reset();
    if (enrolment_.isPairing()) {
        enrolment_.cancelPairing();
    }
}

// Parses strictly: a missing value, a lone sign, or text such as "90s" gives 120, while "+90"
// gives 90 and "-5" gives -5. Only the first occurrence of the flag counts.
int64_t PairingWindow::windowSeconds(std::span<const std::string> arguments) {
    auto flag = std::find(arguments.begin(), arguments.end(), "--uitest-pairing-window");
    if (flag == arguments.end() || std::next(flag) == arguments.end()) return defaultSeconds;
    std::string_view text = *std::next(flag);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return defaultSeconds;
    // The sign was taken off by hand, so the digits are read unsigned; that leaves room for the
    // magnitude of the lowest int64_t, which is one more than the highest.
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return defaultSeconds;
    constexpr uint64_t maxPositive = uint64_t(std::numeric_limits<int64_t>::max());
    if (!negative) return magnitude <= maxPositive ? int64_t(magnitude) : defaultSeconds;
    if (magnitude <= maxPositive) return -int64_t(magnitude);
    // Negating 9223372036854775808 as an int64_t would overflow, so this one value is returned
    // directly.
    if (magnitude == maxPositive + 1) return std::numeric_limits<int64_t>::min();
    return defaultSeconds;
}

Duration PairingWindow::windowLength(std::span<const std::string> arguments) {
    const int64_t seconds = windowSeconds(arguments);
    // The most whole seconds that fit in int64_t nanoseconds, 9223372036. One more saturates
    // instead of overflowing in the conversion.
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    if (seconds > limit) return Duration::max();
    if (seconds < -limit) return Duration::min();
    return std::chrono::seconds(seconds);
}

std::string PairingWindow::lengthText(Duration length) {
    // 119.5 seconds round up to 120 and read "2 minutes"; 89.2 read "90 seconds"; a negative
    // length reads "0 seconds".
    const int64_t seconds = std::max<int64_t>(std::chrono::ceil<std::chrono::seconds>(length).count(), 0);
    if (seconds > 0 && seconds % 60 == 0)
        return seconds == 60 ? "1 minute" : fmt::format("{} minutes", seconds / 60);
    return seconds == 1 ? "1 second" : fmt::format("{} seconds", seconds);
}

std::optional<Duration> PairingWindow::timeLeft() const {
    if (!expiresAt_ || !code_) return std::nullopt;
    const SleepInstant now = ports_.sleepClock->now();
    // A deadline that has passed before the timer has closed the window gives zero, not a negative
    // time.
    return *expiresAt_ <= now ? Duration::zero() : now.durationTo(*expiresAt_);
}

// Compares before adding, because signed overflow is undefined. From 5 below the highest value, a
// length of 10 gives the highest value; the subtraction in each test cannot overflow, as the sign
// of `n` is checked first.
SleepInstant PairingWindow::saturatingDeadline(SleepInstant from, Duration length) {
    const int64_t n = length.count();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    if (n > 0 && from.nanoseconds > hi - n) return {hi};
    if (n < 0 && from.nanoseconds < lo - n) return {lo};
    return {from.nanoseconds + n};
}

} // namespace velto
