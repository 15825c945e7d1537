#pragma once

// A Bluetooth LE link after the sealed-link handshake: every datagram of the raw link underneath is sealed
// with AES-GCM under the session key. The hub runs its session on this.

#include "VeltoCore/link/Transport.h"
#include "net/LinkPath.h"
#include "security/EncryptedTransport.h"

#include <memory>

namespace velto {

class BLESecureLink final : public Transport, public PathReporting {
public:
    // `sealed` must run over `raw`.
    BLESecureLink(std::shared_ptr<EncryptedTransport> sealed, std::shared_ptr<Transport> raw);

    asio::awaitable<void> sendDatagram(Datagram datagram) override;
    asio::awaitable<Datagram> receive() override;
    asio::awaitable<void> close() override;
    asio::awaitable<void> abort() override;
    // The raw link's path: Bluetooth, with the peer's name as the remote address.
    LinkPath path() const override;

    const std::shared_ptr<EncryptedTransport>& sealed() const { return sealed_; }
    const std::shared_ptr<Transport>& raw() const { return raw_; }

private:
    const std::shared_ptr<EncryptedTransport> sealed_;
    const std::shared_ptr<Transport> raw_;
};

} // namespace velto
