#pragma once

// Small files only their owner may read (keys, settings, the ready file), replaced in one step: a reader sees
// the old content or the new, never a mix, and a crash leaves one of the two.

#include <filesystem>
#include <string>
#include <string_view>

namespace velto {

// Whether the folder is synced after the rename, so that the new name itself survives a crash.
enum class FolderSync { yes, no };

// Writes `bytes` to a new file of mode 0600 beside `name` in the open folder `folder`, syncs it and renames
// it over `name` (a link standing there is replaced, never written through). 0, or the errno of the step that
// failed; the temporary file is then gone and `name` untouched.
int writePrivateFile(int folder, const std::string& name, std::string_view bytes,
                     FolderSync sync = FolderSync::yes);
// The same for a path whose folder exists.
int writePrivateFile(const std::filesystem::path& path, std::string_view bytes,
                     FolderSync sync = FolderSync::yes);

// Narrows the open file `fd` to 0600 when it is this user's and a hand edit (or an older version) let its
// group or others in; a file of another user's is left as it is. False when the file is not this user's.
bool keepToOwner(int fd);

} // namespace velto
