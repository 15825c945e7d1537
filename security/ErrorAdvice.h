#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The one place where a failure of a link, of pairing storage or of the wire becomes the sentence a user
// sees.
struct ErrorAdvice {
    // Which side must be updated after a wire-version mismatch.
    enum class VersionRecovery : uint8_t { updateMac, updatePhone };
    // Where the generic sentence sends the user for details; the Mac always passes macActivity.
    enum class LogLocation : uint8_t { macActivity, phoneLogs };

    static std::string text(const std::exception& error, LogLocation detailIn);
    // For a failure that may not be a std::exception at all.
    static std::string text(const std::exception_ptr& error, LogLocation detailIn);
    // Only a version mismatch has one.
    static std::optional<VersionRecovery> versionRecovery(const std::exception& error);
    static std::optional<VersionRecovery> versionRecovery(const std::exception_ptr& error);

    // The address offered for the case, and the title of the button that opens it.
    static std::string_view destination(VersionRecovery recovery);
    static std::string_view title(VersionRecovery recovery);
};

} // namespace velto
