#include "VeltoCore/base/ProcessEnvironment.h"

#include <cstdlib>
#include <map>
#include <mutex>

extern char** environ;

namespace velto {

namespace {

struct Recorded {
    std::mutex lock;
    // Each name changed here, with the user's value (none: the user did not have it).
    std::map<std::string, std::optional<std::string>> user;
};

Recorded& recorded() {
    static Recorded instance;
    return instance;
}

// Under the lock.
void keepUsersValue(Recorded& state, const std::string& name) {
    if (state.user.contains(name)) return;
    const char* value = ::getenv(name.c_str());
    state.user.emplace(name, value ? std::optional<std::string>(value) : std::nullopt);
}

std::string nameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

} // namespace

void ChildEnvironment::set(const std::string& name, const std::string& value) {
    std::erase_if(entries_, [&](const std::string& entry) { return nameOf(entry) == name; });
    entries_.push_back(name + "=" + value);
}

char** ChildEnvironment::envp() {
    pointers_.clear();
    for (auto& entry : entries_)
        pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
}

std::optional<std::string> ChildEnvironment::get(const std::string& name) const {
    for (const auto& entry : entries_)
        if (nameOf(entry) == name) return entry.substr(name.size() + 1);
    return std::nullopt;
}

void ProcessEnvironment::setForThisProcess(const std::string& name, const std::string& value) {
    auto& state = recorded();
    const std::lock_guard hold(state.lock);
    keepUsersValue(state, name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ProcessEnvironment::unsetForThisProcess(const std::string& name) {
    auto& state = recorded();
    const std::lock_guard hold(state.lock);
    keepUsersValue(state, name);
    ::unsetenv(name.c_str());
}

void ProcessEnvironment::restoreForThisProcess(const std::string& name) {
    auto& state = recorded();
    const std::lock_guard hold(state.lock);
    const auto found = state.user.find(name);
    if (found == state.user.end()) return;
    if (found->second)
        ::setenv(name.c_str(), found->second->c_str(), 1);
    else
        ::unsetenv(name.c_str());
    state.user.erase(found);
}

std::optional<std::string> ProcessEnvironment::takeForGood(const std::string& name) {
    auto& state = recorded();
    const std::lock_guard hold(state.lock);
    std::optional<std::string> value;
    if (const char* set = ::getenv(name.c_str())) value = set;
    // Nothing kept: no child gets it back.
    state.user.erase(name);
    ::unsetenv(name.c_str());
    return value;
}

std::optional<std::string> ProcessEnvironment::userValue(const std::string& name) {
    auto& state = recorded();
    const std::lock_guard hold(state.lock);
    if (const auto found = state.user.find(name); found != state.user.end()) return found->second;
    const char* value = ::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

ChildEnvironment ProcessEnvironment::forChildren() {
    auto& state = recorded();
    const std::lock_guard hold(state.lock);
    ChildEnvironment out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        if (!state.user.contains(nameOf(text))) out.entries_.push_back(std::move(text));
    }
    for (const auto& [name, value] : state.user)
        if (value) out.entries_.push_back(name + "=" + *value);
    return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> ProcessEnvironment::userValues() {
    auto& state = recorded();
    const std::lock_guard hold(state.lock);
    return {state.user.begin(), state.user.end()};
}

} // namespace velto
