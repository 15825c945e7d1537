/*
 * Compares, hashes, folds and trims UTF-8 text, mostly through ICU, without changing the stored
 * bytes. Equality, ordering and hashing rest on the composed form and must keep doing so together,
 * or equal texts could sort or hash apart. Prefix and caseless comparison use the decomposed form
 * instead, where a letter and its accent are separate characters. Pure ASCII skips normalization,
 * which would leave it unchanged.
 */
#include "VeltoMacKit/deck/UnicodeText.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velto {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

const icu::Normalizer2* normalizer(bool decompose) {
    UErrorCode status = U_ZERO_ERROR;
    const auto* n =
        decompose ? icu::Normalizer2::getNFDInstance(status) : icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

std::string normalized(std::string_view text, bool decompose) {
    if (isAscii(text)) return std::string(text);
    const auto* n = normalizer(decompose);
    if (!n) return std::string(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, int32_t(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    n->normalizeUTF8(0, icu::StringPiece(text.data(), int32_t(text.size())), sink, nullptr, status);
    // The sink may already hold part of the output when the call fails, so the input is returned
    // instead.
    return U_SUCCESS(status) ? out : std::string(text);
}

icu::UnicodeString utf16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isLineBreak(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The tab is named separately because Unicode classes it as a control character, not a space
// separator.
bool isBlank(UChar32 c) {
    return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}

// Moves both ends inward by whole characters and stops at the first one to keep or at an
// ill-formed sequence, which decodes as negative. For " a b " start goes from 0 to 1 and end from
// 5 to 4, leaving the three bytes "a b".
template <class Trimmed> std::string trimming(std::string_view text, Trimmed trimmed) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = int32_t(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !trimmed(c)) break;
        start = next;
    }
    int32_t end = length;
    // Bounded by start, so a text trimmed away entirely in the first loop skips this one and comes
    // out empty.
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !trimmed(c)) break;
        end = previous;
    }
    return std::string(text.substr(std::size_t(start), std::size_t(end - start)));
}

} // namespace

bool operator==(const UnicodeText& a, const UnicodeText& b) {
    return unicode::canonicallyEquivalent(a.text_, b.text_);
}

std::strong_ordering operator<=>(const UnicodeText& a, const UnicodeText& b) {
    // ASCII is already in composed form, so its byte order is the order the line below would give.
    if (isAscii(a.text_) && isAscii(b.text_)) return a.text_ <=> b.text_;
    return unicode::composed(a.text_) <=> unicode::composed(b.text_);
}

void to_json(nlohmann::ordered_json& j, const UnicodeText& text) {
    j = text.str();
}

std::ostream& operator<<(std::ostream& os, const UnicodeText& text) {
    return os << '"' << text.str() << '"';
}

namespace unicode {

std::string composed(std::string_view text) {
    return normalized(text, false);
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // A few non-ASCII characters decompose to ASCII (the Kelvin sign to "K"), so only two ASCII texts
    // can be told apart by their bytes alone.
    if (isAscii(a) && isAscii(b)) return false;
    return composed(a) == composed(b);
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
    const std::string t = normalized(text, true);
    const std::string p = normalized(prefix, true);
    // A text shorter than the prefix also fails here, since compare then sees fewer bytes than the
    // prefix has.
    if (t.compare(0, p.size(), p) != 0) return false;
    if (t.size() == p.size()) return true;
    // The next character must not be a combining mark that belongs to the prefix's last character.
    UChar32 next;
    int32_t i = int32_t(p.size());
    U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), i, int32_t(t.size()), next);
    // "é" decomposes to "e" plus U+0301, so the prefix "e" matches its bytes, but the mark's
    // combining class is not 0 and the answer is false. In "ea" the next character has class 0 and
    // the prefix holds.
    return next < 0 || u_getCombiningClass(next) == 0;
}

bool caselessEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    icu::UnicodeString x = utf16(normalized(a, true));
    icu::UnicodeString y = utf16(normalized(b, true));
    x.foldCase(U_FOLD_CASE_DEFAULT);
    y.foldCase(U_FOLD_CASE_DEFAULT);
    // Decomposed again because folding can give text that is no longer in normal form. "Straße"
    // and "STRASSE" both fold to "strasse" and so match.
    return normalized(utf8(x), true) == normalized(utf8(y), true);
}

std::string lowercased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = utf16(text);
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless letter.
    u.toLower(icu::Locale::getRoot());
    return utf8(u);
}

std::string trimmingWhitespace(std::string_view text) {
    return trimming(text, isBlank);
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    return trimming(text, [](UChar32 c) {
        const auto category = u_charType(c);
        return isBlank(c) || isLineBreak(c) || category == U_LINE_SEPARATOR ||
               category == U_PARAGRAPH_SEPARATOR;
    });
}

std::string replacingAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty `from` would be found at every position without moving `at` forward, and the loop
    // would never end.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    // Resumes after each hit in the source, not in the output: replacing "a" with "aa" in "aba"
    // hits at 0 and 2 and gives "aabaa".
    for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
        out.append(text.substr(at, hit - at));
        out.append(to);
    }
    out.append(text.substr(at));
    return out;
}

} // namespace unicode

} // namespace velto

// Hashes the composed form rather than the stored bytes, so both spellings of "é" land in the same
// bucket, as equality requires.
std::size_t std::hash<velto::UnicodeText>::operator()(const velto::UnicodeText& text) const noexcept {
    return std::hash<std::string>{}(velto::unicode::composed(text.str()));
}
