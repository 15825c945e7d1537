#include "VeltoCore/base/PrivateFile.h"

#include "VeltoCore/base/FileDescriptor.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <memory>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velto {

namespace {

// "<name>.XXXXXX" with a fresh random suffix, created exclusively so that no other writer's file (nor a link
// planted there) is ever opened. Two writers of one file each get their own.
FileDescriptor createTemporary(int folder, const std::string& name, std::string& temporary, int& error) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
            error = errno != 0 ? errno : EIO;
            return FileDescriptor();
        }
        temporary = name + '.';
        for (unsigned char r : random)
            temporary += kLetters[r % (sizeof kLetters - 1)];
        FileDescriptor fd(
            ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) return fd;
        if (errno != EEXIST) {
            error = errno;
            return fd;
        }
    }
    error = EEXIST;
    return FileDescriptor();
}

int writeAll(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        written += std::size_t(n);
    }
    return 0;
}

std::mutex narrowedMutex;

// Under narrowedMutex.
std::vector<std::string>& narrowed() {
    static std::vector<std::string> lines;
    return lines;
}

void noteNarrowed(std::string line) {
    std::lock_guard lock(narrowedMutex);
    auto& lines = narrowed();
    if (lines.size() >= 16) lines.erase(lines.begin());
    lines.push_back(std::move(line));
}

} // namespace

int writePrivateFile(int folder, const std::string& name, std::string_view bytes, FolderSync sync) {
    std::string temporary;
    int error = 0;
    FileDescriptor file = createTemporary(folder, name, temporary, error);
    if (!file) return error;
    // The umask may have taken bits away; the mode is exactly 0600 whatever it is.
    if (::fchmod(file.get(), 0600) != 0) error = errno;
    if (error == 0) error = writeAll(file.get(), bytes);
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    if (const int closed = file.close(); error == 0) error = closed;
    if (error == 0 && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return error;
    }
    if (sync == FolderSync::yes) ::fsync(folder);
    return 0;
}

bool keepToOwner(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0;
}

namespace {

// Keeps `opened` only as a folder of this user's own that nobody else may write to, narrowed to 0700 through
// its descriptor when it was looser; `shownAs` names it in the sentence that notes the narrowing.
void keepPrivate(PrivateFolder& opened, const std::filesystem::path& shownAs) {
    struct stat info {};
    if (::fstat(opened.fd.get(), &info) != 0) {
        opened.error = errno;
        opened.problem = "cannot be looked at: " + errnoText(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        opened.error = ENOTDIR;
        opened.problem = "is not a folder";
    } else if (info.st_uid != ::geteuid()) {
        opened.error = EPERM;
        opened.problem = fmt::format("belongs to another user (uid {})", info.st_uid);
    } else if ((info.st_mode & S_ISVTX) && (info.st_mode & 0022)) {
        // A folder made for everyone to keep things in (a temporary folder, when its owner runs Velto):
        // narrowing it would lock the others out.
        opened.error = EPERM;
        opened.problem = fmt::format("is shared with others (mode {:04o})", info.st_mode & 07777);
    } else if ((info.st_mode & 07777) != 0700) {
        // Through the descriptor, so never through a link put in its place meanwhile.
        if (::fchmod(opened.fd.get(), 0700) != 0) {
            opened.error = errno;
            opened.problem = fmt::format("is open to others (mode {:04o}) and cannot be narrowed: {}",
                                         info.st_mode & 07777, errnoText(errno));
        } else {
            noteNarrowed(fmt::format("the folder {} was open to others (mode {:04o}) - narrowed to 0700",
                                     shownAs.string(), info.st_mode & 07777));
        }
    }
    if (!opened.problem.empty()) opened.fd = FileDescriptor();
}

// Why a folder could not be opened, from the open's errno and a look at what stands there.
std::string openProblem(int error, int folder, const char* name) {
    struct stat entry {};
    if (::fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode))
        return "is a symbolic link";
    if (error == ENOTDIR) return "is not a folder";
    return "cannot be opened: " + errnoText(error);
}

// Makes the folder `name` 0700 in `folder` unless something stands there: 0, or why it could not be made
// (a full disk, a read-only one), which is what an open that then finds nothing there is to say.
int madeOrThere(int folder, const char* name) {
    return ::mkdirat(folder, name, 0700) == 0 || errno == EEXIST ? 0 : errno;
}

} // namespace

