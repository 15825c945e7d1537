#pragma once

#include <exception>
#include <string>

namespace velto {

// Base of every typed failure. description() is the case name with its values,
// e.g. "unsupportedVersion(7)"; the caller decides what to log.
class VeltoError : public std::exception {
public:
    explicit VeltoError(std::string description)
        : description_(std::move(description)) {}
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

} // namespace velto
