#include "VeltoMacKit/studio/OBSWire.h"

#include <cmath>
#include <limits>

namespace velto {
namespace {

using Json = OBSWire::Json;

// "op" as a whole number: an integer, or a floating-point number with no fraction.
std::optional<int64_t> wholeNumber(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e15) return std::nullopt;
        return int64_t(d);
    }
    return std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string stringOr(const Json& object, std::string_view key, std::string fallback) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

Json objectOr(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_object() ? *value : Json::object();
}

OBSWire::Incoming hello(const Json& d) {
    OBSWire::Hello hello;
    const Json* authentication = member(d, "authentication");
    if (!authentication || authentication->is_null()) return hello;
    if (!authentication->is_object()) return OBSWire::Ignored{};
    const Json* challenge = member(*authentication, "challenge");
    const Json* salt = member(*authentication, "salt");
    if (!challenge || !challenge->is_string() || !salt || !salt->is_string()) return OBSWire::Ignored{};
    hello.authentication =
        OBSWire::Hello::Authentication{challenge->get<std::string>(), salt->get<std::string>()};
    return hello;
}

OBSWire::Incoming response(const Json& d) {
    OBSWire::Response out;
    out.id = stringOr(d, "requestId", "");
    if (const Json* status = member(d, "requestStatus"); status && status->is_object()) {
        const Json* result = member(*status, "result");
        out.ok = result && result->is_boolean() && result->get<bool>();
    }
    out.data = objectOr(d, "responseData");
    return out;
}

} // namespace

OBSWire::Incoming OBSWire::parse(std::string_view bytes) {
    const Json message = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions*/ false);
    if (!message.is_object()) return Ignored{};
    const Json* opValue = member(message, "op");
    const auto op = opValue ? wholeNumber(*opValue) : std::nullopt;
    if (!op) return Ignored{};
    const Json d = objectOr(message, "d");
    switch (Op(*op)) {
    case Op::hello:
        return hello(d);
    case Op::identified:
        return Identified{};
    case Op::event:
        return Event{stringOr(d, "eventType", ""), objectOr(d, "eventData")};
    case Op::response:
        return response(d);
    default:
        return Ignored{};
    }
}

Json OBSWire::identify(std::optional<std::string> authentication) {
    Json d = {{"rpcVersion", rpcVersion}, {"eventSubscriptions", sceneEvents}};
    if (authentication) d["authentication"] = std::move(*authentication);
    return {{"op", int64_t(Op::identify)}, {"d", std::move(d)}};
}

Json OBSWire::request(std::string_view type, std::string_view id, std::optional<Json> data) {
    Json d = {{"requestType", type}, {"requestId", id}};
    if (data) d["requestData"] = std::move(*data);
    return {{"op", int64_t(Op::request)}, {"d", std::move(d)}};
}

std::optional<std::string> OBSWire::encode(const Json& frame) {
    try {
        return frame.dump();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

} // namespace velto
