#pragma once

// What the menu-bar panel shows, worked out from the hub's values: the status line and its detail, the
// warning cards, the pairing block, the link advisory and the health lines. Plain values; the QML panel draws
// them and the bridge keeps them current.

#include "VeltoCore/diagnostics/LatencyRecorder.h"
#include "VeltoCore/diagnostics/LinkDoctor.h"
#include "VeltoCore/wire/LinkRoute.h"
#include "VeltoMacKit/VeltoServer.h"
#include "net/LinkPath.h"

#include <optional>
#include <string>
#include <vector>

namespace velto {

// The hub values the panel reads, taken in one go.
struct HubReading {
    VeltoServer::Status status = VeltoServer::Status::idle();
    bool permissionGranted = true;
    // Why input cannot be posted, as the backend names it; empty when it names none.
    std::string inputProblem;
    // The permission card's title in the words of the desktop's own dialog; empty for the general one.
    std::string inputTitle;
    // Whether the permission card can ask the desktop again (a refused, partial, ended or unanswered portal
    // consent).
    bool canRequestInput = false;
    bool localNetworkBlocked = false;
    bool cableFallbackApplies = false;
    // Why the chosen Bluetooth path cannot be served ("BlueZ is not running"); none while it can or another
    // path is chosen.
    std::optional<std::string> bluetoothUnavailable;
    std::vector<std::string> missingFeatures;
    std::optional<LinkDoctor::Verdict> linkVerdict;
    LinkRoute route = LinkRoute::unknown();
    std::vector<std::string> health;
    std::optional<LinkPath> linkPath;
    std::optional<LatencySnapshot> latency;
    // Why the paired phones cannot be read; none when they can.
    std::optional<std::string> keysProblem;
    // Whether they were read whole once at least: the phones read then still connect, from what the hub
    // keeps of them, while the keyring is locked or does not answer.
    bool keysKnown = false;
    // The problem concerns only some phones: the others were read, and connect.
    bool keysPartial = false;
    // The keyring is locked (Unlock can help), and whether its dialog is up for us now.
    bool keyringLocked = false;
    bool keyringOpening = false;
    // What is locked is only the phones' items, which the keyring keeps from Velto one by one: the keyring
    // itself is open.
    bool keysWithheldOnly = false;
    // The keyring that keeps the phones is away: where a new phone could go instead, should the user give up
    // waiting for it ("the Second keyring").
    std::optional<std::string> keysElsewhere;
    std::optional<PairingNotice> pairingNotice;
    // How long the code on screen has left; none without one.
    std::optional<Duration> pairingTimeLeft;
};

struct MenuBarPanel {
    enum class Dot { pairing, connected, failed, neutral };

    struct Link {
        std::string title;
        std::string url;
        bool operator==(const Link&) const = default;
    };
    struct Advisory {
        // A freedesktop icon name.
        std::string icon;
        std::string title;
        std::string detail;
        bool operator==(const Advisory&) const = default;
    };

    // The keyring card: why the paired phones cannot be read and what that keeps from working, with Unlock
    // where unlocking helps.
    struct KeyringCard {
        std::string title;
        std::string detail;
        bool offersUnlock = false;
        // The way forward where the keyring that keeps the phones is away: the button that offers it, and
        // what the card asks before it is taken. Empty where there is none.
        std::string instead;
        std::string insteadQuestion;
        // The keyring's dialog is up: the card waits for it.
        bool waiting = false;
        bool operator==(const KeyringCard&) const = default;
    };
    // What the pairing card says instead of a code, or after a pairing.
    struct PairingCardNotice {
        std::string icon;
        std::string title;
        std::string detail;
        // Waiting for the keyring: the card offers Cancel rather than OK.
        bool waiting = false;
        bool operator==(const PairingCardNotice&) const = default;
    };

    // Everything the panel draws; a section that is absent takes no space.
    struct State {
        Dot dot = Dot::neutral;
        std::string statusText;
        std::optional<std::string> statusDetail;
        std::optional<Link> versionLink;
        bool showsPairButton = true;
        std::optional<std::string> pairingCode;
        // The code's time left in words; empty when it is not known.
        std::string pairingExpiry;
        bool accessibilityWarning = false;
        // The card's title: the desktop's words for what it asks (GNOME's dialog is "Remote desktop").
        std::string accessibilityTitle;
        // The card's detail: the cause on this desktop where the backend knows it.
        std::string accessibilityDetail;
        // Whether the card offers to ask the desktop again. None of the Linux causes (the portal's consent,
        // /dev/uinput, access to the X server) is fixed in the desktop's privacy settings, so the card
        // offers no way there.
        bool accessibilityAsks = false;
        bool localNetworkWarning = false;
        bool cableWarning = false;
        // The Bluetooth card's detail, shown with the way back to Automatic.
        std::optional<std::string> bluetoothWarning;
        std::optional<std::string> compatibilitySentence;
        std::optional<Advisory> advisory;
        std::vector<std::string> healthWarnings;
        std::optional<KeyringCard> keyringCard;
        std::optional<PairingCardNotice> pairingNotice;
        bool operator==(const State&) const = default;
    };

    static State state(const HubReading& reading);
    // "This code expires in 2 minutes.": whole minutes above a minute, then tens of seconds, rounded up, so
    // that it changes a few times in a window rather than every second (a screen reader hears each change).
    static std::string expiryText(Duration left);
    // How long that text stands before it changes; none once it says the code expired.
    static std::optional<Duration> expiryTextLasts(Duration left);

    // The permission card's title when the backend has no words of the desktop's for it.
    static constexpr const char* kAccessibilityTitle = "Accessibility permission needed";
    // The permission card's detail when the backend names no cause.
    static constexpr const char* kAccessibilityDetail =
        "Velto cannot move the cursor without it, and the desktop will not report an error.";

    static std::string statusText(const VeltoServer::Status& status);
    // Route and median latency while connected, joined by " · "; none when neither is known.
    static std::optional<std::string> statusDetail(const HubReading& reading);
    // "The trackpad dock is unavailable.", "A and b are unavailable.", "A, b, c are unavailable."
    static std::string unavailableSentence(const std::vector<std::string>& features);
    // The reason as a sentence, then what it means: "BlueZ is not running. Bluetooth (beta) is selected, so
    // paired iPhones cannot connect until it can be used."
    static std::string bluetoothDetail(const std::string& unavailable);
    // The health lines that need the user: those containing "MISSING", "may be lost", "UNREADABLE" (paired
    // phones that could not be read) or "UNENCRYPTED" (keys in a file, where no keyring runs).
    static std::vector<std::string> healthWarnings(const std::vector<std::string>& health);
    // The keyring card for the paired phones' read problem; none while they can be read.
    static std::optional<KeyringCard> keyringCard(const HubReading& reading);
    static PairingCardNotice pairingNotice(const PairingNotice& notice);
    // The card for a degraded verdict; none for healthy, gathering evidence or no verdict.
    static std::optional<Advisory> advisory(const std::optional<LinkDoctor::Verdict>& verdict,
                                            const LinkRoute& route);

    // Where the user updates the phone app.
    static Link phoneUpdateLink();
};

} // namespace velto
