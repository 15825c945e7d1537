#pragma once

// A link as the URL grammar (RFC 3986) reads it. Text that is not a well-formed URI reference (a space,
// a stray "%", a non-ASCII letter) does not parse: it is refused, not repaired.

#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct ParsedURL {
    // The link exactly as given.
    std::string absoluteString;
    // As written (letter case kept); empty for a reference without one.
    std::string scheme;

    static std::optional<ParsedURL> parse(std::string_view text);
    // A link the user typed for the web: trimmed of white space and line breaks, given "https://" when it
    // holds no "://", and kept only when it parses with the scheme http or https in any letter case.
    static std::optional<ParsedURL> webLink(std::string_view typed);

    bool hasWebScheme() const;
    bool operator==(const ParsedURL&) const = default;
};

} // namespace velto
