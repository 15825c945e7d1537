#pragma once

// One desktop entry read from its own file, judged as GIO judges it, without GIO: every GDesktopAppInfo, even
// one made from a key file, first reads all application folders into GIO's index, which never ends when a
// link in them leads back up or to "/" (GLib 2.74). Reading one entry costs one bounded read of that file.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

typedef struct _GKeyFile GKeyFile;
typedef struct _GIcon GIcon;

namespace velto {

class DesktopEntryFile {
public:
    // An entry larger than this is no desktop entry: it is not read.
    static constexpr size_t maxBytes = 1 << 20;

    // The key file at `path` (links followed): none unless it is a regular file of at most maxBytes that
    // parses. It is opened once and checked on its descriptor, so a pipe or device put there is never read.
    static std::optional<DesktopEntryFile> read(const std::string& path);

    // Whether GIO would take it as an application: "Desktop Entry" is its first group, its Type is
    // "Application", and the programs of its TryExec and of its Exec line (where given) are found.
    bool isApplication() const;
    // A boolean key of the "Desktop Entry" group; false when absent or no boolean.
    bool flag(const char* key) const;
    std::optional<std::string> string(const char* key) const;
    // The value for the user's language, else the plain one.
    std::optional<std::string> localeString(const char* key) const;
    // Whether the key has a value for the user's language.
    bool hasLocalized(const char* key) const;
    // The icon as GIO makes it from the Icon key: a file for an absolute path, else a themed icon (with a
    // ".png", ".svg" or ".xpm" ending dropped); none without one. Owned by the caller.
    GIcon* icon() const;

private:
    struct Free {
        void operator()(GKeyFile* keys) const;
    };
    explicit DesktopEntryFile(std::unique_ptr<GKeyFile, Free> keys);

    std::unique_ptr<GKeyFile, Free> keys_;
};

} // namespace velto
