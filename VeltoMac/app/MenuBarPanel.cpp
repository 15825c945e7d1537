/*
 * Turns one snapshot of the hub, a HubReading, into the wording and switches the panel shows.
 * state() is the entry for a whole reading: it calls the smaller functions for status, advisory,
 * health, keyring and pairing text, then settles where their results overlap. Nothing is kept
 * between calls, so the same reading gives the same state. The expiry functions share one rounding
 * rule, so that the countdown text and the time it stays true agree.
 */
#include "VeltoMac/app/MenuBarPanel.h"

#include "VeltoMacKit/VerdictAdvice.h"
#include "security/ErrorAdvice.h"
#include "security/KeychainTrustStore.h"

#include <fmt/core.h>
#include <variant>

namespace velto {

namespace {

// Joins several lambdas into one callable, so that std::visit picks the branch by the
// alternative's type. The deduction guide below lets the braces be written without naming the
// lambda types.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

MenuBarPanel::Link linkFor(ErrorAdvice::VersionRecovery recovery) {
    return {std::string(ErrorAdvice::title(recovery)), std::string(ErrorAdvice::destination(recovery))};
}

} // namespace

// There is no catch-all lambda here, so a status alternative added later does not compile until it
// is given its words. A failure shows its own advice unchanged.
std::string MenuBarPanel::statusText(const VeltoServer::Status& status) {
    using S = VeltoServer::Status;
    return std::visit(Overloaded{
                          [](const S::Pairing&) { return std::string("Pairing"); },
                          [](const S::Connected& c) { return "Connected to " + c.peer; },
                          [](const S::Failed& f) { return f.failure.advice; },
                          [](const S::Idle&) { return std::string("Not running"); },
                          [](const S::Listening&) { return std::string("Waiting for a device"); },
                      },
                      status.value);
}

std::optional<std::string> MenuBarPanel::statusDetail(const HubReading& reading) {
    if (!reading.status.is<VeltoServer::Status::Connected>()) return std::nullopt;
    std::vector<std::string> parts;
    if (reading.linkPath) parts.push_back(reading.route.headline());
    // Two checks are needed: there may be no latency reading, and a reading may still yield no
    // median. The median is divided by a million to turn nanoseconds into milliseconds.
    if (reading.latency)
        if (const auto median = reading.latency->percentile(0.5))
            parts.push_back(fmt::format("{:.1f} ms", double(*median) / 1'000'000.0));
    if (parts.empty()) return std::nullopt;
    std::string line = parts.front();
    for (size_t i = 1; i < parts.size(); ++i)
        line += " \u00B7 " + parts[i];
    return line;
}

// Expects at least one name: an empty list would give a sentence without a subject, so state()
// checks first. "audio" gives "Audio is unavailable.", two names are joined by "and", and three or
// more by commas alone. Only a single name takes the singular verb.
std::string MenuBarPanel::unavailableSentence(const std::vector<std::string>& features) {
    std::string names;
    if (features.size() == 2) {
        names = features[0] + " and " + features[1];
    } else {
        for (size_t i = 0; i < features.size(); ++i)
            names += (i ? ", " : "") + features[i];
    }
    // The names are plain lower-case English; only an ASCII first letter has a capital to take.
    if (!names.empty() && names[0] >= 'a' && names[0] <= 'z') names[0] = char(names[0] - 'a' + 'A');
    return names + (features.size() == 1 ? " is unavailable." : " are unavailable.");
}

// The reason is a phrase without a full stop at its end, since one is added here before the fixed
// sentence.
std::string MenuBarPanel::bluetoothDetail(const std::string& unavailable) {
    std::string reason = unavailable;
    if (!reason.empty() && reason[0] >= 'a' && reason[0] <= 'z') reason[0] = char(reason[0] - 'a' + 'A');
    return reason + ". Bluetooth (beta) is selected, so paired iPhones cannot connect until it can be used.";
}

// Picks lines by exact, case-sensitive markers, so rewording a health line can silently drop it
// from the panel. The order is kept, and a line holding two markers is still added once.
std::vector<std::string> MenuBarPanel::healthWarnings(const std::vector<std::string>& health) {
    std::vector<std::string> warnings;
    for (const auto& line : health)
        if (line.find("MISSING") != std::string::npos || line.find("may be lost") != std::string::npos ||
            line.find("UNREADABLE") != std::string::npos || line.find("UNENCRYPTED") != std::string::npos)
            warnings.push_back(line);
    return warnings;
}

std::optional<MenuBarPanel::Advisory>
MenuBarPanel::advisory(const std::optional<LinkDoctor::Verdict>& verdict, const LinkRoute& route) {
    // Without a verdict there is nothing to advise on, and the visit below needs one to look into.
    if (!verdict) return std::nullopt;
    std::optional<Advisory> card =
        std::visit(Overloaded{
                       [](const LinkDoctor::RadioStalling&) -> std::optional<Advisory> {
                           return Advisory{"network-wireless-signal-weak-symbolic", "Radio stalling", {}};
                       },
                       [](const LinkDoctor::PhoneCappedAtSixty&) -> std::optional<Advisory> {
                           return Advisory{"battery-level-20-symbolic", "iPhone is sending at 60Hz", {}};
                       },
                       [](const LinkDoctor::PhoneCappedAtThirty&) -> std::optional<Advisory> {
                           return Advisory{"battery-level-20-symbolic", "iPhone is sending at 30Hz", {}};
                       },
                       [](const auto&) -> std::optional<Advisory> { return std::nullopt; },
                   },
                   *verdict);
    // The detail is filled in after the choice because it depends on the route as well as the
    // verdict. A verdict that fell to the catch-all branch above has no card and stays that way,
    // which also means a new kind of verdict compiles but shows nothing until it gets a branch.
    if (card) card->detail = VerdictAdvice::text(*verdict, route).value_or("");
    return card;
}

namespace {

// A phrase of the hub's as a sentence: its first letter a capital, a full stop at its end.
std::string sentence(std::string phrase) {
    // An empty phrase stays empty: both steps test for it before touching the first or last
    // character. "the keyring is closed" becomes "The keyring is closed."
    if (!phrase.empty() && phrase[0] >= 'a' && phrase[0] <= 'z') phrase[0] = char(phrase[0] - 'a' + 'A');
    // A phrase that already ends in a full stop is not given a second one.
    if (!phrase.empty() && phrase.back() != '.') phrase += '.';
    return phrase;
}

} // namespace

// The branches run from the most specific case to the most general, and the first that fits wins,
// so their order is part of the meaning. No problem means no card, whatever the other keyring
// flags say.
std::optional<MenuBarPanel::KeyringCard> MenuBarPanel::keyringCard(const HubReading& reading) {
    if (!reading.keysProblem) return std::nullopt;
    KeyringCard card;
    const std::string_view problem = *reading.keysProblem;
    if (problem.starts_with(KeychainTrustStore::serviceAwayProblem)) {
        // Nothing here can start it (KeePassXC is not started on demand): the card says which to start.
        const auto what = problem.find(" - ");
        card.title = "The keyring service is not running";
        // Only what follows the separator is shown, as the title already says the rest: "X - start
        // Y" becomes "Start Y." The 3 is the separator's length. Without a separator the whole
        // problem is used.
        const auto start = what == std::string_view::npos ? problem : problem.substr(what + 3);
        card.detail = sentence(std::string(start));
        if (reading.keysPartial) card.detail += " Phones paired without it still connect.";
        // Returning here skips the unlock, waiting and pair-elsewhere settings below, none of
        // which is set on this card.
        return card;
    }
    // Tested before the plain locked cases, because a keyring can be locked while part of the
    // phones were read; the later titles would then claim too much.
    if (reading.keysPartial) {
        // Only the phones the problem names wait: the others were read, and connect.
        card.title = reading.keyringLocked ? "Some paired phones are locked away"
                                           : "Some paired phones cannot be read";
        card.detail = reading.keyringOpening ? "Unlock the keyring in its own dialog."
                                             : sentence(*reading.keysProblem) + " The others connect.";
    } else if (reading.keyringLocked && reading.keysKnown && reading.keysWithheldOnly) {
        // The keyring is open; it keeps the phones' keys from Velto until the user lets Velto read them.
        card.title = "Paired phones are withheld";
        // This case must stay ahead of the next one, whose condition also holds here and would
        // call the keyring locked. While the dialog is open, the detail points to it instead of
        // repeating the problem.
        card.detail = reading.keyringOpening
                          ? "Answer the keyring\u2019s dialog."
                          : sentence(*reading.keysProblem) + " Phones read before still connect.";
    } else if (reading.keyringLocked && reading.keysKnown) {
        // The phones read before it locked are served from what the hub keeps of them: only what needs the
        // keyring itself waits for it.
        card.title = "The keyring is locked";
        card.detail = reading.keyringOpening
                          ? "Unlock the keyring in its own dialog."
                          : "Phones read before it locked still connect; any other "
                            "waits for it. Unlock it to pair a new phone or to forget one.";
    } else if (reading.keyringLocked) {
        // The problem names the keyring that keeps them, which need not be the login keyring.
        card.title = "Paired phones are locked away";
        card.detail =
            reading.keyringOpening ? "Unlock the keyring in its own dialog." : sentence(*reading.keysProblem);
    } else if (problem.starts_with(SecretStore::placeAwayProblem)) {
        // The keyring that keeps them is closed, or gone: the title says so, as the offer to stop waiting
        // for it asks.
        card.title = "The paired phones\u2019 keyring is closed";
        card.detail = sentence(*reading.keysProblem);
        // The added sentence depends on keysKnown: without phones read earlier there is nothing to
        // serve, and the promise would be false.
        if (reading.keysKnown) card.detail += " Phones read before still connect.";
    } else {
        // Reached when the keyring is neither locked nor away and the keys were not read in part,
        // so the title names no cause and leaves it to the problem's own text.
        card.title = "Paired phones cannot be read";
        card.detail = sentence(*reading.keysProblem);
        if (reading.keysKnown) card.detail += " Phones read before still connect.";
    }
    // Unlocking is not offered while an unlock is already under way, so offersUnlock and waiting
    // are never both set.
    card.offersUnlock = reading.keyringLocked && !reading.keyringOpening;
    card.waiting = reading.keyringOpening;
    // Held back while the keyring's dialog is open, so that the user is not asked two things at
    // once. With "Work" as the other keyring, the button reads "Pair into Work instead…" and the
    // question names it too.
    if (reading.keysElsewhere && !reading.keyringOpening) {
        // A database gone for good is waited for in vain: the user may pair into the open one instead.
        card.instead = fmt::format("Pair into {} instead\u2026", *reading.keysElsewhere);
        card.insteadQuestion = fmt::format(
            "Stop waiting for it? Phones paired into it must be paired again, and new pairings go into {}.",
            *reading.keysElsewhere);
    }
    return card;
}

// The last value of each card says whether it is waiting. state() reads it to hide the Pair
// button, so a text that tells the user to press Pair… must carry false.
MenuBarPanel::PairingCardNotice MenuBarPanel::pairingNotice(const PairingNotice& notice) {
    using Kind = PairingNotice::Kind;
    switch (notice.kind) {
    case Kind::waitingForKeyring:
        return {"dialog-password-symbolic", "Getting the keyring ready",
                "Velto keeps the pairing in your keyring. Answer the keyring\u2019s dialog, and the code "
                "appears here.",
                true};
    case Kind::waitingForKeyringToAnswer:
        return {"dialog-password-symbolic", "Waiting for the keyring",
                "Velto keeps the pairing in your keyring, which does not answer yet. The code appears here "
                "once it does.",
                true};
    case Kind::keyringNotCreated:
        return {"dialog-warning-symbolic", "No keyring was created",
                "Velto keeps a pairing in your keyring, and you chose not to create one, so there is "
                "nowhere to keep it. Press Pair\u2026 to create a keyring and pair.",
                false};
    case Kind::keyringNotUnlocked:
        return {"dialog-warning-symbolic", "The keyring stayed locked",
                "Velto keeps a pairing in your keyring. Press Pair\u2026 and unlock it to pair.", false};
    case Kind::keyringUnavailable:
        // Here the detail is a whole phrase, made into a sentence. In the two cases of an
        // incomplete pairing below, it is instead the subject of the sentence, the one that left,
        // and is joined on as it stands.
        return {"dialog-warning-symbolic", "The keyring cannot keep a pairing", sentence(notice.detail),
                false};
    case Kind::didNotComplete:
        return {"dialog-warning-symbolic", "The pairing did not complete",
                notice.detail +
                    " left before the pairing was saved, so nothing was kept. Press Pair\u2026 to "
                    "try again.",
                false};
    case Kind::didNotCompleteKeyStayed:
        return {"dialog-warning-symbolic", "The pairing did not complete",
                notice.detail +
                    " left before the pairing was saved, and its key could not be taken back out of the "
                    "keyring yet: it stays paired until Velto can take it back. Press Pair\u2026 to try "
                    "again.",
                false};
    }
    // Reached only by a value outside the kinds above. The switch has no default, which lets a
    // compiler warn when a new kind lacks its card.
    return {};
}

MenuBarPanel::Link MenuBarPanel::phoneUpdateLink() {
    return linkFor(ErrorAdvice::VersionRecovery::updatePhone);
}

namespace {

// The time left as the card says it: whole minutes above a minute, tens of seconds below, rounded up; 0 once
// it is over. With the step between one and the next.
std::pair<int64_t, int64_t> shownSeconds(Duration left) {
    // Rounded up to whole seconds, so a code with 0.2 s left still counts as 1 s and is not called
    // expired early.
    const int64_t seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    if (seconds <= 0) return {0, 0};
    // Exactly 60 s already uses the small step, so the text goes from 120 s straight to 60 s, then
    // 50 s.
    const int64_t step = seconds > 60 ? 60 : 10;
    // Rounds up to a multiple of the step: 61 s gives 120, 60 s gives 60 and 41 s gives 50.
    return {(seconds + step - 1) / step * step, step};
}

} // namespace

// The text changes only at the steps: 95 s and 61 s left both read as two minutes' worth of
// seconds, 120.
std::string MenuBarPanel::expiryText(Duration left) {
    const int64_t shown = shownSeconds(left).first;
    if (shown == 0) return "This code has expired.";
    return "This code expires in " + PairingWindow::lengthText(std::chrono::seconds(shown)) + ".";
}

// How long the text from expiryText() stays true, for the same time left. With 95 s left the text
// shows 120 s with a step of 60, so it lasts 95 - 60 = 35 s. The result is above zero while the
// code is valid, so a caller waiting on it moves on each time; none means expired, with no further
// change to wait for.
std::optional<Duration> MenuBarPanel::expiryTextLasts(Duration left) {
    const auto [shown, step] = shownSeconds(left);
    if (shown == 0) return std::nullopt;
    return left - std::chrono::seconds(shown - step);
}

// Fields not set here keep the defaults of State. The order matters near the end: the keyring card
// and the pairing notice adjust what earlier steps have put in.
MenuBarPanel::State MenuBarPanel::state(const HubReading& reading) {
    using S = VeltoServer::Status;
    State state;
    const auto& status = reading.status;
    state.dot = status.is<S::Pairing>()     ? Dot::pairing
                : status.is<S::Connected>() ? Dot::connected
                : status.is<S::Failed>()    ? Dot::failed
                                            : Dot::neutral;
    state.statusText = statusText(status);
    state.statusDetail = statusDetail(reading);
    // The link appears only for a failure that names a version recovery; other failures show their
    // advice alone.
    if (const auto* failed = std::get_if<S::Failed>(&status.value))
        if (failed->failure.versionRecovery) state.versionLink = linkFor(*failed->failure.versionRecovery);
    if (const auto* pairing = std::get_if<S::Pairing>(&status.value)) {
        state.showsPairButton = false;
        state.pairingCode = pairing->code;
        // The expiry line is left out when the time left is not known, while the code itself is
        // still shown.
        if (reading.pairingTimeLeft) state.pairingExpiry = expiryText(*reading.pairingTimeLeft);
    }
    // Also where input works only in part (a portal grant without the keyboard): the card says what is
    // missing.
    state.accessibilityWarning = !reading.permissionGranted || !reading.inputProblem.empty();
    if (state.accessibilityWarning) {
        // Title and detail fall back separately, so a reading with a problem but no title shows
        // the standard title above its own text.
        state.accessibilityTitle = reading.inputTitle.empty() ? kAccessibilityTitle : reading.inputTitle;
        state.accessibilityDetail =
            reading.inputProblem.empty() ? kAccessibilityDetail : reading.inputProblem;
        state.accessibilityAsks = reading.canRequestInput;
    }
    // A connected phone has found this computer: the card would only be in the way.
    state.localNetworkWarning = reading.localNetworkBlocked && !status.is<S::Connected>();
    state.cableWarning = reading.cableFallbackApplies;
    if (reading.bluetoothUnavailable) state.bluetoothWarning = bluetoothDetail(*reading.bluetoothUnavailable);
    // This check keeps the empty list away from unavailableSentence(), which has no wording for
    // it.
    if (!reading.missingFeatures.empty())
        state.compatibilitySentence = unavailableSentence(reading.missingFeatures);
    state.advisory = advisory(reading.linkVerdict, reading.route);
    state.healthWarnings = healthWarnings(reading.health);
    state.keyringCard = keyringCard(reading);
    // The card says it, and offers what helps.
    if (state.keyringCard)
        std::erase_if(state.healthWarnings, [](const std::string& line) {
            // Drops the health lines about unreadable keys, which would say the same thing twice.
            // Without a card they stay, as they are then the only word of it. The filter has to
            // run after both the warnings and the card are made.
            return line.starts_with(NetworkPresence::unreadableKeysPrefix);
        });
    if (reading.pairingNotice) {
        state.pairingNotice = pairingNotice(*reading.pairingNotice);
        // Pressing Pair again makes no sense while the keyring is being waited for. A notice that
        // is not waiting leaves the button as it was.
        if (state.pairingNotice->waiting) state.showsPairButton = false;
    }
    return state;
}

} // namespace velto
