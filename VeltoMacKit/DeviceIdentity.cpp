#include "VeltoMacKit/DeviceIdentity.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/PrivateFile.h"
#include "VeltoCore/wire/ByteReader.h"
#include "security/PairingKeys.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace velto {

namespace {

uint64_t randomWord() {
    const auto bytes = PairingKeys::generateNonce(8);
    return ByteReader::loadLittleEndian<uint64_t>(bytes.data());
}

// The file's text, or the errno that kept it from being read (ENOENT: there is none).
struct FileText {
    std::string text;
    int error = 0;
};

FileText readSmallFile(const HeldPath& path) {
    // Only a file of this user's own, owner-only as it was written, however a hand edit left it.
    const OwnFile file = path.openFile(O_RDONLY);
    if (!file) return {{}, file.error};
    FileText read;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, errno};
        if (n == 0) break;
        read.text.append(buffer, size_t(n));
        // Far more than an identifier: not one.
        if (read.text.size() > 4096) break;
    }
    return read;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

DeviceIdentity DeviceIdentity::load(UserDefaults& defaults, const std::optional<HeldPath>& file) {
    DeviceIdentity identity;
    const auto stored = defaults.value(settingsKey);
    const std::optional<IdempotencyKey> fromSettings =
        stored && stored->is_string() ? DeviceIDText::decode(stored->get<std::string>()) : std::nullopt;
    const auto keepSettingsInStep = [&](const IdempotencyKey& id) {
        if (fromSettings != id) defaults.set(settingsKey, DeviceIDText::encode(id));
    };

    bool fileWritable = file.has_value();
    if (file) {
        const auto read = readSmallFile(*file);
        if (read.error == 0) {
            if (const auto id = DeviceIDText::decode(trimmed(read.text))) {
                identity.id = *id;
                keepSettingsInStep(*id);
                return identity;
            }
            identity.lines.push_back(
                fmt::format("device identity: {} holds no identifier", file->shown().string()));
        } else if (read.error != ENOENT) {
            // It may hold the identifier still: never written over.
            fileWritable = false;
            identity.lines.push_back(fmt::format("device identity: cannot read {}: {}",
                                                 file->shown().string(), ownFileError(read.error)));
        }
    }

    if (fromSettings) {
        identity.id = *fromSettings;
    } else {
        if (stored)
            identity.lines.push_back(
                fmt::format("device identity: the setting {} holds no identifier", settingsKey));
        identity.id = IdempotencyKey{randomWord(), randomWord()};
        identity.isNew = true;
        defaults.set(settingsKey, DeviceIDText::encode(identity.id));
    }
    if (fileWritable)
        if (const int error = file->writeFile(DeviceIDText::encode(identity.id) + "\n"); error != 0)
            identity.lines.push_back(
                fmt::format("device identity: cannot save {}: {} - kept in the settings only",
                            file->shown().string(), errnoText(error)));
    return identity;
}

} // namespace velto
