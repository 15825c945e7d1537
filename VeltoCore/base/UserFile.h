#pragma once

// Every file Velto reads from the user's folders (home, the XDG config, data, cache and state folders, the
// folders of $XDG_DATA_DIRS, the runtime folder) is read here. What stands at such a path is outside input: a
// pipe, a socket, a device, a link to /dev/zero, a sparse file of gigabytes, a file that grows while it is
// read, a file on a network folder that no longer answers. Only a regular file is read: opened without
// waiting on a pipe or a device, checked on the descriptor it is then read from, and read no further than the
// caller's bound, whatever size it claims.
//
// An open on a network folder that stalls waits in the kernel however it is asked. A thread that must not
// wait (Qt's GUI thread) reads through readUserFileWithin, which reads on a thread of its own and waits only
// so long. A library that would open the file by name itself (Qt's icon loader, GLib's key files) is handed
// the bytes read here instead.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace velto {

enum class UserFileError {
    none,
    // Nothing stands at the path, or a folder on its way is missing.
    missing,
    // A folder, pipe, socket or device stands there (also at the end of a link), or a link where none is
    // followed.
    notRegular,
    // More bytes than the caller's bound, by the size it gave or by what was read.
    tooLarge,
    // The open or a read failed otherwise (no permission, an I/O error); `errnoValue` says how.
    unreadable,
    // The read did not end within the caller's wait (a network folder that stalls): cannot tell, ask again.
    stalled,
};

// A read's answer: the file's bytes, or why there are none.
struct UserFile {
    std::string bytes;
    UserFileError error = UserFileError::none;
    // The errno behind `missing`, `unreadable` and a refused link; else 0.
    int errnoValue = 0;
    // The file type seen (S_IFIFO, S_IFCHR, …) for `notRegular`; else 0.
    mode_t type = 0;

    explicit operator bool() const { return error == UserFileError::none; }
    // Why there are no bytes, as a clause to follow the path in a log line: "is a pipe, not a file",
    // "is larger than 1048576 bytes", "did not answer within 1000 ms". Empty when the file was read.
    std::string problem() const;
};

// Whether a link at the last part of the name is followed.
enum class LastLink { follow, refuse };

// Reads the file at `path`, at most `maxBytes` of it, on this thread. Never waits on a pipe or a device; an
// open in a folder that stalls does wait, so a thread that must not wait uses readUserFileWithin.
UserFile readUserFile(const std::filesystem::path& path, std::size_t maxBytes,
                      LastLink last = LastLink::follow);

// The same for `name` relative to the open folder `folder` (AT_FDCWD: the working folder).
UserFile readUserFileAt(int folder, const std::filesystem::path& name, std::size_t maxBytes,
                        LastLink last = LastLink::follow);

// The same checks and bound for a file already open (say by openOwnFile), read from its current offset. The
// descriptor stays the caller's.
UserFile readOpenUserFile(int fd, std::size_t maxBytes);

// The same into a buffer of the caller's (a wiped one, for keys): `resize(n)` makes it n bytes long, keeping
// what it holds, and gives where it starts. It ends as long as what was read; the answer's own bytes stay
// empty.
UserFile readOpenUserFile(int fd, std::size_t maxBytes, const std::function<char*(std::size_t)>& resize);

// How long readUserFileWithin waits unless told otherwise: longer than any answering disk takes for a small
// file, short enough that a window that waits this long once still answers.
inline constexpr std::chrono::milliseconds kUserFileWait{750};

// readUserFile run on a reader thread while the caller waits: until the read has been held in the kernel (a
// folder that stalls) for `wait`; time the read spends running, or waiting for a CPU on a busy machine, does
// not count, up to kLongestWorkWait in all (HeldWait.h). Past it the answer is `stalled` and the read is
// left to end on its own thread (it owns copies of all it uses). While such a read of the same path is still
// stuck, or too many reads are, the answer is `stalled` at once, without waiting again.
UserFile readUserFileWithin(const std::filesystem::path& path, std::size_t maxBytes,
                            std::chrono::milliseconds wait = kUserFileWait, LastLink last = LastLink::follow);

