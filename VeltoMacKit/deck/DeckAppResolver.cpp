#include "VeltoMacKit/deck/DeckAppResolver.h"

#include "VeltoMacKit/deck/HashFields.h"

#include <filesystem>

namespace velto {

namespace {

// The last component of the path, a trailing "/" aside.
std::filesystem::path lastComponent(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    return std::filesystem::path(path).filename();
}

std::string extension(const std::string& path) {
    const auto e = lastComponent(path).extension().string();
    return e.empty() ? e : e.substr(1);
}

bool nonEmpty(const std::optional<std::string>& s) {
    return s && !s->empty();
}

} // namespace

std::optional<DeckAppResolver::Resolved> DeckAppResolver::resolve(const std::string& path,
                                                                  const std::string& bundleID) const {
    if (!path.empty()) {
        if (const auto bundle = bundles_.open(path); bundle && bundle->identifier)
            return Resolved{path, *bundle->identifier, displayName(path, bundle)};
    }
    if (bundleID.empty()) return std::nullopt;
    const auto installed = bundles_.applicationPath(bundleID);
    if (!installed) return std::nullopt;
    const auto bundle = bundles_.open(*installed);
    if (!bundle) return std::nullopt;
    return Resolved{*installed, bundle->identifier.value_or(bundleID), displayName(*installed, bundle)};
}

std::optional<DeckEntry> DeckAppResolver::entryForDroppedFile(const std::string& path, uint8_t slot) const {
    if (extension(path) != bundles_.applicationExtension()) return std::nullopt;
    const auto bundle = bundles_.open(path);
    if (!bundle || !bundle->identifier) return std::nullopt;
    return DeckEntry{slot, path, *bundle->identifier, std::nullopt};
}

std::string DeckAppResolver::displayName(const std::string& path,
                                         const std::optional<AppBundles::Bundle>& opened) const {
    const auto bundle = opened ? opened : bundles_.open(path);
    if (bundle) {
        // A localized name that is present but empty skips the unlocalized display name.
        const auto& candidate =
            bundle->localizedDisplayName ? bundle->localizedDisplayName : bundle->displayName;
        if (nonEmpty(candidate)) return *candidate;
        if (nonEmpty(bundle->name)) return *bundle->name;
    }
    return lastComponent(path).stem().string();
}

std::string DeckAppResolver::displayTitle(const DeckOperation& operation) const {
    return operation.displayTitle([this](const std::string& path) { return displayName(path); });
}

} // namespace velto

std::size_t std::hash<velto::DeckAppResolver::Resolved>::operator()(
    const velto::DeckAppResolver::Resolved& r) const noexcept {
    return velto::hashFields(r.url, r.bundleID, r.name);
}
