/*
 * Presents the installed apps that match the pane state's search as rows of a list model, and the
 * action kinds as maps built when read. Signals from the pane state drive it: a library change
 * forces a refilter, an ordinary change refilters only if the search text differs, and a deck
 * change touches just the placed marks. shown_ and placed_ are parallel by row, so refilter()
 * replaces both inside one model reset.
 */
#include "VeltoMac/editor/DeckLibrary.h"

#include "VeltoMac/settings/SettingsHub.h"
#include "VeltoMacKit/deck/DeckDesktopWays.h"

#include <QUrl>

namespace velto {

DeckLibrary::DeckLibrary(QObject* parent)
    : QAbstractListModel(parent) {}

void DeckLibrary::setPaneState(DeckPaneState* state) {
    if (state_ == state) return;
    if (state_) disconnect(state_, nullptr, this, nullptr);
    state_ = state;
    if (state_) {
        connect(state_, &DeckPaneState::libraryChanged, this, [this] {
            // The search text is usually unchanged here, so without this reset refilter() would
            // return early and keep rows from the old library.
            filteredFor_.reset();
            refilter();
        });
        connect(state_, &DeckPaneState::changed, this, &DeckLibrary::stateChanged);
        connect(state_, &DeckPaneState::deckChanged, this, &DeckLibrary::deckChanged);
    }
    // Forgets the text so the new state's library is read even if its search equals the old one's;
    // the refilter inside stateChanged() then finds nothing to do.
    filteredFor_.reset();
    refilter();
    stateChanged();
    Q_EMIT paneStateChanged();
}

QStringList DeckLibrary::tabTitles() const {
    return {"Apps", "Actions", "Sliders", "My Dock"};
}

QString DeckLibrary::searchPlaceholder() const {
    return tab_ == DeckPaneState::actions ? QStringLiteral("Search actions") : QStringLiteral("Search apps");
}

bool DeckLibrary::showsSearch() const {
    return tab_ == DeckPaneState::apps || tab_ == DeckPaneState::actions;
}

// Built afresh on each read, in group order and then in the order actionKinds gives; empty without
// a state.
QVariantList DeckLibrary::actions() const {
    QVariantList out;
    if (!state_) return out;
    for (const auto group : kAllDeckOperationGroups)
        for (const auto kind : state_->actionKinds(group))
            out.push_back(QVariantMap{
                {"kind", toQString(rawValue(kind))},
                {"title", toQString(title(kind))},
                {"summary", toQString(summary(kind))},
                {"needsParameter", parameter(kind) != DeckOperation::Parameter::none},
                {"group", toQString(rawValue(group))},
                {"groupTitle", toQString(title(group))},
                {"identifier", "deck.action." + toQString(rawValue(kind))},
            });
    return out;
}

void DeckLibrary::stateChanged() {
    const int tab = state_ ? state_->libraryTab() : int(DeckPaneState::apps);
    if (tab != tab_) {
        tab_ = tab;
        Q_EMIT tabChanged();
    }
    refilter();
}

void DeckLibrary::refilter() {
    const QString search = state_ ? state_->search() : QString();
    // An empty optional differs from an empty search, so the first call still builds the list.
    if (filteredFor_ == search) return;
    filteredFor_ = search;
    beginResetModel();
    shown_ = state_ ? InstalledApps::filter(state_->library(), search.toStdString())
                    : std::vector<InstalledApps::App>{};
    placed_.clear();
    // Without a state shown_ is empty, so the loop never reaches the null pointer.
    for (const auto& app : shown_)
        placed_.push_back(state_->isOnDeck(app));
    endResetModel();
    // The actions are not model rows, so the reset does not cover them and they need their own
    // signal.
    Q_EMIT actionsChanged();
}

// Compares each row with its cached mark and reports only those that differ: if the second of
// three apps loses its key, just row 1 is announced.
void DeckLibrary::deckChanged() {
    // Only the marks change: the list keeps its rows and where it is scrolled to.
    for (std::size_t row = 0; row < shown_.size(); ++row) {
        const bool placed = state_ && state_->isOnDeck(shown_[row]);
        if (placed == placed_[row]) continue;
        placed_[row] = placed;
        const QModelIndex at = index(int(row));
        Q_EMIT dataChanged(at, at, {placedRole});
    }
}

int DeckLibrary::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(shown_.size());
}

QVariant DeckLibrary::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(shown_.size())) return {};
    const auto& app = shown_[std::size_t(index.row())];
    switch (role) {
    case bundleIDRole:
        return toQString(app.bundleID);
    case Qt::DisplayRole:
    case nameRole:
        return toQString(app.name);
    case pathRole:
        return toQString(app.url);
    // What a drag of the row carries.
    case urlRole:
        return QUrl::fromLocalFile(toQString(app.url)).toString();
    case placedRole:
        return bool(placed_[std::size_t(index.row())]);
    case identifierRole:
        return "deck.library." + toQString(app.bundleID);
    case unavailableRole: {
        // Asked of the editor on each read, not cached with the row; without a state or editor the
        // help is empty.
        const auto missing = state_ && state_->editor() ? state_->editor()->missing(app.url) : std::nullopt;
        return missing ? toQString(DeckDesktopWays::missingHelp(*missing)) : QString();
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> DeckLibrary::roleNames() const {
    return {{bundleIDRole, "bundleID"},
            {nameRole, "name"},
            {pathRole, "path"},
            {urlRole, "url"},
            {placedRole, "placed"},
            {identifierRole, "identifier"},
            {unavailableRole, "unavailable"}};
}

} // namespace velto
