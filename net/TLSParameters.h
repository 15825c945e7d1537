#pragma once

#include "VeltoCore/base/SecretBytes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto {

// One channel key offered under its identity ("velto-" and 16 hex digits, derived by the pairing keys).
struct PskEntry {
    std::string identity;
    SecretBytes key;
    bool operator==(const PskEntry&) const = default;
};

// The two channel keys derived from one pairing key. The control and stream halves have different keys and
// identities, so a stream key never completes a control handshake. Callers derive them from the pairing key
// (the link layer does not hold pairing keys itself).
struct LinkKey {
    PskEntry control;
    PskEntry stream;
    bool operator==(const LinkKey&) const = default;
};

// Told of each link a listener turned away because its key may be one of the keys withheld; called on the
// thread that ran the link's handshake, so it only hands the news on.
using TurnedAwayObserver = std::shared_ptr<const std::function<void()>>;

// Where a listener binds and which keys it accepts.
struct BindScope {
    struct Network {
        std::vector<LinkKey> psks;
        // The paired phones' keys could not be read, so a key the listener does not hold may be a paired
        // phone's: such a link is closed without saying its key is unknown, a failure its phone tries again.
        bool keysWithheld = false;
        // Told of each link closed so; none tells nobody.
        TurnedAwayObserver turnedAway;
        // Told of each link refused because its key is none of the keys held (an unpaired phone, or a pairing
        // code that did not match the one shown, since the code keys the link); none tells nobody.
        TurnedAwayObserver unknownKey;
        bool operator==(const Network&) const = default;
    };
    struct LoopbackOnly {
        bool operator==(const LoopbackOnly&) const = default;
    };
    std::variant<Network, LoopbackOnly> value;

    static BindScope network(std::vector<LinkKey> psks, bool keysWithheld = false,
                             TurnedAwayObserver turnedAway = nullptr,
                             TurnedAwayObserver unknownKey = nullptr) {
        return {Network{std::move(psks), keysWithheld, std::move(turnedAway), std::move(unknownKey)}};
    }
    static BindScope network(LinkKey psk) { return {Network{{std::move(psk)}, false, nullptr, nullptr}}; }
    static BindScope loopbackOnly() { return {LoopbackOnly{}}; }

    bool isReachableFromNetwork() const { return std::holds_alternative<Network>(value); }
    // The accepted keys; empty for loopback only.
    const std::vector<LinkKey>& psks() const;
    bool keysWithheld() const;
    TurnedAwayObserver turnedAway() const;
    TurnedAwayObserver unknownKey() const;
    bool operator==(const BindScope&) const = default;
};

// How a dialer secures its link.
struct DialSecurity {
    struct Psk {
        LinkKey key;
        bool operator==(const Psk&) const = default;
    };
    struct LoopbackOnly {
        bool operator==(const LoopbackOnly&) const = default;
    };
    std::variant<Psk, LoopbackOnly> value;

    static DialSecurity psk(LinkKey key) { return {Psk{std::move(key)}}; }
    static DialSecurity loopbackOnly() { return {LoopbackOnly{}}; }
    bool operator==(const DialSecurity&) const = default;
};

enum class ServiceClass { bestEffort, interactiveVoice };

// What is put on one channel: its carrier, whether it is secured and with which keys, and the socket options.
struct ChannelParameters {
    enum class Carrier { tcp, udp };

    Carrier carrier = Carrier::tcp;
    // TLS over TCP or DTLS over UDP when true; plain otherwise.
    bool secured = false;
    std::vector<PskEntry> psks;
    // A server's: an identity it does not hold is not told apart from a failed handshake (see BindScope).
    bool keysWithheld = false;
    // Told of each handshake ended so.
    TurnedAwayObserver turnedAway;
    // Told of each handshake refused for a key the server does not hold, while keys are not withheld.
    TurnedAwayObserver unknownKey;
    // 0x0303 (TLS 1.2, and DTLS 1.2 for the stream) once a key is set.
    std::optional<uint16_t> minimumTlsVersion;
    bool allowLocalEndpointReuse = false;
    bool includePeerToPeer = false;
    ServiceClass serviceClass = ServiceClass::bestEffort;

    static ChannelParameters plainTcp();
    static ChannelParameters plainUdp();
    bool operator==(const ChannelParameters&) const = default;
};

// Builders of the secured channels' parameters: every key of the list on one options object, in list order.
namespace TLSParameters {
ChannelParameters control(const std::vector<LinkKey>& psks, bool allowPeerToPeer);
ChannelParameters stream(const std::vector<LinkKey>& psks, bool allowPeerToPeer);
ChannelParameters control(const LinkKey& psk, bool allowPeerToPeer);
ChannelParameters stream(const LinkKey& psk, bool allowPeerToPeer);
} // namespace TLSParameters

// What a listener of a scope binds: its host and the parameters of its two channels. Network scopes get TLS
// and DTLS with every key on "0.0.0.0"; loopback-only gets plain TCP and UDP on "127.0.0.1". A network scope
// without any key is refused with NetError::listenerFailed: it would serve plain channels on every interface.
struct ListenerBinding {
    std::string host;
    ChannelParameters control;
    ChannelParameters stream;

    static ListenerBinding forScope(const BindScope& scope, bool allowPeerToPeer);
};

} // namespace velto
