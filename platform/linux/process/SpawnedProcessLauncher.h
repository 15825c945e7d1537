#pragma once

// Starts a program for a deck key with posix_spawn and forgets it: an exact argument vector (no shell), a
// session of its own so it outlives the hub's terminal and signals, none of the hub's descriptors beyond the
// three standard streams, and a reaper that collects its exit so no zombie is left. The caller never waits.

#include "VeltoMacKit/actions/DeckDesktop.h"

namespace velto {

class SpawnedProcessLauncher final : public ProcessLauncher {
public:
    void launch(const std::string& executable, const std::vector<std::string>& arguments) override;
    bool isExecutableFile(const std::string& path) override;

    // The child's process ID, or none when it could not be started.
    static std::optional<int> spawn(const std::string& executable, const std::vector<std::string>& arguments);
};

} // namespace velto
