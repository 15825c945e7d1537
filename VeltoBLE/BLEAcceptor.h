#pragma once

// The desktop's side of sealing a raw Bluetooth LE link: the accepting side of the sealed-link handshake,
// within a time limit. A raw link handed to it ends in one of two ways: inside the returned secure link, or
// aborted before the failure is thrown.

#include "VeltoBLE/BLESecureLink.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/HubSeams.h"

#include <memory>

namespace velto {

class BLEAcceptor final : public BluetoothAcceptorSeam {
public:
    explicit BLEAcceptor(std::shared_ptr<SleepClock> clock);

    // Fails with the handshake's error (SecureLinkError::handshakeGarbled, ::unknownPeer), the raw link's
    // own, NetError::timedOut when `timeout` passes first, or the cancellation error; logs nothing.
    asio::awaitable<std::shared_ptr<BLESecureLink>> accept(std::shared_ptr<Transport> raw, KeyLookup keyFor,
                                                           Duration timeout);

    asio::awaitable<std::shared_ptr<Transport>> secure(std::shared_ptr<Transport> raw, KeyLookup keyFor,
                                                       Duration timeout) override;

private:
    std::shared_ptr<SleepClock> clock_;
};

} // namespace velto
