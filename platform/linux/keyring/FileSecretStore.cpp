#include "platform/linux/keyring/FileSecretStore.h"

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/base/UserFile.h"
#include "platform/linux/keyring/WipedJson.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {
namespace {

// A file that is there but does not parse is never overwritten: what it holds may still be wanted.
constexpr int32_t kUnreadableFile = EBADMSG;

// Far more than the keys of every phone a user pairs; a file past it is not read into memory.
constexpr std::size_t kMostKeysFileBytes = 16 << 20;

// A service name becomes one file name, so it may not climb out of the folder.
bool isSafeName(const std::string& service) {
    if (service.empty() || service.front() == '.' || service.size() > 200) return false;
    for (unsigned char c : service)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// Secrets are kept in the file as base64, encoded and decoded in wiped buffers.
WipedString base64(std::span<const uint8_t> bytes) {
    WipedString out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
    out.resize(std::size_t(n));
    return out;
}

std::optional<SecretBytes> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return SecretBytes();
    SecretBytes out(text.size() / 4 * 3, 0);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    out.resize(std::size_t(n) - padding);
    return out;
}

struct Loaded {
    WipedJson document; // {"items": [...]}
    int32_t status = 0; // 0, an errno, or kUnreadableFile
    WipedJson& items() { return *document.find("items"); }
    const WipedJson& items() const { return *document.find("items"); }
};

WipedJson emptyDocument() {
    auto document = WipedJson::object();
    document.set("items", WipedJson::array());
    return document;
}

Loaded load(int folderFd, const std::string& fileName) {
    Loaded loaded{emptyDocument()};
    // Only a regular file of this user's own with one name holds keys (a hand edit that let others read it is
    // narrowed); anything else in its place is a file that cannot be read, never one without items.
    OwnFile own = openOwnFile(folderFd, fileName, O_RDONLY);
    if (!own) {
        if (own.error != ENOENT) loaded.status = own.error;
        return loaded;
    }
    // Read straight into a wiped buffer, which grows as it must: the text holds every key.
    SecretBytes text;
    const UserFile read = readOpenUserFile(own.fd.get(), kMostKeysFileBytes, [&](std::size_t size) {
        text.resize(size);
        return reinterpret_cast<char*>(text.data());
    });
    if (!read) {
        loaded.status = read.error == UserFileError::tooLarge ? EFBIG
                        : read.errnoValue                     ? read.errnoValue
                                                              : EPERM;
        return loaded;
    }
    auto document = WipedJson::parse(text.text());
    const WipedJson* items = document && document->isObject() ? document->find("items") : nullptr;
    if (!items || !items->isArray()) {
        loaded.status = kUnreadableFile;
        return loaded;
    }
    loaded.document = std::move(*document);
    return loaded;
}

int32_t save(int folderFd, const std::string& fileName, const WipedJson& document) {
    SecretBytes text;
    document.dumpTo(text);
    text.push_back('\n');
    return writePrivateFile(folderFd, fileName, text.text());
}

SecretStore::Item itemFrom(const WipedJson& entry, bool withSecret) {
    SecretStore::Item item;
    if (!entry.isObject()) return item;
    if (auto a = entry.find("account"); a && a->isString()) item.account = std::string(a->text());
    if (auto l = entry.find("label"); l && l->isString()) item.label = std::string(l->text());
    if (auto c = entry.find("created")) item.created = c->integerValue();
    if (withSecret)
        if (auto s = entry.find("secret"); s && s->isString()) item.secret = unbase64(s->text());
    return item;
}

constexpr std::string_view kConsequence =
    " - paired phones are refused and new pairings cannot be saved until it is repaired or moved away";

std::string folderProblem(const std::filesystem::path& folder, const std::string& problem) {
    return fmt::format("{}: {}{}", folder.string(), problem, kConsequence);
}

std::string fileProblem(const std::filesystem::path& file, int32_t status) {
    std::string found =
        status == kUnreadableFile ? std::string("not a keys file (it does not parse)") : ownFileError(status);
    // What another file holds is not trusted as the keys, however it got there.
    if (status == EMLINK) found += ", so it may be another file linked there - it is not taken for the keys";
    return fmt::format("{}: {}{}", file.string(), found, kConsequence);
}

bool hasAccount(const WipedJson& entry, const std::string& account) {
    if (!entry.isObject()) return false;
    const auto* a = entry.find("account");
    return a && a->isString() && a->text() == account;
}

} // namespace

FileSecretStore::FileSecretStore(HeldPath folder)
    : folder_(folder.shown())
    , place_(std::move(folder)) {}

std::filesystem::path FileSecretStore::defaultFolder() {
    std::filesystem::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        data = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            const passwd* pw = ::getpwuid(::geteuid());
            home = pw ? pw->pw_dir : "/";
        }
        data = std::filesystem::path(home) / ".local" / "share";
    }
    return data / "velto" / "keychain";
}

