#pragma once

// A private PulseAudio server for tests, with its own home and runtime folder and one null sink and one null
// source as the defaults. The source is loaded first, so it is device number 0.

#include <string>
#include <sys/types.h>

namespace velto::test {

class PrivatePulseAudio {
public:
    // Starts the server and waits (bounded) until its socket accepts clients.
    PrivatePulseAudio();
    ~PrivatePulseAudio();
    PrivatePulseAudio(const PrivatePulseAudio&) = delete;
    PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

    bool start();
    void stop();
    bool isRunning() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // "unix:/…/native", for the client's server option.
    const std::string& server() const { return server_; }
    // Runs pactl against this server; its output, or "" when it failed.
    std::string pactl(const std::string& arguments) const;
    const std::string& failure() const { return failure_; }

    static constexpr const char* kSinkName = "velto_test_sink";
    static constexpr const char* kSourceName = "velto_test_source";

private:
    std::string dir_;
    std::string server_;
    std::string failure_;
    pid_t pid_ = -1;
};

} // namespace velto::test
