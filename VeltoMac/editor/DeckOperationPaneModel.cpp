/*
 * Backs the editor of one deck key that runs an operation, together with the streaming studio's
 * connection settings. refresh() caches the operation found at slot_ in operation_, and the
 * getters for the key read that cache. An edit copies the cached operation, changes one field and
 * passes it to apply(), which writes a whole layout to the hub; the cache follows when the hub
 * reports a deck layout change. The studio side keeps no copy: getters ask the client directly,
 * and an observer turns its property changes into this object's signals.
 */
#include "VeltoMac/editor/DeckOperationPaneModel.h"

#include "VeltoMac/editor/DeckPaneState.h"
#include "VeltoMac/editor/EditorHub.h"
#include "VeltoMac/settings/SettingsHub.h"
#include "VeltoMacKit/VeltoServer.h"
#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "VeltoMacKit/deck/DeckDesktopWays.h"
#include "VeltoMacKit/studio/OBSClient.h"

#include <QFileInfo>
#include <QUrl>
#include <QVariantMap>
#include <algorithm>
#include <span>
#include <string.h>

namespace velto {
namespace {

// The names the view receives for each kind of parameter; a value without a case of its own also
// ends as "none".
QString parameterName(DeckOperation::Parameter parameter) {
    switch (parameter) {
    case DeckOperation::Parameter::apps:
        return "apps";
    case DeckOperation::Parameter::link:
        return "link";
    case DeckOperation::Parameter::shortcutName:
        return "shortcutName";
    case DeckOperation::Parameter::obsScene:
        return "obsScene";
    case DeckOperation::Parameter::none:
        break;
    }
    return "none";
}

// An installed app's file as a path; the scan gives paths, a file URL is read as its path.
QString appPath(const InstalledApps::App& app) {
    const auto url = toQString(app.url);
    return url.startsWith("file:") ? QUrl(url).toLocalFile() : url;
}

} // namespace

// Reads the digits as the locale writes them, ignoring spaces around them. Group separators are
// refused, so in an English locale "4455" is accepted and "4,455" is not. Text that is no number
// or overflows an int clears ok, and a number outside lowestPort to highestPort also gives
// nullopt.
std::optional<int> DeckOperationPaneModel::parsePort(const QString& text, const QLocale& locale) {
    QLocale strict = locale;
    strict.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const int port = strict.toInt(text.trimmed(), &ok);
    if (!ok || port < lowestPort || port > highestPort) return std::nullopt;
    return port;
}

DeckOperationPaneModel::DeckOperationPaneModel(QObject* parent)
    : QObject(parent) {}

DeckOperationPaneModel::~DeckOperationPaneModel() {
    // Takes the observer off the studio, which may outlive this object.
    detachStudio();
}

// The old hub connection and studio observer go before the new ones are made, because
// attachStudio() overwrites the studio_ and studioObserver_ that detachStudio() needs to remove
// the old observer.
void DeckOperationPaneModel::setEditor(EditorHub* editor) {
    if (editor_ == editor) return;
    QObject::disconnect(hubConnection_);
    detachStudio();
    editor_ = editor;
    if (editor_) {
        hubConnection_ = connect(editor_, &EditorHub::hubChanged, this, [this](int property) {
            // hubChanged reports other properties too; only the layout can alter the key shown.
            if (property == int(VeltoServer::Property::deckLayout)) refresh();
        });
        attachStudio();
    }
    // refresh() signals only if the operation differs, while the studio signals below are sent
    // regardless, since the new editor may bring another studio.
    refresh();
    Q_EMIT editorChanged();
    Q_EMIT studioChanged();
    Q_EMIT studioSettingsChanged();
    Q_EMIT sceneRowsChanged();
    Q_EMIT passwordChanged();
}

// The pane state supplies the app library, used by the picker and by nameOf(). That is why
// operationChanged is sent too: the operation is the same, but the names of its chosen apps may
// read differently.
void DeckOperationPaneModel::setPaneState(DeckPaneState* state) {
    if (paneState_ == state) return;
    QObject::disconnect(libraryConnection_);
    paneState_ = state;
    if (paneState_)
        libraryConnection_ = connect(paneState_, &DeckPaneState::libraryChanged, this,
                                     &DeckOperationPaneModel::libraryAppsChanged);
    Q_EMIT paneStateChanged();
    Q_EMIT libraryAppsChanged();
    Q_EMIT operationChanged();
}

void DeckOperationPaneModel::setSlot(int slot) {
    if (slot_ == slot) return;
    slot_ = slot;
    // Each key's apps picker starts with an empty search, as a new editor would.
    setSearch({});
    refresh();
    // The keyring may have been locked or unlocked since: asked again for each key shown.
    if (studio_) studio_->lookAtPassword();
    Q_EMIT slotChanged();
}

// The first reason that applies wins: a kind this desktop cannot run, then something the editor
// finds missing, then an incomplete operation. A key that cannot run here therefore never asks to
// be filled in.
QString DeckOperationPaneModel::warning() const {
    if (!operation_) return {};
    if (const auto why = DeckDesktopWays::whyUnavailable(operation_->kind))
        return toQString(DeckDesktopWays::unavailableHelp(*why));
    if (const auto missing = editor_ ? editor_->missing(operation_->kind) : std::nullopt)
        return toQString(DeckDesktopWays::missingHelp(*missing));
    return operation_->isValid() ? QString()
                                 : QStringLiteral("This key stays off the deck until you fill that in.");
}

// Looks the key up again and replaces the cached operation. It becomes empty without a hub, for a
// slot with no entry, and for an entry that holds no operation, such as an app key.
void DeckOperationPaneModel::refresh() {
    std::optional<DeckOperation> now;
    // The range is checked before the cast because uint8_t wraps: slot 256 would otherwise show
    // the key at slot 0.
    if (editor_ && editor_->hub() && slot_ >= 0 && slot_ <= UINT8_MAX)
        if (const auto* entry = editor_->hub()->deckLayout().entry(uint8_t(slot_)); entry && entry->operation)
            now = entry->operation;
    // A layout change that leaves this key's operation alone stops here, so the view is not
    // rebuilt for edits to other keys.
    if (now == operation_) return;
    operation_ = std::move(now);
    Q_EMIT operationChanged();
    // The picker's chosen marks and the scene rows are both derived from the operation, so they
    // change with it.
    Q_EMIT libraryAppsChanged();
    Q_EMIT sceneRowsChanged();
}

// ---- The key

QString DeckOperationPaneModel::kind() const {
    return operation_ ? toQString(rawValue(operation_->kind)) : QString();
}

QString DeckOperationPaneModel::parameter() const {
    // The velto:: prefix is needed because the member function of the same name hides the free
    // one; kindTitle() and summary() do the same.
    return operation_ ? parameterName(velto::parameter(operation_->kind)) : QString();
}

QString DeckOperationPaneModel::kindTitle() const {
    return operation_ ? toQString(velto::title(operation_->kind)) : QString();
}

QString DeckOperationPaneModel::summary() const {
    // Left empty when the kind cannot run here, where warning() gives the reason instead.
    return operation_ && runsHere() ? toQString(velto::summary(operation_->kind)) : QString();
}

// The same two checks warning() makes first. An incomplete operation still counts as running here.
bool DeckOperationPaneModel::runsHere() const {
    return operation_ && !DeckDesktopWays::whyUnavailable(operation_->kind) &&
           !(editor_ && editor_->missing(operation_->kind));
}

// With the editor's bundles at hand the resolver works out the title; otherwise the operation's
// own display title is used.
QString DeckOperationPaneModel::displayTitle() const {
    if (!operation_) return {};
    if (editor_ && editor_->bundles())
        return toQString(DeckAppResolver(*editor_->bundles()).displayTitle(*operation_));
    return toQString(operation_->displayTitle());
}

QString DeckOperationPaneModel::title() const {
    return operation_ ? toQString(operation_->title.view()) : QString();
}

QString DeckOperationPaneModel::value() const {
    return operation_ ? toQString(operation_->value.view()) : QString();
}

QString DeckOperationPaneModel::nameOf(const QString& path) const {
    // A desktop entry's file name is its identifier; the library knows the name people read.
    if (paneState_)
        for (const auto& app : paneState_->library())
            if (appPath(app) == path) return toQString(app.name);
    // For a path the library does not list. Only the last extension is dropped, so
    // "org.example.tool.desktop" becomes "org.example.tool".
    return QFileInfo(path).completeBaseName();
}

// Keeps the order of the stored paths. An app no longer in the library still gets a row, named
// after its file.
QVariantList DeckOperationPaneModel::chosenApps() const {
    QVariantList rows;
    if (!operation_) return rows;
    for (const auto& path : operation_->appPaths) {
        const auto text = toQString(path.view());
        rows.append(QVariantMap{{"path", text}, {"name", nameOf(text)}});
    }
    return rows;
}

// ---- The apps picker

void DeckOperationPaneModel::setSearch(const QString& text) {
    if (search_ == text) return;
    search_ = text;
    Q_EMIT searchChanged();
    Q_EMIT libraryAppsChanged();
}

QVariantList DeckOperationPaneModel::libraryApps() const {
    QVariantList rows;
    if (!paneState_) return rows;
    const auto& library = paneState_->library();
    for (const auto& app : InstalledApps::filter(std::span(library), search_.toStdString())) {
        const auto path = appPath(app);
        // Matched by path, not by bundle identifier, because paths are what the operation stores.
        const bool chosen =
            operation_ && std::ranges::any_of(operation_->appPaths, [&](const UnicodeText& p) {
                return toQString(p.view()) == path;
            });
        rows.append(QVariantMap{{"bundleID", toQString(app.bundleID)},
                                {"name", toQString(app.name)},
                                {"path", path},
                                {"chosen", chosen}});
    }
    return rows;
}

// ---- Deck edits

void DeckOperationPaneModel::apply(const DeckOperation& edited) {
    // The same range check as in refresh(), so that a slot beyond 255 cannot wrap and overwrite
    // another key.
    if (!editor_ || !editor_->hub() || slot_ < 0 || slot_ > UINT8_MAX) return;
    auto& hub = *editor_->hub();
    // Starts from the hub's layout as it is now, so changes made to other keys since the last
    // refresh are kept.
    DeckLayout copy = hub.deckLayout();
    const auto* entry = copy.entry(uint8_t(slot_));
    // The key may have gone, or turned into an app key, since the view was built: then there is nothing to
    // edit.
    if (!entry || !entry->operation) return;
    // Copying the entry keeps whatever else it holds, and means the pointer into the layout is no
    // longer used once place() changes it.
    DeckEntry changed = *entry;
    changed.operation = edited;
    copy.place(std::move(changed));
    hub.setDeckLayout(std::move(copy));
}

void DeckOperationPaneModel::setTitle(const QString& text) {
    if (!operation_) return;
    // Edits start from the cached operation and write all of it back, not just the field that
    // changed.
    auto edited = *operation_;
    edited.title = text.toStdString();
    apply(edited);
}

void DeckOperationPaneModel::setValue(const QString& text) {
    if (!operation_) return;
    auto edited = *operation_;
    edited.value = text.toStdString();
    apply(edited);
}

// The picker names an app by bundle identifier while the operation stores paths, so the library
// translates; an identifier it does not hold changes nothing. A newly chosen path goes to the end:
// toggling A in [A, B] gives [B], and toggling it again gives [B, A].
void DeckOperationPaneModel::toggleApp(const QString& bundleID) {
    if (!operation_ || !paneState_) return;
    const auto& library = paneState_->library();
    const auto app = std::ranges::find(library, bundleID.toStdString(), &InstalledApps::App::bundleID);
    if (app == library.end()) return;
    const auto path = appPath(*app).toStdString();
    auto edited = *operation_;
    auto& paths = edited.appPaths;
    if (const auto found = std::ranges::find(paths, UnicodeText(path)); found != paths.end())
        paths.erase(found);
    else
        paths.emplace_back(path);
    apply(edited);
}

// Takes the path itself, so an app that has left the library can still be removed. Each equal path
// is erased, should one be listed twice.
void DeckOperationPaneModel::removeApp(const QString& path) {
    if (!operation_) return;
    auto edited = *operation_;
    std::erase(edited.appPaths, UnicodeText(path.toStdString()));
    apply(edited);
}

// The row counts in sceneRows(), including the extra first row when there is one; choosing that
// row writes back the value already held.
void DeckOperationPaneModel::chooseScene(int row) {
    const auto rows = sceneRows();
    if (row < 0 || row >= rows.size()) return;
    setValue(rows[row].toMap().value("tag").toString());
}

// ---- The streaming studio

void DeckOperationPaneModel::attachStudio() {
    studio_ = editor_ ? editor_->studio() : nullptr;
    if (!studio_) return;
    // The returned token is kept for detachStudio(). The callback holds a QPointer, so a call
    // after this object is gone does nothing.
    studioObserver_ = studio_->addObserver([self = QPointer(this)](OBSClient::Property property) {
        if (!self) return;
        switch (property) {
        // The scene rows are sent along with the studio's state because they are built from its
        // scene list.
        case OBSClient::Property::status:
        case OBSClient::Property::scenes:
        case OBSClient::Property::currentScene:
            Q_EMIT self->studioChanged();
            Q_EMIT self->sceneRowsChanged();
            break;
        case OBSClient::Property::host:
        case OBSClient::Property::port:
            Q_EMIT self->studioSettingsChanged();
            break;
        case OBSClient::Property::passwordState:
            Q_EMIT self->passwordChanged();
            break;
        default:
            break;
        }
    });
    // Only whether one is stored: the secret itself never reaches the view.
    studio_->lookAtPassword();
}

// The observer is removed while studio_ still points at the client. Clearing the pointer makes a
// second call harmless, as when the destructor runs after the editor was set to null.
void DeckOperationPaneModel::detachStudio() {
    if (studio_) studio_->removeObserver(studioObserver_);
    studio_.reset();
    studioObserver_ = 0;
}

QString DeckOperationPaneModel::studioState() const {
    if (!studio_) return "disconnected";
    const auto& status = studio_->status();
    if (status.is<OBSClient::Status::Connecting>()) return "connecting";
    if (status.is<OBSClient::Status::Connected>()) return "connected";
    if (status.is<OBSClient::Status::Failed>()) return "failed";
    // No studio, and any status not matched above, both read as disconnected.
    return "disconnected";
}

QString DeckOperationPaneModel::statusText() const {
    if (!studio_) return "not available";
    const auto& status = studio_->status();
    // A failure shows the client's own text. When connected, the current scene is named if known,
    // as in "live: Intro"; otherwise the text is just "connected".
    if (const auto* failed = std::get_if<OBSClient::Status::Failed>(&status.value))
        return toQString(failed->text);
    if (status.is<OBSClient::Status::Connecting>()) return QStringLiteral("connecting…");
    if (status.is<OBSClient::Status::Connected>()) {
        const auto& scene = studio_->currentScene();
        return scene ? "live: " + toQString(*scene) : QStringLiteral("connected");
    }
    return "not connected";
}

QString DeckOperationPaneModel::connectTitle() const {
    return studio_ && studio_->status().is<OBSClient::Status::Connected>() ? "Reconnect" : "Connect";
}

QStringList DeckOperationPaneModel::scenes() const {
    QStringList names;
    if (studio_)
        for (const auto& scene : studio_->scenes())
            names << toQString(scene);
    return names;
}

// A value the studio does not list gets a first row of its own, so it stays visible while
// disconnected or after a scene is renamed. With scenes A and B, an empty value gives "Choose…",
// A, B, and row 2 is B; once B is stored the rows are A, B, and B is row 1.
QVariantList DeckOperationPaneModel::sceneRows() const {
    QVariantList rows;
    const auto names = scenes();
    const auto current = value();
    if (!names.contains(current))
        rows.append(QVariantMap{{"tag", current},
                                {"label", current.isEmpty() ? QStringLiteral("Choose…") : current}});
    for (const auto& name : names)
        rows.append(QVariantMap{{"tag", name}, {"label", name}});
    return rows;
}

// Because sceneRows() adds a row for an unlisted value, the stored value has an index even before
// any scene is known.
int DeckOperationPaneModel::sceneIndex() const {
    const auto rows = sceneRows();
    const auto current = value();
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].toMap().value("tag").toString() == current) return i;
    return -1;
}

