#pragma once

// JSON for a file that holds secrets: every string, every list and the text itself live in memory that is
// wiped before it goes back to the allocator (a general JSON library keeps copies of what it read and wrote
// in buffers of its own, which it frees as they are).

#include "VeltoCore/base/SecretBytes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

class WipedJson {
public:
    enum class Kind : uint8_t { null, boolean, number, string, array, object };
    using Member = std::pair<WipedString, WipedJson>;
    using Members = std::vector<Member, WipingAllocator<Member>>;
    using Elements = std::vector<WipedJson, WipingAllocator<WipedJson>>;

    WipedJson() = default;
    static WipedJson string(std::string_view text);
    static WipedJson string(WipedString text);
    static WipedJson integer(int64_t value);
    static WipedJson object() { return WipedJson(Kind::object); }
    static WipedJson array() { return WipedJson(Kind::array); }

    // RFC 8259 text (a UTF-8 byte order mark before it is skipped); none when it is not JSON. Numbers keep
    // their text; a name given twice keeps its first place and its last value.
    static std::optional<WipedJson> parse(std::string_view text);
    // Written with an indent of 2, one member or element a line, as the keys file has always been written.
    void dumpTo(SecretBytes& out) const;

    Kind kind() const { return kind_; }
    bool isString() const { return kind_ == Kind::string; }
    bool isObject() const { return kind_ == Kind::object; }
    bool isArray() const { return kind_ == Kind::array; }
    // A string's text, where it is.
    std::string_view text() const { return text_; }
    // A number written as an integer that fits 64 bits; none otherwise.
    std::optional<int64_t> integerValue() const;

    // An object's member, or none.
    const WipedJson* find(std::string_view name) const;
    WipedJson* find(std::string_view name);
    // Sets the member, in its place when it is there, at the end otherwise.
    void set(std::string_view name, WipedJson value);
    Members& members() { return members_; }
    const Members& members() const { return members_; }
    Elements& elements() { return elements_; }
    const Elements& elements() const { return elements_; }

private:
    explicit WipedJson(Kind kind)
        : kind_(kind) {}
    void dumpTo(SecretBytes& out, int depth) const;

    Kind kind_ = Kind::null;
    bool boolean_ = false;
    // A string's text, a number's digits.
    WipedString text_;
    Elements elements_;
    Members members_;

    friend class WipedJsonParser;
};

} // namespace velto
