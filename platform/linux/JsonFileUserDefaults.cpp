#include "platform/linux/JsonFileUserDefaults.h"

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/ProcessEnvironment.h"
#include "VeltoCore/base/UserFile.h"
#include "VeltoCore/base/VeltoLog.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr Logger kDefaultsLog{kMacSubsystem, "defaults"};

// Far more than any settings Velto keeps; a file past it is not read (a sparse file of gigabytes would be
// read whole into memory on the GUI thread at the start).
constexpr std::size_t kMostSettingsBytes = 16 << 20;

bool isPlainFileName(const std::string& domain) {
    if (domain.empty() || domain.front() == '.') return false;
    for (char c : domain) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

} // namespace

fs::path JsonFileUserDefaults::defaultDirectory() {
    if (const auto config = ProcessEnvironment::userValue("XDG_CONFIG_HOME");
        config && config->starts_with('/'))
        return fs::path(*config) / "velto";
    return homeDirectory() / ".config" / "velto";
}

JsonFileUserDefaults::JsonFileUserDefaults(std::string domain, HeldPath directory)
    : JsonFileUserDefaults(std::move(domain), std::move(directory), Pacing{}) {}

JsonFileUserDefaults::JsonFileUserDefaults(std::string domain, HeldPath directory, Pacing pacing)
    : directory_(directory.shown())
    , place_(std::move(directory))
    , pacing_(pacing) {
    if (!isPlainFileName(domain)) throw UserDefaultsError::invalidDomain(domain);
    path_ = directory_ / (domain + ".json");
    load();
}

JsonFileUserDefaults::~JsonFileUserDefaults() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    save(Caller::flush);
}

void JsonFileUserDefaults::load() {
    struct stat entry {};
    // No folder yet: nothing to read, and the first save makes it.
    if (::fstatat(place_.lookFrom(), place_.lookAt(), &entry, AT_SYMLINK_NOFOLLOW) != 0 &&
        (errno == ENOENT || errno == ENOTDIR))
        return;
    // A folder someone else controls may hold settings put there by them: neither read nor written.
    const PrivateFolder folder = openPrivateFolder(place_);
    if (!folder) {
        keepInMemory(
            "its folder " + folder.problem,
            fmt::format("defaults: the folder {} {} - the settings are neither read from it nor saved "
                        "there; changes are kept in memory only",
                        directory_.string(), folder.problem));
        return;
    }
    const std::string name = path_.filename().string();
    const OwnFile file = openOwnFile(folder.fd.get(), name, O_RDONLY);
    if (!file) {
        if (file.error == ENOENT) return;
        // Only a file of this user's own is read: a link or a file of another user's is set aside too.
        moveAside(folder.fd.get(), ownFileError(file.error));
        return;
    }
    const UserFile read = readOpenUserFile(file.fd.get(), kMostSettingsBytes);
    if (!read) {
        // Kept aside for the user, whole: nothing Velto writes comes near the bound.
        moveAside(folder.fd.get(), read.error == UserFileError::tooLarge
                                       ? fmt::format("larger than {} bytes", kMostSettingsBytes)
                                       : errnoText(read.errnoValue));
        return;
    }
    const std::string& text = read.bytes;

    auto parsed = Value::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        moveAside(folder.fd.get(), parsed.is_discarded() ? "not JSON" : "not a JSON object");
        return;
    }
    for (auto& [key, v] : parsed.items())
        values_.insert_or_assign(key, v);
}

void JsonFileUserDefaults::moveAside(int folder, const std::string& why) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string name = path_.filename().string();
    const std::string base = fmt::format("{}.corrupt-{}", name, seconds);
    // Never replace an earlier copy: try a few suffixed names.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string aside = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
        struct stat existing {};
        if (::fstatat(folder, aside.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            continue;
        if (::renameat(folder, name.c_str(), folder, aside.c_str()) == 0) {
            // Kept for the user to look at, and no more open to others than the settings are.
            narrowToOwner(folder, aside);
            setAside_ = SetAside{
                why, directory_ / aside,
                fmt::format("defaults: {} unreadable ({}) - moved aside to {}", path_.string(), why, aside)};
            kDefaultsLog(setAside_->line);
            return;
        }
        break;
    }
    keepInMemory(why,
                 fmt::format("defaults: {} unreadable ({}) and could not be moved aside - keeping changes "
                             "in memory only",
                             path_.string(), why));
}

void JsonFileUserDefaults::keepInMemory(const std::string& why, const std::string& line) {
    persistent_ = false;
    setAside_ = SetAside{why, std::nullopt, line};
    kDefaultsLog(line);
}

bool JsonFileUserDefaults::isPersistent() const {
    std::lock_guard lock(mutex_);
    return persistent_;
}

std::optional<UserDefaults::Value> JsonFileUserDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void JsonFileUserDefaults::set(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
    changed();
}

void JsonFileUserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return;
    values_.erase(it);
    changed();
}

void JsonFileUserDefaults::flush() {
    save(Caller::flush);
}

void JsonFileUserDefaults::changed() {
    if (!persistent_) return;
    const auto now = std::chrono::steady_clock::now();
    if (changes_ == written_) firstUnwritten_ = now;
    lastChange_ = now;
    ++changes_;
    if (!writer_.joinable() && !stopping_) writer_ = std::thread([this] { writeLoop(); });
    wake_.notify_all();
}

void JsonFileUserDefaults::writeLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (changes_ == written_) {
            wake_.wait(lock);
            continue;
        }
        auto due = std::min(lastChange_ + pacing_.quietSpell, firstUnwritten_ + pacing_.longestWait);
        if (failing_) due = std::max(due, retryAt_);
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        lock.unlock();
        save(Caller::writer);
        lock.lock();
    }
}

void JsonFileUserDefaults::save(Caller caller) {
    std::lock_guard saving(saving_);
    std::string text;
    uint64_t taken = 0;
    {
        std::lock_guard lock(mutex_);
        if (!persistent_ || changes_ == written_) return;
        taken = changes_;
        Value object = Value::object();
        for (const auto& [key, v] : values_)
            object[key] = v;
        // Non-finite numbers are written as null rather than refused.
        text = object.dump(2, ' ', false, Value::error_handler_t::replace) + "\n";
    }
    std::string failure;
    // Checked at every write: only ever into a folder of this user's own.
    const PrivateFolder folder = openPrivateFolder(place_);
    if (!folder)
        failure = "its folder " + folder.problem;
    else if (const int failed = writePrivateFile(folder.fd.get(), path_.filename().string(), text);
             failed != 0)
        failure = errnoText(failed);
    bool firstFailure = false;
    {
        std::lock_guard lock(mutex_);
        if (failure.empty()) {
            written_ = std::max(written_, taken);
            failing_ = false;
        } else {
            // The changes stay unwritten, so the next try (the writer's, a flush or the close) writes them.
            firstFailure = !failing_;
            retryDelay_ = failing_ ? std::min(retryDelay_ * 2, pacing_.longestRetry) : pacing_.firstRetry;
            retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
            failing_ = true;
        }
    }
    if (failure.empty()) return;
    // A flush is what the quit relies on: its failure is the last word on those changes, so it is always
    // said.
    if (caller == Caller::flush)
        kDefaultsLog(fmt::format("defaults: could not save {}: {} - the latest changes are not saved",
                                 path_.string(), failure));
    else if (firstFailure)
        kDefaultsLog(
            fmt::format("defaults: could not save {}: {} - trying again later", path_.string(), failure));
}

} // namespace velto