QString DeckOperationPaneModel::host() const {
    return studio_ ? toQString(studio_->host()) : QString();
}

QString DeckOperationPaneModel::portText() const {
    if (!studio_) return {};
    QLocale locale;
    // parsePort() refuses group separators, so the port is shown as "4455" and not "4,455";
    // otherwise the field's own text would fail when committed.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(qlonglong(studio_->port()));
}

void DeckOperationPaneModel::setHost(const QString& host) {
    if (studio_) studio_->setHost(host.toStdString());
}

// Uses the same parser as commitPort(), so the message and the commit agree on what is valid.
QString DeckOperationPaneModel::portProblem(const QString& text) const {
    return parsePort(text) ? QString() : QStringLiteral("Use a port from 1 to 65535.");
}

bool DeckOperationPaneModel::commitPort(const QString& text) {
    const auto port = parsePort(text);
    // False means nothing was set, either because the text is no valid port or because there is no
    // studio.
    if (!port || !studio_) return false;
    studio_->setPort(*port);
    return true;
}

bool DeckOperationPaneModel::passwordStored() const {
    if (!studio_) return false;
    const auto& state = studio_->passwordState();
    // Not while anything says otherwise: a write that was not done, or a read that could not tell.
    return state.held == OBSClient::PasswordState::Held::stored && !state.writing && !state.waiting &&
           state.writeProblem.empty() && state.readProblem.empty();
}

