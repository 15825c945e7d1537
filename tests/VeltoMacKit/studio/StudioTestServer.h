#pragma once

// A streaming studio speaking obs-websocket 5 on 127.0.0.1, as far as the studio client uses it: Hello (with
// or without authentication), Identify (checked; a wrong password closes with 4009), Identified, the scene
// list and scene switch requests, scene events, and whatever else a test makes it send. It records every
// frame that arrives. Runs on the io_context it is given; its accessors are safe from any thread.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

class StudioTestServer {
public:
    using Json = nlohmann::json;

    enum class Manner {
        studio,
        // Accepts the connection and never answers the upgrade.
        silentAfterAccept,
        // Completes the upgrade and never says hello.
        silentAfterUpgrade,
        // Speaks as the studio up to the identification, then reads nothing more: the client's close frame
        // is never answered.
        deafAfterIdentified,
    };

    struct Options {
        Manner manner = Manner::studio;
        // Asks for authentication with this password (which may be empty).
        std::optional<std::string> password;
        // In the order the scene list response gives them.
        std::vector<std::string> scenes;
        std::optional<std::string> currentScene;
        // The subprotocol the upgrade answers in; by default the one offered, when that is
        // "obswebsocket.json".
        std::optional<std::string> protocol;
    };

    static constexpr std::string_view salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
    static constexpr std::string_view challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";

    StudioTestServer(boost::asio::io_context& io, Options options);
    // Stops listening and drops every connection.
    ~StudioTestServer();

    uint16_t port() const;

    // Connections accepted so far.
    int connections() const;
    // Connections that have ended, and the close code each client sent (none without a close frame).
    std::vector<std::optional<uint16_t>> endings() const;
    // Every upgrade request's Sec-WebSocket-Protocol field, in order.
    std::vector<std::string> offeredProtocols() const;
    // Every frame that arrived, parsed, in order.
    std::vector<Json> frames() const;
    // The "d" of the frames with this op.
    std::vector<Json> framesWithOp(int op) const;
    // The request types, in order of arrival.
    std::vector<std::string> requestTypes() const;

    // To every upgraded connection.
    void sendText(std::string text);
    void sendBinary(std::string bytes);
    void sendEvent(std::string type, Json data);
    // Changes the scene list that later scene list responses give.
    void setScenes(std::vector<std::string> scenes, std::optional<std::string> current);
    // Ends every connection with a close frame.
    void closeAll(uint16_t code, std::string reason);
    // Ends every connection without one.
    void dropAll();

    // What the connections' coroutines share with the server.
    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace velto::test
