#pragma once

// Locks the user's session through logind (the session object's Lock), which every desktop's screen locker
// answers; no key chord is involved.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sdbus {
class IConnection;
} // namespace sdbus

namespace velto {

class LogindSessionLock {
public:
    struct Options {
        // A bus address; empty for the system bus.
        std::string busAddress;
        std::chrono::milliseconds timeout{1000};
    };

    LogindSessionLock();
    explicit LogindSessionLock(Options options);
    ~LogindSessionLock();
    LogindSessionLock(const LogindSessionLock&) = delete;
    LogindSessionLock& operator=(const LogindSessionLock&) = delete;

    // None once logind has locked the session; else why not: no system bus, no logind, no session of this
    // program's, or logind's refusal.
    std::optional<std::string> lock();

private:
    Options options_;
    std::mutex mutex_;
    std::unique_ptr<sdbus::IConnection> connection_;
};

} // namespace velto
