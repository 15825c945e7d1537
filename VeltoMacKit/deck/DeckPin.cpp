#include "VeltoMacKit/deck/DeckPin.h"

#include "VeltoCore/base/Utf8.h"

#include <array>

namespace velto {

using unicode::contains;
using unicode::replacingAll;

bool DeckPin::isQueryAllowed(unsigned char c) {
    static constexpr std::string_view punctuation = "-._~!$'()*,;:@/";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && punctuation.find(char(c)) != std::string_view::npos);
}

std::string DeckPin::percentEncodedForQuery(std::string_view text) {
    if (!utf8::isValid(text)) return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isQueryAllowed(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string DeckPin::escapedForAppleScript(std::string_view text) {
    // The backslash goes first, so the backslashes added after it are not doubled again.
    std::string out = replacingAll(text, "\\", "\\\\");
    out = replacingAll(out, "\"", "\\\"");
    out = replacingAll(out, "\r\n", "\\n");
    out = replacingAll(out, "\n", "\\n");
    return replacingAll(out, "\r", "\\n");
}

bool DeckPin::usesPin(std::string_view text) {
    return contains(text, pinToken) || contains(text, pinQueryToken);
}

bool DeckPin::usesClipboard(std::string_view text) {
    return contains(text, clipboardToken) || contains(text, clipboardQueryToken);
}

bool DeckPin::canExpand(std::string_view text, std::string_view pin, std::string_view clipboard) {
    if (usesPin(text) && pin.empty()) return false;
    if (usesClipboard(text)) return !clipboard.empty();
    return true;
}

std::string DeckPin::expandURLTemplate(std::string_view linkTemplate, std::string_view pin,
                                       std::string_view clipboard) {
    std::string out = replacingAll(linkTemplate, pinQueryToken, percentEncodedForQuery(pin));
    out = replacingAll(out, pinToken, pin);
    out = replacingAll(out, clipboardQueryToken, percentEncodedForQuery(clipboard));
    return replacingAll(out, clipboardToken, clipboard);
}

bool DeckPin::schemeComesFromToken(std::string_view linkTemplate) {
    static constexpr std::array tokens{pinQueryToken, pinToken, clipboardQueryToken, clipboardToken};
    for (std::size_t i = 0; i < linkTemplate.size(); ++i) {
        for (const auto token : tokens)
            if (linkTemplate.substr(i).starts_with(token)) return true;
        if (linkTemplate[i] == ':') return false;
    }
    return false;
}

std::string DeckPin::expandScript(std::string_view source, std::string_view pin, std::string_view clipboard) {
    const std::string withPin = replacingAll(source, pinToken, escapedForAppleScript(pin));
    return replacingAll(withPin, clipboardToken, escapedForAppleScript(clipboard));
}

std::optional<std::vector<std::string>> DeckPin::expandArguments(const std::vector<UnicodeText>& arguments,
                                                                 std::string_view pin) {
    std::vector<std::string> out;
    out.reserve(arguments.size());
    for (const auto& argument : arguments) {
        if (usesPin(argument.view()) && pin.empty()) return std::nullopt;
        auto filled = expandArgument(argument.view(), pin);
        if (!filled) return std::nullopt;
        out.push_back(std::move(*filled));
    }
    return out;
}

std::optional<std::string> DeckPin::expandArgument(std::string_view argument, std::string_view pin) {
    if (!contains(argument, pinToken)) return std::string(argument);
    std::string filled = replacingAll(argument, pinToken, pin);
    if (filled.starts_with('-')) return std::nullopt;
    return filled;
}

bool DeckPin::argumentsUsePin(const std::vector<UnicodeText>& arguments) {
    for (const auto& argument : arguments)
        if (usesPin(argument.view())) return true;
    return false;
}

} // namespace velto
