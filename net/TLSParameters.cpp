#include "net/TLSParameters.h"

#include "net/NetError.h"

namespace velto {

const std::vector<LinkKey>& BindScope::psks() const {
    static const std::vector<LinkKey> none;
    if (auto* network = std::get_if<Network>(&value)) return network->psks;
    return none;
}

bool BindScope::keysWithheld() const {
    const auto* network = std::get_if<Network>(&value);
    return network && network->keysWithheld;
}

TurnedAwayObserver BindScope::turnedAway() const {
    const auto* network = std::get_if<Network>(&value);
    return network ? network->turnedAway : nullptr;
}

TurnedAwayObserver BindScope::unknownKey() const {
    const auto* network = std::get_if<Network>(&value);
    return network ? network->unknownKey : nullptr;
}

ChannelParameters ChannelParameters::plainTcp() {
    ChannelParameters p;
    p.carrier = Carrier::tcp;
    return p;
}

ChannelParameters ChannelParameters::plainUdp() {
    ChannelParameters p;
    p.carrier = Carrier::udp;
    return p;
}

namespace {

constexpr uint16_t kTls12 = 0x0303;

ChannelParameters build(const std::vector<LinkKey>& psks, bool allowPeerToPeer, bool isStream) {
    ChannelParameters p;
    p.carrier = isStream ? ChannelParameters::Carrier::udp : ChannelParameters::Carrier::tcp;
    p.secured = true;
    for (const auto& key : psks) {
        p.psks.push_back(isStream ? key.stream : key.control);
        p.minimumTlsVersion = kTls12;
    }
    p.allowLocalEndpointReuse = true;
    p.includePeerToPeer = allowPeerToPeer;
    if (isStream) p.serviceClass = ServiceClass::interactiveVoice;
    return p;
}

} // namespace

namespace TLSParameters {

ChannelParameters control(const std::vector<LinkKey>& psks, bool allowPeerToPeer) {
    return build(psks, allowPeerToPeer, false);
}
ChannelParameters stream(const std::vector<LinkKey>& psks, bool allowPeerToPeer) {
    return build(psks, allowPeerToPeer, true);
}
ChannelParameters control(const LinkKey& psk, bool allowPeerToPeer) {
    return build({psk}, allowPeerToPeer, false);
}
ChannelParameters stream(const LinkKey& psk, bool allowPeerToPeer) {
    return build({psk}, allowPeerToPeer, true);
}

} // namespace TLSParameters

ListenerBinding ListenerBinding::forScope(const BindScope& scope, bool allowPeerToPeer) {
    if (!scope.isReachableFromNetwork()) {
        auto control = ChannelParameters::plainTcp();
        auto stream = ChannelParameters::plainUdp();
        control.allowLocalEndpointReuse = stream.allowLocalEndpointReuse = true;
        return {"127.0.0.1", control, stream};
    }
    if (scope.psks().empty())
        throw NetError::listenerFailed("a network listener needs at least one pre-shared key");
    ListenerBinding binding{"0.0.0.0", TLSParameters::control(scope.psks(), allowPeerToPeer),
                            TLSParameters::stream(scope.psks(), allowPeerToPeer)};
    binding.control.keysWithheld = binding.stream.keysWithheld = scope.keysWithheld();
    // A link is turned away at its control handshake, which comes first.
    binding.control.turnedAway = scope.turnedAway();
    binding.control.unknownKey = scope.unknownKey();
    return binding;
}

} // namespace velto
