#include "net/SocketDialer.h"

#include "net/LinkPath.h"
#include "net/NetError.h"
#include "net/NetworkStrand.h"
#include "net/SecureLinkError.h"
#include "net/StreamChannel.h"
#include "net/StreamFramer.h"
#include "net/VeltoLog.h"
#include "net/WithDeadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace velto {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The outcome of starting one connection, logged as the connection's state.
template <typename Connection, typename Start>
asio::awaitable<std::shared_ptr<Connection>> started(Start start) {
    VeltoLog::dial("connection preparing");
    try {
        co_return co_await start();
    } catch (const SecureLinkError& e) {
        VeltoLog::dial("connection failed: " + e.description());
        throw;
    } catch (const NetError& e) {
        if (e.kind() == NetError::Case::handshakeFailed)
            VeltoLog::dial("connection waiting (refusal): " + e.text());
        else if (e.kind() == NetError::Case::connectionFailed)
            VeltoLog::dial("connection failed: " + e.text());
        else
            VeltoLog::dial("connection failed: " + e.description());
        throw;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) VeltoLog::dial("connection cancelled");
        throw;
    }
}

struct StartControl {
    asio::any_io_executor strand;
    tcp::endpoint endpoint;
    ChannelParameters parameters;
    Duration deadline;
    asio::awaitable<std::shared_ptr<ControlConnection>> operator()() const {
        return ControlConnection::dial(strand, endpoint, parameters, deadline);
    }
};

struct StartStream {
    asio::any_io_executor strand;
    udp::endpoint endpoint;
    ChannelParameters parameters;
    Duration deadline;
    asio::awaitable<std::shared_ptr<StreamConnection>> operator()() const {
        return StreamConnection::dial(strand, endpoint, parameters, deadline);
    }
};

// What the channels are opened with.
struct DialPlan {
    DialSecurity security;
    bool peerToPeer = false;
    std::optional<LinkAttempt> attempt;
    Duration deadline{};
};

// Stream channel, announce, transport; the control connection is ready and its handshake read.
asio::awaitable<std::shared_ptr<SocketTransport>> finish(asio::any_io_executor strand,
                                                         std::shared_ptr<ControlConnection> control,
                                                         udp::endpoint streamEndpoint, uint64_t nonce,
                                                         const DialPlan& plan) {
    std::shared_ptr<StreamConnection> stream;
    try {
        StartStream start{strand, streamEndpoint,
                          SocketDialer::streamParameters(plan.security, plan.peerToPeer), plan.deadline};
        stream = co_await started<StreamConnection>(std::move(start));
        co_await stream->send(LinkHandshake::announce(nonce));
    } catch (...) {
        control->forceCancel();
        if (stream) stream->forceCancel();
        throw;
    }
    auto transport = SocketTransport::make(std::move(control), std::move(stream), strand);
    transport->startPumps();
    co_return transport;
}

} // namespace

ChannelParameters SocketDialer::controlParameters(const DialSecurity& security, bool peerToPeer) {
    auto parameters =
        std::holds_alternative<DialSecurity::Psk>(security.value)
            ? TLSParameters::control(std::get<DialSecurity::Psk>(security.value).key, peerToPeer)
            : ChannelParameters::plainTcp();
    parameters.allowLocalEndpointReuse = true;
    parameters.includePeerToPeer = peerToPeer;
    return parameters;
}

ChannelParameters SocketDialer::streamParameters(const DialSecurity& security, bool peerToPeer) {
    auto parameters = std::holds_alternative<DialSecurity::Psk>(security.value)
                          ? TLSParameters::stream(std::get<DialSecurity::Psk>(security.value).key, peerToPeer)
                          : ChannelParameters::plainUdp();
    parameters.allowLocalEndpointReuse = true;
    parameters.includePeerToPeer = peerToPeer;
    return parameters;
}

asio::awaitable<LinkHandshake> SocketDialer::readHandshake(ControlConnection& control) {
    StreamFramer framer;
    for (;;) {
        const auto chunk = co_await control.receive(kHandshakeReadSize);
        if (chunk.empty()) throw NetError::handshakeFailed("control channel closed before handshake");
        const auto frames = framer.ingest(chunk);
        if (frames.empty()) continue;
        const auto& payload = frames.front();
        if (payload.size() < LinkHandshake::kSize)
            throw NetError::handshakeFailed(fmt::format("handshake payload was {} bytes", payload.size()));
        co_return LinkHandshake::decode(payload);
    }
}

namespace {

// Reads the handshake; any failure force-cancels the control connection.
asio::awaitable<LinkHandshake> handshakeOf(std::shared_ptr<ControlConnection> control) {
    try {
        co_return co_await SocketDialer::readHandshake(*control);
    } catch (...) {
        control->forceCancel();
        throw;
    }
}

struct HostDial {
    asio::any_io_executor executor;
    std::string host;
    uint16_t port;
    DialPlan plan;

