#pragma once

// An owned file descriptor and the text of an errno value, for code that speaks to the system directly.

#include <string>
#include <utility>

namespace velto {

// The text of an errno value ("No such file or directory"); safe on any thread.
std::string errnoText(int error);

// Owns an open file descriptor and closes it when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept
        : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { close(); }

    int get() const { return fd_; }
    // Lets go of the descriptor without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now: 0, or the errno of a failed close (a write the kernel could not finish may show only here).
    int close() noexcept;

private:
    int fd_ = -1;
};

} // namespace velto
