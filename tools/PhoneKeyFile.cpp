#include "tools/PhoneKeyFile.h"

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/PrivateFile.h"
#include "net/ServiceBrowser.h"
#include "tools/PhoneError.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaximumFileBytes = 4096;
constexpr std::size_t kKeyBytes = 32;

PhoneError bad(const fs::path& path, std::string_view reason) {
    return PhoneError(PhoneError::Kind::badKeyFile,
                      fmt::format("path: {}, reason: {}", path.string(), reason));
}
PhoneError unsafe(const fs::path& path, std::string_view reason) {
    return PhoneError(PhoneError::Kind::unsafeKeyFile,
                      fmt::format("path: {}, reason: {}", path.string(), reason));
}
PhoneError notSaved(const fs::path& path, std::string_view reason) {
    return PhoneError(PhoneError::Kind::keyFileNotSaved,
                      fmt::format("path: {}, reason: {}", path.string(), reason));
}

// Wipes key text however the scope is left.
struct Wiped {
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string toHex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::optional<std::vector<uint8_t>> fromHex(std::string_view text) {
    if (text.size() != kKeyBytes * 2) return std::nullopt;
    std::vector<uint8_t> bytes(kKeyBytes);
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
        const int hi = digit(text[2 * i]);
        const int lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
            return std::nullopt;
        }
        bytes[i] = uint8_t(hi << 4 | lo);
    }
    return bytes;
}

} // namespace

void PrintTo(const PhoneKey& key, std::ostream* os) {
    *os << "PhoneKey(desktop: " << key.desktopDeviceID.hexString()
        << ", phone: " << key.phoneDeviceID.hexString() << ")";
}

fs::path PhoneKeyFile::defaultPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return fs::path(state) / "velto-phone" / "key";
    const char* home = std::getenv("HOME");
    const fs::path base = home != nullptr && home[0] == '/' ? fs::path(home) : fs::current_path();
    return base / ".local" / "state" / "velto-phone" / "key";
}

PhoneKey PhoneKeyFile::load(const fs::path& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) throw bad(path, errnoText(errno));
    if (S_ISLNK(link.st_mode)) throw unsafe(path, "symlink");

    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        if (errno == ELOOP) throw unsafe(path, "symlink");
        throw bad(path, errnoText(errno));
    }
    // Checked on the open file, so a swap between the two looks cannot slip past.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw bad(path, errnoText(errno));
    if (!S_ISREG(info.st_mode)) throw bad(path, "not a regular file");
    if ((info.st_mode & 077) != 0) throw unsafe(path, fmt::format("mode {:o}", info.st_mode & 0777));
    if (info.st_uid != ::geteuid()) throw unsafe(path, "owned by another user");
    if (info.st_size > off_t(kMaximumFileBytes)) throw bad(path, "too large");

    Wiped content;
    content.text.resize(kMaximumFileBytes);
    std::size_t length = 0;
    while (length < content.text.size()) {
        const ssize_t n = ::read(file.get(), content.text.data() + length, content.text.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw bad(path, errnoText(errno));
        if (n == 0) break;
        length += std::size_t(n);
    }
    content.text.resize(length);

    try {
        const auto json = nlohmann::json::parse(content.text);
        const auto desktop = ServiceBrowser::decodeDeviceID(json.at("desktopDeviceID").get<std::string>());
        const auto phone = ServiceBrowser::decodeDeviceID(json.at("phoneDeviceID").get<std::string>());
        Wiped keyText{json.at("key").get<std::string>()};
        auto keyBytes = fromHex(keyText.text);
        if (!desktop || !phone || !keyBytes) throw bad(path, "malformed");
        PhoneKey key{*desktop, *phone, SymmetricKey(*keyBytes)};
        OPENSSL_cleanse(keyBytes->data(), keyBytes->size());
        return key;
    } catch (const nlohmann::json::exception&) {
        throw bad(path, "malformed");
    }
}

void PhoneKeyFile::save(const fs::path& path, const PhoneKey& key) {
    if (path.empty() || !path.has_filename()) throw notSaved(path, "no file name");
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();

    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) throw unsafe(path, "symlink");

    // Only the folders made here get 0700; an existing one is the user's choice. Each is made beneath the
    // nearest one that exists, never through a link.
    if (const PrivateFolder made = HeldPath(folder).makeFolder(Narrow::no); !made)
        throw notSaved(path, "the folder " + folder.string() + " " + made.problem);

    Wiped keyText{toHex(key.key.bytes())};
    const nlohmann::ordered_json json{
        {"desktopDeviceID", ServiceBrowser::encodeDeviceID(key.desktopDeviceID)},
        {"phoneDeviceID", ServiceBrowser::encodeDeviceID(key.phoneDeviceID)},
        {"key", keyText.text}};
    Wiped text{json.dump(2) + "\n"};

    if (const int failed = writePrivateFile(path, text.text); failed != 0)
        throw notSaved(path, errnoText(failed));
}

} // namespace velto