// Any other look at the user's files by name - a stat, a listing of a folder, several reads that make one
// answer - from a thread that must not wait: `look` runs on the reader thread while the caller waits, as
// readUserFileWithin does, and its answer comes back; none when it did not end within the wait (cannot
// tell: ask again later), or at once while the last look of the same `key` is still held. Past the wait
// `look` is left to end on the reader, so it owns copies of all it uses (and keeps what it finds itself, if
// it is to count when it ends). Reads and looks made inside `look` run there at once, within its wait.
template <class Look>
auto lookAtUserFilesWithin(const std::string& key, Look look, std::chrono::milliseconds wait = kUserFileWait)
    -> std::optional<decltype(look())>;

// How far a look over the user's files goes.
struct UserFolderBounds {
    // How many levels of folders are looked into: 1, the folder's own entries.
    int depth = 1;
    // The most entries looked at, over all levels; a folder that holds more is not vouched for.
    std::size_t mostEntries = 4096;
    // The largest file passed.
    std::size_t mostFileBytes = 1 << 20;
    // Which folders below the first are looked into, by their path relative to it; empty: every one.
    std::function<bool(const std::filesystem::path&)> lookInto;
    // For a folder of Velto's own, which a library fills by name: a link below the path is found rather
    // than followed (writing by its name would reach wherever it leads), and so is an entry of another
    // user's.
    bool ownEntriesOnly = false;
};

// What a look over a file, or a folder and what it holds, found: whether a library that opens what stands
// there by name would be held or fill its memory.
struct UserFolderLook {
    // none: everything there is a file within the bound, a folder, or a link that leads nowhere; missing:
    // nothing stands at the path; notRegular and tooLarge: the entry at `where`; tooLarge with `where` a
    // folder: it holds more entries than the bound; unreadable: the path itself cannot be looked at;
    // stalled: the look did not end within the wait.
    UserFileError error = UserFileError::none;
    std::filesystem::path where;
    // The file type seen at `where` for notRegular; the errno for unreadable.
    mode_t type = 0;
    int errnoValue = 0;
    bool tooManyEntries = false;

    // Whether a library may be left to open what stands there: it is fine, missing or unreadable (an open
    // that fails at once holds nothing).
    bool harmless() const;
    // What was found at `where`, as a clause to follow it in a log line: "is a pipe, not a file", "holds
    // more entries than Velto looks over", "did not answer in time". Empty when nothing was found.
    std::string problem() const;
};

// Looks over what stands at `path`, following links, on this thread: a file is checked by its type and size;
// a folder by each entry, and the folders in it to the bounds' depth. Nothing is opened but folders, and
// those without waiting on a pipe.
UserFolderLook lookOverUserFiles(const std::filesystem::path& path, const UserFolderBounds& bounds);

// The same on a reader thread while the caller waits, as readUserFileWithin.
UserFolderLook lookOverUserFilesWithin(const std::filesystem::path& path, const UserFolderBounds& bounds,
                                       std::chrono::milliseconds wait = kUserFileWait);

namespace detail {
// Runs `work` on the reader thread, waiting as lookAtUserFilesWithin says; whether it ended in time.
bool runOnReaderWithin(const std::string& key, std::chrono::milliseconds wait, std::function<void()> work);
} // namespace detail

template <class Look>
auto lookAtUserFilesWithin(const std::string& key, Look look, std::chrono::milliseconds wait)
    -> std::optional<decltype(look())> {
    using Answer = decltype(look());
    // Written on the reader, read here only once the look has ended in time.
    auto answer = std::make_shared<std::optional<Answer>>();
    if (!detail::runOnReaderWithin(key, wait,
                                   [answer, look = std::move(look)]() mutable { *answer = look(); }))
        return std::nullopt;
    return std::move(*answer);
}

} // namespace velto
