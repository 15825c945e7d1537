#pragma once

#include "VeltoMacKit/HostNameSource.h"

#include <filesystem>

namespace velto {

// The pretty host name of /etc/machine-info when set (what desktop settings show as the device name),
// otherwise the kernel's host name.
class SystemHostName final : public HostNameSource {
public:
    explicit SystemHostName(std::filesystem::path machineInfo = "/etc/machine-info")
        : machineInfo_(std::move(machineInfo)) {}
    std::optional<std::string> localizedHostName() override;

    // The PRETTY_HOSTNAME value of a machine-info text: quotes removed, backslash escapes undone.
    static std::optional<std::string> prettyHostName(const std::string& machineInfoText);

private:
    std::filesystem::path machineInfo_;
};

} // namespace velto
