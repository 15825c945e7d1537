#pragma once

// User defaults on Linux: one JSON object per domain in $XDG_CONFIG_HOME/velto/<domain>.json, read once when
// opened and written whole, atomically, after every change.

#include "VeltoCore/base/VeltoError.h"
#include "VeltoMacKit/UserDefaults.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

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

    // Reads the domain's file when there is one. A file that cannot be read as a JSON object is renamed to
    // "<domain>.json.corrupt-<unix seconds>" and the domain starts empty; when it cannot be moved aside
    // either, the domain is kept in memory only so the file is never overwritten. Throws UserDefaultsError
    // for a domain that is not a plain file name.
    explicit JsonFileUserDefaults(std::string domain = std::string(standardDomain),
                                  std::filesystem::path directory = defaultDirectory());

    const std::filesystem::path& path() const { return path_; }
    // False when changes are no longer written (an unreadable file could not be moved aside).
    bool isPersistent() const;

    std::optional<Value> value(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void remove(std::string_view key) override;

private:
    void load();
    void moveAside(const std::string& why);
    // Writes the whole domain: a private temporary file in the same folder, flushed to disk, renamed over
    // the old one, then the folder flushed. Called with the lock held.
    void save();

    std::filesystem::path directory_;
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
    bool persistent_ = true;
};

} // namespace velto
