#pragma once

// Text as the deck's stored values hold it: the bytes are kept exactly as given (so a stored value reads
// back and writes out unchanged), while equality, ordering and hashing follow Unicode canonical
// equivalence: "é" written precomposed and "e" plus a combining accent are the same text.

#include <compare>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace velto {

class UnicodeText {
public:
    UnicodeText() = default;
    UnicodeText(std::string text)
        : text_(std::move(text)) {}
    UnicodeText(std::string_view text)
        : text_(text) {}
    UnicodeText(const char* text)
        : text_(text) {}

    const std::string& str() const { return text_; }
    std::string_view view() const { return text_; }
    operator const std::string&() const { return text_; }
    operator std::string_view() const { return text_; }
    // Empty means length zero: a single space is content.
    bool empty() const { return text_.empty(); }

    friend bool operator==(const UnicodeText& a, const UnicodeText& b);
    // Orders by the composed (NFC) form, so equivalent texts sort together.
    friend std::strong_ordering operator<=>(const UnicodeText& a, const UnicodeText& b);

private:
    std::string text_;
};

void to_json(nlohmann::ordered_json& j, const UnicodeText& text);
std::ostream& operator<<(std::ostream& os, const UnicodeText& text);

namespace unicode {

// The canonical composition (NFC) of well-formed UTF-8; ill-formed input comes back unchanged.
std::string composed(std::string_view text);
bool canonicallyEquivalent(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix` under canonical equivalence, on a character boundary.
bool hasPrefix(std::string_view text, std::string_view prefix);
// Equal when case is ignored (full case folding, no locale) and under canonical equivalence.
bool caselessEquivalent(std::string_view a, std::string_view b);
// The full lower-case mapping, without locale rules.
std::string lowercased(std::string_view text);
// Without the space separators and tabs at both ends; line breaks stay.
std::string trimmingWhitespace(std::string_view text);
// Without separators, tabs and line breaks at both ends.
std::string trimmingWhitespaceAndNewlines(std::string_view text);
// Every occurrence of `from` replaced by `to`, left to right, without rescanning what was put in.
std::string replacingAll(std::string_view text, std::string_view from, std::string_view to);
inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

} // namespace unicode

} // namespace velto

template <> struct std::hash<velto::UnicodeText> {
    std::size_t operator()(const velto::UnicodeText& text) const noexcept;
};
