// Serves a FUSE file system whose handlers repeat each call on a backing folder, most of them
// after passing a gate that a test can shut. Handlers run on libfuse's worker threads and find the
// shared state through the FUSE context; the test's thread changes the same state under its mutex.
// The constructor mounts and starts the loop. The destructor depends on its order: open the gate,
// wait for handles to close, unmount, join the loop, then free the mount.
#define FUSE_USE_VERSION 31

#include "tests/support/StalledMount.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace velto::test {

// The mutex guards `stalled`, `waiting` and `open`. The paths and `mount` are settled before the
// loop starts and only read after that, so handlers use them without locking.
struct StalledMount::State {
    std::filesystem::path backing;
    std::filesystem::path mountPoint;
    std::mutex mutex;
    std::condition_variable released;
    bool stalled = false;
    std::size_t waiting = 0;
    // Files and folders open on the mount.
    std::size_t open = 0;
    std::condition_variable allClosed;
    fuse* mount = nullptr;
    // Owner: this state, through its StalledMount, which ends the loop and joins it before the state goes.
    std::thread loop;

    // Holds the call while the mount is stalled.
    void gate() {
        std::unique_lock lock(mutex);
        // With the gate open the wait returns without giving up the mutex, so waiting() never sees
        // a call that merely passes through.
        ++waiting;
        released.wait(lock, [this] { return !stalled; });
        --waiting;
    }
    void opened() {
        std::lock_guard lock(mutex);
        ++open;
    }
    void closed() {
        std::lock_guard lock(mutex);
        if (--open == 0) allClosed.notify_all();
    }
};

