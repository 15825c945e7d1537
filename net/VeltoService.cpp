#include "net/VeltoService.h"

#include "VeltoCore/wire/PacketCodec.h"

namespace velto {

TxtRecord VeltoService::txtRecord(IdempotencyKey deviceID, MacAvailability availability,
                                  LinkPreference linkPreference,
                                  const std::optional<std::string>& experimentHost,
                                  const std::optional<std::string>& wiredHost, uint16_t controlPort) {
    TxtRecord record;
    record.set(deviceIDKey, deviceID.hexString());
    record.set(versionKey, std::to_string(unsigned(WireFormat::version)));
    record.set(availabilityKey, rawValue(availability));
    record.set(linkPreferenceKey, std::to_string(unsigned(linkPreference)));
    if (experimentHost) record.set(experimentKey, *experimentHost);
    if (wiredHost && controlPort != 0) record.set(wiredKey, *wiredHost + ":" + std::to_string(controlPort));
    return record;
}

} // namespace velto