std::optional<StoreStamp> FileSecretStore::changeStamp(const std::string& service) {
    if (!isSafeName(service)) return std::nullopt;
    // Spelled out in place: a path object would allocate on every look.
    char file[PATH_MAX];
    const int length = std::snprintf(file, sizeof file, "%s/%s.json", place_.lookAt(), service.c_str());
    if (length < 0 || std::size_t(length) >= sizeof file) return std::nullopt;
    struct stat st {};
    if (::fstatat(place_.lookFrom(), file, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // No file: no items, which is a state like any other.
        if (errno == ENOENT) return StoreStamp{};
        return std::nullopt;
    }
    const auto nanoseconds = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return StoreStamp{{int64_t(st.st_dev), int64_t(st.st_ino), int64_t(st.st_size), nanoseconds(st.st_mtim),
                       nanoseconds(st.st_ctim)}};
}

int32_t FileSecretStore::store(const std::string& service, const std::string& account,
                               const std::string& label, std::span<const uint8_t> secret) {
    if (!isSafeName(service)) return EINVAL;
    std::lock_guard lock(mutex_);
    // Made 0700 as needed, beneath the folder held for it.
    const PrivateFolder folder = place_.makeFolder();
    // The system's own word for it (a full disk, a read-only one), or EPERM for a folder not the user's own.
    if (!folder) return folder.error != 0 ? folder.error : EPERM;
    const std::string fileName = service + ".json";
    auto loaded = load(folder.fd.get(), fileName);
    if (loaded.status != 0) return loaded.status;

    auto entry = WipedJson::object();
    entry.set("account", WipedJson::string(account));
    entry.set("label", WipedJson::string(label));
    entry.set("secret", WipedJson::string(base64(secret)));
    entry.set("created", WipedJson::integer(int64_t(std::time(nullptr))));
    // The first item of the account takes the new one in its place; any others of it go.
    auto& items = loaded.items().elements();
    const auto first =
        std::find_if(items.begin(), items.end(), [&](const auto& e) { return hasAccount(e, account); });
    if (first == items.end()) {
        items.push_back(std::move(entry));
    } else {
        *first = std::move(entry);
        items.erase(
            std::remove_if(first + 1, items.end(), [&](const auto& e) { return hasAccount(e, account); }),
            items.end());
    }
    return save(folder.fd.get(), fileName, loaded.document);
}

Lookup<SecretStore::Item> FileSecretStore::find(const std::string& service, const std::string& account) {
    if (!isSafeName(service))
        return Lookup<Item>::unknown(fmt::format("{}: not a usable service name", service));
    std::lock_guard lock(mutex_);
    const PrivateFolder folder = place_.makeFolder();
    if (!folder) return Lookup<Item>::unknown(folderProblem(folder_, folder.problem));
    const std::string fileName = service + ".json";
    const auto loaded = load(folder.fd.get(), fileName);
    if (loaded.status != 0) return Lookup<Item>::unknown(fileProblem(folder_ / fileName, loaded.status));
    for (const auto& entry : loaded.items().elements())
        if (hasAccount(entry, account)) return Lookup<Item>::found(itemFrom(entry, true));
    return Lookup<Item>::absent();
}

Lookup<std::vector<SecretStore::Item>> FileSecretStore::list(const std::string& service) {
    using Items = Lookup<std::vector<Item>>;
    if (!isSafeName(service)) return Items::unknown(fmt::format("{}: not a usable service name", service));
    std::lock_guard lock(mutex_);
    const PrivateFolder folder = place_.makeFolder();
    if (!folder) return Items::unknown(folderProblem(folder_, folder.problem));
    const std::string fileName = service + ".json";
    const auto loaded = load(folder.fd.get(), fileName);
    if (loaded.status != 0) return Items::unknown(fileProblem(folder_ / fileName, loaded.status));
    std::vector<Item> items;
    for (const auto& entry : loaded.items().elements())
        items.push_back(itemFrom(entry, false));
    return Items::found(std::move(items));
}

std::optional<std::string> FileSecretStore::readProblem(const std::string& service) {
    if (!isSafeName(service)) return fmt::format("{}: not a usable service name", service);
    std::lock_guard lock(mutex_);
    const PrivateFolder folder = place_.makeFolder();
    if (!folder) return folderProblem(folder_, folder.problem);
    const std::string fileName = service + ".json";
    const auto loaded = load(folder.fd.get(), fileName);
    if (loaded.status == 0) return std::nullopt;
    return fileProblem(folder_ / fileName, loaded.status);
}

int32_t FileSecretStore::remove(const std::string& service, const std::string& account) {
    if (!isSafeName(service)) return EINVAL;
    std::lock_guard lock(mutex_);
    // Made 0700 as needed, beneath the folder held for it.
    const PrivateFolder folder = place_.makeFolder();
    // The system's own word for it (a full disk, a read-only one), or EPERM for a folder not the user's own.
    if (!folder) return folder.error != 0 ? folder.error : EPERM;
    const std::string fileName = service + ".json";
    auto loaded = load(folder.fd.get(), fileName);
    if (loaded.status != 0) return loaded.status;
    auto& items = loaded.items().elements();
    const auto before = items.size();
    items.erase(
        std::remove_if(items.begin(), items.end(), [&](const auto& e) { return hasAccount(e, account); }),
        items.end());
    if (items.size() == before) return 0;
    return save(folder.fd.get(), fileName, loaded.document);
}

std::string FileSecretStore::failureReason(int32_t status) {
    return fmt::format("{}: {}", folder_.string(),
                       status == kUnreadableFile ? std::string("a keys file there does not parse")
                       : status == EMLINK ? std::string("a keys file there has a second name (a hard link)")
                                          : errnoText(status));
}

} // namespace velto
