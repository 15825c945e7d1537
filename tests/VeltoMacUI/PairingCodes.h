#pragma once

#include <string>
#include <string_view>

namespace velto::testing {

// A pairing code in the hub's display form: 13 groups of four Crockford symbols, 64 characters.
inline constexpr std::string_view kPairingCode =
    "7K3M-Q9XD-2HFA-8PWN-4TZB-6CRE-1VJY-5GSK-0NMQ-3XHD-9PTA-2ZWF-8KRC";
// Small enough for a version-1 symbol, so that every dark module gets a particle.
inline constexpr std::string_view kShortCode = "VELTO";
// One byte more than a level-H symbol of version 40 holds in byte mode.
inline const std::string kTooLongCode(1274, 'x');

} // namespace velto::testing
