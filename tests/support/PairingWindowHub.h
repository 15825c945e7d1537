#pragma once

// The hub as a pairing window sees it, asked nothing: for tests that look at the window itself, or at what
// admission does with it. It records the notices and log lines the window sends.

#include "VeltoMacKit/hub/PairingWindow.h"
#include "tests/support/RecordingHubPart.h"

namespace velto::test {

struct PairingWindowHub : RecordingHubPart<PairingWindow::Context> {
    bool send(ListenerEvent, std::string_view) override { return true; }
    void restart() override {}
    void refreshAdvertisement() override {}
    void healthLines() override {}
    bool showsPairing() const override { return false; }
    std::optional<IdempotencyKey> livePeer() const override { return std::nullopt; }
    void reloadPairedDevices() override {}
    std::optional<MacAvailability> advertiseInPlace() override { return std::nullopt; }
};

} // namespace velto::test
