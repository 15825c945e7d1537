/*
 * Collects the capturing identifiers in a set, so duplicates fall away, and skips empty ones.
 */
#include "VeltoMacKit/surfaces/DeviceActivity.h"

namespace velto {

std::set<std::string> DeviceActivity::audioInputBundleIDs(AudioCaptureClients& clients) {
    std::set<std::string> out;
    for (auto& id : clients.capturingApplications()) {
        if (id.empty()) continue;
        // A name that begins with ".helper" has no app part, so nothing is cut from it.
        if (const auto helper = id.find(".helper"); helper != std::string::npos && helper > 0)
            out.insert(id.substr(0, helper));
        // Moved last, because the app part above is cut from the same string.
        out.insert(std::move(id));
    }
    return out;
}

} // namespace velto
