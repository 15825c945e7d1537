/*
 * Reads JSON text into a tree of WipedJson values and writes such a tree back as indented text.
 * Reading is a recursive descent with one cursor over the caller's text: the first thing out of
 * grammar fails the whole document, and no partial tree is returned. Numbers stay as the text they
 * were written in, so a value that is only read and written again keeps its digits. Strings go
 * from the input into WipedString and on into SecretBytes without passing through a std::string.
 * Both directions judge UTF-8 by the same function, but the reader refuses a bad sequence where
 * the writer replaces it.
 */
#include "platform/linux/keyring/WipedJson.h"

#include "VeltoCore/base/Utf8.h"

#include <charconv>
#include <cstring>

namespace velto {

namespace {

// The length of the UTF-8 sequence at `at` as RFC 3629 allows it; 0 when there is none.
std::size_t utf8Length(std::string_view text, std::size_t at) {
    // Reads without a bounds check: only the lead may be read before the length test below.
    const auto byte = [&](std::size_t i) { return uint8_t(text[at + i]); };
    const uint8_t lead = byte(0);
    std::size_t length = 0;
    // Range of the second byte, narrowed for four leads: E0 and F0 would otherwise admit overlong
    // forms, ED the surrogates, and F4 code points above U+10FFFF. ED A0 80, which would be
    // U+D800, fails because A0 is above 9F.
    uint8_t low = 0x80, high = 0xBF;
    // C0 and C1 could only start overlong forms, so they fall through to 0 with the stray
    // continuation bytes. ASCII gives 0 too: callers handle bytes below 0x80 before they ask.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

} // namespace

WipedJson WipedJson::string(std::string_view text) {
    WipedJson value(Kind::string);
    value.text_.assign(text.data(), text.size());
    return value;
}

WipedJson WipedJson::string(WipedString text) {
    WipedJson value(Kind::string);
    value.text_ = std::move(text);
    return value;
}

WipedJson WipedJson::integer(int64_t number) {
    WipedJson value(Kind::number);
    // Room for the longest int64_t, "-9223372036854775808", which takes 20 characters.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    value.text_.assign(digits, end);
    return value;
}

std::optional<int64_t> WipedJson::integerValue() const {
    // Goes by the spelling, not the value: "1.0" and "1e3" are whole numbers but give none.
    if (kind_ != Kind::number || text_.find_first_of(".eE") != WipedString::npos) return std::nullopt;
    const char* first = text_.data();
    const char* last = first + text_.size();
    int64_t value = 0;
    if (const auto [end, error] = std::from_chars(first, last, value); error == std::errc() && end == last)
        return value;
    // Above the signed range a reader takes it as unsigned, as the earlier reader did.
    uint64_t large = 0;
    // The bits are kept, so 18446744073709551615 comes back as -1. A number below the signed range
    // gives none, since an unsigned from_chars takes no minus sign.
    if (const auto [end, error] = std::from_chars(first, last, large); error == std::errc() && end == last)
        return int64_t(large);
    return std::nullopt;
}

const WipedJson* WipedJson::find(std::string_view name) const {
    for (const auto& [key, value] : members_)
        if (std::string_view(key) == name) return &value;
    return nullptr;
}

WipedJson* WipedJson::find(std::string_view name) {
    return const_cast<WipedJson*>(std::as_const(*this).find(name));
}

// A name already held keeps its place among the members and only its value changes; a new one goes
// last, which is also the order dumpTo writes.
void WipedJson::set(std::string_view name, WipedJson value) {
    if (auto* held = find(name)) {
        *held = std::move(value);
        return;
    }
    members_.emplace_back(WipedString(name.data(), name.size()), std::move(value));
}

// ---- Reading

class WipedJsonParser {
public:
    // Keeps a view, not a copy: the text must outlive the parser.
    explicit WipedJsonParser(std::string_view text)
        : text_(text) {}

