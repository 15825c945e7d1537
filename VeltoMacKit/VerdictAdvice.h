#pragma once

// The one plain sentence shown with a degraded link verdict: what is happening and what to do.

#include "VeltoCore/diagnostics/LinkDoctor.h"
#include "VeltoCore/wire/LinkRoute.h"

#include <optional>
#include <string>

namespace velto {

struct VerdictAdvice {
    // None for a verdict that needs no advice. For radio stalls on a route where the desktop's own
    // Wi-Fi is in the path, reads its channel (at most 5 seconds old).
    static std::optional<std::string> text(const LinkDoctor::Verdict& verdict, const LinkRoute& route);
};

} // namespace velto
