#include "security/ForgottenPairings.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "security/TrustStore.h"

#include <array>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <string_view>

namespace velto {
namespace {

constexpr const char* kAccount = "pairings";
constexpr std::string_view kForgotLine = "forgot ";
constexpr std::string_view kPairedLine = "paired ";
constexpr std::string_view kFingerprintLabel = "velto paired phone key\n";

} // namespace

bool ForgottenPairings::Record::admits(const std::string& account, const SecretBytes& key) const {
    if (forgotten(account)) return false;
    const auto last = paired.find(account);
    return last == paired.end() || last->second == fingerprint(key);
}

bool ForgottenPairings::Record::admits(const PairedPeer& peer) const {
    return admits(DeviceIDText::encode(peer.deviceID), peer.keyBytes);
}

ForgottenPairings::ForgottenPairings(std::shared_ptr<SecretStore> files, const std::string& service)
    : files_(std::move(files))
    , service_(service + ".pairings") {}

Lookup<ForgottenPairings::Record> ForgottenPairings::read() {
    const auto kept = files_->find(service_, kAccount);
    if (kept.isUnknown()) return Lookup<Record>::unknown(kept.problem());
    Record record;
    if (kept.isAbsent() || !kept->secret) return Lookup<Record>::found(std::move(record));
    const auto& bytes = kept->secret->bytes();
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with(kForgotLine)) {
            record.forgot.emplace(line.substr(kForgotLine.size()));
        } else if (line.starts_with(kPairedLine)) {
            const auto rest = line.substr(kPairedLine.size());
            const auto space = rest.find(' ');
            if (space == std::string_view::npos) continue;
            record.paired[std::string(rest.substr(0, space))] = std::string(rest.substr(space + 1));
        }
        // Any other line is from a later Velto, or a hand edit: it says nothing this one can keep to.
    }
    return Lookup<Record>::found(std::move(record));
}

bool ForgottenPairings::write(const Record& record) {
    std::string text;
    for (const auto& account : record.forgot)
        text += fmt::format("{}{}\n", kForgotLine, account);
    for (const auto& [account, print] : record.paired)
        text += fmt::format("{}{} {}\n", kPairedLine, account, print);
    if (files_->store(service_, kAccount, "Pairings Velto ended or made",
                      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) != 0)
        return false;
    const auto back = read();
    return back.isFound() && back.value() == record;
}

bool ForgottenPairings::forget(const std::vector<std::string>& accounts) {
    auto record = read();
    if (!record.isFound()) return false;
    auto changed = record.value();
    for (const auto& account : accounts) {
        changed.paired.erase(account);
        changed.forgot.insert(account);
    }
    return changed == record.value() || write(changed);
}

bool ForgottenPairings::paired(const std::string& account, const SecretBytes& key) {
    auto record = read();
    if (!record.isFound()) return false;
    auto changed = record.value();
    changed.forgot.erase(account);
    changed.paired[account] = fingerprint(key);
    return changed == record.value() || write(changed);
}

std::string ForgottenPairings::fingerprint(const SecretBytes& key) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const bool done = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, kFingerprintLabel.data(), kFingerprintLabel.size()) == 1 &&
                      EVP_DigestUpdate(context, key.bytes().data(), key.bytes().size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    // No digest tells no pairing apart: a record that matches no key refuses rather than admits.
    if (!done) return "unknown";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

} // namespace velto
