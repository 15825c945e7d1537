#pragma once

// The view state that the deck pane's parts share while the pane is on screen: the installed applications,
// the library's tab, search text, focus and highlight, the page being edited, the selected key, the two drag
// markers and the trackpad-dock key waiting for an app. None of it is stored: a new pane starts afresh.
// Slots are deck slots (page × 15 + row × 5 + column) or dock slots (0 to 4); -1 stands for none.
//
// Also the pane's edits. Each reads one hub property, changes a copy with the deck model's own operation and
// writes it back through the hub's setter, which stores and pushes it; the state keeps no deck data.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMac/editor/DeckCell.h"
#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "VeltoMacKit/deck/DeckLayout.h"
#include "VeltoMacKit/surfaces/InstalledApps.h"
#endif

#include "VeltoMac/editor/EditorHub.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <vector>

namespace velto {

class VeltoServer;

class DeckPaneState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY changed)
    Q_PROPERTY(int libraryTab READ libraryTab WRITE setLibraryTab NOTIFY changed)
    // Why "Follow my Dock" cannot fill the deck on this desktop; empty when it can. Looked at again each time
    // the My Dock tab is chosen and at each press of the button.
    Q_PROPERTY(QString dockProblem READ dockProblem NOTIFY changed)
    Q_PROPERTY(bool appsSearchFocused READ appsSearchFocused WRITE setAppsSearchFocused NOTIFY changed)
    Q_PROPERTY(bool searchHighlight READ searchHighlight WRITE setSearchHighlight NOTIFY changed)
    Q_PROPERTY(int editPage READ editPage WRITE setEditPage NOTIFY changed)
    Q_PROPERTY(int draggingSlot READ draggingSlot WRITE setDraggingSlot NOTIFY changed)
    Q_PROPERTY(int draggingRailSlot READ draggingRailSlot WRITE setDraggingRailSlot NOTIFY changed)
    Q_PROPERTY(int railPickerSlot READ railPickerSlot WRITE setRailPickerSlot NOTIFY changed)
    Q_PROPERTY(int selectedSlot READ selectedSlot WRITE setSelectedSlot NOTIFY changed)

    // The hub the edits go to; none leaves every edit without effect.
    Q_PROPERTY(velto::EditorHub* editor READ editor WRITE setEditor NOTIFY editorChanged)
    // While the installed-application scan runs.
    Q_PROPERTY(bool scanning READ scanning NOTIFY libraryChanged)

    // The page controls.
    Q_PROPERTY(int pageCount READ pageCount NOTIFY deckChanged)
    Q_PROPERTY(QString pageCounter READ pageCounter NOTIFY pageControlsChanged)
    Q_PROPERTY(bool canShowPreviousPage READ canShowPreviousPage NOTIFY pageControlsChanged)
    Q_PROPERTY(bool canShowNextPage READ canShowNextPage NOTIFY pageControlsChanged)
    Q_PROPERTY(bool showsAddPage READ showsAddPage NOTIFY deckChanged)
    Q_PROPERTY(bool showsRemovePage READ showsRemovePage NOTIFY deckChanged)
    Q_PROPERTY(bool lastPageHoldsEntry READ lastPageHoldsEntry NOTIFY deckChanged)
    Q_PROPERTY(QString removePageHelp READ removePageHelp NOTIFY deckChanged)

    // The grid of the page being edited: one map per key, in slot order (see DeckCell). Rebuilt when the
    // deck, the page or the selection changes, and announced only when it differs.
    Q_PROPERTY(QVariantList keys READ keys NOTIFY keysChanged)
    // The glass, as GlassKey and GlassSliderColumn take it.
    Q_PROPERTY(QVariantMap appearance READ appearance NOTIFY deckChanged)

    // The two slider columns: their picker tags (-1 for none, else the kind's raw value) and the levels the
    // previews show (not a number when none is known).
    Q_PROPERTY(int leftSliderTag READ leftSliderTag NOTIFY deckChanged)
    Q_PROPERTY(int rightSliderTag READ rightSliderTag NOTIFY deckChanged)
    Q_PROPERTY(double leftSliderValue READ leftSliderValue NOTIFY deckChanged)
    Q_PROPERTY(double rightSliderValue READ rightSliderValue NOTIFY deckChanged)

    // The side panel: the selected action key's slot (-1 unless an action key is selected), else the
    // selected app key's application ("" and "" for all applications).
    Q_PROPERTY(int selectedActionSlot READ selectedActionSlot NOTIFY keysChanged)
    Q_PROPERTY(QString selectionBundleID READ selectionBundleID NOTIFY keysChanged)
    Q_PROPERTY(QString selectionName READ selectionName NOTIFY keysChanged)