    asio::awaitable<std::shared_ptr<SocketTransport>> operator()() const {
        const asio::any_io_executor strand = makeNetworkStrand(executor);
        tcp::resolver resolver(strand);
        auto [ec, results] =
            co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
        if (ec || results.empty()) throw NetError::connectionFailed(ec ? ec.message() : "no address");
        // A name may resolve to several addresses (IPv6 and IPv4 for "localhost"): the first that answers.
        std::shared_ptr<ControlConnection> control;
        for (auto it = results.begin(); !control; ++it) {
            const bool last = std::next(it) == results.end();
            StartControl start{strand, it->endpoint(),
                               SocketDialer::controlParameters(plan.security, plan.peerToPeer),
                               plan.deadline};
            try {
                control = co_await started<ControlConnection>(std::move(start));
            } catch (const boost::system::system_error&) {
                throw;
            } catch (...) {
                if (last) throw;
            }
        }
        const auto handshake = co_await handshakeOf(control);
        udp::endpoint streamEndpoint;
        try {
            udp::resolver udpResolver(strand);
            auto [uec, udpResults] = co_await udpResolver.async_resolve(
                host, std::to_string(handshake.streamPort), asio::as_tuple(asio::use_awaitable));
            if (uec || udpResults.empty())
                throw NetError::connectionFailed(uec ? uec.message() : "no address");
            // The same host text, at the address the control connection reached when it is among them.
            streamEndpoint = udpResults.begin()->endpoint();
            for (const auto& entry : udpResults)
                if (entry.endpoint().address() == control->remoteEndpoint().address())
                    streamEndpoint = entry.endpoint();
        } catch (...) {
            control->forceCancel();
            throw;
        }
        co_return co_await finish(strand, control, streamEndpoint, handshake.nonce, plan);
    }
};

std::vector<tcp::endpoint> addressesOf(const NetworkEndpoint& endpoint) {
    std::vector<tcp::endpoint> out;
    if (const auto* hostPort = std::get_if<HostPortEndpoint>(&endpoint)) {
        out.emplace_back(hostPort->host, hostPort->port);
    } else {
        for (const auto& address : std::get<ServiceEndpoint>(endpoint).addresses)
            out.emplace_back(address.host, address.port);
    }
    return out;
}

struct EndpointDial {
    asio::any_io_executor executor;
    NetworkEndpoint endpoint;
    DialPlan plan;

    asio::awaitable<std::shared_ptr<SocketTransport>> operator()() const {
        const asio::any_io_executor strand = makeNetworkStrand(executor);
        VeltoLog::dial(fmt::format("control: connecting over {}",
                                   plan.attempt ? std::string(rawValue(*plan.attempt)) : "any"));
        const auto addresses = addressesOf(endpoint);
        if (addresses.empty()) throw NetError::handshakeFailed("could not resolve the peer's address");
        // A service's addresses are tried in the order they were found; the last failure is reported.
        std::shared_ptr<ControlConnection> control;
        for (std::size_t i = 0; !control; ++i) {
            try {
                StartControl start{strand, addresses[i],
                                   SocketDialer::controlParameters(plan.security, plan.peerToPeer),
                                   plan.deadline};
                control = co_await started<ControlConnection>(std::move(start));
            } catch (const boost::system::system_error&) {
                throw;
            } catch (...) {
                if (i + 1 == addresses.size()) throw;
            }
        }
        VeltoLog::dial("control: ready");
        if (plan.attempt) {
            const LinkPath path = LinkPath::describe(currentPath(*control));
            if (!accepts(*plan.attempt, path)) {
                VeltoLog::dial(fmt::format("control: came up on {} - rejected for {}", path.summary(),
                                           rawValue(*plan.attempt)));
                control->cancel();
                throw NetError::handshakeFailed(fmt::format("the {} attempt came up on {} and was rejected",
                                                            displayName(*plan.attempt),
                                                            displayName(path.medium)));
            }
        }
        const auto handshake = co_await handshakeOf(control);
        VeltoLog::dial(fmt::format("control: nonce received, stream port {}", handshake.streamPort));
        const tcp::endpoint reached = control->remoteEndpoint();
        if (reached.address().is_unspecified() || reached.port() == 0) {
            control->forceCancel();
            throw NetError::handshakeFailed("could not resolve the peer's address");
        }
        auto transport = co_await finish(
            strand, control, udp::endpoint(reached.address(), handshake.streamPort), handshake.nonce, plan);
        VeltoLog::dial("stream: ready, announce sent - transport up");
        co_return transport;
    }
};

} // namespace

asio::awaitable<std::shared_ptr<SocketTransport>>
SocketDialer::connect(asio::any_io_executor executor, SleepClock& clock, std::string host, uint16_t port,
                      DialSecurity security, Duration timeout, bool allowPeerToPeer) {
    HostDial dial{std::move(executor), std::move(host), port,
                  DialPlan{std::move(security), allowPeerToPeer, std::nullopt, timeout}};
    co_return co_await withDeadline(clock, timeout, std::move(dial));
}

asio::awaitable<std::shared_ptr<SocketTransport>>
SocketDialer::connect(asio::any_io_executor executor, SleepClock& clock, NetworkEndpoint endpoint,
                      DialSecurity security, Duration timeout, bool allowPeerToPeer) {
    EndpointDial dial{std::move(executor), std::move(endpoint),
                      DialPlan{std::move(security), allowPeerToPeer, std::nullopt, timeout}};
    co_return co_await withDeadline(clock, timeout, std::move(dial));
}

asio::awaitable<std::shared_ptr<SocketTransport>>
SocketDialer::connect(asio::any_io_executor executor, SleepClock& clock, NetworkEndpoint endpoint,
                      DialSecurity security, LinkAttempt attempt, std::optional<Duration> timeout,
                      std::vector<std::string> prohibiting, std::optional<std::string> requiring) {
    // Interface pinning needs a per-socket device binding the channels cannot express yet; the attempt check
    // on the control path still refuses an unsuitable medium.
    (void)prohibiting;
    (void)requiring;
    const Duration deadline = timeout.value_or(velto::timeout(attempt));
    EndpointDial dial{std::move(executor), std::move(endpoint),
                      DialPlan{std::move(security), attempt == LinkAttempt::wifiDirect, attempt, deadline}};
    co_return co_await withDeadline(clock, deadline, std::move(dial));
}

} // namespace velto
