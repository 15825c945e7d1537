/*
 * Checks how pin and clipboard text is put into link templates, scripts and launch arguments, each
 * with its own protection: percent-encoding, string-literal escaping, or refusal of text that
 * would read as an option. Links replace all four tokens, scripts only the two raw ones, arguments
 * only {pin}. url(), expandedSource() and expandArguments() give no value when text they need is
 * empty.
 */
#include "VeltoMacKit/deck/DeckPin.h"

#include "VeltoMacKit/deck/DeckLaunchAction.h"
#include "VeltoMacKit/deck/DeckScriptAction.h"
#include "VeltoMacKit/deck/DeckURLAction.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(DeckPinTest, ValidityNeedsAPinAndAClipboardOnlyWhereTheirTokensStand) {
    struct Case {
        const char* text;
        const char* pin;
        const char* clipboard;
        bool expandable;
    };
    // Either form of a token asks for its text. In {pin}{clipboard} the pin is a space, which
    // counts as content, so the empty clipboard alone makes it false.
    const Case cases[] = {
        {"maps://?q={pin:q}", "", "", false},
        {"maps://?q={pin:q}", "Paris", "", true},
        {"a{pin}", "", "clip", false},
        {"plain text", "", "", true},
        {"x={clipboard}", "pin", "", false},
        {"x={clipboard:q}", "pin", " ", true}, // a space is content
        {"{pin}{clipboard}", " ", "", false},
        {"{pin:Q}{Clipboard}", "", "", true}, // tokens are case-sensitive
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeckPin::canExpand(c.text, c.pin, c.clipboard), c.expandable) << c.text;
    EXPECT_FALSE(DeckPin::usesPin("{pin"));
    EXPECT_TRUE(DeckPin::usesClipboard("{clipboard:q}"));
}