    // Accepts one value with white space around it, after an optional UTF-8 byte order mark.
    // Anything left behind the value fails the document, which is also what stops "nullx" or "01"
    // at the top level.
    std::optional<WipedJson> document() {
        if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
        WipedJson value;
        if (!parseValue(value, 0)) return std::nullopt;
        skipSpace();
        if (at_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    // Deeper than any keys file; the bound keeps a crafted file from exhausting the stack.
    static constexpr int kMaxDepth = 256;

    bool more() const { return at_ < text_.size(); }
    // False at the end of the text, so callers need no check of their own before asking for a
    // character.
    bool at(char c) const { return more() && text_[at_] == c; }
    void skipSpace() {
        while (more() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    // Moves the cursor only on a match. Near the end substr gives a shorter piece, which then
    // simply does not match.
    bool word(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }

    // Expects a newly made value in `out`, since parseString appends to the text it is given. On
    // failure `out` may be half filled; callers drop it. Only objects and arrays add to the depth,
    // as only they recurse.
    bool parseValue(WipedJson& out, int depth) {
        skipSpace();
        if (!more()) return false;
        switch (text_[at_]) {
        case '{':
            return parseObject(out, depth + 1);
        case '[':
            return parseArray(out, depth + 1);
        case '"':
            out.kind_ = WipedJson::Kind::string;
            return parseString(out.text_);
        case 't':
            out.kind_ = WipedJson::Kind::boolean;
            out.boolean_ = true;
            return word("true");
        case 'f':
            out.kind_ = WipedJson::Kind::boolean;
            return word("false");
        case 'n':
            out.kind_ = WipedJson::Kind::null;
            return word("null");
        default:
            out.kind_ = WipedJson::Kind::number;
            return parseNumber(out.text_);
        }
    }

    bool parseObject(WipedJson& out, int depth) {
        // The outermost container has depth 1, so 256 nested ones are read and the 257th fails the
        // document.
        if (depth > kMaxDepth) return false;
        out.kind_ = WipedJson::Kind::object;
        ++at_;
        skipSpace();
        if (at('}')) {
            ++at_;
            return true;
        }
        for (;;) {
            skipSpace();
            // Also reached after a comma, so a trailing one, as in {"a":1,}, is refused.
            if (!at('"')) return false;
            WipedString name;
            if (!parseString(name)) return false;
            skipSpace();
            if (!at(':')) return false;
            ++at_;
            WipedJson value;
            if (!parseValue(value, depth)) return false;
            // A repeated name takes the last value at the first one's place: {"a":1,"b":2,"a":3}
            // is held as a 3, then b 2. Names thus stay unique, which find() relies on when it
            // stops at the first match.
            if (auto* held = out.find(name))
                *held = std::move(value);
            else
                out.members_.emplace_back(std::move(name), std::move(value));
            skipSpace();
            if (at(',')) {
                ++at_;
                continue;
            }
            if (!at('}')) return false;
            ++at_;
            return true;
        }
    }

    bool parseArray(WipedJson& out, int depth) {
        if (depth > kMaxDepth) return false;
        out.kind_ = WipedJson::Kind::array;
        ++at_;
        skipSpace();
        if (at(']')) {
            ++at_;
            return true;
        }
        for (;;) {
            WipedJson value;
            // In "[1,]" this meets the bracket, takes it for the start of a number and fails, so
            // arrays allow no trailing comma either.
            if (!parseValue(value, depth)) return false;
            out.elements_.push_back(std::move(value));
            skipSpace();
            if (at(',')) {
                ++at_;
                continue;
            }
            if (!at(']')) return false;
            ++at_;
            return true;
        }
    }

    // Passes over a run of digits; false when there is not even one, which is how "1." and "1e"
    // are refused.
    bool digits() {
        const std::size_t from = at_;
        while (more() && text_[at_] >= '0' && text_[at_] <= '9')
            ++at_;
        return at_ > from;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
    bool parseNumber(WipedString& out) {
        const std::size_t from = at_;
        if (at('-')) ++at_;
        // A leading zero stands alone: of "01" only the 0 is taken, and the caller then fails on
        // the 1, where it expects a comma, a closing bracket or the end. For other numbers the
        // first digit is only looked at here, and digits() consumes it with the rest.
        if (at('0'))
            ++at_;
        else if (!more() || text_[at_] < '1' || text_[at_] > '9' || !digits())
            return false;
        if (at('.')) {
            ++at_;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            ++at_;
            if (at('+') || at('-')) ++at_;
            if (!digits()) return false;
        }
        out.assign(text_.data() + from, at_ - from);
        return true;
    }

    std::optional<uint32_t> hex4() {
        // The cursor never passes the end of the text, so this subtraction cannot wrap.
        if (text_.size() - at_ < 4) return std::nullopt;
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= uint32_t(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return value;
    }

    bool parseEscape(WipedString& out) {
        ++at_; // the backslash
        if (!more()) return false;
        const char c = text_[at_++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out.push_back(c);
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        auto unit = hex4();
        // A low surrogate can only follow a high one, so one that comes first is refused.
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
        uint32_t codePoint = *unit;
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            if (!word("\\u")) return false;
            const auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
        }
        utf8::appendScalar(out, codePoint);
        return true;
    }

    bool copyUtf8(WipedString& out) {
        const std::size_t length = utf8Length(text_, at_);
        if (length == 0) return false;
        out.append(text_.data() + at_, length);
        at_ += length;
        return true;
    }

    // Called with the cursor on the opening quote, and leaves it behind the closing one. Raw
    // control characters are refused, so a line break inside a string must come escaped; a text
    // that ends before the closing quote fails.
    bool parseString(WipedString& out) {
        ++at_; // the opening quote
        for (;;) {
            if (!more()) return false;
            const auto c = uint8_t(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!parseEscape(out)) return false;
            } else if (c < 0x80) {
                out.push_back(char(c));
                ++at_;
            } else if (!copyUtf8(out)) {
                return false;
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

std::optional<WipedJson> WipedJson::parse(std::string_view text) {
    return WipedJsonParser(text).document();
}

// ---- Writing

namespace {

void indent(SecretBytes& out, int depth) {
    for (int i = 0; i < depth; ++i)
        out.append(std::string_view("  "));
}

// Quoted and escaped as before: the short escapes, \u00XX for other control characters, everything else
// as it is; a byte that is not UTF-8 is written as U+FFFD.
void writeString(SecretBytes& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = uint8_t(text[i]);
        if (c >= 0x80) {
            // A bad byte is replaced alone and the next one judged afresh, so two stray bytes
            // become two U+FFFD. The output is therefore valid UTF-8 even for text set through
            // string(), which checks nothing.
            const std::size_t length = utf8Length(text, i);
            out.append(length ? text.substr(i, length) : std::string_view("\xEF\xBF\xBD"));
            i += length ? length : 1;
            continue;
        }
        switch (c) {
        case '"':
            out.append(std::string_view("\\\""));
            break;
        case '\\':
            out.append(std::string_view("\\\\"));
            break;
        case '\b':
            out.append(std::string_view("\\b"));
            break;
        case '\f':
            out.append(std::string_view("\\f"));
            break;
        case '\n':
            out.append(std::string_view("\\n"));
            break;
        case '\r':
            out.append(std::string_view("\\r"));
            break;
        case '\t':
            out.append(std::string_view("\\t"));
            break;
        default:
            if (c < 0x20) {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(std::string_view(escaped, sizeof escaped));
            } else {
                out.push_back(c);
            }
        }
        ++i;
    }
    out.push_back('"');
}

} // namespace

// Appends to what `out` already holds, and puts no line break after the last character.
void WipedJson::dumpTo(SecretBytes& out) const {
    dumpTo(out, 0);
}

// `depth` is the level of the line this value starts on. The value itself writes no indent before
// its first character, because it may follow a name on the same line; the container indents its
// entries one level deeper and its closing bracket at its own level. An array under a name in the
// outermost object thus has its elements indented by four spaces and its bracket by two.
void WipedJson::dumpTo(SecretBytes& out, int depth) const {
    switch (kind_) {
    case Kind::null:
        out.append(std::string_view("null"));
        return;
    case Kind::boolean:
        out.append(std::string_view(boolean_ ? "true" : "false"));
        return;
    case Kind::number:
        out.append(std::string_view(text_));
        return;
    case Kind::string:
        writeString(out, text_);
        return;
    case Kind::array:
        // Without this an empty array would be spread over two lines.
        if (elements_.empty()) {
            out.append(std::string_view("[]"));
            return;
        }
        out.append(std::string_view("[\n"));
        for (std::size_t i = 0; i < elements_.size(); ++i) {
            indent(out, depth + 1);
            elements_[i].dumpTo(out, depth + 1);
            // A comma follows every element but the last, as parseArray demands when the text is
            // read again.
            out.append(std::string_view(i + 1 < elements_.size() ? ",\n" : "\n"));
        }
        indent(out, depth);
        out.push_back(']');
        return;
    case Kind::object:
        if (members_.empty()) {
            out.append(std::string_view("{}"));
            return;
        }
        out.append(std::string_view("{\n"));
        for (std::size_t i = 0; i < members_.size(); ++i) {
            indent(out, depth + 1);
            // Names are escaped like string values, so a quote inside one cannot end it early.
            writeString(out, members_[i].first);
            out.append(std::string_view(": "));
            members_[i].second.dumpTo(out, depth + 1);
            out.append(std::string_view(i + 1 < members_.size() ? ",\n" : "\n"));
        }
        indent(out, depth);
        out.push_back('}');
        return;
    }
}

} // namespace velto
