/*
 * Reads link text with Boost.URL and keeps copies of the whole text and its scheme, since the
 * parser's result only points into the caller's characters.
 */
#include "VeltoMacKit/deck/ParsedURL.h"

#include "VeltoMacKit/deck/UnicodeText.h"

#include <boost/url/parse.hpp>
// Boost.URL is used header-only: its sources are compiled into this one file.
#include <boost/url/src.hpp>

namespace velto {

std::optional<ParsedURL> ParsedURL::parse(std::string_view text) {
    const auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(text.data(), text.size()));
    if (!parsed) return std::nullopt;
    return ParsedURL{std::string(text), std::string(parsed->scheme())};
}

std::optional<ParsedURL> ParsedURL::webLink(std::string_view typed) {
    std::string text = unicode::trimmingWhitespaceAndNewlines(typed);
    if (text.empty()) return std::nullopt;
    if (!unicode::contains(text, "://")) text = "https://" + text;
    auto url = parse(text);
    if (!url || !url->hasWebScheme()) return std::nullopt;
    return url;
}

bool ParsedURL::hasWebScheme() const {
    const std::string lower = unicode::lowercased(scheme);
    return lower == "http" || lower == "https";
}

} // namespace velto
