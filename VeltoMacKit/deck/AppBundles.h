#pragma once

// The desktop's installed applications as the app resolver needs them: what opens as an application at a
// path, and where the application with a given identifier is installed.

#include <cstdint>
#include <optional>
#include <string>

namespace velto {

class AppBundles {
public:
    // An application's file, opened.
    struct Bundle {
        // None for a file that is no installed application.
        std::optional<std::string> identifier;
        // The name in the user's language, when the file has one of its own.
        std::optional<std::string> localizedDisplayName;
        std::optional<std::string> displayName;
        std::optional<std::string> name;
        // Why the desktop would not open it as this computer is set up, as a clause ("it runs in a terminal,
        // and no terminal is installed"); none when it would.
        std::optional<std::string> cannotOpen = std::nullopt;
        bool operator==(const Bundle&) const = default;
    };

    // An answer, and whether it was told now: not when the files it comes from did not answer in time (a
    // folder on a network mount that stalls); `answer` is then what was known before, and the question is
    // asked again at the next call.
    template <class Answer> struct Told {
        Answer answer;
        bool told = true;
    };

    virtual ~AppBundles() = default;

    // The application at `path`, or none when nothing there opens as one.
    virtual std::optional<Bundle> open(const std::string& path) = 0;
    // The file of the installed application with this identifier, or none.
    virtual std::optional<std::string> applicationPath(const std::string& bundleID) = 0;
    // The extension (without the dot, letter case counting) an application's file must have.
    virtual std::string applicationExtension() const = 0;
    // A number that changes whenever the answers above may have changed; none when that cannot be told, and
    // every answer may differ from the last.
    virtual std::optional<uint64_t> generation() { return std::nullopt; }
    // open() and applicationPath(), saying whether they could tell.
    virtual Told<std::optional<Bundle>> openTold(const std::string& path) { return {open(path)}; }
    virtual Told<std::optional<std::string>> applicationPathTold(const std::string& bundleID) {
        return {applicationPath(bundleID)};
    }
};

} // namespace velto