namespace {

using State = StalledMount::State;

// Works only inside a FUSE handler, on the thread that runs it, as the context belongs to the
// current request.
State& state() {
    return *static_cast<State*>(fuse_get_context()->private_data);
}

// The backing file of a path on the mount, once the mount answers.
std::string backed(const char* path) {
    State& s = state();
    s.gate();
    // FUSE paths begin with a slash, so they are joined as text: "/tmp/b" and "/a/f" give
    // "/tmp/b/a/f". The path operator `/` would drop the backing folder before an absolute path.
    return (s.backing.string() + path);
}

// FUSE wants errors as negated errno values: a failed call with ENOENT (2) gives -2, while a byte
// count passes unchanged.
int result(int value) {
    return value < 0 ? -errno : value;
}

void* init(fuse_conn_info*, fuse_config* config) {
    // Nothing kept between calls: every look reaches the mount, as on a network folder.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    // Shows the backing files' own inode numbers instead of ones libfuse makes up.
    config->use_ino = 1;
    // Reads and writes bypass the page cache, so they reach the gate too.
    config->direct_io = 1;
    // What init returns becomes the context's private data, so it must hand back the same state
    // pointer.
    return fuse_get_context()->private_data;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = init;
    ops.getattr = [](const char* path, struct stat* info, fuse_file_info* file) {
        // An open file is looked at through its descriptor, which holds even after its name is
        // gone; backed() is not used here, so the gate is called directly.
        if (file) {
            state().gate();
            return result(::fstat(int(file->fh), info));
        }
        return result(::lstat(backed(path).c_str(), info));
    };
    ops.readlink = [](const char* path, char* buffer, size_t size) {
        // readlink adds no terminator, so one byte is kept for it: with size 5, "abcdef" comes
        // back as "abcd".
        const ssize_t n = ::readlink(backed(path).c_str(), buffer, size - 1);
        if (n < 0) return -errno;
        buffer[n] = '\0';
        return 0;
    };
    ops.mkdir = [](const char* path, mode_t mode) { return result(::mkdir(backed(path).c_str(), mode)); };
    ops.unlink = [](const char* path) { return result(::unlink(backed(path).c_str())); };
    ops.rmdir = [](const char* path) { return result(::rmdir(backed(path).c_str())); };
    ops.symlink = [](const char* target, const char* path) {
        // The target is stored as given; only the link's own path is mapped to the backing folder.
        return result(::symlink(target, backed(path).c_str()));
    };
    ops.rename = [](const char* from, const char* to, unsigned int flags) {
        // Flags ask for variants such as not replacing a target, which plain rename cannot do.
        if (flags) return -EINVAL;
        return result(::rename(backed(from).c_str(), backed(to).c_str()));
    };
    ops.link = [](const char* from, const char* to) {
        return result(::link(backed(from).c_str(), backed(to).c_str()));
    };
    ops.chmod = [](const char* path, mode_t mode, fuse_file_info*) {
        return result(::chmod(backed(path).c_str(), mode));
    };
    ops.chown = [](const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
        return result(::lchown(backed(path).c_str(), uid, gid));
    };
    ops.truncate = [](const char* path, off_t size, fuse_file_info* file) {
        if (file) {
            state().gate();
            return result(::ftruncate(int(file->fh), size));
        }
        return result(::truncate(backed(path).c_str(), size));
    };
    ops.utimens = [](const char* path, const timespec times[2], fuse_file_info*) {
        return result(::utimensat(AT_FDCWD, backed(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
    };
    ops.open = [](const char* path, fuse_file_info* file) {
        const int fd = ::open(backed(path).c_str(), file->flags | O_CLOEXEC);
        if (fd < 0) return -errno;
        file->fh = uint64_t(fd);
        // Counted only after success, because a failed open gets no matching release.
        state().opened();
        return 0;
    };
    ops.create = [](const char* path, mode_t mode, fuse_file_info* file) {
        const int fd = ::open(backed(path).c_str(), file->flags | O_CREAT | O_CLOEXEC, mode);
        if (fd < 0) return -errno;
        file->fh = uint64_t(fd);
        state().opened();
        return 0;
    };
    ops.read = [](const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
        state().gate();
        return int(result(int(::pread(int(file->fh), buffer, size, offset))));
    };
    ops.write = [](const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
        state().gate();
        return int(result(int(::pwrite(int(file->fh), buffer, size, offset))));
    };
    ops.statfs = [](const char* path, struct statvfs* info) {
        return result(::statvfs(backed(path).c_str(), info));
    };
    ops.release = [](const char*, fuse_file_info* file) {
        ::close(int(file->fh));
        state().closed();
        return 0;
    };
    // Does not wait itself: the listing does, in readdir, which opens the backing folder afresh.
    // It is still counted, to match releasedir.
    ops.opendir = [](const char*, fuse_file_info*) {
        state().opened();
        return 0;
    };
    ops.releasedir = [](const char*, fuse_file_info*) {
        state().closed();
        return 0;
    };
    ops.fsync = [](const char*, int, fuse_file_info* file) {
        state().gate();
        return result(::fsync(int(file->fh)));
    };
    ops.readdir = [](const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                     fuse_readdir_flags) {
        DIR* folder = ::opendir(backed(path).c_str());
        if (!folder) return -errno;
        while (const dirent* entry = ::readdir(folder)) {
            struct stat info {};
            info.st_ino = entry->d_ino;
            // The directory entry's type is the file-type part of a mode shifted down 12 bits:
            // DT_DIR, 4, becomes 0040000, which is S_IFDIR.
            info.st_mode = mode_t(entry->d_type) << 12;
            // Offset 0 tells libfuse to take the whole listing in one call, which is why the
            // handler ignores the offset it is given.
            if (fill(buffer, entry->d_name, &info, 0, fuse_fill_dir_flags(0))) break;
        }
        ::closedir(folder);
        return 0;
    };
    ops.access = [](const char* path, int mask) { return result(::access(backed(path).c_str(), mask)); };
    return ops;
}

} // namespace

StalledMount::StalledMount(const std::filesystem::path& backing, const std::filesystem::path& mountPoint)
    : state_(std::make_shared<State>()) {
    state_->backing = backing;
    state_->mountPoint = mountPoint;
    std::error_code error;
    std::filesystem::create_directories(mountPoint, error);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return;
    static const fuse_operations ops = operations();
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "velto-stalled-mount");
    state_->mount = fuse_new(&args, &ops, sizeof ops, state_.get());
    fuse_opt_free_args(&args);
    if (!state_->mount) return;
    if (fuse_mount(state_->mount, mountPoint.c_str()) != 0) {
        // Cleared so that isAvailable() answers false and the destructor returns early.
        fuse_destroy(std::exchange(state_->mount, nullptr));
        return;
    }
    // Several workers serve the mount, so one call held at the gate does not keep others from
    // arriving and being counted.
    state_->loop = std::thread([mount = state_->mount] { fuse_loop_mt(mount, 0); });
}

StalledMount::~StalledMount() {
    // Calls held at the gate occupy workers, and the join below could not finish while they wait.
    release();
    if (!state_->mount) return;
    {
        // What a look left behind closes once it is let go; torn down under it, FUSE would keep its handles.
        std::unique_lock lock(state_->mutex);
        // Bounded: after ten seconds the teardown goes on even with handles still open.
        state_->allClosed.wait_for(lock, std::chrono::seconds(10), [this] { return state_->open == 0; });
    }
    // Only marks the loop as finished; workers blocked reading the device notice once the unmount
    // wakes them.
    fuse_exit(state_->mount);
    // Unmounted first, which ends the loop's reads of the FUSE device; fuse_unmount would close the device
    // while they still read it. It then only closes it.
    ::umount2(state_->mountPoint.c_str(), MNT_DETACH);
    // The workers use the mount object, so they must be gone before it is destroyed.
    if (state_->loop.joinable()) state_->loop.join();
    fuse_unmount(state_->mount);
    fuse_destroy(state_->mount);
}

bool StalledMount::isAvailable() const {
    return state_->mount != nullptr;
}

void StalledMount::stall() {
    std::lock_guard lock(state_->mutex);
    state_->stalled = true;
}

void StalledMount::release() {
    // Taking the gate's mutex keeps the change from falling between a call's check of the flag and
    // its sleep, where the wake-up would be lost.
    std::lock_guard lock(state_->mutex);
    state_->stalled = false;
    state_->released.notify_all();
}

std::size_t StalledMount::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting;
}

} // namespace velto::test
