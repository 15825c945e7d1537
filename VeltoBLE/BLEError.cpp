/*
 * Turns a failure kind into the text that the BLEError constructor hands to its base; a value
 * outside the enumeration gives "unknown".
 */
#include "VeltoBLE/BLEError.h"

namespace velto {

std::string BLEError::name(Case kind) {
    switch (kind) {
    case Case::bluetoothOff:
        return "bluetoothOff";
    case Case::notAuthorized:
        return "notAuthorized";
    case Case::unsupported:
        return "unsupported";
    case Case::peerNotFound:
        return "peerNotFound";
    case Case::serviceMissing:
        return "serviceMissing";
    case Case::linkDied:
        return "linkDied";
    }
    return "unknown";
}

} // namespace velto
