#pragma once

// A folder on a mount that stops answering, as a network home does: while it is stalled, every call on the
// mount waits - a stat, a look-up of a name, an open, a listing, a read - until the test lets it go. A FUSE
// mount (needs /dev/fuse and CAP_SYS_ADMIN) passing every call through to a folder of the test's own, which
// the test fills directly; nothing is kept by the kernel between calls, so each one reaches the mount. Where
// no FUSE mount can be made, `isAvailable()` is false.

#include <cstddef>
#include <filesystem>
#include <memory>

namespace velto::test {

class StalledMount {
public:
    // Mounts `backing` at `mountPoint` (made when missing).
    StalledMount(const std::filesystem::path& backing, const std::filesystem::path& mountPoint);
    // Lets every waiting call go and unmounts.
    ~StalledMount();
    StalledMount(const StalledMount&) = delete;
    StalledMount& operator=(const StalledMount&) = delete;

    bool isAvailable() const;
    // Calls wait from now on.
    void stall();
    // Lets every waiting call go, and later ones pass at once.
    void release();
    // How many calls are waiting now.
    std::size_t waiting() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace velto::test