public:
    enum LibraryTab { apps, actions, sliders, dock };
    Q_ENUM(LibraryTab)

    static constexpr int columns = 5;
    static constexpr int rows = 3;
    static constexpr int none = -1;

    // The slider pickers' options, in menu order: a title and its tag.
    struct SliderOption {
        const char* title;
        int tag;
    };
    static const std::vector<SliderOption>& sliderOptions();

    struct SelectedApp {
        std::string bundleID;
        std::string name;
        bool operator==(const SelectedApp&) const = default;
    };

    explicit DeckPaneState(QObject* parent = nullptr);
    ~DeckPaneState() override;

    const std::vector<InstalledApps::App>& library() const { return library_; }
    void setLibrary(std::vector<InstalledApps::App> apps);

    QString search() const { return search_; }
    void setSearch(const QString& text) { set(search_, text); }
    int libraryTab() const { return libraryTab_; }
    void setLibraryTab(int tab);
    const QString& dockProblem() const { return dockProblem_; }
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

    EditorHub* editor() const { return editor_; }
    void setEditor(EditorHub* editor);
    bool scanning() const { return scanning_; }

    // A trackpad-dock key's pick button: the key waits for the next app added from the library, which turns
    // to its Apps tab with an empty, focused search field that flashes twice.
    Q_INVOKABLE void chooseAppForDockKey(int slot);
    // The search field's ring: on, off 0.18 s later, on 0.12 s after that, off 0.18 s after that.
    Q_INVOKABLE void pulseSearchHighlight();
    // A drag starts on a library row: a key that takes the drop treats it as a new app, not a move.
    Q_INVOKABLE void beginLibraryDrag();

    // ---- The installed applications
    // Scans the application folders on a worker thread and puts the result in `library` on this object's
    // thread; `library` keeps its previous list until then. A scan that ends after a newer one started is
    // dropped.
    Q_INVOKABLE void loadLibrary();

    // ---- Library edits
    // An app row's click: fills the dock key that waits for an app, else adds the app to the deck.
    void addFromLibrary(const InstalledApps::App& app);
    // By the row's identifier, among the installed applications; an unknown one does nothing.
    Q_INVOKABLE void addFromLibrary(const QString& bundleID);
    // Puts the app on the first free key of the page being edited; a full page takes nothing.
    void addAppToDeck(const InstalledApps::App& app);
    // A new action key of the kind on the first free key of the page, then selected; by the kind's raw value
    // from QML (an unknown one does nothing).
    void addAction(DeckOperation::Kind kind);
    Q_INVOKABLE void addAction(const QString& kind);
    // Whether any key of the deck, on any page, carries the app's identifier.
    bool isOnDeck(const InstalledApps::App& app) const;
    Q_INVOKABLE bool isOnDeck(const QString& bundleID) const;
    // The group's kinds that the search text finds, in declaration order.
    std::vector<DeckOperation::Kind> actionKinds(DeckOperation::Group group) const;
    // "Follow my Dock": the deck becomes one custom page of the dock's first fifteen apps; where the desktop
    // keeps no dock that can be read, the deck stays as it is and `dockProblem` says why.
    Q_INVOKABLE void seedDeckFromDock();

    // ---- The grid
    // A tap on a key: a filled key toggles its selection, an empty one clears it.
    Q_INVOKABLE void tapKey(int slot);
    // A drag starts on a deck key.
    Q_INVOKABLE void beginDeckDrag(int slot);
    // A drop on deck key `slot`: a marked key moves there, an installed application's file is placed there;
    // true when the drop was taken. Only the first URL counts.
    Q_INVOKABLE bool dropOnDeck(const QList<QUrl>& urls, int slot);
    // A key's remove button; the selection stays.
    Q_INVOKABLE void clearKey(int slot);
    // The action key editor's remove button: the key goes and the selection with it.
    Q_INVOKABLE void removeActionKey(int slot);

    // ---- Page controls
    int pageCount() const;
    QString pageCounter() const;
    bool canShowPreviousPage() const { return editPage_ > 0; }
    bool canShowNextPage() const { return editPage_ + 1 < pageCount(); }
    bool showsAddPage() const { return pageCount() < DeckLayout::maximumPages; }
    bool showsRemovePage() const { return pageCount() >= 2; }
    bool lastPageHoldsEntry() const;
    QString removePageHelp() const;
    Q_INVOKABLE void showPreviousPage();
    Q_INVOKABLE void showNextPage();
    Q_INVOKABLE void addPage();
    Q_INVOKABLE void removeLastPage();

    // ---- Slider columns
    int leftSliderTag() const;
    int rightSliderTag() const;
    double leftSliderValue() const { return sliderValue(0); }
    double rightSliderValue() const { return sliderValue(1); }
    // A picker's choice for one side (0 left, 1 right): tags 0 to 3 choose that kind, any other none.
    Q_INVOKABLE void chooseSlider(int side, int tag);
    Q_INVOKABLE QVariantList sliderOptionList() const;

    // ---- What the grid and the side panel show
    QVariantList keys() const { return keys_; }
    QVariantMap appearance() const;
    // The selected key's application, when the selection is an app key that resolves.
    std::optional<SelectedApp> selectedApp() const;
    int selectedActionSlot() const;
    QString selectionBundleID() const;
    QString selectionName() const;
    // The resolved application of the key on `slot`, or none (an empty key, an action key, an app that is
    // no longer installed).
    std::optional<DeckAppResolver::Resolved> resolvedApp(int slot) const;
    // A sibling component of the pane's QML by file name, or an empty URL while it is not built in.
    Q_INVOKABLE QUrl component(const QString& fileName) const;

