#pragma once

// What the action key editor shows and does for the selected deck key: the key's operation as the hub's deck
// layout holds it on `slot`, its name, link, shortcut name, scene or apps, and the streaming-studio client's
// connection, settings and scenes. Every deck edit is one change to a copy of the hub's layout written back
// whole; an edit whose key has gone writes nothing. The studio settings go to the client, never into the
// deck.
//
// The studio password is never read back into the view: the model only knows whether one is stored, and
// replaces it only with what the user typed. The client reads and writes it off the GUI thread; the field
// says it is stored only once it is, and why not where it could not be read or stored.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMacKit/deck/DeckOperation.h"
#endif

#include "VeltoMac/editor/DeckPaneState.h"
#include "VeltoMac/editor/EditorHub.h"

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <cstdint>
#include <memory>
#include <optional>

namespace velto {

class OBSClient;

class DeckOperationPaneModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(velto::EditorHub* editor READ editor WRITE setEditor NOTIFY editorChanged)
    Q_PROPERTY(velto::DeckPaneState* paneState READ paneState WRITE setPaneState NOTIFY paneStateChanged)
    Q_PROPERTY(int slot READ slot WRITE setSlot NOTIFY slotChanged)

    // ---- The key
    // Whether `slot` holds an action key; the rest of the key's properties are empty without one.
    Q_PROPERTY(bool present READ present NOTIFY operationChanged)
    // The kind's raw value and what it needs: "apps", "link", "shortcutName", "obsScene" or "none".
    Q_PROPERTY(QString kind READ kind NOTIFY operationChanged)
    Q_PROPERTY(QString parameter READ parameter NOTIFY operationChanged)
    Q_PROPERTY(QString kindTitle READ kindTitle NOTIFY operationChanged)
    // What the kind does; "" for a kind this desktop cannot run, whose warning says why instead.
    Q_PROPERTY(QString summary READ summary NOTIFY operationChanged)
    Q_PROPERTY(bool runsHere READ runsHere NOTIFY operationChanged)
    Q_PROPERTY(QString displayTitle READ displayTitle NOTIFY operationChanged)
    Q_PROPERTY(QString title READ title NOTIFY operationChanged)
    Q_PROPERTY(QString value READ value NOTIFY operationChanged)
    Q_PROPERTY(bool valid READ valid NOTIFY operationChanged)
    // The sentence under the fields while the key cannot run: it lacks what it needs, or this desktop cannot
    // run its kind; "" while it can.
    Q_PROPERTY(QString warning READ warning NOTIFY operationChanged)
    // One map per chosen app, in opening order: path, name.
    Q_PROPERTY(QVariantList chosenApps READ chosenApps NOTIFY operationChanged)

    // ---- The apps picker
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    // One map per installed app the search lets through, in the library's order: bundleID, name, path,
    // chosen.
    Q_PROPERTY(QVariantList libraryApps READ libraryApps NOTIFY libraryAppsChanged)

    // ---- The streaming studio
    Q_PROPERTY(bool studioAvailable READ studioAvailable NOTIFY studioChanged)
    // "disconnected", "connecting", "connected" or "failed".
    Q_PROPERTY(QString studioState READ studioState NOTIFY studioChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY studioChanged)
    Q_PROPERTY(QString connectTitle READ connectTitle NOTIFY studioChanged)
    Q_PROPERTY(QStringList scenes READ scenes NOTIFY studioChanged)
    // The scene picker's rows (tag, label): the key's own value first when no scene has that name.
    Q_PROPERTY(QVariantList sceneRows READ sceneRows NOTIFY sceneRowsChanged)
    Q_PROPERTY(int sceneIndex READ sceneIndex NOTIFY sceneRowsChanged)
    // Told apart from the status so that a connection's progress never resets a field being typed in.
    Q_PROPERTY(QString host READ host NOTIFY studioSettingsChanged)
    Q_PROPERTY(QString portText READ portText NOTIFY studioSettingsChanged)
    // A password is stored, and the text last typed is it: said only once seen stored.
    Q_PROPERTY(bool passwordStored READ passwordStored NOTIFY passwordChanged)
    // Why the password could not be stored or removed, or why it cannot be told whether one is stored; ""
    // when nothing is wrong.
    Q_PROPERTY(QString passwordProblem READ passwordProblem NOTIFY passwordChanged)
    // The keyring keeps the password locked (it cannot be told, or the one committed waits): the field offers
    // the keyring's Unlock, the same as the panel's.
    Q_PROPERTY(bool passwordLocked READ passwordLocked NOTIFY passwordChanged)
    Q_PROPERTY(bool passwordUnlocking READ passwordUnlocking NOTIFY passwordChanged)

public:
    static constexpr int lowestPort = 1;
    static constexpr int highestPort = 65535;

