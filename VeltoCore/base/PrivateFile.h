#pragma once

// Small files only their owner may read (keys, settings, the ready file), replaced in one step: a reader sees
// the old content or the new, never a mix, and a crash leaves one of the two. And the folders they live in:
// the user's own, which nobody else may write to, with the files in them opened only as the user's own.

#include "VeltoCore/base/FileDescriptor.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// Whether the folder is synced after the rename, so that the new name itself survives a crash.
enum class FolderSync { yes, no };

// Writes `bytes` to a new file of mode 0600 beside `name` in the open folder `folder`, syncs it and renames
// it over `name` (a link standing there is replaced, never written through). 0, or the errno of the step that
// failed; the temporary file is then gone and `name` untouched.
int writePrivateFile(int folder, const std::string& name, std::string_view bytes,
                     FolderSync sync = FolderSync::yes);
// The same for a path whose folder exists, reached as HeldPath reaches it.
int writePrivateFile(const std::filesystem::path& path, std::string_view bytes,
                     FolderSync sync = FolderSync::yes);

// Narrows the open file `fd` to 0600 when it is this user's and a hand edit (or an older version) let its
// group or others in; a file of another user's is left as it is. False when the file is not this user's, or
// it could not be narrowed.
bool keepToOwner(int fd);

// A folder of this user's own that nobody else may write to, open; or why it is not one.
struct PrivateFolder {
    FileDescriptor fd;
    // Empty when `fd` is open; else what the folder is, to follow its path in a sentence: "belongs to another
    // user (uid 1001)", "is a symbolic link".
    std::string problem;
    // The errno behind the problem: the system's own where it gave one (ENOSPC, EROFS, EACCES, ELOOP),
    // ENOTDIR for something else in a folder's place, EPERM for a folder of another user's or one shared.
    int error = 0;
    explicit operator bool() const { return bool(fd); }
};

// Makes `folder` and any missing parents, each new one 0700, and opens it, never through a link in its own
// place nor on the way below the nearest folder that exists (HeldPath::makeFolder). One of this user's that
// was looser is narrowed to 0700 through that descriptor (and noted for takeNarrowedFolders); one of another
// user's, one shared on purpose (sticky and open to others' writes), a link, or anything but a folder is
// refused.
PrivateFolder openPrivateFolder(const std::filesystem::path& folder);
// The same for the folder `name` in the open folder `parent`, made 0700 when missing: reached through that
// descriptor, so whatever stands at the parent's path by now plays no part. `shownAs` names it in sentences.
PrivateFolder openPrivateFolder(int parent, const std::string& name, const std::filesystem::path& shownAs);

// A regular file of this user's own, open, or the errno that kept it from being one: the open's own (ENOENT:
// there is none; ELOOP: a link stands there), EISDIR for a folder, EPERM for anything else that is not a
// regular file of this user's, or EMLINK for one with a second name (a hard link: writing to it, or narrowing
// it, reaches that other file too).
struct OwnFile {
    FileDescriptor fd;
    int error = 0;
    explicit operator bool() const { return bool(fd); }
};

// Whether a folder made or opened for Velto's own files is narrowed to 0700 (its settings, keys, logs), or
// only kept as this user's own as it is (a folder others' programs of this user's look in, as the icons').
enum class Narrow { yes, no };

// The one way Velto makes its own folders and files: a path in (or below) a folder that was checked once
// and is held open. Everything below is reached from that descriptor alone, one part at a time or with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), following no link on the way, so that whatever stands at
// the folder's path by now, or is put in the place of a folder below it meanwhile (a link to another user's
// folder), plays no part. Shown by its own path in sentences.
//
// A plain path is held at each use from the nearest folder on it that exists: the path itself, or the
// nearest folder above it when parts are missing, which must be this user's own or root's (a link there, set
// up by the user, is followed; the folder it leads to is what is checked). The missing parts are then made
// below it as above.
class HeldPath {
public:
    HeldPath(std::filesystem::path path);
    HeldPath(const char* path)
        : HeldPath(std::filesystem::path(path)) {}
    // The open folder `folder` itself, shown as `shownAs`.
    HeldPath(std::shared_ptr<const FileDescriptor> folder, std::filesystem::path shownAs);

    HeldPath operator/(const std::string& name) const;
    const std::filesystem::path& shown() const { return shown_; }