namespace {

std::atomic<bool> openat2Missing{false};
std::mutex afterEachPartMutex;
// Under afterEachPartMutex.
std::function<void(const std::filesystem::path&)>& afterEachPartCall() {
    static std::function<void(const std::filesystem::path&)> call;
    return call;
}

void afterPart(const std::filesystem::path& shown) {
    std::function<void(const std::filesystem::path&)> call;
    {
        std::lock_guard lock(afterEachPartMutex);
        call = afterEachPartCall();
    }
    if (call) call(shown);
}

// The parts of a path below a held folder; false for one that would leave it (an absolute path, "..").
bool partsBelow(const std::filesystem::path& below, std::vector<std::string>& parts) {
    if (below.has_root_path()) return false;
    for (const auto& part : below) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return false;
        parts.push_back(name);
    }
    return true;
}

// Opens `below` beneath the open folder `folder` with `flags`, following no link on the way nor at its end
// and never leaving the folder: openat2 where the kernel has it, else one part at a time. An empty `below`
// is the folder itself. -1 with errno set when it cannot (ELOOP: a link on the way; EXDEV: a way out).
FileDescriptor openBeneath(int folder, const std::filesystem::path& below, int flags, mode_t mode = 0) {
    std::vector<std::string> parts;
    if (!partsBelow(below, parts)) {
        errno = EXDEV;
        return FileDescriptor();
    }
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (parts.empty()) return FileDescriptor(::openat(folder, ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)));
    if (!openat2Missing.load()) {
        open_how how{};
        how.flags = std::uint64_t(flags);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        std::string joined;
        for (const auto& part : parts)
            joined += (joined.empty() ? "" : "/") + part;
        const long fd = ::syscall(SYS_openat2, folder, joined.c_str(), &how, sizeof how);
        if (fd >= 0) return FileDescriptor(int(fd));
        // Only a link on the way (ELOOP) or a way out (EXDEV) is the path refused. Anything else goes the
        // way part by part, which tells what it is: a link opened as a folder says only "not a folder",
        // and a kernel without openat2, or a sandbox's filter that answers a call it does not know with
        // EPERM or ENOSYS, says nothing of the path at all.
        if (errno == ELOOP || errno == EXDEV) return FileDescriptor();
    }
    // A link where a folder is opened without following it is ELOOP, as openat2 has it elsewhere.
    const auto openPart = [](int at, const char* name, int partFlags, mode_t partMode) {
        FileDescriptor fd(::openat(at, name, partFlags, partMode));
        struct stat entry {};
        if (!fd && errno == ENOTDIR && (partFlags & O_DIRECTORY) &&
            ::fstatat(at, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode))
            errno = ELOOP;
        return fd;
    };
    FileDescriptor held;
    int at = folder;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        FileDescriptor next =
            openPart(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (!next) return next;
        held = std::move(next);
        at = held.get();
    }
    return openPart(at, parts.back().c_str(), flags, mode);
}

// The nearest folder on `path` that exists, held open, and the parts below it that do not; or why there is
// none to hold. The path itself is opened without following a link in its place when `followLast` is false
// (a folder of Velto's own, checked then by its caller); any folder opened above missing parts, or followed,
// must be this user's own or root's, as only they keep others from putting things on the way.
struct Nearest {
    FileDescriptor fd;
    std::filesystem::path at;
    std::filesystem::path missing;
    std::string problem;
    int error = 0;
};