Q_SIGNALS:
    void changed();
    void libraryChanged();
    void editorChanged();
    // A hub value the pane shows changed: the deck, the slider columns or the glass.
    void deckChanged();
    void keysChanged();
    void pageControlsChanged();

private:
    template <typename T> void set(T& field, const T& value) {
        if (field == value) return;
        field = value;
        Q_EMIT changed();
    }
    VeltoServer* hub() const;
    DeckLayout layout() const;
    // Applies `edit` to a copy of the hub's deck layout and writes the copy back when it changed.
    template <typename Edit> void editLayout(Edit&& edit);
    double sliderValue(std::size_t index) const;
    void hubChanged(int property);
    QVariantList buildKeys() const;
    void refreshKeys();

    std::vector<InstalledApps::App> library_;
    QString search_;
    int libraryTab_ = apps;
    QString dockProblem_;
    bool appsSearchFocused_ = false;
    bool searchHighlight_ = false;
    int editPage_ = 0;
    int draggingSlot_ = none;
    int draggingRailSlot_ = none;
    int railPickerSlot_ = none;
    int selectedSlot_ = none;

    QVariantList keys_;
    QPointer<EditorHub> editor_;
    QMetaObject::Connection editorConnection_;
    bool scanning_ = false;
    int scanGeneration_ = 0;
    // Where a scan's result goes: this state while it lives. A scan runs on a thread of its own that owns a
    // copy of the editor's scan and shares this, so that a scan held by a folder that stalls (a network
    // mount) holds neither this state's end nor the program's stop.
    struct ScanDelivery;
    std::shared_ptr<ScanDelivery> scans_;
};

} // namespace velto
