#pragma once

// The pieces of a posix_spawn call that the launchers of this folder share.

#include <csignal>
#include <spawn.h>
#include <string>
#include <vector>

namespace velto::spawnparts {

// Every signal back to its default action and nothing blocked, whatever this process has set up for itself,
// plus `flags` (a new process group or session).
struct Attributes {
    posix_spawnattr_t value;
    explicit Attributes(short flags) {
        posix_spawnattr_init(&value);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&value, &all);
        posix_spawnattr_setsigmask(&value, &none);
        posix_spawnattr_setflags(&value, short(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    }
    ~Attributes() { posix_spawnattr_destroy(&value); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// The program's path as its own name, then the arguments as they are, ending in a null pointer.
class ArgumentVector {
public:
    ArgumentVector(const std::string& executable, const std::vector<std::string>& arguments) {
        storage_.reserve(arguments.size() + 1);
        storage_.push_back(executable);
        storage_.insert(storage_.end(), arguments.begin(), arguments.end());
        for (auto& a : storage_)
            pointers_.push_back(a.data());
        pointers_.push_back(nullptr);
    }
    char* const* data() { return pointers_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

} // namespace velto::spawnparts