Nearest holdNearest(const std::filesystem::path& path, bool followLast) {
    Nearest nearest;
    std::error_code ec;
    std::filesystem::path full = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
    if (ec) full = path;
    full = full.lexically_normal();
    if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
    nearest.at = full;
    // Bounded by the path's depth: each turn goes one part up, and the root is its own parent.
    for (;;) {
        const bool itself = nearest.missing.empty();
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (itself && !followLast ? O_NOFOLLOW : 0);
        nearest.fd = FileDescriptor(::open(nearest.at.c_str(), flags));
        if (nearest.fd) break;
        nearest.error = errno;
        if (nearest.error != ENOENT || nearest.at == nearest.at.parent_path() || !nearest.at.has_filename()) {
            const std::string why = openProblem(nearest.error, AT_FDCWD, nearest.at.c_str());
            nearest.problem = itself ? why : fmt::format("cannot be made: {} {}", nearest.at.string(), why);
            return nearest;
        }
        nearest.missing = nearest.at.filename() / nearest.missing;
        nearest.at = nearest.at.parent_path();
    }
    nearest.error = 0;
    if (nearest.missing.empty() && !followLast) return nearest;
    struct stat info {};
    if (::fstat(nearest.fd.get(), &info) != 0) {
        nearest.error = errno;
        nearest.problem = "cannot be looked at: " + errnoText(nearest.error);
    } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        nearest.error = EPERM;
        nearest.problem = nearest.missing.empty()
                              ? fmt::format("belongs to another user (uid {})", info.st_uid)
                              : fmt::format("cannot be made: {} belongs to another user (uid {})",
                                            nearest.at.string(), info.st_uid);
    }
    if (nearest.error != 0) nearest.fd = FileDescriptor();
    return nearest;
}

// Makes and opens `below` beneath the open folder `folder` (shown as `shownAs`) one part at a time: each
// missing part made 0700, each part opened with no link followed and kept only as a folder of this user's
// own, the last one then kept private when `narrow` says so.
PrivateFolder makeBeneath(int folder, const std::filesystem::path& below,
                          const std::filesystem::path& shownAs, Narrow narrow) {
    std::vector<std::string> parts;
    if (!partsBelow(below, parts)) return {{}, "is no folder", EINVAL};
    PrivateFolder opened{FileDescriptor(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}};
    if (!opened.fd) return {{}, "cannot be opened: " + errnoText(errno), errno};
    std::filesystem::path shown = shownAs;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const char* name = parts[i].c_str();
        shown /= parts[i];
        const int made = madeOrThere(opened.fd.get(), name);
        FileDescriptor next = openBeneath(opened.fd.get(), parts[i], O_RDONLY | O_DIRECTORY);
        std::string problem;
        int error = 0;
        struct stat info {};
        if (!next) {
            error = errno == ENOENT && made != 0 ? made : errno;
            problem = openProblem(error, opened.fd.get(), name);
        } else if (::fstat(next.get(), &info) != 0) {
            error = errno;
            problem = "cannot be looked at: " + errnoText(error);
        } else if (info.st_uid != ::geteuid()) {
            error = EPERM;
            problem = fmt::format("belongs to another user (uid {})", info.st_uid);
        }
        if (!problem.empty()) {
            opened.fd = FileDescriptor();
            opened.error = error;
            opened.problem = last ? problem : fmt::format("cannot be made: {} {}", shown.string(), problem);
            return opened;
        }
        opened.fd = std::move(next);
        afterPart(shown);
    }
    if (narrow == Narrow::yes) keepPrivate(opened, shownAs / below);
    return opened;
}

} // namespace

PrivateFolder openPrivateFolder(const std::filesystem::path& folder) {
    return HeldPath(folder).makeFolder();
}

PrivateFolder openPrivateFolder(const HeldPath& folder) {
    return folder.makeFolder();
}

HeldPath::HeldPath(std::filesystem::path path)
    : shown_(std::move(path)) {}

HeldPath::HeldPath(std::shared_ptr<const FileDescriptor> folder, std::filesystem::path shownAs)
    : folder_(std::move(folder))
    , heldAs_(shownAs)
    , shown_(std::move(shownAs)) {}

