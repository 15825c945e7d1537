/*
 * Builds the errors that say why an input backend could not be opened; each factory puts the
 * failure into one line of text, which the backend choice catches and quotes when it passes that
 * backend over.
 */
#pragma once

#include "VeltoCore/base/VeltoError.h"

#include <string>

namespace velto {

// An input backend could not be opened.
class InputBackendError : public VeltoError {
public:
    using VeltoError::VeltoError;
    static InputBackendError displayUnavailable(const std::string& name) {
        return InputBackendError("displayUnavailable(\"" + name + "\")");
    }
    static InputBackendError extensionMissing(const std::string& name) {
        return InputBackendError("extensionMissing(\"" + name + "\")");
    }
    // The errno value comes in as an argument, so the caller has to read it before another call
    // overwrites it; step "open" with 13 gives "deviceFailed(open, errno: 13)".
    static InputBackendError deviceFailed(const std::string& step, int error) {
        return InputBackendError("deviceFailed(" + step + ", errno: " + std::to_string(error) + ")");
    }
};

} // namespace velto