    // This path as a folder, opened: missing parts are made 0700 one at a time, each part below the held
    // folder must be a folder of this user's own, and the folder itself is then kept as openPrivateFolder
    // keeps one (`narrow`: yes); or (no) only as the user's own or root's, as it is, and for a plain path one
    // that exists may be reached through a link. Its problem names the part refused.
    PrivateFolder makeFolder(Narrow narrow = Narrow::yes) const;
    // Replaces the file at this path as writePrivateFile does; its folder must exist (ENOENT otherwise), and
    // is reached as above (ELOOP: a link on the way; EPERM: a folder of another user's).
    int writeFile(std::string_view bytes, FolderSync sync = FolderSync::yes) const;
    // Opens the file at this path as openOwnFile does, its folder reached as above.
    OwnFile openFile(int flags) const;
    // Removes the file at this path (a link there is removed, never followed), its folder reached as above:
    // 0, or the errno (ENOENT: nothing was there).
    int removeFile() const;

    // For a look that opens nothing and makes nothing (a stat for a change stamp): the folder to look from
    // (AT_FDCWD for a plain path) and the path from there.
    int lookFrom() const;
    const char* lookAt() const { return folder_ ? (below_.empty() ? "." : below_.c_str()) : shown_.c_str(); }

private:
    // The folder this path's file lives in, opened as above; or the errno that kept it.
    FileDescriptor openParent(int& error) const;

    std::shared_ptr<const FileDescriptor> folder_;
    // Below folder_, which is shown as heldAs_, when it is held; else empty.
    std::filesystem::path below_;
    std::filesystem::path heldAs_;
    std::filesystem::path shown_;
};

// As openPrivateFolder, for a path reached through a held folder; its sentences name the path shown.
PrivateFolder openPrivateFolder(const HeldPath& folder);

// For tests: openat2 taken as missing (as on kernels before 5.6), so that the part-by-part way is the one
// used; and a call after each part of a folder that HeldPath::makeFolder opened, before the next one is
// reached (a test puts a link in the place of what was just opened). Either off with false / an empty call.
namespace privatefileseams {
void pretendOpenat2Missing(bool missing);
void afterEachPart(std::function<void(const std::filesystem::path& shown)> call);
} // namespace privatefileseams

// The folders openPrivateFolder narrowed since the last call (the last 16 at most), each as a sentence for
// the log: "the folder /x/velto was open to others (mode 2770) - narrowed to 0700". Whichever open came
// first, a start says them all.
std::vector<std::string> takeNarrowedFolders();

// A folder above one of Velto's own that someone else can change, and how: "belongs to another user (uid
// 1001)", "is writable by others (mode 0775)".
struct FolderAbove {
    std::filesystem::path path;
    std::string problem;
};
// The folders from `folder`'s parent up to the root, as the path resolves now, that are not root's or this
// user's, or that others may write to without the sticky bit keeping them off this user's entries. Whoever
// controls one can put other folders in the place of those below it between starts. Only looked at.
std::vector<FolderAbove> foldersAboveOthersControl(const std::filesystem::path& folder);

// Opens `name` in the open folder `folder` with `flags` (O_CREAT makes it 0600), never through a link and
// never waiting on a pipe planted there, and keeps it only as a regular file of this user's own with one
// name, narrowed to 0600 when its group or others could reach it (one that cannot be narrowed is refused
// with the errno). O_TRUNC empties it only once it is known to be such a file.
OwnFile openOwnFile(int folder, const std::string& name, int flags);
// The same for a path, whose last part is never followed; its folder reached as HeldPath reaches it.
OwnFile openOwnFile(const std::filesystem::path& path, int flags);
// Why openOwnFile gave no file, as a clause: "it is a symbolic link", "No such file or directory".
std::string ownFileError(int error);

// Opens `name` in the open folder `folder` for appending over a run (a log), as openOwnFile would, except
// that a file others could reach is neither written to nor narrowed in place: narrowing closes nothing they
// opened meanwhile. One its group or others could open is kept as `aside` (replacing that, owner-only there)
// and one with a second name loses this name, the other left as it is; a fresh owner-only file takes `name`.
// `replaced` then says what was found and done, as a clause ("could be opened by others (mode 0644) - kept as
// x.prev.log"); else it is empty.
OwnFile openOwnLogFile(int folder, const std::string& name, const std::string& aside, std::string& replaced);

// Removes the folder `name` in the open folder `folder` and everything in it, reached from `folder` alone and
// following no link (a link is removed, never what it leads to), at most `levels` deep and `entries` entries
// in all. 0 once it is gone (or was not there), else the errno of what stopped it; what was not reached
// stays.
int removeFolderBeneath(int folder, const std::string& name, int levels, std::size_t entries);
// The same for what the open folder `folder` holds, which stays itself.
int emptyFolderBeneath(int folder, int levels, std::size_t& entries);

// Narrows `name` in the open folder `folder` to 0600 when it is a regular file of this user's own with one
// name that its group or others could reach, also one its owner may not read; never through a link.
void narrowToOwner(int folder, const std::string& name);

} // namespace velto