HeldPath HeldPath::operator/(const std::string& name) const {
    HeldPath below = *this;
    below.shown_ /= name;
    if (folder_) below.below_ /= name;
    return below;
}

PrivateFolder HeldPath::makeFolder(Narrow narrow) const {
    if (folder_) {
        if (!*folder_) return {{}, "cannot be opened: " + errnoText(EBADF), EBADF};
        if (below_.empty()) {
            // The held folder itself, checked when it was first opened: kept as it is asked for now.
            PrivateFolder opened{
                FileDescriptor(::openat(folder_->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}};
            if (!opened.fd) return {{}, "cannot be opened: " + errnoText(errno), errno};
            if (narrow == Narrow::yes) keepPrivate(opened, shown_);
            return opened;
        }
        return makeBeneath(folder_->get(), below_, heldAs_, narrow);
    }
    if (shown_.empty()) return {{}, "is no folder", EINVAL};
    // A folder of Velto's own is never reached through a link in its place; one it only keeps things in may
    // be, to one of this user's own or root's, as holdNearest checks.
    Nearest nearest = holdNearest(shown_, narrow == Narrow::no);
    if (!nearest.fd) return {{}, nearest.problem, nearest.error != 0 ? nearest.error : EPERM};
    if (nearest.missing.empty()) {
        PrivateFolder opened{std::move(nearest.fd), {}};
        if (narrow == Narrow::yes) keepPrivate(opened, shown_);
        return opened;
    }
    return makeBeneath(nearest.fd.get(), nearest.missing, nearest.at, narrow);
}

int HeldPath::lookFrom() const {
    return folder_ && *folder_ ? folder_->get() : AT_FDCWD;
}

FileDescriptor HeldPath::openParent(int& error) const {
    if (folder_) {
        if (below_.empty() || !*folder_) {
            error = EISDIR;
            return FileDescriptor();
        }
        FileDescriptor fd = openBeneath(folder_->get(), below_.parent_path(), O_RDONLY | O_DIRECTORY);
        if (!fd) error = errno;
        return fd;
    }
    if (!shown_.has_filename()) {
        error = EINVAL;
        return FileDescriptor();
    }
    Nearest nearest = holdNearest(shown_.parent_path().empty() ? "." : shown_.parent_path(), true);
    if (nearest.fd && !nearest.missing.empty()) nearest = {FileDescriptor(), {}, {}, {}, ENOENT};
    if (!nearest.fd) error = nearest.error != 0 ? nearest.error : ENOENT;
    return std::move(nearest.fd);
}

int HeldPath::writeFile(std::string_view bytes, FolderSync sync) const {
    int error = 0;
    const FileDescriptor folder = openParent(error);
    if (!folder) return error;
    return writePrivateFile(folder.get(), shown_.filename().string(), bytes, sync);
}

OwnFile HeldPath::openFile(int flags) const {
    int error = 0;
    const FileDescriptor folder = openParent(error);
    if (!folder) return {{}, error};
    return openOwnFile(folder.get(), shown_.filename().string(), flags);
}

int HeldPath::removeFile() const {
    int error = 0;
    const FileDescriptor folder = openParent(error);
    if (!folder) return error;
    return ::unlinkat(folder.get(), shown_.filename().c_str(), 0) == 0 ? 0 : errno;
}

namespace privatefileseams {
void pretendOpenat2Missing(bool missing) {
    openat2Missing = missing;
}
void afterEachPart(std::function<void(const std::filesystem::path& shown)> call) {
    std::lock_guard lock(afterEachPartMutex);
    afterEachPartCall() = std::move(call);
}
} // namespace privatefileseams

PrivateFolder openPrivateFolder(int parent, const std::string& name, const std::filesystem::path& shownAs) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return {{}, "is no folder", EINVAL};
    const int made = madeOrThere(parent, name.c_str());
    PrivateFolder opened{
        FileDescriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), {}};
    if (!opened.fd) {
        opened.error = errno == ENOENT && made != 0 ? made : errno;
        opened.problem = openProblem(opened.error, parent, name.c_str());
        return opened;
    }
    keepPrivate(opened, shownAs);
    return opened;
}

