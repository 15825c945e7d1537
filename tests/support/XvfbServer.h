#pragma once

// A private Xvfb server for tests: started on a free display number, stopped on destruction.

#include <string>
#include <sys/types.h>

namespace velto::test {

class XvfbServer {
public:
    // Starts Xvfb with one screen of `geometry` and waits (bounded) until it accepts clients.
    explicit XvfbServer(const std::string& geometry = "1280x800x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool isRunning() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // ":N"
    const std::string& displayName() const { return displayName_; }
    // Why the server is not running, for a skip message.
    const std::string& failure() const { return failure_; }

private:
    void stop();

    pid_t pid_ = -1;
    std::string displayName_;
    std::string failure_;
};

} // namespace velto::test