    // A port as typed: a whole number in `locale` without grouping separators, white space around it
    // ignored, from 1 to 65535; none otherwise.
    static std::optional<int> parsePort(const QString& text, const QLocale& locale = QLocale());

    explicit DeckOperationPaneModel(QObject* parent = nullptr);
    ~DeckOperationPaneModel() override;

    EditorHub* editor() const { return editor_; }
    void setEditor(EditorHub* editor);
    DeckPaneState* paneState() const { return paneState_; }
    void setPaneState(DeckPaneState* state);
    int slot() const { return slot_; }
    void setSlot(int slot);

    bool present() const { return operation_.has_value(); }
    QString kind() const;
    QString parameter() const;
    QString kindTitle() const;
    QString summary() const;
    bool runsHere() const;
    QString displayTitle() const;
    QString title() const;
    QString value() const;
    bool valid() const { return operation_ && operation_->isValid(); }
    QString warning() const;
    QVariantList chosenApps() const;

    QString search() const { return search_; }
    void setSearch(const QString& text);
    QVariantList libraryApps() const;

    bool studioAvailable() const { return studio_ != nullptr; }
    QString studioState() const;
    QString statusText() const;
    QString connectTitle() const;
    QStringList scenes() const;
    QVariantList sceneRows() const;
    int sceneIndex() const;
    QString host() const;
    QString portText() const;
    bool passwordStored() const;
    QString passwordProblem() const;
    bool passwordLocked() const;
    bool passwordUnlocking() const;

    // ---- Deck edits: each is one write of the whole layout, or none when the key has gone.
    Q_INVOKABLE void setTitle(const QString& text);
    Q_INVOKABLE void setValue(const QString& text);
    // Chooses the app at the end of the list, or unchooses its first occurrence.
    Q_INVOKABLE void toggleApp(const QString& bundleID);
    // Removes every occurrence of the path.
    Q_INVOKABLE void removeApp(const QString& path);
    // The scene picker's row.
    Q_INVOKABLE void chooseScene(int row);

    // ---- The studio's settings; none reconnects.
    Q_INVOKABLE void setHost(const QString& host);
    // What is wrong with a typed port, for the field to show; empty when it would be taken.
    Q_INVOKABLE QString portProblem(const QString& text) const;
    // Sets the port when the text is a port; false (nothing written) otherwise.
    Q_INVOKABLE bool commitPort(const QString& text);
    // The password field's text once the user has finished typing it (Return, or the field losing focus):
    // it replaces the stored password (empty removes), off the GUI thread. Taken into wiped memory at once.
    Q_INVOKABLE void commitPassword(const QString& text);
    // The keyring's Unlock next to the field.
    Q_INVOKABLE void unlockPassword();
    // Removes the stored password.
    Q_INVOKABLE void forgetPassword();
    Q_INVOKABLE void connectStudio();

Q_SIGNALS:
    void editorChanged();
    void paneStateChanged();
    void slotChanged();
    void operationChanged();
    void searchChanged();
    void libraryAppsChanged();
    void studioChanged();
    void studioSettingsChanged();
    void sceneRowsChanged();
    void passwordChanged();

private:
    void attachStudio();
    void detachStudio();
    void refresh();
    void apply(const DeckOperation& edited);
    QString nameOf(const QString& path) const;

    QPointer<EditorHub> editor_;
    QPointer<DeckPaneState> paneState_;
    int slot_ = -1;
    std::optional<DeckOperation> operation_;
    QString search_;
    std::shared_ptr<OBSClient> studio_;
    uint64_t studioObserver_ = 0;
    QMetaObject::Connection hubConnection_;
    QMetaObject::Connection libraryConnection_;
};

} // namespace velto
