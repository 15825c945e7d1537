#include "VeltoCore/base/UserFile.h"

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/HeldWait.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Set on a reader thread: a read or look handed on from there runs at once, within the wait of the one it
// serves, rather than waiting its turn behind it.
thread_local bool onReader = false;

} // namespace

std::string UserFile::problem() const {
    switch (error) {
    case UserFileError::none:
        return {};
    case UserFileError::missing:
        return "is not there";
    case UserFileError::notRegular:
        if (errnoValue == ELOOP) return "is a symbolic link";
        if (errnoValue == EPERM) return "belongs to another user";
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

UserFile readOpenUserFile(int fd, std::size_t maxBytes, const std::function<char*(std::size_t)>& resize) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return failed(UserFileError::unreadable, errno);
    if (!S_ISREG(info.st_mode)) return failed(UserFileError::notRegular, 0, info.st_mode & S_IFMT);
    if (info.st_size < 0 || std::uintmax_t(info.st_size) > maxBytes) return failed(UserFileError::tooLarge);
    // One byte past the bound tells a file that grew beyond it.
    const std::size_t most = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
    std::size_t room = std::min(most, std::size_t(info.st_size) + 1);
    char* data = resize(room);
    std::size_t length = 0;
    for (;;) {
        if (length == room) {
            if (length >= most) break;
            room = std::min(most, length + kReadStep);
            data = resize(room);
        }
        const ssize_t n = ::read(fd, data + length, room - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            resize(0);
            return failed(UserFileError::unreadable, errno);
        }
        if (n == 0) break;
        length += std::size_t(n);
    }
    resize(length > maxBytes ? 0 : length);
    if (length > maxBytes) return failed(UserFileError::tooLarge);
    return {};
}

UserFile readOpenUserFile(int fd, std::size_t maxBytes) {
    std::string bytes;
    UserFile file = readOpenUserFile(fd, maxBytes, [&](std::size_t size) {
        bytes.resize(size);
        return bytes.data();
    });
    if (file) file.bytes = std::move(bytes);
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

// One read handed to a reader thread: what it runs, whether it has ended, and what it answers once it has.
struct Handed {
    std::mutex mutex;
    std::condition_variable answered;
    bool ended = false;
    // Set by the reader as it takes the read.
    WorkTaken taken;
    // Runs the read and stores its answer; owns copies of all the read uses.
    std::function<void()> run;
};

template <class Answer> struct HandedAnswer : Handed { std::optional<Answer> answer; };

// A reader thread and the reads handed to it, run one at a time in the order they came.
struct Reader {
    std::mutex mutex;
    std::condition_variable handedOn;
    std::deque<std::shared_ptr<Handed>> queue;
    std::shared_ptr<Handed> running;
    // Left to a read that got stuck: it ends once that read has, and takes no other.
    bool retired = false;
    bool exited = false;
    std::thread thread;

    void serve() {
        onReader = true;
        std::unique_lock lock(mutex);
        for (;;) {
            handedOn.wait(lock, [&] { return retired || !queue.empty(); });
            if (retired) break;
            running = std::move(queue.front());
            queue.pop_front();
            const auto read = running;
            lock.unlock();
            {
                const WorkTaken taken = WorkTaken::now();
                std::lock_guard readLock(read->mutex);
                read->taken = taken;
            }
            read->run();
            lock.lock();
            running.reset();
        }
        exited = true;
    }

    // Starts the thread unless it runs; false when none could be started.
    bool start() {
        if (thread.joinable()) return true;
        try {
            // Owned by the reader object, which is owned by the readers below and never destroyed before
            // this thread has been joined.
            thread = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
};

// The reader that takes the next read, and the readers left to reads whose callers stopped waiting: owned
// here until those reads end, then joined by the next read that looks. Never destroyed, so that no exit waits
// on a read that never ends. One reader serves every read while none is stuck: a read costs no thread of its
// own.
struct Readers {
    struct Stuck {
        std::string key;
        std::shared_ptr<Handed> read;
        std::unique_ptr<Reader> reader;
    };
    std::mutex mutex;
    std::unique_ptr<Reader> current = std::make_unique<Reader>();
    std::vector<Stuck> stuck;
    // The process is ending: no read is taken.
    bool closed = false;

    // Joins the readers whose reads have ended; whether one of `key` is still stuck, and how many are.
    std::pair<bool, std::size_t> settle(const std::string& key) {
        bool sameKey = false;
        for (auto it = stuck.begin(); it != stuck.end();) {
            bool exited;
            {
                std::lock_guard lock(it->reader->mutex);
                exited = it->reader->exited;
            }
            if (exited) {
                it->reader->thread.join();
                it = stuck.erase(it);
                continue;
            }
            sameKey = sameKey || it->key == key;
            ++it;
        }
        return {sameKey, stuck.size()};
    }

    // After `read` (of `key`) was not answered within its caller's wait: a read still queued is taken back;
    // the reader running it is left to it, and the reads queued behind go to a fresh reader.
    void leave(const std::string& key, const std::shared_ptr<Handed>& read) {
        std::lock_guard lock(mutex);
        // Past the end: the reads are no longer served, and nothing is handed on.
        if (closed) return;
        std::unique_lock readerLock(current->mutex);
        if (current->running != read) {
            std::erase(current->queue, read);
            return;
        }
        auto fresh = std::make_unique<Reader>();
        fresh->queue = std::move(current->queue);
        current->queue.clear();
        current->retired = true;
        current->handedOn.notify_all();
        readerLock.unlock();
        stuck.push_back({key, read, std::move(current)});
        current = std::move(fresh);
        if (!current->queue.empty()) current->start();
    }
};

Readers& readers();

// At the process's exit, the readers' owner ends them: the idle reader and every stuck one whose read has
// ended (or ends within a moment) are joined. A read still held in the kernel keeps its thread, which cannot
// be joined; no read is taken after this.
void endReaders() {
    Readers& all = readers();
    std::lock_guard lock(all.mutex);
    all.closed = true;
    {
        std::lock_guard readerLock(all.current->mutex);
        all.current->retired = true;
        all.current->handedOn.notify_all();
    }
    if (all.current->thread.joinable()) all.stuck.push_back({{}, nullptr, std::move(all.current)});
    for (int tries = 0; tries < 50 && !all.stuck.empty(); ++tries) {
        all.settle({});
        if (!all.stuck.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
}

Readers& readers() {
    static auto* all = [] {
        auto* made = new Readers;
        std::atexit(endReaders);
        return made;
    }();
    return *all;
}

// Runs `work` on the reader thread while the caller waits at most `wait`; `failure(error, errno)` makes the
// answer when it did not end in time, when a run of the same `key` is still stuck, or when no reader thread
// could be started. `work` owns copies of all it uses: past the wait it is left to end on its reader.
template <class Answer, class Work, class Failure>
Answer answerWithin(const std::string& key, std::chrono::milliseconds wait, Work work, Failure failure) {
    if (onReader) return work();
    Readers& all = readers();
    auto handed = std::make_shared<HandedAnswer<Answer>>();
    handed->run = [self = handed.get(), work = std::move(work)] {
        Answer answer = work();
        std::lock_guard lock(self->mutex);
        self->answer = std::move(answer);
        self->ended = true;
        self->answered.notify_all();
    };
    {
        std::lock_guard lock(all.mutex);
        const auto [sameKey, count] = all.settle(key);
        // Asking again while the last read of it has not ended would only wait again for the same folder.
        if (all.closed || sameKey || count >= kMostStuckReads) return failure(UserFileError::stalled, 0);
        if (!all.current->start()) return failure(UserFileError::unreadable, EAGAIN);
        std::lock_guard readerLock(all.current->mutex);
        all.current->queue.push_back(handed);
        all.current->handedOn.notify_one();
    }
    {
        // A read that runs, or waits for a CPU on a busy machine, is no folder that stalls.
        std::unique_lock lock(handed->mutex);
        if (waitUnlessHeld(
                handed->answered, lock, wait, [&] { return handed->ended; }, [&] { return handed->taken; }))
            return std::move(*handed->answer);
    }
    all.leave(key, handed);
    // It may have ended meanwhile.
    std::lock_guard lock(handed->mutex);
    if (handed->ended) return std::move(*handed->answer);
    return failure(UserFileError::stalled, 0);
}

} // namespace

UserFile readUserFileWithin(const std::filesystem::path& path, std::size_t maxBytes,
                            std::chrono::milliseconds wait, LastLink last) {
    return answerWithin<UserFile>(
        path.string(), wait, [path, maxBytes, last] { return readUserFile(path, maxBytes, last); },
        [](UserFileError error, int errnoValue) { return failed(error, errnoValue); });
}

bool detail::runOnReaderWithin(const std::string& key, std::chrono::milliseconds wait,
                               std::function<void()> work) {
    return answerWithin<bool>(
        "look at " + key, wait,
        [work = std::move(work)] {
            work();
            return true;
        },
        [](UserFileError, int) { return false; });
}

namespace {

UserFolderLook found(UserFileError error, const std::filesystem::path& where, mode_t type = 0,
                     int errnoValue = 0) {
    UserFolderLook look;
    look.error = error;
    look.where = where;
    look.type = type;
    look.errnoValue = errnoValue;
    return look;
}

// One walk's state: the bounds and how many entries were looked at.
struct Walk {
    const UserFolderBounds& bounds;
    std::size_t entries = 0;

    // What stands at `name` in `folder` (its path `path`, `relative` below the first folder), seen by `info`.
    std::optional<UserFolderLook> entry(int folder, const char* name, const std::filesystem::path& path,
                                        const std::filesystem::path& relative, const struct stat& info,
                                        int level) {
        if (bounds.ownEntriesOnly) {
            if (S_ISLNK(info.st_mode)) return found(UserFileError::notRegular, path, S_IFLNK, ELOOP);
            if (info.st_uid != ::geteuid())
                return found(UserFileError::notRegular, path, info.st_mode & S_IFMT, EPERM);
        }
        if (S_ISREG(info.st_mode)) {
            if (info.st_size < 0 || std::uintmax_t(info.st_size) > bounds.mostFileBytes)
                return found(UserFileError::tooLarge, path);
            return std::nullopt;
        }
        if (!S_ISDIR(info.st_mode)) return found(UserFileError::notRegular, path, info.st_mode & S_IFMT);
        if (level >= bounds.depth) return std::nullopt;
        if (level > 0 && bounds.lookInto && !bounds.lookInto(relative)) return std::nullopt;
        FileDescriptor fd;
        do
            fd = FileDescriptor(::openat(folder, name,
                                         O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC |
                                             (bounds.ownEntriesOnly && level > 0 ? O_NOFOLLOW : 0)));
        while (!fd && errno == EINTR);
        // A folder that cannot be opened is one the library cannot open either.
        if (!fd) return std::nullopt;
        return within(std::move(fd), path, relative, level + 1);
    }

    std::optional<UserFolderLook> within(FileDescriptor fd, const std::filesystem::path& path,
                                         const std::filesystem::path& relative, int level) {
        const int folder = fd.get();
        DIR* listing = ::fdopendir(folder);
        if (!listing) return std::nullopt;
        fd.release();
        const std::unique_ptr<DIR, int (*)(DIR*)> owned(listing, ::closedir);
        while (const dirent* item = ::readdir(listing)) {
            const std::string_view name = item->d_name;
            if (name == "." || name == "..") continue;
            if (++entries > bounds.mostEntries) {
                UserFolderLook look = found(UserFileError::tooLarge, path);
                look.tooManyEntries = true;
                return look;
            }
            struct stat info {};
            // Followed, as the library follows it; a link that leads nowhere (or in a loop) is an open that
            // fails at once.
            if (::fstatat(folder, item->d_name, &info, bounds.ownEntriesOnly ? AT_SYMLINK_NOFOLLOW : 0) != 0)
                continue;
            if (auto look = entry(folder, item->d_name, path / name, relative / name, info, level))
                return look;
        }
        return std::nullopt;
    }
};

} // namespace

bool UserFolderLook::harmless() const {
    return error == UserFileError::none || error == UserFileError::missing ||
           error == UserFileError::unreadable;
}

std::string UserFolderLook::problem() const {
    if (error == UserFileError::none) return {};
    if (tooManyEntries) return "holds more entries than Velto looks over";
    UserFile file;
    file.error = error;
    file.type = type;
    file.errnoValue = errnoValue;
    return file.problem();
}

UserFolderLook lookOverUserFiles(const std::filesystem::path& path, const UserFolderBounds& bounds) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        const int error = path.empty() ? ENOENT : errno;
        if (error == ENOENT || error == ENOTDIR) return found(UserFileError::missing, path, 0, error);
        return found(UserFileError::unreadable, path, 0, error);
    }
    Walk walk{bounds};
    if (auto look = walk.entry(AT_FDCWD, path.c_str(), path, {}, info, 0)) return std::move(*look);
    return {};
}

UserFolderLook lookOverUserFilesWithin(const std::filesystem::path& path, const UserFolderBounds& bounds,
                                       std::chrono::milliseconds wait) {
    return answerWithin<UserFolderLook>(
        "look " + path.string(), wait, [path, bounds] { return lookOverUserFiles(path, bounds); },
        [path](UserFileError error, int errnoValue) { return found(error, path, 0, errnoValue); });
}

} // namespace velto
