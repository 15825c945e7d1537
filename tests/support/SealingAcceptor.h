/*
 * A raw link goes in, and either an encrypted link in a thin wrapper or an exception comes out.
 * The wrapper passes traffic, closing and aborting straight to the encrypted transport and adds
 * only the path it reports. Whatever the handshake or its deadline throws, the raw link is aborted
 * before the error goes on to the caller.
 */
#pragma once

// Stands in for the Bluetooth LE layer's acceptor: runs the real accepting side of the sealed-link handshake
// over an in-memory raw link against the virtual clock, and hands back the sealed link reporting a Bluetooth
// path, as the radio's acceptor will.

#include "VeltoMacKit/HubSeams.h"
#include "net/LinkPath.h"
#include "net/WithDeadline.h"
#include "security/EncryptedTransport.h"

#include <memory>
#include <string>

namespace velto::test {

class SealedBluetoothLink final : public Transport, public PathReporting {
public:
    SealedBluetoothLink(std::shared_ptr<EncryptedTransport> sealed, std::string centralName)
        : sealed_(std::move(sealed))
        , centralName_(std::move(centralName)) {}

    asio::awaitable<void> sendDatagram(Datagram datagram) override {
        return sealed_->sendDatagram(std::move(datagram));
    }
    asio::awaitable<Datagram> receive() override { return sealed_->receive(); }
    asio::awaitable<void> close() override { return sealed_->close(); }
    asio::awaitable<void> abort() override { return sealed_->abort(); }
    LinkPath path() const override {
        LinkPath path;
        path.medium = LinkMedium::bluetooth;
        path.remoteAddress = centralName_;
        return path;
    }

private:
    std::shared_ptr<EncryptedTransport> sealed_;
    std::string centralName_;
};

class SealingAcceptor final : public BluetoothAcceptorSeam {
public:
    explicit SealingAcceptor(SleepClock& clock)
        : clock_(clock) {}

    asio::awaitable<std::shared_ptr<Transport>> secure(std::shared_ptr<Transport> raw, KeyLookup keyFor,
                                                       Duration timeout) override {
        std::shared_ptr<Transport> sealed;
        std::exception_ptr error;
        auto handshake = [raw, keyFor]() -> asio::awaitable<std::shared_ptr<Transport>> {
            auto transport = co_await EncryptedTransport::accept(raw, keyFor);
            co_return std::make_shared<SealedBluetoothLink>(std::move(transport), "Test Phone");
        };
        try {
            sealed = co_await withDeadline(clock_, timeout, handshake);
        } catch (...) {
            // A catch handler may not contain co_await, so the error is kept until the block has
            // ended and the raw link can be aborted.
            error = std::current_exception();
        }
        if (error) {
            // After a cancellation the next co_await would throw at once, skipping the abort and
            // replacing the kept error; this switches that off.
            co_await asio::this_coro::throw_if_cancelled(false);
            co_await raw->abort();
            std::rethrow_exception(error);
        }
        co_return sealed;
    }

private:
    // Held by reference, so the clock must outlive this acceptor.
    SleepClock& clock_;
};

} // namespace velto::test
