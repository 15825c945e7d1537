#include "VeltoMacKit/deck/DeckAppCatalog.h"

#include "VeltoMacKit/deck/HashFields.h"

#include <unordered_map>

namespace velto {

std::vector<DeckAppCatalog::App> makeCatalogApps(); // DeckAppCatalogApps.cpp

namespace {

// By identifier; of two entries with one identifier the first would stay.
const std::unordered_map<UnicodeText, const DeckAppCatalog::App*>& index() {
    static const auto byID = [] {
        const auto& apps = DeckAppCatalog::apps();
        std::unordered_map<UnicodeText, const DeckAppCatalog::App*> out;
        out.reserve(apps.size());
        for (const auto& app : apps)
            out.emplace(app.bundleID, &app);
        return out;
    }();
    return byID;
}

} // namespace

const std::vector<DeckAppCatalog::App>& DeckAppCatalog::apps() {
    static const std::vector<App> table = makeCatalogApps();
    return table;
}

std::optional<DeckAppCatalog::App> DeckAppCatalog::app(const UnicodeText& bundleID) {
    const auto it = index().find(bundleID);
    if (it == index().end()) return std::nullopt;
    return *it->second;
}

DeckKeyBindings DeckAppCatalog::bindings(const UnicodeText& bundleID) {
    const auto it = index().find(bundleID);
    return it == index().end() ? DeckKeyBindings::generic() : it->second->bindings;
}

} // namespace velto

std::size_t
std::hash<velto::DeckAppCatalog::Pin>::operator()(const velto::DeckAppCatalog::Pin& p) const noexcept {
    return velto::hashFields(p.title, p.placeholder, p.detail);
}

std::size_t
std::hash<velto::DeckAppCatalog::App>::operator()(const velto::DeckAppCatalog::App& a) const noexcept {
    return velto::hashFields(a.bundleID, a.name, a.summary, a.pin, a.bindings);
}
