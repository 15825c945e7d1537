#pragma once

// Starts a program for a deck key with posix_spawn and forgets it: an exact argument vector (no shell), a
// session of its own so it outlives the hub's terminal and signals, none of the hub's descriptors beyond the
// three standard streams. One reaper collects every child's exit, so no zombie is left and no thread waits on
// a child: each child's pidfd is watched on the executor of the calls given, and the child is reaped through
// that pidfd when it ends. The caller never waits.

#include "VeltoMacKit/actions/DeckDesktop.h"
#include "VeltoMacKit/actions/OffThreadCalls.h"

#include <cstddef>
#include <memory>

namespace velto {

class SpawnedProcessLauncher final : public ProcessLauncher {
public:
    // Children are watched on `calls`' executor, which must be one (a pool or a context someone runs); it is
    // kept as long as the launcher.
    explicit SpawnedProcessLauncher(std::shared_ptr<OffThreadCalls> calls);
    ~SpawnedProcessLauncher() override;
    SpawnedProcessLauncher(const SpawnedProcessLauncher&) = delete;
    SpawnedProcessLauncher& operator=(const SpawnedProcessLauncher&) = delete;

    void launch(const std::string& executable, const std::vector<std::string>& arguments) override;
    bool isExecutableFile(const std::string& path) override;

    // Children launched that have not been reaped yet.
    std::size_t unreaped() const;

    // The child's process ID, or none when it could not be started. The caller reaps it.
    static std::optional<int> spawn(const std::string& executable, const std::vector<std::string>& arguments);

private:
    class Reaper;

    std::shared_ptr<OffThreadCalls> calls_;
    std::shared_ptr<Reaper> reaper_;
};

} // namespace velto
