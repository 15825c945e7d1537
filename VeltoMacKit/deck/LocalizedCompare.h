#pragma once

// How lists shown to the user are ordered and searched: by the collation of the user's language with case
// ignored and runs of digits compared by their value ("Item 2" before "Item 10"), and searched with case and
// accents ignored.

#include <compare>
#include <string_view>

namespace velto {

// A total order: texts that collate equal when case is ignored are still told apart, first by case, then by
// their bytes, so sorting is deterministic.
std::strong_ordering localizedStandardCompare(std::string_view a, std::string_view b);

inline bool localizedStandardLess(std::string_view a, std::string_view b) {
    return localizedStandardCompare(a, b) < 0;
}

// Whether `text` contains `query` when letter case and diacritics are ignored ("resume" finds "Résumé" and
// "résumé" finds "Resume"). An empty query is contained in every text.
bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view query);

} // namespace velto
