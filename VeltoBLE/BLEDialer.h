#pragma once

// The phone's side of the sealed Bluetooth LE link: finds one desktop with the central dialer, then runs the
// dialling side of the sealed-link handshake. Nothing on the desktop calls it; it completes the protocol and
// lets the desktop's side be tested end to end.

#include "VeltoBLE/BLECentralDialer.h"
#include "VeltoBLE/BLESecureLink.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "security/SymmetricKey.h"

#include <memory>

namespace velto {

namespace BLEDialer {

// Finding, connecting and sealing together within `timeout`. Fails with the dialer's BLEError, the
// handshake's SecureLinkError (the raw link then aborted), or NetError::timedOut. `log` gets every progress
// line, from the radio's executor and from the dialling task.
asio::awaitable<std::shared_ptr<BLESecureLink>> dial(std::shared_ptr<CentralRadio> radio, SleepClock& clock,
                                                     IdempotencyKey macDeviceID, IdempotencyKey deviceID,
                                                     SymmetricKey key, Duration timeout,
                                                     BLECentralDialer::Log log);

} // namespace BLEDialer

} // namespace velto
