#include "VeltoCore/base/OutputWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <fmt/core.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {

NonBlockingOutput::NonBlockingOutput(int fd)
    : fd_(fd)
    , way_(Way::file) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        way_ = Way::closed;
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        way_ = Way::socket;
        return;
    }
    if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) return;
    // O_NONBLOCK on the shared description would reach the parent's as well: a shell whose terminal turned
    // non-blocking fails its next read.
    const std::string path = fmt::format("/proc/self/fd/{}", fd);
    own_ = FileDescriptor(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    way_ = own_ ? Way::own : Way::polled;
}

ssize_t NonBlockingOutput::write(std::string_view bytes) const {
    if (bytes.empty()) return 0;
    ssize_t n = 0;
    switch (way_) {
    case Way::closed:
        return -EBADF;
    case Way::socket:
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    case Way::polled: {
        // Without a description of its own: a pipe with room takes up to PIPE_BUF bytes without waiting.
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, 0) <= 0) return 0;
        n = ::write(fd_, bytes.data(), std::min(bytes.size(), std::size_t(PIPE_BUF)));
        break;
    }
    case Way::own:
    case Way::file:
        n = ::write(descriptor(), bytes.data(), bytes.size());
        break;
    }
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -errno;
}

namespace {

std::string droppedNotice(std::size_t lines) {
    if (lines == 0) return {};
    return fmt::format("({} line{} dropped here: the output was not read in time)\n", lines,
                       lines == 1 ? "" : "s");
}

} // namespace

OutputWriter::OutputWriter(int fd, Options options)
    : out_(fd)
    , options_(std::move(options))
    , wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Its owner stops and joins it (stop()).
    thread_ = std::thread([this] { run(); });
}

OutputWriter::~OutputWriter() {
    stop();
}

void OutputWriter::wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

std::string OutputWriter::droppedNoticeLocked() {
    return droppedNotice(std::exchange(dropped_, 0));
}

void OutputWriter::write(std::string_view line) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || gone_) return;
        // The notice of what was dropped rides with the next line that fits, beyond the capacity.
        if (queued_.size() + taken_ + line.size() + 1 > options_.capacity) {
            ++dropped_;
            return;
        }
        queued_.append(droppedNoticeLocked()).append(line).push_back('\n');
    }
    wake();
}

bool OutputWriter::flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return settled_.wait_for(lock, bound,
                             [&] { return (queued_.empty() && taken_ == 0) || gone_ || ended_; });
}

void OutputWriter::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        queued_ += droppedNoticeLocked();
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

void OutputWriter::run() {
    using Clock = std::chrono::steady_clock;
    std::string pending;
    std::optional<Clock::time_point> giveUpAt;
    for (;;) {
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            pending += queued_;
            queued_.clear();
            taken_ = pending.size();
            stopping = stopping_;
            if (pending.empty()) settled_.notify_all();
        }
        if (stopping && pending.empty()) break;
        if (stopping && !giveUpAt) giveUpAt = Clock::now() + options_.stopWait;
        const ssize_t n = out_.write(pending);
        if (n > 0) {
            pending.erase(0, std::size_t(n));
            continue;
        }
        if (n < 0) {
            pending.clear();
            {
                std::lock_guard lock(mutex_);
                gone_ = true;
                queued_.clear();
                taken_ = 0;
                settled_.notify_all();
            }
            // Only a reader that left is one that went away: a full disk or a closed descriptor is a fault
            // of the output, which its owner says.
            if (n == -EPIPE) {
                if (options_.readerGone) options_.readerGone();
            } else if (options_.failed) {
                options_.failed(int(-n));
            }
            continue;
        }
        int timeout = wake_ ? -1 : 50;
        if (giveUpAt) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*giveUpAt - Clock::now());
            // The reader took nothing more in time: what it did not take is let go.
            if (left.count() <= 0) break;
            timeout = timeout < 0 ? int(left.count()) : std::min(timeout, int(left.count()));
        }
        pollfd ready[2] = {{wake_.get(), POLLIN, 0}, {out_.descriptor(), POLLOUT, 0}};
        if (::poll(ready, pending.empty() ? 1 : 2, timeout) > 0 && (ready[0].revents & POLLIN)) {
            uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wake_.get(), &count, sizeof count);
        }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    taken_ = 0;
    settled_.notify_all();
}

} // namespace velto
