#include "VeltoCore/base/PrivateFile.h"

#include "VeltoCore/base/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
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

int writePrivateFile(const std::filesystem::path& path, std::string_view bytes, FolderSync sync) {
    if (!path.has_filename()) return EINVAL;
    const std::filesystem::path parent = path.parent_path();
    const FileDescriptor folder(
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno;
    return writePrivateFile(folder.get(), path.filename().string(), bytes, sync);
}

} // namespace velto
