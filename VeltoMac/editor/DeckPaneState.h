#pragma once

// The view state that the deck pane's parts share while the pane is on screen: the installed applications,
// the library's tab, search text, focus and highlight, the page being edited, the selected key, the two drag
// markers and the trackpad-dock key waiting for an app. None of it is stored: a new pane starts afresh.
// Slots are deck slots (page × 15 + row × 5 + column) or dock slots (0 to 4); -1 stands for none.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMacKit/surfaces/InstalledApps.h"
#endif

#include <QObject>
#include <QString>
#include <vector>

namespace velto {

class DeckPaneState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY changed)
    Q_PROPERTY(int libraryTab READ libraryTab WRITE setLibraryTab NOTIFY changed)
    Q_PROPERTY(bool appsSearchFocused READ appsSearchFocused WRITE setAppsSearchFocused NOTIFY changed)
    Q_PROPERTY(bool searchHighlight READ searchHighlight WRITE setSearchHighlight NOTIFY changed)
    Q_PROPERTY(int editPage READ editPage WRITE setEditPage NOTIFY changed)
    Q_PROPERTY(int draggingSlot READ draggingSlot WRITE setDraggingSlot NOTIFY changed)
    Q_PROPERTY(int draggingRailSlot READ draggingRailSlot WRITE setDraggingRailSlot NOTIFY changed)
    Q_PROPERTY(int railPickerSlot READ railPickerSlot WRITE setRailPickerSlot NOTIFY changed)
    Q_PROPERTY(int selectedSlot READ selectedSlot WRITE setSelectedSlot NOTIFY changed)

public:
    enum LibraryTab { apps, actions, sliders, dock };
    Q_ENUM(LibraryTab)

    static constexpr int columns = 5;
    static constexpr int rows = 3;
    static constexpr int none = -1;

    explicit DeckPaneState(QObject* parent = nullptr);

    const std::vector<InstalledApps::App>& library() const { return library_; }
    void setLibrary(std::vector<InstalledApps::App> apps);

    QString search() const { return search_; }
    void setSearch(const QString& text) { set(search_, text); }
    int libraryTab() const { return libraryTab_; }
    void setLibraryTab(int tab) { set(libraryTab_, tab); }
    bool appsSearchFocused() const { return appsSearchFocused_; }
    void setAppsSearchFocused(bool focused) { set(appsSearchFocused_, focused); }
    bool searchHighlight() const { return searchHighlight_; }
    void setSearchHighlight(bool on) { set(searchHighlight_, on); }
    int editPage() const { return editPage_; }
    void setEditPage(int page) { set(editPage_, page); }
    int draggingSlot() const { return draggingSlot_; }
    void setDraggingSlot(int slot) { set(draggingSlot_, slot); }
    int draggingRailSlot() const { return draggingRailSlot_; }
    void setDraggingRailSlot(int slot) { set(draggingRailSlot_, slot); }
    int railPickerSlot() const { return railPickerSlot_; }
    void setRailPickerSlot(int slot) { set(railPickerSlot_, slot); }
    int selectedSlot() const { return selectedSlot_; }
    void setSelectedSlot(int slot) { set(selectedSlot_, slot); }

    // A trackpad-dock key's pick button: the key waits for the next app added from the library, which turns
    // to its Apps tab with an empty, focused search field that flashes twice.
    Q_INVOKABLE void chooseAppForDockKey(int slot);
    // The search field's ring: on, off 0.18 s later, on 0.12 s after that, off 0.18 s after that.
    Q_INVOKABLE void pulseSearchHighlight();
    // A drag starts on a library row: a key that takes the drop treats it as a new app, not a move.
    Q_INVOKABLE void beginLibraryDrag();

Q_SIGNALS:
    void changed();
    void libraryChanged();

private:
    template <typename T> void set(T& field, const T& value) {
        if (field == value) return;
        field = value;
        Q_EMIT changed();
    }

    std::vector<InstalledApps::App> library_;
    QString search_;
    int libraryTab_ = apps;
    bool appsSearchFocused_ = false;
    bool searchHighlight_ = false;
    int editPage_ = 0;
    int draggingSlot_ = none;
    int draggingRailSlot_ = none;
    int railPickerSlot_ = none;
    int selectedSlot_ = none;
};

} // namespace velto
