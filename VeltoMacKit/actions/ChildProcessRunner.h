#pragma once

// Runs a program to its end and hands back what it wrote to one of its outputs: the port behind the script
// runner's child process. Implementations block the calling thread, so they are called off the main executor.

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace velto {

struct ChildProcessRequest {
    enum class Capture { standardOutput, standardError };

    std::string executable;
    // The arguments after the program's own name, passed as they are: no shell sees them.
    std::vector<std::string> arguments;
    // The output read into `ChildProcessResult::captured`; the other goes to the null device.
    Capture capture = Capture::standardOutput;
    // A child still running then is killed with everything it started.
    std::chrono::milliseconds timeLimit{120'000};
};

struct ChildProcessResult {
    enum class End {
        exited,       // `status` is its exit status
        signalled,    // ended by a signal it did not catch
        killed,       // outlived its time limit, or the caller stopped waiting, and was killed
        unlaunchable, // could not be started at all
    };

    End end = End::unlaunchable;
    int status = 0;
    // The raw bytes of the captured output.
    std::string captured;

    bool operator==(const ChildProcessResult&) const = default;
};

class ChildProcessRunner {
public:
    virtual ~ChildProcessRunner() = default;
    // Starts the program and returns once it has ended and been reaped. A stop request kills it as the time
    // limit would.
    virtual ChildProcessResult run(const ChildProcessRequest& request, std::stop_token stop) = 0;
};

} // namespace velto
