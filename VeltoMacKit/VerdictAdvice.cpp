/*
 * Turns a link verdict and the current route into advice for the user, or into nothing when the
 * verdict has none. The two frame-rate verdicts map to fixed texts, while a stall's text is built
 * up from the route and, where this Mac's radio is involved, its Wi-Fi channel. The stall pieces
 * are appended in order: the pause, the likely cause, then the remedy.
 */
#include "VeltoMacKit/VerdictAdvice.h"

#include "VeltoMacKit/MacRadio.h"

#include <chrono>

namespace velto {

namespace {

using Leg = LinkRoute::Leg;

// The text stays without a closing full stop until a later piece brings one, so each new piece
// must begin with its own. A wired route with 180 gives "All traffic pauses up to 180ms at a
// time."
std::string stallingAdvice(int64_t worstMilliseconds, const LinkRoute& route) {
    std::string s = "All traffic pauses up to " + std::to_string(worstMilliseconds) + "ms at a time";
    if (!route.isWireless() || route.isPartial()) return s + ".";

    const bool macRadio = route.macRadioIsInThePath();
    s += macRadio ? " - a radio keeps leaving the link's channel" : " - a radio keeps interrupting the link";
    if (macRadio) {
        if (const auto channel = MacRadio::wifiChannel(std::chrono::seconds(5))) {
            const std::string c = std::to_string(*channel);
            // Both bounds count as near: 36 and 48 take this branch, 6 and 52 the other. With no
            // channel reading, neither sentence is added.
            if (*channel >= 36 && *channel <= 48)
                s += ". This computer's Wi-Fi (channel " + c +
                     ") sits beside peer-to-peer's 44,"
                     " so this is likely the phone's radio or a background Wi-Fi scan";
            else
                s += ". This computer's Wi-Fi is on channel " + c +
                     ", far from peer-to-peer's 44,"
                     " so every peer-to-peer slice is an expensive retune";
        }
    }

    // The order matters only for the last branch, which takes what is left, such as a phone on the
    // cable and a Mac on Wi-Fi.
    if (route.phone == Leg::wifi && route.mac == Leg::ethernet)
        s += ". The iPhone's Wi-Fi is the only radio in this link. AirDrop and"
             " Handoff on the iPhone keep its peer-to-peer radio busy; turning those"
             " off, or the cable, stops the pauses.";
    else if (route.phone == Leg::wifi && route.mac == Leg::wifi)
        s += ". The devices already share this network - AirDrop and"
             " Handoff are what keep the peer-to-peer radio busy. Turning those"
             " off, a router channel near 44, or the cable stops the pauses.";
    else if ((route.phone == Leg::cable && route.mac == Leg::cable) ||
             (route.phone == Leg::ethernet && route.mac == Leg::ethernet))
        s += ".";
    else
        s += ". A cable, or both devices on the same Wi-Fi, avoids this.";
    return s;
}

} // namespace

std::optional<std::string> VerdictAdvice::text(const LinkDoctor::Verdict& verdict, const LinkRoute& route) {
    if (const auto* stalling = std::get_if<LinkDoctor::RadioStalling>(&verdict))
        return stallingAdvice(stalling->worstMilliseconds, route);
    if (std::holds_alternative<LinkDoctor::PhoneCappedAtSixty>(verdict))
        return "The phone is sending at 60Hz - Low Power Mode caps its display. Turning it off (or charging "
               "the "
               "phone) restores 120Hz.";
    // Half pace turns 120Hz into 60Hz, and halving again gives 30Hz, so the promise here is 60Hz
    // and not 120Hz.
    if (std::holds_alternative<LinkDoctor::PhoneCappedAtThirty>(verdict))
        return "The phone is sending at 30Hz - Low Power Mode is halving the half-pace rate again. Turning "
               "it off "
               "(or charging the phone) restores 60Hz.";
    return std::nullopt;
}

} // namespace velto
