#pragma once

// A folder whose files cannot be opened while it is stalled: every open of the folder or of a file in it
// waits until the test lets it go, as on a hung network share. Made with fanotify's permission events, which
// need CAP_SYS_ADMIN; without them the folder never stalls and `isAvailable()` is false.

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velto::test {

class StalledFolder {
public:
    explicit StalledFolder(const std::filesystem::path& folder) {
        fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        if (fan_ < 0) return;
        if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD | FAN_ONDIR, AT_FDCWD,
                            folder.c_str()) != 0) {
            ::close(std::exchange(fan_, -1));
            return;
        }
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~StalledFolder() {
        release();
        if (thread_.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (wake_ >= 0) ::close(wake_);
        if (fan_ >= 0) ::close(fan_);
    }
    StalledFolder(const StalledFolder&) = delete;
    StalledFolder& operator=(const StalledFolder&) = delete;

    bool isAvailable() const { return fan_ >= 0; }

    // Opens wait from now on.
    void stall() { stalled_ = true; }
    // Lets every waiting open go, and later ones pass at once.
    void release() {
        stalled_ = false;
        std::lock_guard lock(mutex_);
        for (int fd : held_)
            answer(fd);
        held_.clear();
    }
    // How many opens are waiting now.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    void answer(int fd) {
        fanotify_response response{fd, FAN_ALLOW};
        [[maybe_unused]] const auto written = ::write(fan_, &response, sizeof response);
        ::close(fd);
    }

    void serve() {
        pollfd fds[2] = {{fan_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t n = ::read(fan_, buffer, sizeof buffer);
            if (n <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                std::lock_guard lock(mutex_);
                if (stalled_)
                    held_.push_back(event->fd);
                else
                    answer(event->fd);
            }
        }
    }

    int fan_ = -1;
    int wake_ = -1;
    std::atomic<bool> stalled_{false};
    mutable std::mutex mutex_;
    std::vector<int> held_;
    std::thread thread_;
};

} // namespace velto::test