TEST(DeckPinTest, LinkTemplatesReplaceTheFourTokensInOrder) {
    struct Case {
        const char* linkTemplate;
        const char* pin;
        const char* clipboard;
        const char* expanded;
    };
    // The query form encodes &, +, =, ? and #, so inserted text cannot start a new parameter or
    // fragment. It also encodes braces, so a {clipboard} arriving through {pin:q} is no longer a
    // token when the clipboard is filled in.
    const Case cases[] = {
        {"maps://?q={pin:q}", "Paris", "", "maps://?q=Paris"},
        {"q={pin:q}&raw={pin}", "Caf\u00E9 & Co", "", "q=Caf%C3%A9%20%26%20Co&raw=Caf\u00E9 & Co"},
        {"{clipboard:q}|{clipboard}", "", "a+b=c?d#e", "a%2Bb%3Dc%3Fd%23e|a+b=c?d#e"},
        {"no tokens", "p", "c", "no tokens"},
        // A clipboard token that arrives inside the raw pin is filled afterwards; a pin token inside the
        // clipboard is not.
        {"{pin}", "x{clipboard}", "y{pin}", "xy{pin}"},
        {"{pin:q}", "{clipboard}", "c", "%7Bclipboard%7D"},
        {"{pin:q}", "-._~!$'()*,;:@/", "", "-._~!$'()*,;:@/"},
        {"{pin:q}", "\"<>\\^`{|}[]%\t\n", "", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D%25%09%0A"},
        {"{pin:q}", "\xFF", "", ""}, // not UTF-8: nothing to encode
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeckPin::expandURLTemplate(c.linkTemplate, c.pin, c.clipboard), c.expanded)
            << c.linkTemplate;
}

TEST(DeckPinTest, LinkOfAnOpenURLAction) {
    struct Case {
        DeckURLAction action;
        const char* pin;
        const char* clipboard;
        std::optional<std::string> url;
    };
    const auto templated = [](const char* t) { return DeckURLAction{.urlTemplate = t}; };
    // The template holds a clipboard token, yet the cases below get links with an empty clipboard:
    // with this flag the template is ignored.
    const auto destination = DeckURLAction{.urlTemplate = "ignored {clipboard}", .pinIsDestination = true};
    const Case cases[] = {
        {templated("maps://?q={pin:q}"), "Paris", "", "maps://?q=Paris"},
        {templated("maps://?q={pin:q}"), "", "", std::nullopt},
        {templated("obsidian://daily?vault={pin:q}&clipboard&append"), "My Notes", "",
         "obsidian://daily?vault=My%20Notes&clipboard&append"},
        {templated("drafts://capture?text="), "", "", "drafts://capture?text="},
        {templated("https://example.com/{clipboard}"), "", "a b", std::nullopt}, // does not parse
        {templated("x-apple.systempreferences:{pin}"), "com.apple.Sound", "",
         "x-apple.systempreferences:com.apple.Sound"},
        // The scheme comes from the pin or the clipboard: only the web opens.
        {templated("{pin}"), "https://example.com/a", "", "https://example.com/a"},
        {templated("{pin}"), "file:///etc/passwd", "", std::nullopt},
        {templated("{clipboard}"), "", "HTTP://Example.com", "HTTP://Example.com"},
        {templated("{clipboard}"), "", "smb://host/share", std::nullopt},
        {templated("{pin:q}x:y"), "ssh", "", std::nullopt},
        {templated("ht{pin}://x"), "tp", "", "http://x"},
        {templated("ht{pin}://x"), "tps-evil+custom", "", std::nullopt},
        {templated("{pin}"), "relative/path", "", std::nullopt},
        // The pin itself as the destination.
        {destination, "  example.com/watch?v=1 \n", "", "https://example.com/watch?v=1"},
        {destination, "ftp://example.com", "", std::nullopt},
        {destination, "HTTP://Example.com/A", "", "HTTP://Example.com/A"},
        {destination, " \n", "clip", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.action.url(c.pin, c.clipboard), c.url) << c.action.urlTemplate << " pin " << c.pin;

    EXPECT_TRUE(destination.needsPin());
    EXPECT_TRUE(templated("maps://?q={pin:q}").needsPin());
    EXPECT_FALSE(templated("x={clipboard}").needsPin());
}

// CR LF counts as one line break and yields a single \n, just as a lone CR or LF does.
TEST(DeckPinTest, ScriptsEscapePinAndClipboardForStringLiteralsAndKeepTheQueryTokens) {
    // Quote, CR LF and one backslash: the backslash added before the quote is not doubled.
    EXPECT_EQ(DeckPin::escapedForAppleScript("a\"b\r\nc\\d\re\nf"), "a\\\"b\\nc\\\\d\\ne\\nf");
    // The raw tokens stand between quotes, so an unescaped quote in the pin would close the
    // literal and let the rest run as script.
    const DeckScriptAction script{"say \"{pin}\" & \"{clipboard}\" & \"{pin:q}\"", "", false};
    EXPECT_EQ(script.expandedSource("\"hi\"", "x\ny"), "say \"\\\"hi\\\"\" & \"x\\ny\" & \"{pin:q}\"");
    EXPECT_EQ(script.expandedSource("", "clip"), std::nullopt);
    EXPECT_EQ(script.expandedSource("pin", ""), std::nullopt);
    // The pin's own clipboard token is filled with the escaped clipboard.
    EXPECT_EQ(DeckPin::expandScript("{pin}", "<{clipboard}>", "\"q\""), "<\\\"q\\\">");

    // The query token still demands a pin although scripts leave it as written.
    const DeckScriptAction queryOnly{"open {pin:q}", "", false};
    EXPECT_TRUE(queryOnly.needsPin());
    EXPECT_EQ(queryOnly.expandedSource("x", ""), "open {pin:q}");
}

TEST(DeckPinTest, ArgumentsNeverLetThePinBecomeAnOption) {
    using Args = std::vector<UnicodeText>;
    using Out = std::optional<std::vector<std::string>>;
    struct Case {
        Args arguments;
        const char* pin;
        Out expanded;
    };
    // An argument is refused when it holds {pin} and would begin with a dash once expanded, and
    // one refusal drops the whole list. Spaces and semicolons in a pin do not split its argument.
    // An empty list expands to an empty list, which differs from no value.
    const Case cases[] = {
        {{"--new-window", "{pin}"}, "notes", Out{{"--new-window", "notes"}}},
        {{"--new-window", "{pin}"}, "-rf", std::nullopt},
        {{"--file={pin}"}, "notes", std::nullopt}, // "{pin}" after an option prefix
        {{"{pin}"}, "", std::nullopt},
        {{"x{pin:q}"}, "", std::nullopt},
        {{"x{pin:q}"}, "p", Out{{"x{pin:q}"}}}, // the query form is never replaced in arguments
        {{}, "", Out{std::vector<std::string>{}}},
        {{"-n", "a{pin}b{pin}"}, "x y; rm", Out{{"-n", "ax y; rmbx y; rm"}}},
        {{"{clipboard}"}, "", Out{{"{clipboard}"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeckPin::expandArguments(c.arguments, c.pin), c.expanded) << c.pin;

    EXPECT_EQ(DeckPin::expandArgument("--flag", "x"), "--flag");
    // A single argument accepts an empty pin; only expandArguments refuses it.
    EXPECT_EQ(DeckPin::expandArgument("{pin}", ""), "");
    EXPECT_EQ(DeckPin::expandArgument("{pin}", "-x"), std::nullopt);
    // The outer parentheses keep the macro from splitting at the commas inside the braces.
    EXPECT_TRUE((DeckLaunchAction{{"a", "{pin:q}"}, ""}.needsPin()));
    EXPECT_FALSE((DeckLaunchAction{{"{clipboard}"}, ""}.needsPin()));
}

} // namespace
} // namespace velto
