#pragma once

// The pin and clipboard tokens of link templates, AppleScript sources and argument lists, and how each
// kind of template is filled in. An app key's pin is one line the user typed for that key; the clipboard
// holds whatever another program put there, so neither may ever change what a link's scheme or a
// program's options are beyond what the template allows.

#include "VeltoMacKit/deck/UnicodeText.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct DeckPin {
    static constexpr std::string_view pinToken = "{pin}";
    static constexpr std::string_view pinQueryToken = "{pin:q}";
    static constexpr std::string_view clipboardToken = "{clipboard}";
    static constexpr std::string_view clipboardQueryToken = "{clipboard:q}";

    // The characters a URL query keeps unencoded, less "&=+?#": letters, digits and -._~!$'()*,;:@/
    static bool isQueryAllowed(unsigned char c);
    // Every byte outside that set as "%" and two upper-case hex digits; text that is not UTF-8 gives "".
    static std::string percentEncodedForQuery(std::string_view text);
    // Backslash, double quote and line breaks escaped for an AppleScript string literal.
    static std::string escapedForAppleScript(std::string_view text);

    static bool usesPin(std::string_view text);
    static bool usesClipboard(std::string_view text);
    // False when the text uses the pin and the pin is empty, or uses the clipboard and it is empty.
    static bool canExpand(std::string_view text, std::string_view pin, std::string_view clipboard);

    // The four tokens replaced in this order: pin encoded, pin raw, clipboard encoded, clipboard raw.
    static std::string expandURLTemplate(std::string_view linkTemplate, std::string_view pin,
                                         std::string_view clipboard);
    // Whether a token stands before the template's first ":", so that the expanded link's scheme comes
    // from the pin or the clipboard rather than from the template.
    static bool schemeComesFromToken(std::string_view linkTemplate);

    // "{pin}" and "{clipboard}" replaced by their AppleScript-escaped texts; the query forms stay.
    static std::string expandScript(std::string_view source, std::string_view pin,
                                    std::string_view clipboard);

    // Only "{pin}" is replaced. Nothing when an argument uses a pin token while the pin is empty, or when an
    // argument that held "{pin}" starts with "-" once filled: a pin never becomes an option.
    static std::optional<std::vector<std::string>> expandArguments(const std::vector<UnicodeText>& arguments,
                                                                   std::string_view pin);
    static std::optional<std::string> expandArgument(std::string_view argument, std::string_view pin);
    static bool argumentsUsePin(const std::vector<UnicodeText>& arguments);
};

} // namespace velto
