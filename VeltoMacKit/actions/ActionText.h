#pragma once

// Small text helpers the desktop actions share.

#include <string>
#include <string_view>

namespace velto::actiontext {

// `text` without the white space and line breaks at either end: Unicode space, line and paragraph
// separators, the controls from tab to carriage return, and next-line (U+0085). Expects well-formed UTF-8.
std::string trimmed(std::string_view text);

} // namespace velto::actiontext
