// Texts that reach the pairing code from outside: a typed pairing code, a device identifier from a TXT record
// or an account name, and the name a phone offers in its hello. Whatever reads must read back what it writes.

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/pairing/PairingSecret.h"
#include "security/EnrolmentServer.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto id = velto::DeviceIDText::decode(text)) {
        if (velto::DeviceIDText::decode(velto::DeviceIDText::encode(*id)) != id) std::abort();
    }
    if (const auto secret = velto::PairingSecret::parse(text)) {
        const auto code = secret->displayString();
        if (code.size() != 64 || velto::PairingSecret::parse(code) != secret) std::abort();
    }
    // Controls are characters of their own, so none survives the cleaning.
    if (const auto name = velto::EnrolmentServer::cleanedName(text)) {
        if (name->empty()) std::abort();
        for (unsigned char c : *name)
            if (c < 0x20 || c == 0x7F) std::abort();
    }
    return 0;
}
