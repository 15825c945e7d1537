#pragma once

// User defaults on Linux: one JSON object per domain in $XDG_CONFIG_HOME/velto/<domain>.json, read once when
// opened. Reads and changes work on the values in memory; a thread of the domain's own writes the whole file,
// atomically, once changes have paused for a short spell (a dragged slider makes one write, not dozens, and a
// slow disk never holds up the caller). What is still unwritten is written by flush() and when the domain
// closes. A write that fails (a full disk, a folder that refuses it for a moment) leaves the changes
// unwritten: the writer tries again, waiting longer each time, and so do flush() and the close; the writer
// logs the failure once, not at every try, and each flush that fails says so (the quit's flush among them).

#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/VeltoError.h"
#include "VeltoMacKit/UserDefaults.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velto {

class UserDefaultsError : public VeltoError {
public:
    // A domain must be a plain file name: letters, digits, ".", "-" and "_", not starting with ".".
    static UserDefaultsError invalidDomain(const std::string& domain) {
        return UserDefaultsError("invalidDomain(\"" + domain + "\")");
    }

private:
    using VeltoError::VeltoError;
};

class JsonFileUserDefaults final : public UserDefaults {
public:
    // $XDG_CONFIG_HOME/velto, or ~/.config/velto when the variable is unset, empty or not absolute.
    static std::filesystem::path defaultDirectory();

    // Reads the domain's file when there is one. A file that cannot be read as a JSON object (or is not a
    // file of this user's own) is renamed to "<domain>.json.corrupt-<unix seconds>", owner-only, and the
    // domain starts empty; when it cannot be moved aside either, the domain is kept in memory only so the
    // file is never overwritten. So is a domain whose folder is not this user's own or open to others'
    // writes: nothing there is read or written. Throws UserDefaultsError for a domain that is not a plain
    // file name.
    // A folder held open (the state folder's defaults/) is reached through that folder's descriptor.
    explicit JsonFileUserDefaults(std::string domain = std::string(standardDomain),
                                  HeldPath directory = defaultDirectory());
    // Writes what is still unwritten before it goes.
    ~JsonFileUserDefaults() override;
    JsonFileUserDefaults(const JsonFileUserDefaults&) = delete;
    JsonFileUserDefaults& operator=(const JsonFileUserDefaults&) = delete;

    // How long changes must pause before they are written, and how long a change waits at most while
    // changes keep coming; after a failed write, how long until the first retry, doubling up to the longest.
    struct Pacing {
        std::chrono::milliseconds quietSpell{400};
        std::chrono::milliseconds longestWait{3000};
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds longestRetry{60000};
    };
    JsonFileUserDefaults(std::string domain, HeldPath directory, Pacing pacing);

    const std::filesystem::path& path() const { return path_; }
    // False when changes are no longer written (an unreadable file could not be moved aside).
    bool isPersistent() const;

    // A file that could not be read when the domain was opened: why, where it was moved (none when it could
    // not be, and the domain keeps its changes in memory) and the line the log was given.
    struct SetAside {
        std::string why;
        std::optional<std::filesystem::path> keptAs;
        std::string line;
    };
    // None when the file was read, or there was none.
    const std::optional<SetAside>& setAside() const { return setAside_; }

    std::optional<Value> value(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void remove(std::string_view key) override;
    // Writes the unwritten changes now, on the calling thread; a failure is logged each time.
    void flush() override;

private:
    void load();
    // Renames the unreadable file in the open folder `folder` beside itself; or, when that fails, keeps the
    // domain in memory.
    void moveAside(int folder, const std::string& why);
    // Neither reads nor writes the file: changes are kept in memory only, which `line` tells the log.
    void keepInMemory(const std::string& why, const std::string& line);
    // Marks a change and wakes the writer. Called with the lock held.
    void changed();
    void writeLoop();
    // Writes the whole domain when a change is unwritten: a private temporary file in the same folder,
    // flushed to disk, renamed over the old one, then the folder flushed. Called without the lock. The
    // writer's failures are logged once until a write succeeds; the others each time.
    enum class Caller { writer, flush };
    void save(Caller caller);

    // As shown in sentences; `place_` as reached.
    std::filesystem::path directory_;
    std::filesystem::path path_;
    HeldPath place_;
    Pacing pacing_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Value, std::less<>> values_;
    bool persistent_ = true;
    std::optional<SetAside> setAside_;
    // Counts changes; `written_` is the count the file holds.
    uint64_t changes_ = 0;
    uint64_t written_ = 0;
    std::chrono::steady_clock::time_point lastChange_;
    std::chrono::steady_clock::time_point firstUnwritten_;
    // Set from a failed write until one succeeds: no write before `retryAt_`.
    bool failing_ = false;
    std::chrono::milliseconds retryDelay_{0};
    std::chrono::steady_clock::time_point retryAt_;
    bool stopping_ = false;
    // One write at a time, whether the writer's or a flush's.
    std::mutex saving_;
    std::thread writer_;
};

} // namespace velto
