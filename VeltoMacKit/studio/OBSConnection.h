#pragma once

// One web-socket connection to the streaming studio, offering the "obswebsocket.json" subprotocol; a server
// that answers in another one fails it. It lives on a strand of the network executor: open() and receive()
// run there (the client awaits them from its own executor), send(), close() and abort() may be called from
// any thread.

#include "VeltoCore/base/Timestamp.h"
#include "VeltoCore/base/VeltoError.h"
#include "VeltoMacKit/studio/StudioURL.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velto {

namespace asio = boost::asio;

// How a studio connection failed or ended.
class OBSConnectionError : public VeltoError {
public:
    enum class Case { refused, timedOut, closed, unexpectedProtocol, failed };

    // Nothing listens on the port.
    static OBSConnectionError refused();
    // Setting the connection up took too long.
    static OBSConnectionError timedOut();
    // The studio ended the connection: with a close frame, its code and reason; without one, neither.
    static OBSConnectionError closed(std::optional<uint16_t> code, std::string reason);
    // The server answered the upgrade in a subprotocol the client did not offer.
    static OBSConnectionError unexpectedProtocol(std::string chosen);
    // Any other failure, with the system's description of it.
    static OBSConnectionError failed(std::string text);

    Case kind() const { return kind_; }
    std::optional<uint16_t> code() const { return code_; }
    // The close reason, the subprotocol the server chose, or the system's description.
    const std::string& text() const { return text_; }

private:
    OBSConnectionError(Case kind, std::optional<uint16_t> code, std::string text, std::string description)
        : VeltoError(std::move(description))
        , kind_(kind)
        , code_(code)
        , text_(std::move(text)) {}

    Case kind_;
    std::optional<uint16_t> code_;
    std::string text_;
};

class OBSConnection {
public:
    // The largest message read; a longer one fails the connection.
    static constexpr std::size_t maxMessageSize = 4 << 20;
    // How long a closing handshake may take before the socket is simply closed.
    static constexpr Duration closeLimit = std::chrono::seconds(5);

    // A connection on a strand of `network`; nothing is opened until the first receive().
    static std::shared_ptr<OBSConnection> make(const asio::any_io_executor& network, StudioURL url);
    virtual ~OBSConnection() = default;

    // The strand that receive() must run on.
    virtual const asio::any_io_executor& executor() const = 0;
    // One message's bytes, text or binary, or why no more will come. A value rather than a throw: the
    // result crosses to the client's thread, an exception object shared between threads would too.
    using Received = std::variant<std::string, OBSConnectionError>;

    // Opens the connection when it is not open yet, then reads the next message. One call at a time.
    virtual asio::awaitable<Received> receive() = 0;
    // Queues one text message; sent in order once the connection is open. A failed send is dropped: a
    // broken connection shows in receive().
    virtual void send(std::string text) = 0;
    // Ends the connection with the close code 1001 (going away); a connection still being opened is closed
    // at once. Sends after it are dropped.
    virtual void close() = 0;
    // Closes the socket at once; the pending and every later receive() end with `reason`.
    virtual void abort(OBSConnectionError reason) = 0;
};

} // namespace velto
