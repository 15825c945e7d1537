#pragma once

// A phone at the far end of an in-memory link: says hello, answers the hub's challenges with the real
// enrolment client, then sends whatever the test asks and keeps every packet the hub sends it.

#include "VeltoCore/link/LoopbackTransport.h"
#include "VeltoCore/link/OutboundSequencer.h"
#include "VeltoCore/wire/PacketCodec.h"
#include "security/EnrolmentClient.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

// Made with std::make_shared: its background task keeps it alive.
class SimulatedPhone : public std::enable_shared_from_this<SimulatedPhone> {
public:
    enum class Outcome { pending, paired, resumed, refused, linkEnded };

    SimulatedPhone(IdempotencyKey id, std::string name, IdempotencyKey mac)
        : id(id)
        , name(std::move(name))
        , mac(mac) {
        auto pair = LoopbackTransport::makePair();
        link = pair.a;
        hubEnd = pair.b;
    }

    // Says hello at `version` and answers until the hub admits, refuses or drops it; then keeps receiving
    // in the background.
    void start(asio::io_context& io, uint8_t version = 10) {
        asio::co_spawn(io, run(shared_from_this(), version, running_), asio::detached);
    }

    // Runs the phone over `carrier` (a sealed link, say) instead of handing `hubEnd` to a listener: both
    // directions are forwarded until either side ends.
    void startOver(asio::io_context& io, std::shared_ptr<Transport> carrier, uint8_t version = 10) {
        asio::co_spawn(io, forward(hubEnd, carrier, running_), asio::detached);
        asio::co_spawn(io, forward(carrier, hubEnd, running_), asio::detached);
        start(io, version);
    }

    asio::awaitable<void> send(Payload payload) {
        auto packet = out.packet(std::move(payload), LocalTimestamp{1});
        co_await link->sendPacket(std::move(packet));
    }
    void post(asio::io_context& io, Payload payload) {
        asio::co_spawn(io, send(std::move(payload)), asio::detached);
    }

    // The packets of one kind the hub sent.
    std::vector<Packet> receivedOf(MessageType type) const {
        std::vector<Packet> out;
        for (const auto& packet : received)
            if (packet.type() == type) out.push_back(packet);
        return out;
    }

    // Whether every task of the phone has ended. Each waits on a queue of a link the phone (or its carrier)
    // holds, so one still waiting when its context goes keeps them all: end the links and run the context
    // until this holds.
    bool ended() const { return running_.use_count() == 1; }

    Hello hello(uint8_t version) const {
        return Hello{version, id, name, Size2{390, 844}, IdempotencyKey{9, 9}};
    }

    IdempotencyKey id;
    std::string name;
    IdempotencyKey mac;
    // A code read off the screen, and the key kept from an earlier pairing.
    std::optional<PairingSecret> secret;
    std::optional<SymmetricKey> key;
    std::shared_ptr<LoopbackTransport> link;
    // What the hub's listener hands over.
    std::shared_ptr<LoopbackTransport> hubEnd;
    OutboundSequencer out;
    Outcome outcome = Outcome::pending;
    std::vector<Packet> received;

private:
    static asio::awaitable<void> forward(std::shared_ptr<Transport> from, std::shared_ptr<Transport> to,
                                         std::shared_ptr<void> running) {
        try {
            for (;;) {
                Datagram datagram = co_await from->receive();
                co_await to->sendDatagram(std::move(datagram));
            }
        } catch (...) {
        }
        co_await to->abort();
    }

    static asio::awaitable<void> run(std::shared_ptr<SimulatedPhone> self, uint8_t version,
                                     std::shared_ptr<void> running) {
        try {
            auto hello = self->hello(version);
            co_await self->send(std::move(hello));
            while (true) {
                auto packet = co_await self->link->receivePacket();
                self->received.push_back(packet);
                if (self->outcome != Outcome::pending) continue;
                const EnrolmentClient client(self->mac, self->id, self->secret, self->key);
                for (auto& step : client.handle(packet.payload)) {
                    if (auto* reply = std::get_if<EnrolmentClient::Step::Reply>(&step.value)) {
                        auto payload = reply->payload;
                        co_await self->send(std::move(payload));
                    } else if (auto* paired = std::get_if<EnrolmentClient::Step::Paired>(&step.value)) {
                        self->key = SymmetricKey(paired->psk);
                        self->outcome = Outcome::paired;
                    } else if (std::holds_alternative<EnrolmentClient::Step::Resumed>(step.value)) {
                        self->outcome = Outcome::resumed;
                    } else {
                        self->outcome = Outcome::refused;
                    }
                }
            }
        } catch (...) {
            if (self->outcome == Outcome::pending) self->outcome = Outcome::linkEnded;
            self->linkEnded = true;
        }
    }

    // Held by each task while it runs.
    std::shared_ptr<void> running_ = std::make_shared<int>(0);

public:
    bool linkEnded = false;
};

} // namespace velto::test
