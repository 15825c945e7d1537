/*
 * Orders and searches text with ICU. Comparison goes through up to three steps, a caseless
 * collation, a cased one and the raw bytes, each reached only when the one before found no
 * difference. Search uses no collator: it folds both texts and looks for one inside the other.
 * Collators are made on first use and kept per thread, so a later change of the default locale
 * does not reach those already made.
 */
#include "VeltoMacKit/deck/LocalizedCompare.h"

#include <memory>
#include <string_view>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace velto {
namespace {

// The user's language; the C and POSIX locales, whose collation is byte order, stand for no language.
icu::Locale userLocale() {
    const icu::Locale& locale = icu::Locale::getDefault();
    const std::string_view name = locale.getName();
    if (name == "en_US_POSIX" || name == "c" || name == "C") return icu::Locale::getRoot();
    return locale;
}

// One collator per thread and strength: a collator's compare is not documented as safe to share.
const icu::Collator* collator(icu::Collator::ECollationStrength strength) {
    thread_local std::unique_ptr<icu::Collator> caseless, cased;
    // There are two slots: SECONDARY has its own and any other strength shares the second, so a
    // third strength would get a collator set up for whichever came first.
    auto& held = strength == icu::Collator::SECONDARY ? caseless : cased;
    if (!held) {
        UErrorCode status = U_ZERO_ERROR;
        held.reset(icu::Collator::createInstance(userLocale(), status));
        if (U_FAILURE(status) || !held) {
            // Leaves the slot empty, so the next call tries again.
            held.reset();
            return nullptr;
        }
        held->setStrength(strength);
        held->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    return held.get();
}

std::strong_ordering collated(icu::Collator::ECollationStrength strength, std::string_view a,
                              std::string_view b) {
    const icu::Collator* c = collator(strength);
    // Failure reads as equal, which lets localizedStandardCompare fall through to its byte
    // comparison.
    if (!c) return std::strong_ordering::equal;
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = c->compareUTF8(icu::StringPiece(a.data(), int32_t(a.size())),
                                              icu::StringPiece(b.data(), int32_t(b.size())), status);
    if (U_FAILURE(status) || r == UCOL_EQUAL) return std::strong_ordering::equal;
    return r == UCOL_LESS ? std::strong_ordering::less : std::strong_ordering::greater;
}

// Decomposed, without combining marks, case folded.
icu::UnicodeString folded(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString decomposed = nfd->normalize(s, status);
        if (U_SUCCESS(status)) s = decomposed;
    }
    icu::UnicodeString out;
    // Steps by code point, two units for a surrogate pair. "É" arrives as "E" plus U+0301; the
    // mark is dropped and the folding below gives "e".
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
        i += U16_LENGTH(c);
    }
    return out.foldCase(U_FOLD_CASE_DEFAULT);
}

} // namespace

std::strong_ordering localizedStandardCompare(std::string_view a, std::string_view b) {
    if (auto r = collated(icu::Collator::SECONDARY, a, b); r != 0) return r;
    if (auto r = collated(icu::Collator::TERTIARY, a, b); r != 0) return r;
    // "Item 02" and "Item 2" collate equal because the digits have the same value; here "0" sorts
    // before "2", so "Item 02" comes first.
    return a <=> b;
}

bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view query) {
    // Needed as a case of its own: ICU's indexOf reports an empty search text as not found.
    if (query.empty()) return true;
    return folded(text).indexOf(folded(query)) >= 0;
}

} // namespace velto
