/*
 * Drives one client web socket through Asio coroutines and callbacks. The first receive()
 * resolves, connects and upgrades, and each call then reads one message, handing failures back as
 * values. send(), close() and abort() post their work to the connection's strand, so the flags,
 * the outbox and the recorded failure are touched there without a lock. A failure set from outside
 * while a receive() is suspended takes precedence over the socket error it causes, so the caller
 * sees the reason rather than a cancelled operation.
 */
#include "VeltoMacKit/studio/OBSConnection.h"

#include "VeltoCore/base/CloseOnExec.h"
#include "VeltoCore/base/Utf8.h"
#include "net/NetworkStrand.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <fmt/format.h>

namespace velto {

OBSConnectionError OBSConnectionError::refused() {
    return {Case::refused, std::nullopt, "", "refused"};
}

OBSConnectionError OBSConnectionError::timedOut() {
    return {Case::timedOut, std::nullopt, "", "timedOut"};
}

OBSConnectionError OBSConnectionError::closed(std::optional<uint16_t> code, std::string reason) {
    // Formatted before `reason` is moved into the result. Code 4009 with reason "x" gives
    // "closed(code: 4009, reason: x)"; without a code the text is just "closed".
    auto description = code ? fmt::format("closed(code: {}, reason: {})", *code, reason) : "closed";
    return {Case::closed, code, std::move(reason), std::move(description)};
}

OBSConnectionError OBSConnectionError::unexpectedProtocol(std::string chosen) {
    auto description = fmt::format("unexpectedProtocol({})", chosen);
    return {Case::unexpectedProtocol, std::nullopt, std::move(chosen), std::move(description)};
}

OBSConnectionError OBSConnectionError::failed(std::string text) {
    auto description = fmt::format("failed({})", text);
    return {Case::failed, std::nullopt, std::move(text), std::move(description)};
}

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Makes each awaited operation return its error code in a tuple instead of throwing, so `failure_`
// can be looked at before the error.
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSubprotocol = "obswebsocket.json";

// Held by shared_ptr: every posted task, callback and running receive() keeps a reference, so the
// object outlives the operations that use its buffers.
class BeastConnection final : public OBSConnection, public std::enable_shared_from_this<BeastConnection> {
public:
    BeastConnection(const asio::any_io_executor& network, StudioURL url)
        : strand_(makeNetworkStrand(network))
        , url_(std::move(url))
        , resolver_(strand_)
        , ws_(strand_) {}

    const asio::any_io_executor& executor() const override { return strand_; }

    asio::awaitable<Received> receive() override {
        const auto self = shared_from_this();
        if (!started_) {
            auto opened = co_await open();
            if (opened) co_return std::move(*opened);
        }
        // Set when the connection was aborted, or closed before it was open; no read is started
        // then.
        if (failure_) co_return *failure_;
        auto [error, size] = co_await ws_.async_read(buffer_, tupled);
        // abort() closes the socket under a pending read, which then completes with an error of
        // its own. Testing `failure_` first returns the abort's reason instead.
        if (failure_) co_return *failure_;
        if (error) co_return errorFor(error);
        std::string bytes = beast::buffers_to_string(buffer_.data());
        // Empties the buffer, since the next read appends to it and would otherwise return this
        // message again in front of its own.
        buffer_.consume(buffer_.size());
        co_return bytes;
    }

    void send(std::string text) override {
        asio::post(strand_, [self = shared_from_this(), text = std::move(text)]() mutable {
            if (self->closing_ || self->failure_) return;
            self->outbox_.push_back(std::move(text));
            self->writeNext();
        });
    }

    void close() override {
        asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
    }

    void abort(OBSConnectionError reason) override {
        asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
            // The first failure recorded stays; a later abort() only shuts the socket down again.
            if (!self->failure_) self->failure_ = std::move(reason);
            self->shutDown();
        });
    }

