#pragma once

// The phone's memory of one paired desktop: its identifier, our own identifier and the pairing key.

#include "VeltoCore/base/IdempotencyKey.h"
#include "security/SymmetricKey.h"

#include <filesystem>
#include <iosfwd>
#include <optional>

namespace velto {

struct PhoneKey {
    IdempotencyKey desktopDeviceID;
    IdempotencyKey phoneDeviceID;
    // Empty until loaded or paired.
    SymmetricKey key{std::span<const uint8_t>{}};

    bool operator==(const PhoneKey&) const = default;
    // Names the two identifiers; the key stays out.
    friend void PrintTo(const PhoneKey& key, std::ostream* os);
};

// One small JSON file, mode 0600 in a 0700 folder, written atomically (temp file, fsync, rename). A file
// that is a symlink or that group or others may read or write is refused, never repaired.
struct PhoneKeyFile {
    // $XDG_STATE_HOME/velto-phone/key, else ~/.local/state/velto-phone/key.
    static std::filesystem::path defaultPath();

    // Throws PhoneError: badKeyFile (missing, unreadable, malformed) or unsafeKeyFile.
    static PhoneKey load(const std::filesystem::path& path);
    // Creates the folder (0700) when missing. Throws PhoneError::keyFileNotSaved, or unsafeKeyFile when the
    // path is a symlink.
    static void save(const std::filesystem::path& path, const PhoneKey& key);
};

} // namespace velto
