#include "VeltoBLE/BLESecureLink.h"

namespace velto {

BLESecureLink::BLESecureLink(std::shared_ptr<EncryptedTransport> sealed, std::shared_ptr<Transport> raw)
    : sealed_(std::move(sealed))
    , raw_(std::move(raw)) {}

asio::awaitable<void> BLESecureLink::sendDatagram(Datagram datagram) {
    return sealed_->sendDatagram(std::move(datagram));
}

asio::awaitable<Datagram> BLESecureLink::receive() {
    return sealed_->receive();
}

asio::awaitable<void> BLESecureLink::close() {
    return sealed_->close();
}

asio::awaitable<void> BLESecureLink::abort() {
    return sealed_->abort();
}

LinkPath BLESecureLink::path() const {
    if (const auto* reporting = dynamic_cast<const PathReporting*>(raw_.get())) return reporting->path();
    LinkPath path;
    path.medium = LinkMedium::bluetooth;
    return path;
}

} // namespace velto