private:
    // Resolves, connects and upgrades; none when open, else why not.
    asio::awaitable<std::optional<OBSConnectionError>> open() {
        started_ = true;
        // After this and each wait below, `failure_` is tested before the step's own result:
        // close() or abort() may have run meanwhile, and going on could open a socket after it was
        // shut down.
        if (failure_) co_return failure_;
        auto [resolveError, endpoints] =
            co_await resolver_.async_resolve(url_.host, std::to_string(url_.port), tupled);
        if (failure_) co_return failure_;
        if (resolveError) co_return errorFor(resolveError);
        auto [connectError, endpoint] =
            co_await beast::get_lowest_layer(ws_).async_connect(endpoints, tupled);
        if (failure_) co_return failure_;
        if (connectError) co_return errorFor(connectError);
        // Asio opens the socket it connects without close-on-exec.
        setCloseOnExec(beast::get_lowest_layer(ws_).socket().native_handle());
        // Must be set before the handshake, whose request the decorator amends.
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(http::field::sec_websocket_protocol, kSubprotocol);
        }));
        ws_.read_message_max(maxMessageSize);
        websocket::response_type response;
        auto [handshakeError] = co_await ws_.async_handshake(response, url_.authority(), "/", tupled);
        if (failure_) co_return failure_;
        if (handshakeError) co_return errorFor(handshakeError);
        // A server picks one of the offered subprotocols or none; one that picks another speaks something
        // else.
        const auto chosen = response[http::field::sec_websocket_protocol];
        if (!chosen.empty() && chosen != kSubprotocol) {
            // Recorded as well as returned, so that later calls of receive() end with it too.
            failure_ = OBSConnectionError::unexpectedProtocol(std::string(chosen));
            shutDown();
            co_return failure_;
        }
        // Setting up is bounded by the client; from here on the timer only bounds the closing handshake.
        ws_.set_option(websocket::stream_base::timeout{closeLimit, websocket::stream_base::none(), false});
        ws_.text(true);
        open_ = true;
        // Starts on the messages queued while the connection was being opened.
        writeNext();
        co_return std::nullopt;
    }

    OBSConnectionError errorFor(const beast::error_code& error) const {
        // By code, never by text: the texts change with the locale and the library.
        if (error == asio::error::connection_refused) return OBSConnectionError::refused();
        if (error == beast::error::timeout) return OBSConnectionError::timedOut();
        if (error == websocket::error::closed) {
            const auto& reason = ws_.reason();
            // The peer's close frame carried no code, so none is reported rather than a zero.
            if (reason.code == websocket::close_code::none)
                return OBSConnectionError::closed(std::nullopt, "");
            return OBSConnectionError::closed(uint16_t(reason.code),
                                              utf8::repaired({reason.reason.data(), reason.reason.size()}));
        }
        // The stream ended without a close frame, during the upgrade or later.
        if (error == asio::error::eof || error == http::error::end_of_stream)
            return OBSConnectionError::closed(std::nullopt, "");
        return OBSConnectionError::failed(error.message());
    }

    void writeNext() {
        // Beast allows one write at a time on a stream, so `writing_` holds later messages in the
        // outbox until the callback calls this again. Once `closing_` is set, messages still
        // queued are not sent.
        if (!open_ || writing_ || closing_ || failure_ || outbox_.empty()) return;
        writing_ = true;
        // The buffer only refers to the string, so the front element stays in the outbox until the
        // callback pops it. Appending to a deque leaves references to its elements valid, so
        // send() may queue more meanwhile.
        ws_.async_write(asio::buffer(outbox_.front()),
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                            self->writing_ = false;
                            self->outbox_.pop_front();
                            if (error) {
                                self->outbox_.clear();
                                return;
                            }
                            self->writeNext();
                        });
    }

    void closeNow() {
        if (closing_) return;
        closing_ = true;
        // Without a finished upgrade there is no closing handshake to make. The failure is
        // recorded first, so that the wait cut short in open() returns it.
        if (!open_) {
            if (!failure_)
                failure_ =
                    OBSConnectionError::failed(make_error_code(asio::error::operation_aborted).message());
            shutDown();
            return;
        }
        // A pending read takes the studio's answering close frame; the timer option bounds the wait.
        ws_.async_close(websocket::close_reason(websocket::close_code::going_away),
                        [self = shared_from_this()](beast::error_code) {});
    }

    // Cuts short whichever step is pending: the resolver covers the name lookup, the socket covers
    // connect, upgrade, read and write. Callers record `failure_` beforehand, as the interrupted
    // coroutine reads it on resuming.
    void shutDown() {
        resolver_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    const asio::any_io_executor strand_;
    const StudioURL url_;
    tcp::resolver resolver_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    // Messages in sending order; while `writing_` is set, the front one is being written.
    std::deque<std::string> outbox_;
    bool started_ = false;
    // Set once the upgrade has succeeded and never reset; the other flags or `failure_` tell that
    // the connection has ended.
    bool open_ = false;
    bool writing_ = false;
    bool closing_ = false;
    std::optional<OBSConnectionError> failure_;
};

} // namespace

std::shared_ptr<OBSConnection> OBSConnection::make(const asio::any_io_executor& network, StudioURL url) {
    return std::make_shared<BeastConnection>(network, std::move(url));
}

} // namespace velto
