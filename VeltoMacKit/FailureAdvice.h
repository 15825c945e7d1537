#pragma once

// The one sentence a user sees for a failure, and which side needs an update after a wire-version mismatch.
// The link layer's advice table stands behind it.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace velto {

class FailureAdvice {
public:
    enum class VersionRecovery : uint8_t { updateMac, updatePhone };

    virtual ~FailureAdvice() = default;
    // The user sentence, with the Mac's activity list as the place for details. Never fails.
    virtual std::string text(const std::exception_ptr& error) const = 0;
    virtual std::optional<VersionRecovery> versionRecovery(const std::exception_ptr& error) const = 0;
};

} // namespace velto
