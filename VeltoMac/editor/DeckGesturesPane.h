#pragma once

// What the key gestures editor shows and does, for every app key (no selection) or for one application:
// the six gesture rows with their pickers and recorded chords, the catalogue's suggestion for a known app,
// the pin prompt, and the set-up, suggest and clear buttons. It keeps nothing: every edit reads the hub's
// gesture bindings, changes a copy and writes the whole value back, and every change the hub reports
// rebuilds what the pane shows.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMacKit/deck/DeckActionPreset.h"
#include "VeltoMacKit/deck/DeckAppCatalog.h"
#include "VeltoMacKit/deck/DeckGestureBindings.h"
#endif

#include "VeltoMac/editor/EditorHub.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class DeckGesturesPaneModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(velto::EditorHub* editor READ editor WRITE setEditor NOTIFY editorChanged)
    // "" edits the defaults of every app key.
    Q_PROPERTY(
        QString selectionBundleID READ selectionBundleID WRITE setSelectionBundleID NOTIFY selectionChanged)
    Q_PROPERTY(QString selectionName READ selectionName WRITE setSelectionName NOTIFY selectionChanged)

    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    // The selected application's icon (a QImage, drawn at once); a null image without a selection.
    Q_PROPERTY(QVariant subjectIcon READ subjectIcon NOTIFY selectionChanged)
    Q_PROPERTY(QString footnote READ footnote NOTIFY selectionChanged)
    // One map per gesture: gesture, glyph, label, entries (maps of title, divider), current (entry index),
    // chord (the text of the chord it posts, "" for none), unavailable (why its exit cannot run here, "" when
    // it can).
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // Name, summary, applied and chips (maps of arrow, title, empty); empty without a catalogue app.
    Q_PROPERTY(QVariantMap catalogue READ catalogueMap NOTIFY changed)
    // Title, placeholder and detail; empty without a pin prompt.
    Q_PROPERTY(QVariantMap pinPrompt READ pinPromptMap NOTIFY changed)
    Q_PROPERTY(QString pin READ pinText NOTIFY changed)
    // "" hides the set-up button.
    Q_PROPERTY(QString setUpTitle READ setUpTitle NOTIFY changed)
    Q_PROPERTY(bool showsSuggest READ showsSuggest NOTIFY changed)

public:
    // The subject of the pane: an application by bundle identifier, or all apps.
    struct Selection {
        std::string bundleID;
        std::string name;
    };
    // One entry of a gesture's picker.
    struct PickerEntry {
        std::string title;
        DeckExitAction action;
        bool divider = false;
    };

    // The catalogue's entry for an application identifier: its own, or that of the catalogue app installed
    // here under this identifier.
    static std::optional<DeckAppCatalog::App> catalogueApp(const std::string& bundleID);
    // Every item of the three preset lists.
    static bool isPresetAction(const DeckExitAction& action);
    // The catalogue app's four drags that no preset offers and that can run here, each once, named by its
    // title.
    static std::vector<DeckActionPreset::Item> catalogueItems(const DeckAppCatalog::App& app);

    explicit DeckGesturesPaneModel(QObject* parent = nullptr);

    EditorHub* editor() const { return editor_; }
    void setEditor(EditorHub* editor);
    QString selectionBundleID() const;
    void setSelectionBundleID(const QString& bundleID);
    QString selectionName() const;
    void setSelectionName(const QString& name);
    std::optional<Selection> selection() const { return selection_; }
    void setSelection(std::optional<Selection> selection);

    // ---- What the pane shows, from the bindings as they are now
    DeckGestureBindings bindings() const;
    // The value stored for the subject: none where an application leaves a gesture to the defaults.
    DeckExitAction storedExit(DeckGesture gesture) const;
    std::optional<DeckAppCatalog::App> catalogue() const;
    std::optional<DeckExitAction> unlistedExit(DeckGesture gesture) const;
    std::optional<DeckAppCatalog::Pin> pinPrompt() const;
    bool catalogueApplied() const;
    // The deck's app and action identifiers without bindings of their own, each once, in key order.
    std::vector<std::string> keysToSetUp() const;
    std::vector<PickerEntry> pickerEntries(DeckGesture gesture) const;

    // ---- Edits: each writes the whole bindings back to the hub
    void setExit(const DeckExitAction& exit, DeckGesture gesture);
    // Keeps the name of a keystroke the row held, so the phone's label survives a new chord.
    void recordKeystroke(DeckKeystroke keystroke, DeckGesture gesture);
    void setUpDeck(const std::vector<std::string>& bundleIDs);
    Q_INVOKABLE void applySuggestion();
    Q_INVOKABLE void clearAll();
    // Trimmed; empty removes the application's pin.
    Q_INVOKABLE void setPin(const QString& text);

    // ---- The view's calls, by row (gesture order) and picker entry index
    Q_INVOKABLE void choose(int row, int entry);
    // A chord from the row's recorder: the key code and the modifier flags it read.
    Q_INVOKABLE void record(int row, int keyCode, qint64 flags);
    // The identifiers counted when the button was last drawn.
    Q_INVOKABLE void setUpCountedKeys();

    bool hasSelection() const { return selection_.has_value(); }
    QVariant subjectIcon() const;
    QString footnote() const;
    QVariantList rows() const { return rows_; }
    QVariantMap catalogueMap() const;
    QVariantMap pinPromptMap() const;
    QString pinText() const;
    QString setUpTitle() const;
    bool showsSuggest() const;

Q_SIGNALS:
    void editorChanged();
    void selectionChanged();
    void changed();

private:
    void rebuild();
    QVariantList buildRows() const;
    void write(DeckGestureBindings bindings);

    QPointer<EditorHub> editor_;
    QMetaObject::Connection hubConnection_;
    std::optional<Selection> selection_;
    // As counted at the last rebuild: what the set-up button writes.
    std::vector<std::string> countedKeys_;
    QVariantList rows_;
    // Without a hub (a view on its own) edits land here.
    DeckGestureBindings detached_;
};

} // namespace velto
