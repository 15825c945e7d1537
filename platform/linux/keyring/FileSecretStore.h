#pragma once

#include "VeltoCore/base/PrivateFile.h"
#include "security/SecretStore.h"

#include <filesystem>
#include <mutex>

namespace velto {

// Secret items in one private JSON file per service, `<folder>/<service>.json`: folder 0700, file 0600,
// replaced atomically, never opened through a symbolic link. Used when no Secret Service runs.
class FileSecretStore final : public SecretStore {
public:
    // A folder held open (the state folder's keychain/) is reached through that folder's descriptor.
    explicit FileSecretStore(HeldPath folder);

    // $XDG_DATA_HOME/velto/keychain, or ~/.local/share/velto/keychain.
    static std::filesystem::path defaultFolder();

    int32_t store(const std::string& service, const std::string& account, const std::string& label,
                  std::span<const uint8_t> secret) override;
    Lookup<Item> find(const std::string& service, const std::string& account) override;
    Lookup<std::vector<Item>> list(const std::string& service) override;
    int32_t remove(const std::string& service, const std::string& account) override;
    // From the file's metadata: every write replaces the file, so its inode and times change.
    std::optional<StoreStamp> changeStamp(const std::string& service) override;
    // An unreadable file (one that does not parse is kept, never overwritten) or a folder that is not this
    // user's.
    std::optional<std::string> readProblem(const std::string& service) override;
    std::string holder() const override { return "an owner-only file"; }
    std::string failureReason(int32_t status) override;

private:
    // As shown in sentences, and as reached.
    std::filesystem::path folder_;
    HeldPath place_;
    std::mutex mutex_;
};

} // namespace velto
