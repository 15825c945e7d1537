#pragma once

// The frames of obs-websocket 5 that the studio client reads and writes, as pure functions. Everything the
// studio sends is outside input: reading never throws, and what it cannot read is `Ignored`.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velto {

struct OBSWire {
    using Json = nlohmann::json;

    // The RPC version the client speaks and the event subscription it asks for: the Scenes category alone.
    static constexpr int64_t rpcVersion = 1;
    static constexpr int64_t sceneEvents = 1 << 2;

    enum class Op : int64_t { hello = 0, identify = 1, identified = 2, event = 5, request = 6, response = 7 };

    struct Hello {
        struct Authentication {
            std::string challenge;
            std::string salt;
            bool operator==(const Authentication&) const = default;
        };
        std::optional<Authentication> authentication;
        bool operator==(const Hello&) const = default;
    };
    struct Event {
        std::string type;
        // Always an object.
        Json data = Json::object();
        bool operator==(const Event&) const = default;
    };
    struct Response {
        std::string id;
        bool ok = false;
        // Always an object.
        Json data = Json::object();
        bool operator==(const Response&) const = default;
    };
    struct Identified {
        bool operator==(const Identified&) const = default;
    };
    struct Ignored {
        bool operator==(const Ignored&) const = default;
    };
    using Incoming = std::variant<Hello, Event, Response, Identified, Ignored>;

    OBSWire() = delete;

    // One message's bytes, text or binary alike.
    static Incoming parse(std::string_view bytes);
    // The Identify frame; "authentication" only when the Hello asked for it.
    static Json identify(std::optional<std::string> authentication);
    // A Request frame; "requestData" only when given.
    static Json request(std::string_view type, std::string_view id, std::optional<Json> data = std::nullopt);
    // Compact JSON text; none when the frame holds text that is not UTF-8.
    static std::optional<std::string> encode(const Json& frame);
};

} // namespace velto
