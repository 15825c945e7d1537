#pragma once

// Velto changes a few of its own environment variables for the libraries it loads (an X authority file that
// cannot be read, a cursor path without a folder that holds the GUI thread, Qt's caches). Those changes are
// Velto's alone: a program it starts gets the user's environment. Every such change goes through here, which
// keeps the user's value of each name the first time it is changed, and every way Velto starts a program
// takes its environment from forChildren() (or, where a library builds it, from userValues()).
//
// setenv and getenv are not safe against one another: the changes are made on the GUI thread while the
// application starts, before the threads that read the environment (Qt's, GIO's, the launchers') are running
// or before they start a program, and they are never put back once those run. Velto's own readers of a name
// it may change take the user's value from userValue(). The changes and forChildren()'s copy hold one lock,
// so a launch never reads a half-made change; a library's own getenv on another thread is not covered and
// must not race a change.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto {

// The environment a started program gets: this process's own, with every name Velto changed back to the
// user's value, or absent where the user had none. Its entries live as long as it does.
class ChildEnvironment {
public:
    // Adds or replaces one variable for this child only.
    void set(const std::string& name, const std::string& value);
    // Null-terminated NAME=value entries, for posix_spawn, exec or g_spawn; valid until this changes or goes.
    char** envp();
    std::optional<std::string> get(const std::string& name) const;

private:
    friend class ProcessEnvironment;
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

class ProcessEnvironment {
public:
    // Sets `name` for Velto's own use; the user's value (or that there was none) is kept the first time.
    static void setForThisProcess(const std::string& name, const std::string& value);
    // Unsets `name` for Velto's own use; the user's value is kept the first time.
    static void unsetForThisProcess(const std::string& name);
    // Puts `name` back as the user had it; it is Velto's to change again later. Only while no other thread
    // may read the environment.
    static void restoreForThisProcess(const std::string& name);
    // Takes `name` out of the environment for good, this process's and every program's it starts (a value
    // handed to Velto alone, as a session's startup id is); its value, none where it was not set.
    static std::optional<std::string> takeForGood(const std::string& name);
    // The user's value of `name`: as it was before Velto changed it, or as it is where Velto did not.
    static std::optional<std::string> userValue(const std::string& name);

    // What a program Velto starts gets.
    static ChildEnvironment forChildren();
    // Each name Velto changed, with the user's value or none: for a launcher that starts from the current
    // environment and takes changes (GIO's launch context).
    static std::vector<std::pair<std::string, std::optional<std::string>>> userValues();
};

} // namespace velto
