#pragma once

#include "VeltoCore/base/VeltoError.h"

#include <string>

namespace velto {

// Failures of a service browse backend. The reason is the platform's own text.
class DiscoveryError : public VeltoError {
public:
    enum class Case { browseFailed };

    static DiscoveryError browseFailed(std::string reason) {
        std::string d = "browseFailed(\"" + reason + "\")";
        return DiscoveryError(Case::browseFailed, std::move(reason), std::move(d));
    }

    Case kind() const { return kind_; }
    const std::string& reason() const { return reason_; }

private:
    DiscoveryError(Case kind, std::string reason, std::string description)
        : VeltoError(std::move(description))
        , kind_(kind)
        , reason_(std::move(reason)) {}

    Case kind_;
    std::string reason_;
};

} // namespace velto
