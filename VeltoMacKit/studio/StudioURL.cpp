#include "VeltoMacKit/studio/StudioURL.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace velto {
namespace {

bool isIPv6(std::string_view text) {
    // inet_pton reads up to a NUL: one inside would hide what follows it.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
        return false;
    in6_addr address;
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// The longest name DNS can carry.
constexpr std::size_t maxNameLength = 253;

} // namespace

std::optional<StudioURL> StudioURL::make(std::string_view host, int64_t port) {
    if (port < 1 || port > 65535) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (!isIPv6(host)) return std::nullopt;
    } else if (host.find(':') != std::string_view::npos) {
        // Only an IPv6 address may hold a colon: "host:port" and "scheme:..." are refused here.
        if (!isIPv6(host)) return std::nullopt;
    } else {
        if (host.empty() || host.size() > maxNameLength) return std::nullopt;
        for (char c : host)
            if (!isNameCharacter(c)) return std::nullopt;
    }
    return StudioURL{std::string(host), uint16_t(port)};
}

std::string StudioURL::authority() const {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string StudioURL::text() const {
    return "ws://" + authority();
}

} // namespace velto