std::vector<std::string> takeNarrowedFolders() {
    std::lock_guard lock(narrowedMutex);
    return std::exchange(narrowed(), {});
}

std::vector<FolderAbove> foldersAboveOthersControl(const std::filesystem::path& folder) {
    std::vector<FolderAbove> found;
    std::error_code ec;
    // As the path resolves now: a link on the way is followed to the folders that really hold Velto's.
    const std::filesystem::path parent = folder.parent_path();
    std::filesystem::path above = std::filesystem::weakly_canonical(parent.empty() ? "." : parent, ec);
    if (ec || above.empty()) return found;
    // Bounded by the path's depth: each turn goes one part up, and the root is its own parent.
    for (;; above = above.parent_path()) {
        struct stat info {};
        if (::stat(above.c_str(), &info) == 0) {
            if (info.st_uid != 0 && info.st_uid != ::geteuid())
                found.push_back({above, fmt::format("belongs to another user (uid {})", info.st_uid)});
            else if ((info.st_mode & 0022) && !(info.st_mode & S_ISVTX))
                // A sticky folder (a temporary folder) lets nobody move or remove what is this user's.
                found.push_back(
                    {above, fmt::format("is writable by others (mode {:04o})", info.st_mode & 07777)});
        }
        if (above == above.parent_path()) break;
    }
    return found;
}

