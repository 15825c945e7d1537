// Reads arbitrary bytes as a received TXT record (length-prefixed strings, as on the wire) and turns it into
// a found Mac. A record that reads must keep its entries when written out and read again, and the Mac found
// must be the same from both.

#include "net/DiscoveredMac.h"
#include "net/ServiceBrowser.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> strings;
    for (size_t i = 0; i < size;) {
        const size_t length = std::min<size_t>(data[i], size - i - 1);
        strings.emplace_back(reinterpret_cast<const char*>(data + i + 1), length);
        i += 1 + length;
    }
    const velto::TxtRecord record = velto::TxtRecord::fromStrings(strings);
    if (velto::TxtRecord::fromStrings(record.strings()) != record) std::abort();

    const velto::BrowseResult result{
        velto::ServiceEndpoint{"Mac", "_velto._tcp", "local", "en0", "mac.local", {}}, record, {"en0"}};
    const auto mac = velto::DiscoveredMac::from(result);
    if (!mac) std::abort();
    velto::BrowseResult again = result;
    again.txt = velto::TxtRecord::fromStrings(record.strings());
    const auto macAgain = velto::DiscoveredMac::from(again);
    if (!macAgain || !(*mac == *macAgain) || mac->wiredEndpoint != macAgain->wiredEndpoint ||
        mac->experimentHost != macAgain->experimentHost)
        std::abort();

    // The identifier reader on its own, and its round trip.
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto key = velto::ServiceBrowser::decodeDeviceID(text))
        if (velto::ServiceBrowser::decodeDeviceID(velto::ServiceBrowser::encodeDeviceID(*key)) != key)
            std::abort();
    return 0;
}
