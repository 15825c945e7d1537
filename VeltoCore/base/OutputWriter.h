#pragma once

// Output a reader may stop taking: a pager left on its first page, a terminal paused with Ctrl-S, a pipe
// nobody reads. A thread that has a line to say, and a stop that must end in time, never wait for such a
// reader: the lines go out from a writer thread of their own, and what the reader does not take in time is
// dropped and said so.

#include "VeltoCore/base/FileDescriptor.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

namespace velto {

// Writes to a descriptor without ever waiting for its reader. A pipe or a terminal is written through an open
// file description of its own, opened non-blocking, so that the description the process shares with its
// parent (a shell's terminal) keeps its flags; a socket is sent to without waiting; a regular file is written
// as it is.
class NonBlockingOutput {
public:
    explicit NonBlockingOutput(int fd);
    NonBlockingOutput(const NonBlockingOutput&) = delete;
    NonBlockingOutput& operator=(const NonBlockingOutput&) = delete;

    // The bytes written, 0 when the reader takes nothing now, or -errno (-EPIPE: the reader has gone). Takes
    // no lock, so it also serves a process's last words. A descriptor that was not open when this was made
    // answers -EBADF for good: whatever later takes its number is not written to.
    ssize_t write(std::string_view bytes) const;
    // What to poll for POLLOUT.
    int descriptor() const { return own_ ? own_.get() : fd_; }

private:
    enum class Way { own, socket, file, polled, closed };
    int fd_;
    FileDescriptor own_;
    Way way_;
};

// Lines written to a descriptor by a thread of its own, in order. At most `capacity` bytes wait for the
// reader; a line that does not fit is dropped, and the next line that does is preceded by how many were.
class OutputWriter {
public:
    struct Options {
        std::size_t capacity = 1 << 20;
        // How long the stop waits for a reader that takes nothing before it lets the rest go.
        std::chrono::milliseconds stopWait{500};
        // Once, on the writer's thread, when the reader has gone (a broken pipe); later lines are dropped.
        std::function<void()> readerGone;
        // Once, on the writer's thread, when the output cannot be written for another reason (a full disk,
        // a closed descriptor), with its errno; later lines are dropped.
        std::function<void(int error)> failed;
    };

    OutputWriter(int fd, Options options);
    // stop().
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Queues `line` and a line break; from any thread, and never waits for the reader.
    void write(std::string_view line);
    // Waits up to `bound` for every line queued so far to be written (or given up); false when some still
    // wait.
    bool flush(std::chrono::milliseconds bound);
    // Writes what the reader takes within stopWait, then ends the writer's thread and joins it; lines
    // queued after it are dropped. By its owner, never from readerGone.
    void stop();

private:
    void run();
    void wake() const;
    // The line that says how many lines were dropped; empty when none were.
    std::string droppedNoticeLocked();

    NonBlockingOutput out_;
    Options options_;
    FileDescriptor wake_;
    std::mutex mutex_;
    std::condition_variable settled_;
    std::string queued_;
    // Bytes the writer's thread has taken and not yet written.
    std::size_t taken_ = 0;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
    bool gone_ = false;
    bool ended_ = false;
    std::thread thread_;
};

} // namespace velto
