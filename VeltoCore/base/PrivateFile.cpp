#include "VeltoCore/base/PrivateFile.h"

#include "VeltoCore/base/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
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
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    return true;
}

namespace {

// Keeps `opened` only as a folder of this user's own that nobody else may write to, narrowed to 0700 through
// its descriptor when it was looser; `shownAs` names it in the sentence that notes the narrowing.
void keepPrivate(PrivateFolder& opened, const std::filesystem::path& shownAs) {
    struct stat info {};
    if (::fstat(opened.fd.get(), &info) != 0) {
        opened.problem = "cannot be looked at: " + errnoText(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        opened.problem = "is not a folder";
    } else if (info.st_uid != ::geteuid()) {
        opened.problem = fmt::format("belongs to another user (uid {})", info.st_uid);
    } else if ((info.st_mode & S_ISVTX) && (info.st_mode & 0022)) {
        // A folder made for everyone to keep things in (a temporary folder, when its owner runs Velto):
        // narrowing it would lock the others out.
        opened.problem = fmt::format("is shared with others (mode {:04o})", info.st_mode & 07777);
    } else if ((info.st_mode & 07777) != 0700) {
        // Through the descriptor, so never through a link put in its place meanwhile.
        if (::fchmod(opened.fd.get(), 0700) != 0) {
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

} // namespace

namespace {

PrivateFolder openPrivateFolder(const std::filesystem::path& folder, const std::filesystem::path& shownAs) {
    if (folder.empty()) return {{}, "is no folder"};
    // Missing parents are made owner-only; an existing one says nothing here, the open below does.
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        ::mkdir(built.c_str(), 0700);
    }
    PrivateFolder opened{
        FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), {}};
    if (!opened.fd) {
        opened.problem = openProblem(errno, AT_FDCWD, folder.c_str());
        return opened;
    }
    keepPrivate(opened, shownAs);
    return opened;
}

} // namespace

PrivateFolder openPrivateFolder(const std::filesystem::path& folder) {
    return openPrivateFolder(folder, folder);
}

PrivateFolder openPrivateFolder(const HeldPath& folder) {
    return openPrivateFolder(folder.reached(), folder.shown());
}

HeldPath::HeldPath(std::filesystem::path path)
    : shown_(path)
    , reached_(std::move(path)) {}

HeldPath::HeldPath(std::shared_ptr<const FileDescriptor> folder, std::filesystem::path shownAs)
    : folder_(std::move(folder))
    , shown_(std::move(shownAs)) {
    // The descriptor's own entry leads to the folder it holds, whatever its path has become; "." keeps that
    // entry from being the last part of a path, which is never followed where a link is refused.
    if (folder_ && *folder_) reached_ = fmt::format("/proc/self/fd/{}/.", folder_->get());
}

HeldPath HeldPath::operator/(const std::string& name) const {
    HeldPath below = *this;
    below.shown_ /= name;
    below.reached_ = reached_.filename() == "." ? reached_.parent_path() / name : reached_ / name;
    return below;
}

PrivateFolder openPrivateFolder(int parent, const std::string& name, const std::filesystem::path& shownAs) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return {{}, "is no folder"};
    ::mkdirat(parent, name.c_str(), 0700);
    PrivateFolder opened{
        FileDescriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), {}};
    if (!opened.fd) {
        opened.problem = openProblem(errno, parent, name.c_str());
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
    OwnFile opened{
        FileDescriptor(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)), 0};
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
    } else {
        if ((info.st_mode & 077) != 0) ::fchmod(opened.fd.get(), 0600);
        // Non-blocking only for the open, which a pipe in the file's place would have held up.
        if (!(flags & O_NONBLOCK))
            ::fcntl(opened.fd.get(), F_SETFL, ::fcntl(opened.fd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    if (opened.error != 0) opened.fd = FileDescriptor();
    return opened;
}

OwnFile openOwnFile(const std::filesystem::path& path, int flags) {
    if (!path.has_filename()) return {{}, EINVAL};
    const std::filesystem::path parent = path.parent_path();
    const FileDescriptor folder(
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return {{}, errno};
    return openOwnFile(folder.get(), path.filename().string(), flags);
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
            ::fchmod(opened.fd.get(), 0600);
            if (::renameat(folder, moved.c_str(), folder, aside.c_str()) != 0)
                ::unlinkat(folder, moved.c_str(), 0);
            replaced = fmt::format("could be opened by others (mode {:04o}) - kept as {}",
                                   info.st_mode & 07777, aside);
        }
        opened.fd = FileDescriptor();
    }
    opened.fd = FileDescriptor(::openat(
        folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!opened.fd) return {{}, errno};
    // The umask may have taken bits away.
    ::fchmod(opened.fd.get(), 0600);
    return opened;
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
    if (!path.has_filename()) return EINVAL;
    const std::filesystem::path parent = path.parent_path();
    const FileDescriptor folder(
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno;
    return writePrivateFile(folder.get(), path.filename().string(), bytes, sync);
}

} // namespace velto
