#pragma once

// The accepting side of the link built from the real pieces: a secured listener on 127.0.0.1 and an
// enrolment server over an in-memory trust store. Each link is served in its own task: handshake packets go
// to the enrolment server and its steps are carried out; once admitted, heartbeats are acknowledged and one
// clock-sync request is sent.

#include "VeltoCore/link/OutboundSequencer.h"
#include "VeltoCore/runtime/MonotonicClock.h"
#include "net/SocketListener.h"
#include "security/EnrolmentServer.h"
#include "security/InMemoryTrustStore.h"
#include "security/PairingKeys.h"
#include "tests/net/AsyncTestSupport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace velto::test {

class TestDesktop {
public:
    const IdempotencyKey id{0xDE5C'0000'0000'0001, 0x0701};
    const PairingSecret secret = PairingKeys::generateSecret();
    std::shared_ptr<InMemoryTrustStore> store = std::make_shared<InMemoryTrustStore>();
    EnrolmentServer server{id, {1512, 982}, store, PairingPolicy(std::chrono::seconds(120), 5)};

    std::vector<Packet> received;
    std::vector<Payload> sent;
    std::vector<PairingRefusal> refusals;
    int admissions = 0;
    // Admitted phones hear nothing more: no acknowledgements, no clock-sync request.
    bool silent = false;
    // Asked for a deck page, the desktop sends an empty one; after a key press it also sends page 0 of its
    // own accord, as a deck that changed is sent again.
    bool servesDeck = false;

    explicit TestDesktop(boost::asio::io_context& io)
        : io_(io) {}
    ~TestDesktop() { stop(); }

    // Accepts every stored phone and the pending pairing secret; the window is opened when asked.
    void listen(bool pairingWindow, std::unique_ptr<ServiceAdvertiser> advertiser = nullptr) {
        std::vector<LinkKey> keys;
        for (const auto& peer : store->allPeers())
            keys.push_back(PairingKeys::linkKey(peer.key()));
        keys.push_back(PairingKeys::linkKey(PairingKeys::derivePSK(secret, id, IdempotencyKey::zero())));
        listener_ = SocketListener::make(io_.get_executor(), 0, BindScope::network(std::move(keys)), false,
                                         clock_, std::move(advertiser), "127.0.0.1");
        runAsync(io_, listener_->start());
        if (pairingWindow) server.beginPairing(secret, clock_.now().nanoseconds);
        boost::asio::co_spawn(io_, accept(this, listener_), boost::asio::detached);
    }
    uint16_t port() const { return listener_->controlPort(); }
    SocketListener& listener() { return *listener_; }

    // Drops every link at once, as a crash or a lost network would.
    void dropLinks() {
        for (auto& link : links_)
            runAsync(io_, link->abort());
        links_.clear();
    }
    // Returns once every task of this desktop has ended, so none outlives it.
    void stop() {
        if (listener_) listener_->stop();
        dropLinks();
        for (int i = 0; i < 400 && live_ > 0; ++i)
            runFor(io_, std::chrono::milliseconds(5));
        EXPECT_EQ(live_, 0) << "desktop tasks still running";
    }

    template <typename T> std::vector<T> receivedOf() const {
        std::vector<T> found;
        for (const auto& packet : received)
            if (const auto* p = std::get_if<T>(&packet.payload)) found.push_back(*p);
        return found;
    }
    // Runs the context until `done` holds, up to about five seconds.
    template <typename Condition> bool runUntil(Condition done) {
        for (int i = 0; i < 1000 && !done(); ++i)
            runFor(io_, std::chrono::milliseconds(5));
        return done();
    }

private:
    // Counts a running task of this desktop.
    struct Live {
        explicit Live(int& count)
            : count(count) {
            ++count;
        }
        ~Live() { --count; }
        int& count;
    };

    static boost::asio::awaitable<void> accept(TestDesktop* self, std::shared_ptr<SocketListener> listener) {
        const Live live(self->live_);
        while (auto link = co_await listener->links().next()) {
            if (!*link) break;
            self->links_.push_back(*link);
            boost::asio::co_spawn(self->io_, serve(self, *link), boost::asio::detached);
        }
    }

    static boost::asio::awaitable<void> serve(TestDesktop* self, std::shared_ptr<SocketTransport> link) {
        const Live live(self->live_);
        try {
            bool admitted = false;
            for (;;) {
                Packet packet = co_await link->receivePacket();
                self->received.push_back(packet);
                const int64_t now = self->clock_.now().nanoseconds;
                if (admitted) {
                    if (self->silent) continue;
                    if (const auto* beat = std::get_if<Heartbeat>(&packet.payload)) {
                        Payload ack = HeartbeatAck{beat->token};
                        co_await self->send(*link, std::move(ack));
                    } else if (self->servesDeck) {
                        const auto* request = std::get_if<DeckRequestMessage>(&packet.payload);
                        if (request || std::holds_alternative<DockPressMessage>(packet.payload)) {
                            Payload page = DockDeckMessage{1, request ? request->page : uint8_t(0), 1, {}};
                            co_await self->send(*link, std::move(page));
                        }
                    }
                    continue;
                }
                const auto nonces = [] { return PairingKeys::generateNonce(32); };
                for (auto& step : self->server.handle(packet.payload, now, nonces)) {
                    if (auto* reply = std::get_if<EnrolmentServer::Step::Reply>(&step.value)) {
                        co_await self->send(*link, std::move(reply->payload));
                    } else if (auto* remember = std::get_if<EnrolmentServer::Step::Remember>(&step.value)) {
                        self->store->remember(remember->peer);
                    } else if (std::holds_alternative<EnrolmentServer::Step::Admit>(step.value)) {
                        admitted = true;
                        ++self->admissions;
                        if (self->silent) continue;
                        Payload sync = TimeSyncRequest{now};
                        co_await self->send(*link, std::move(sync));
                    } else if (auto* refuse = std::get_if<EnrolmentServer::Step::Refuse>(&step.value)) {
                        self->refusals.push_back(refuse->refusal);
                        co_await link->close();
                        co_return;
                    }
                }
            }
        } catch (const std::exception&) {
            // The phone left or the test dropped the link.
        }
    }

    boost::asio::awaitable<void> send(SocketTransport& link, Payload payload) {
        sent.push_back(payload);
        co_await link.sendPacket(
            sequencer_.packet(std::move(payload), LocalTimestamp{clock_.now().nanoseconds}));
    }

    boost::asio::io_context& io_;
    MonotonicClock clock_;
    OutboundSequencer sequencer_;
    std::shared_ptr<SocketListener> listener_;
    std::vector<std::shared_ptr<SocketTransport>> links_;
    int live_ = 0;
};

} // namespace velto::test