OwnFile openOwnFile(int folder, const std::string& name, int flags) {
    // Emptied only once it is known to be a file of this user's own with one name, never before.
    OwnFile opened{FileDescriptor(::openat(folder, name.c_str(),
                                           (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)),
                   0};
    if (!opened.fd) {
        opened.error = errno;
        return opened;
    }
    struct stat info {};
    if (::fstat(opened.fd.get(), &info) != 0) {
        opened.error = errno;
    } else if (S_ISDIR(info.st_mode)) {
        opened.error = EISDIR;
    } else if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        opened.error = EPERM;
    } else if (info.st_nlink > 1) {
        // Linked in while the folder was open to someone: another file of the user's, or of a group's.
        opened.error = EMLINK;
    } else if ((info.st_mode & 077) != 0 && ::fchmod(opened.fd.get(), 0600) != 0) {
        // Still open to others: not used as if it were narrowed.
        opened.error = errno;
    } else if ((flags & O_TRUNC) && ::ftruncate(opened.fd.get(), 0) != 0) {
        opened.error = errno;
    } else if (!(flags & O_NONBLOCK)) {
        // Non-blocking only for the open, which a pipe in the file's place would have held up.
        ::fcntl(opened.fd.get(), F_SETFL, ::fcntl(opened.fd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    if (opened.error != 0) opened.fd = FileDescriptor();
    return opened;
}

OwnFile openOwnFile(const std::filesystem::path& path, int flags) {
    return HeldPath(path).openFile(flags);
}

std::string ownFileError(int error) {
    if (error == ELOOP) return "it is a symbolic link";
    if (error == EPERM) return "it is not a file of this user's own";
    if (error == EMLINK) return "it has a second name (a hard link)";
    return errnoText(error);
}

OwnFile openOwnLogFile(int folder, const std::string& name, const std::string& aside, std::string& replaced) {
    replaced.clear();
    OwnFile opened{FileDescriptor(::openat(folder, name.c_str(),
                                           O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
                   0};
    if (!opened.fd && errno != ENOENT) return {{}, errno};
    if (opened.fd) {
        struct stat info {};
        if (::fstat(opened.fd.get(), &info) != 0) return {{}, errno};
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return {{}, EPERM};
        const bool secondName = info.st_nlink > 1;
        if (!secondName && (info.st_mode & 077) == 0) {
            ::fcntl(opened.fd.get(), F_SETFL, ::fcntl(opened.fd.get(), F_GETFL) & ~O_NONBLOCK);
            return opened;
        }
        // Taken out of the way under a name of its own first, so that what goes is the file looked at.
        std::string moved;
        int error = 0;
        if (FileDescriptor placeholder = createTemporary(folder, name, moved, error); !placeholder)
            return {{}, error};
        struct stat now {};
        if (::renameat(folder, name.c_str(), folder, moved.c_str()) != 0) {
            error = errno;
            ::unlinkat(folder, moved.c_str(), 0);
            return {{}, error};
        }
        if (::fstatat(folder, moved.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != info.st_dev ||
            now.st_ino != info.st_ino) {
            // Something else took its place meanwhile: put back, and nothing is written.
            ::renameat2(folder, moved.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
            return {{}, EAGAIN};
        }
        if (secondName) {
            ::unlinkat(folder, moved.c_str(), 0);
            replaced = "has a second name (a hard link) - that name is left as it is";
        } else {
            // Kept for its owner, no more open to others than the fresh one; nobody can open it anew.
            const int narrowing = ::fchmod(opened.fd.get(), 0600) == 0 ? 0 : errno;
            if (::renameat(folder, moved.c_str(), folder, aside.c_str()) != 0)
                ::unlinkat(folder, moved.c_str(), 0);
            replaced = fmt::format("could be opened by others (mode {:04o}) - kept as {}{}",
                                   info.st_mode & 07777, aside,
                                   narrowing == 0 ? std::string()
                                                  : ", still open to others: it cannot be narrowed (" +
                                                        errnoText(narrowing) + ")");
        }
        opened.fd = FileDescriptor();
    }
    opened.fd = FileDescriptor(::openat(
        folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!opened.fd) return {{}, errno};
    // The umask may have taken bits away.
    if (::fchmod(opened.fd.get(), 0600) != 0) return {{}, errno};
    return opened;
}

namespace {

// The names in the open folder `folder`, at most `budget` of them: 0, or E2BIG past the budget, or the
// listing's own errno.
int namesIn(int folder, std::vector<std::string>& names, std::size_t& budget) {
    FileDescriptor listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
    if (!listing) return errno;
    listed.release();
    const std::unique_ptr<DIR, int (*)(DIR*)> owned(listing, ::closedir);
    errno = 0;
    while (const dirent* item = ::readdir(listing)) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        if (budget == 0) return E2BIG;
        --budget;
        names.emplace_back(name);
    }
    return errno;
}

// Removes `name` in `folder`: a file or link at once, a folder with what it holds.
int removeEntry(int folder, const std::string& name, int levels, std::size_t& entries) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR) return errno;
    if (levels < 0) return ELOOP;
    FileDescriptor below(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!below) return errno;
    if (const int error = emptyFolderBeneath(below.get(), levels, entries); error != 0) return error;
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

} // namespace

int emptyFolderBeneath(int folder, int levels, std::size_t& entries) {
    std::vector<std::string> names;
    if (const int error = namesIn(folder, names, entries); error != 0) return error;
    for (const auto& name : names)
        if (const int error = removeEntry(folder, name, levels - 1, entries); error != 0) return error;
    // Seen empty: nothing came in meanwhile.
    std::vector<std::string> left;
    std::size_t once = 1;
    if (const int error = namesIn(folder, left, once); error != 0) return error;
    return left.empty() ? 0 : ENOTEMPTY;
}

int removeFolderBeneath(int folder, const std::string& name, int levels, std::size_t entries) {
    return removeEntry(folder, name, levels, entries);
}

void narrowToOwner(int folder, const std::string& name) {
    // A path descriptor opens even what its owner may not read, and never follows a link.
    const FileDescriptor entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!entry || ::fstat(entry.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        info.st_nlink > 1 || (info.st_mode & 077) == 0)
        return;
    // fchmod refuses a path descriptor; its name under /proc reaches the same file.
    ::chmod(fmt::format("/proc/self/fd/{}", entry.get()).c_str(), 0600);
}

int writePrivateFile(const std::filesystem::path& path, std::string_view bytes, FolderSync sync) {
    return HeldPath(path).writeFile(bytes, sync);
}

} // namespace velto
