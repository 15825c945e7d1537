#pragma once

// Links that pass everything through to an inner link and add one thing a hub test needs of it.

#include "VeltoCore/link/Transport.h"
#include "VeltoCore/wire/PacketCodec.h"
#include "net/LinkPath.h"

#include <functional>
#include <memory>
#include <utility>
#include <variant>

namespace velto::test {

// Runs `hook` once, when the hub's acceptance (an accepting hello answer) goes out to the phone: the moment a
// stop, a forget or a newer link may come meanwhile.
class OnAcceptanceLink final : public Transport {
public:
    OnAcceptanceLink(std::shared_ptr<Transport> inner, std::function<void()> hook)
        : inner_(std::move(inner))
        , hook_(std::move(hook)) {}
    asio::awaitable<void> sendDatagram(Datagram d) override {
        const auto packet = PacketCodec::decode(d.bytes);
        if (const auto* ack = std::get_if<HelloAck>(&packet.payload); ack && ack->accepted && hook_)
            std::exchange(hook_, nullptr)();
        return inner_->sendDatagram(std::move(d));
    }
    asio::awaitable<Datagram> receive() override { return inner_->receive(); }
    asio::awaitable<void> close() override { return inner_->close(); }
    asio::awaitable<void> abort() override { return inner_->abort(); }

private:
    std::shared_ptr<Transport> inner_;
    std::function<void()> hook_;
};

// A link that reports the path the test sets in `current`.
class PathLink final : public Transport, public PathReporting {
public:
    explicit PathLink(std::shared_ptr<Transport> inner, LinkPath path = {})
        : current(std::move(path))
        , inner_(std::move(inner)) {}
    asio::awaitable<void> sendDatagram(Datagram d) override { return inner_->sendDatagram(std::move(d)); }
    asio::awaitable<Datagram> receive() override { return inner_->receive(); }
    asio::awaitable<void> close() override { return inner_->close(); }
    asio::awaitable<void> abort() override { return inner_->abort(); }
    LinkPath path() const override { return current; }
    LinkPath current;

private:
    std::shared_ptr<Transport> inner_;
};

} // namespace velto::test
