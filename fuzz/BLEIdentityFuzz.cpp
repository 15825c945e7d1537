// Feeds arbitrary bytes to the identity-value reader, as a peripheral's identity characteristic may hold
// anything: it must never crash, a decoded name is always well-formed UTF-8, and a decoded identity encodes
// back to a value that decodes to the same identity.
#include "VeltoBLE/BLEIdentity.h"
#include "VeltoCore/base/Utf8.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto identity = velto::BLEIdentity::decode(std::span<const uint8_t>(data, size));
    if (!identity) return 0;
    if (!velto::utf8::isValid(identity->name)) std::abort();
    try {
        const auto again = velto::BLEIdentity::decode(identity->encoded());
        if (!again || !(*again == *identity)) std::abort();
    } catch (const velto::BLEIdentity::TooLong&) {
        // A repaired name may outgrow the attribute; building its value is then refused.
    }
    return 0;
}
