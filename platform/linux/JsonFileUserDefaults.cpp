#include "platform/linux/JsonFileUserDefaults.h"

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/PrivateFile.h"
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

// Creates the folder and missing parents, each new one private to the owner.
bool ensureDirectory(const fs::path& directory, std::string& error) {
    std::error_code ec;
    if (fs::is_directory(directory, ec)) return true;
    if (directory.has_parent_path() && directory.parent_path() != directory &&
        !ensureDirectory(directory.parent_path(), error))
        return false;
    if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return true;
    error = errnoText(errno);
    return false;
}

} // namespace

fs::path JsonFileUserDefaults::defaultDirectory() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return fs::path(config) / "velto";
    return homeDirectory() / ".config" / "velto";
}

JsonFileUserDefaults::JsonFileUserDefaults(std::string domain, fs::path directory)
    : JsonFileUserDefaults(std::move(domain), std::move(directory), Pacing{}) {}

JsonFileUserDefaults::JsonFileUserDefaults(std::string domain, fs::path directory, Pacing pacing)
    : directory_(std::move(directory))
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
    const FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        moveAside(errnoText(errno));
        return;
    }
    // Only the owner may read the settings, however a hand edit left the file.
    keepToOwner(fd.get());
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            moveAside(errnoText(errno));
            return;
        }
        if (n == 0) break;
        text.append(buffer, size_t(n));
    }

    auto parsed = Value::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        moveAside(parsed.is_discarded() ? "not JSON" : "not a JSON object");
        return;
    }
    for (auto& [key, v] : parsed.items())
        values_.insert_or_assign(key, v);
}

void JsonFileUserDefaults::moveAside(const std::string& why) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string base = fmt::format("{}.corrupt-{}", path_.filename().string(), seconds);
    // Never replace an earlier copy: try a few suffixed names.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path aside = directory_ / (attempt == 0 ? base : fmt::format("{}-{}", base, attempt));
        std::error_code ec;
        if (fs::exists(aside, ec) || ec) continue;
        if (::rename(path_.c_str(), aside.c_str()) == 0) {
            setAside_ = SetAside{why, aside,
                                 fmt::format("defaults: {} unreadable ({}) - moved aside to {}",
                                             path_.string(), why, aside.filename().string())};
            kDefaultsLog(setAside_->line);
            return;
        }
        break;
    }
    persistent_ = false;
    setAside_ = SetAside{why, std::nullopt,
                         fmt::format("defaults: {} unreadable ({}) and could not be moved aside - keeping "
                                     "changes in memory only",
                                     path_.string(), why)};
    kDefaultsLog(setAside_->line);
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
    const bool folder = ensureDirectory(directory_, failure);
    if (const int failed = folder ? writePrivateFile(path_, text) : 0; failed != 0)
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
