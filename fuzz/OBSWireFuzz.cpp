// Everything the streaming studio sends is outside input, and so is the host the user types. A message must
// read into one of the frame kinds or be ignored, never throw or crash; what it carries must go back out in
// the frames built from it. A host either makes an address that holds nothing but the host and the port,
// or none.

#include "VeltoMacKit/studio/OBSWire.h"
#include "VeltoMacKit/studio/StudioURL.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using velto::OBSWire;

void mustEncode(const OBSWire::Json& frame) {
    if (!OBSWire::encode(frame)) std::abort();
}

void checkAddress(std::string_view host) {
    const auto url = velto::StudioURL::make(host, 4455);
    if (!url) return;
    const std::string text = url->text();
    const std::string_view rest = std::string_view(text).substr(5);
    if (text.rfind("ws://", 0) != 0 || rest.find_first_of("/@?# \t\r\n\\") != std::string_view::npos)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto incoming = OBSWire::parse(bytes);
    if (const auto* hello = std::get_if<OBSWire::Hello>(&incoming)) {
        if (hello->authentication)
            mustEncode(OBSWire::identify(hello->authentication->challenge + hello->authentication->salt));
    } else if (const auto* event = std::get_if<OBSWire::Event>(&incoming)) {
        if (!event->data.is_object()) std::abort();
        mustEncode(OBSWire::request(event->type, "id", event->data));
    } else if (const auto* response = std::get_if<OBSWire::Response>(&incoming)) {
        if (!response->data.is_object()) std::abort();
        mustEncode(OBSWire::request("type", response->id, response->data));
    }
    checkAddress(bytes.substr(0, 300));
    return 0;
}
