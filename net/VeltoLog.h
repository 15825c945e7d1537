#pragma once

#include "VeltoCore/base/VeltoLog.h"

namespace velto::VeltoLog {

// The link layer's loggers, all under the "com.velto.net" subsystem.
inline constexpr Logger discovery{kNetSubsystem, "discovery"};
inline constexpr Logger dial{kNetSubsystem, "dial"};
inline constexpr Logger listener{kNetSubsystem, "listener"};
inline constexpr Logger transport{kNetSubsystem, "transport"};
inline constexpr Logger ble{kNetSubsystem, "ble"};

} // namespace velto::VeltoLog
