#pragma once

// Runs a child process with posix_spawn: no shell, no inherited descriptors but its three standard streams,
// in a process group of its own so that a child that outlives its time limit is killed together with
// everything it started. Every child is reaped.

#include "VeltoMacKit/actions/ChildProcessRunner.h"

namespace velto {

class SpawnedChildProcessRunner final : public ChildProcessRunner {
public:
    ChildProcessResult run(const ChildProcessRequest& request, std::stop_token stop) override;
};

} // namespace velto
