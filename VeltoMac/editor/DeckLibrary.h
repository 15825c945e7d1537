#pragma once

// The deck library's lists, built from the deck pane's state: the installed apps that the search finds
// (one row per app, marked when the app already has a key on the deck) and the action kinds that it finds,
// by group. The rows' clicks and drags go to the pane state's own edits.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMacKit/surfaces/InstalledApps.h"
#endif

#include "VeltoMac/editor/DeckPaneState.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>
#include <vector>

namespace velto {

class DeckLibrary : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(velto::DeckPaneState* paneState READ paneState WRITE setPaneState NOTIFY paneStateChanged)
    // The four tabs' titles, in tab order.
    Q_PROPERTY(QStringList tabTitles READ tabTitles CONSTANT)
    // The search field's placeholder for the tab shown.
    Q_PROPERTY(QString searchPlaceholder READ searchPlaceholder NOTIFY tabChanged)
    Q_PROPERTY(bool showsSearch READ showsSearch NOTIFY tabChanged)
    // The action rows the search finds, group by group: {kind, title, summary, needsParameter, group,
    // groupTitle, identifier, icon}.
    Q_PROPERTY(QVariantList actions READ actions NOTIFY actionsChanged)

public:
    // `unavailable` is the help of an app this computer cannot open (one that runs in a terminal where none
    // is installed), "" for one it can.
    enum Role {
        bundleIDRole = Qt::UserRole + 1,
        nameRole,
        pathRole,
        urlRole,
        placedRole,
        identifierRole,
        unavailableRole
    };

    explicit DeckLibrary(QObject* parent = nullptr);

    DeckPaneState* paneState() const { return state_; }
    void setPaneState(DeckPaneState* state);
    QStringList tabTitles() const;
    QString searchPlaceholder() const;
    bool showsSearch() const;
    QVariantList actions() const;

    // The apps listed now, in list order.
    const std::vector<InstalledApps::App>& shown() const { return shown_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void paneStateChanged();
    void tabChanged();
    void actionsChanged();

private:
    void refilter();
    void stateChanged();
    void deckChanged();

    QPointer<DeckPaneState> state_;
    std::vector<InstalledApps::App> shown_;
    std::vector<bool> placed_;
    // What the lists were last built for, so that the search field's flashes rebuild nothing.
    std::optional<QString> filteredFor_;
    int tab_ = DeckPaneState::apps;
};

} // namespace velto