QString DeckOperationPaneModel::passwordProblem() const {
    if (!studio_) return {};
    const auto& state = studio_->passwordState();
    // A failed write takes precedence over a failed read when both are present.
    return toQString(state.writeProblem.empty() ? state.readProblem : state.writeProblem);
}

bool DeckOperationPaneModel::passwordLocked() const {
    return studio_ && studio_->passwordState().locked;
}

bool DeckOperationPaneModel::passwordUnlocking() const {
    return studio_ && studio_->passwordState().unlocking;
}

void DeckOperationPaneModel::commitPassword(const QString& text) {
    if (!studio_) return;
    // The field's text is Qt's; what is taken from it goes into wiped memory, and the UTF-8 copy made on the
    // way is wiped.
    QByteArray utf8 = text.toUtf8();
    SecretBytes password(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(utf8.constData()),
                                                  std::size_t(utf8.size())));
    // This must follow the construction above, which reads these bytes. A plain memset just before
    // the array is destroyed could be optimized away; explicit_bzero is not.
    if (!utf8.isEmpty()) ::explicit_bzero(utf8.data(), std::size_t(utf8.size()));
    studio_->commitPassword(std::move(password));
}

void DeckOperationPaneModel::unlockPassword() {
    if (studio_) studio_->unlockPassword();
}

void DeckOperationPaneModel::forgetPassword() {
    // Forgetting is a commit of zero bytes, through the same client call that stores a password.
    if (studio_) studio_->commitPassword(SecretBytes());
}

void DeckOperationPaneModel::connectStudio() {
    if (studio_) studio_->connect();
}

} // namespace velto
