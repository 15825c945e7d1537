#pragma once

// The deck pane's state over a test hub with a few installed apps: "Alpha", "Bravo", "Charlie" and "Delta"
// (files "/apps/<name>.desktop", identifiers "org.example.<name>"), listed by the scan in that order.
// `keys()` reads the hub's deck back as slot → identifier, "op:<kind>" for an action key.

#include "VeltoMac/editor/DeckPaneState.h"
#include "VeltoMacKit/surfaces/RailLayout.h"
#include "tests/VeltoMac/editor/EditorTestHub.h"

#include <QCoreApplication>
#include <QUrl>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velto::test {

struct DeckPaneFixture {
    static inline const std::vector<std::string> names{"Alpha", "Bravo", "Charlie", "Delta"};

    DeckPaneFixture() {
        for (const auto& name : names) {
            t.harness.install(name);
            t.installedApps.push_back(app(name));
        }
        t.make();
        state.setEditor(t.editor.get());
        state.setLibrary(t.installedApps);
    }

    static InstalledApps::App app(const std::string& name) {
        return {HubHarness::appPath(name), HubHarness::appID(name), name};
    }
    static DeckEntry appKey(int slot, const std::string& name) {
        return {uint8_t(slot), HubHarness::appPath(name), HubHarness::appID(name), std::nullopt};
    }
    static DeckEntry actionKey(int slot, DeckOperation::Kind kind, std::string value = {}) {
        return DeckEntry::actionKey(uint8_t(slot), DeckOperation{kind, "", {}, std::move(value)});
    }
    static QUrl file(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }
    static QUrl fileOf(const std::string& name) { return file(HubHarness::appPath(name)); }

    void setDeck(std::vector<DeckEntry> entries, int pages = 1) {
        t.hub().setDeckLayout(DeckLayout(DeckSource::custom, std::move(entries), pages));
    }
    std::map<int, std::string> keys() {
        std::map<int, std::string> out;
        for (const auto& e : t.hub().deckLayout().entries)
            out[e.slot] = e.operation ? "op:" + std::string(rawValue(e.operation->kind)) : e.bundleID.str();
        return out;
    }
    RailLayout rail() { return t.hub().railLayout(); }

    EditorTestHub t;
    DeckPaneState state;
};

} // namespace velto::test
