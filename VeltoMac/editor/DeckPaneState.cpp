#include "VeltoMac/editor/DeckPaneState.h"

#include <QTimer>
#include <chrono>

namespace velto {

DeckPaneState::DeckPaneState(QObject* parent)
    : QObject(parent) {}

void DeckPaneState::setLibrary(std::vector<InstalledApps::App> apps) {
    library_ = std::move(apps);
    Q_EMIT libraryChanged();
}

void DeckPaneState::chooseAppForDockKey(int slot) {
    setRailPickerSlot(slot);
    setLibraryTab(apps);
    setSearch({});
    setAppsSearchFocused(true);
    setSearchHighlight(false);
    QTimer::singleShot(0, this, &DeckPaneState::pulseSearchHighlight);
}

void DeckPaneState::pulseSearchHighlight() {
    using namespace std::chrono_literals;
    setSearchHighlight(true);
    // Each step runs only while the state lives (the timers are its children).
    QTimer::singleShot(180ms, this, [this] {
        setSearchHighlight(false);
        QTimer::singleShot(120ms, this, [this] {
            setSearchHighlight(true);
            QTimer::singleShot(180ms, this, [this] { setSearchHighlight(false); });
        });
    });
}

void DeckPaneState::beginLibraryDrag() {
    setDraggingSlot(none);
    setDraggingRailSlot(none);
}

} // namespace velto
