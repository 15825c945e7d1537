#include "VeltoCore/base/UserFile.h"

#include "VeltoCore/base/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velto {

namespace {

UserFile failed(UserFileError error, int errnoValue = 0, mode_t type = 0) {
    UserFile file;
    file.error = error;
    file.errnoValue = errnoValue;
    file.type = type;
    return file;
}

// Read a little at a time beyond what the size promised, so that a file that lies about its size or grows
// while it is read costs no more than the bound.
constexpr std::size_t kReadStep = 64 * 1024;

// What stuck reads may be waiting at once; past it a read is not started but answered `stalled`.
constexpr std::size_t kMostStuckReads = 8;

} // namespace

std::string UserFile::problem() const {
    switch (error) {
    case UserFileError::none:
        return {};
    case UserFileError::missing:
        return "is not there";
    case UserFileError::notRegular:
        if (errnoValue == ELOOP) return "is a symbolic link";
        switch (type & S_IFMT) {
        case S_IFIFO:
            return "is a pipe, not a file";
        case S_IFSOCK:
            return "is a socket, not a file";
        case S_IFCHR:
        case S_IFBLK:
            return "is a device, not a file";
        case S_IFDIR:
            return "is a folder, not a file";
        default:
            return "is not a file";
        }
    case UserFileError::tooLarge:
        return "is larger than Velto reads";
    case UserFileError::unreadable:
        return fmt::format("cannot be read ({})", errnoText(errnoValue));
    case UserFileError::stalled:
        return "did not answer in time";
    }
    return {};
}

UserFile readOpenUserFile(int fd, std::size_t maxBytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return failed(UserFileError::unreadable, errno);
    if (!S_ISREG(info.st_mode)) return failed(UserFileError::notRegular, 0, info.st_mode & S_IFMT);
    if (info.st_size < 0 || std::uintmax_t(info.st_size) > maxBytes) return failed(UserFileError::tooLarge);
    UserFile file;
    // One byte past the bound tells a file that grew beyond it.
    const std::size_t most = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
    file.bytes.resize(std::min(most, std::size_t(info.st_size) + 1));
    std::size_t length = 0;
    for (;;) {
        if (length == file.bytes.size()) {
            if (length >= most) break;
            file.bytes.resize(std::min(most, length + kReadStep));
        }
        const ssize_t n = ::read(fd, file.bytes.data() + length, file.bytes.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(UserFileError::unreadable, errno);
        if (n == 0) break;
        length += std::size_t(n);
    }
    if (length > maxBytes) return failed(UserFileError::tooLarge);
    file.bytes.resize(length);
    return file;
}

UserFile readUserFileAt(int folder, const std::filesystem::path& name, std::size_t maxBytes, LastLink last) {
    // Non-blocking, so that a pipe or a device standing there does not hold the open; no controlling terminal
    // from a terminal put there.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (last == LastLink::refuse) flags |= O_NOFOLLOW;
    FileDescriptor fd;
    do
        fd = FileDescriptor(::openat(folder, name.c_str(), flags));
    while (!fd && errno == EINTR);
    if (!fd) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return failed(UserFileError::missing, error);
        // A link not followed, and a socket or a device without a driver, which refuse the open itself.
        if (error == ELOOP && last == LastLink::refuse)
            return failed(UserFileError::notRegular, error, S_IFLNK);
        if (error == ENXIO || error == ENODEV) return failed(UserFileError::notRegular, error);
        return failed(UserFileError::unreadable, error);
    }
    return readOpenUserFile(fd.get(), maxBytes);
}

UserFile readUserFile(const std::filesystem::path& path, std::size_t maxBytes, LastLink last) {
    if (path.empty()) return failed(UserFileError::missing, ENOENT);
    return readUserFileAt(AT_FDCWD, path, maxBytes, last);
}

namespace {

// One read handed to a reader thread: what it answers, once it has.
struct Handed {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<UserFile> answer;
};

// The reads whose callers stopped waiting, with their threads: owned here until they end, then joined by
// the next read that looks. Never destroyed, so that no exit waits on a read that never ends.
struct StuckReads {
    struct Read {
        std::shared_ptr<Handed> handed;
        std::thread thread;
    };
    std::mutex mutex;
    std::multimap<std::string, Read> reads;

    // Joins the reads that have ended; whether one of `path` is still stuck, and how many are.
    std::pair<bool, std::size_t> settle(const std::string& path) {
        bool samePath = false;
        for (auto it = reads.begin(); it != reads.end();) {
            bool ended;
            {
                std::lock_guard lock(it->second.handed->mutex);
                ended = it->second.handed->answer.has_value();
            }
            if (ended) {
                it->second.thread.join();
                it = reads.erase(it);
                continue;
            }
            samePath = samePath || it->first == path;
            ++it;
        }
        return {samePath, reads.size()};
    }
};

StuckReads& stuckReads() {
    static auto* reads = new StuckReads;
    return *reads;
}

} // namespace

UserFile readUserFileWithin(const std::filesystem::path& path, std::size_t maxBytes,
                            std::chrono::milliseconds wait, LastLink last) {
    StuckReads& stuck = stuckReads();
    const std::string key = path.string();
    {
        std::lock_guard lock(stuck.mutex);
        const auto [samePath, count] = stuck.settle(key);
        // Asking again while the last read of it has not ended would only wait again for the same folder.
        if (samePath || count >= kMostStuckReads) return failed(UserFileError::stalled);
    }
    auto handed = std::make_shared<Handed>();
    std::thread thread;
    try {
        // Owned by this call until the wait ends, then by the stuck reads. It uses only its own copies.
        thread = std::thread([handed, path, maxBytes, last] {
            UserFile file = readUserFile(path, maxBytes, last);
            std::lock_guard lock(handed->mutex);
            handed->answer = std::move(file);
            handed->answered.notify_all();
        });
    } catch (const std::system_error& error) {
        return failed(UserFileError::unreadable, error.code().value());
    }
    std::optional<UserFile> answer;
    {
        std::unique_lock lock(handed->mutex);
        if (handed->answered.wait_for(lock, wait, [&] { return handed->answer.has_value(); }))
            answer = std::move(handed->answer);
    }
    if (answer) {
        thread.join();
        return std::move(*answer);
    }
    std::lock_guard lock(stuck.mutex);
    stuck.reads.emplace(key, StuckReads::Read{std::move(handed), std::move(thread)});
    return failed(UserFileError::stalled);
}

} // namespace velto
