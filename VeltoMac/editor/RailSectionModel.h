#pragma once

// What the trackpad dock section of the deck pane shows and does: what fills the dock, where it sits, in
// which phone orientations it shows, and the five keys (the apps chosen by hand, editable, or the most used
// apps, read-only) with their drops, moves, removals and pick buttons. Every edit reads the hub's dock
// layout, applies one layout operation and writes it back; the hub stores, logs and publishes it. The
// section keeps nothing but the pane's shared drag and pick markers.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMacKit/deck/DeckAppResolver.h"
#include "VeltoMacKit/surfaces/RailLayout.h"
#endif

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class DeckPaneState;
class EditorHub;

// One key of the dock as the section draws it.
struct RailSettingsCell {
    int slot = 0;
    // None for an empty key, and for a stored app that is no longer installed.
    std::optional<DeckAppResolver::Resolved> app;
    // Offers the pick and remove buttons and the plus mark, and takes drops.
    bool editable = false;

    // The key's tooltip: the app's name, else what an empty key is for.
    QString toolTip() const;
    // The key's accessible label: the app's name, else "Empty dock key N".
    QString accessibleLabel() const;
    QString pickLabel() const;
    QString removeLabel() const;
    QVariantMap toMap() const;
};

class RailSectionModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(velto::EditorHub* hub READ hub WRITE setHub NOTIFY hubChanged)
    Q_PROPERTY(velto::DeckPaneState* paneState READ paneState WRITE setPaneState NOTIFY paneStateChanged)
    // The raw positions of RailSource and RailPosition in their declaration order.
    Q_PROPERTY(int source READ source WRITE setSource NOTIFY layoutChanged)
    Q_PROPERTY(int position READ position WRITE setPosition NOTIFY layoutChanged)
    Q_PROPERTY(bool portraitOn READ portraitOn NOTIFY layoutChanged)
    Q_PROPERTY(bool landscapeOn READ landscapeOn NOTIFY layoutChanged)
    Q_PROPERTY(QStringList sourceTitles READ sourceTitles CONSTANT)
    Q_PROPERTY(QStringList positionTitles READ positionTitles CONSTANT)
    // The five keys of the current mode as maps (RailSettingsCell::toMap); none while the dock is off.
    Q_PROPERTY(QVariantList cells READ cells NOTIFY cellsChanged)
    // The deck's glass, as the glass key takes it.
    Q_PROPERTY(QVariantMap appearance READ appearance NOTIFY appearanceChanged)

public:
    static constexpr int keyCount = int(RailLayout::maximumKeys);

    explicit RailSectionModel(QObject* parent = nullptr);
    ~RailSectionModel() override;

    EditorHub* hub() const { return hub_; }
    void setHub(EditorHub* hub);
    DeckPaneState* paneState() const { return paneState_; }
    void setPaneState(DeckPaneState* state);

    // The hub's layout, normalised; the default layout without a hub or when what is stored does not read.
    RailLayout layout() const;
    int source() const { return int(layout().source); }
    void setSource(int source);
    int position() const { return int(layout().position); }
    void setPosition(int position);
    bool portraitOn() const { return layout().orientation != RailOrientation::landscape; }
    bool landscapeOn() const { return layout().orientation != RailOrientation::portrait; }
    QStringList sourceTitles() const;
    QStringList positionTitles() const;
    QVariantMap appearance() const;

    // The keys the section shows now: the chosen apps (editable) or the most used ones (read-only), five
    // in all; none when the dock is off.
    std::vector<RailSettingsCell> cellValues() const;
    QVariantList cells() const;

    // The orientation a press of the portrait or the landscape button leaves; none when the button's
    // orientation is the only one on, which cannot be turned off.
    static std::optional<RailOrientation> toggled(RailOrientation now, bool portrait);
    // One press of an orientation button.
    Q_INVOKABLE void toggleRailOrientation(bool portrait);
    // A key's remove button: the apps on later keys move down one key.
    Q_INVOKABLE void removeEntry(int slot);
    // An empty key's pick button: the key waits for an app from the library.
    Q_INVOKABLE void pick(int slot);
    // A drag starts on a dock key: a deck key that takes it treats it as an app from outside.
    Q_INVOKABLE void beginRailDrag(int slot);
    // Files dropped on a key, only the first counting: a key dragged from the dock moves there, an
    // installed application is placed there; anything else is refused (false) and changes nothing.
    Q_INVOKABLE bool dropOnRail(const QList<QUrl>& urls, int slot);
    // The icon-theme name drawn for a symbol name; empty for an unknown one.
    Q_INVOKABLE static QString symbolIcon(const QString& symbol);

Q_SIGNALS:
    void hubChanged();
    void paneStateChanged();
    void layoutChanged();
    void cellsChanged();
    void appearanceChanged();

private:
    void hubPropertyChanged(int property);
    // Applies `change` to a copy of the hub's layout and writes the copy back.
    void edit(const std::function<void(RailLayout&)>& change);

    QPointer<EditorHub> hub_;
    QPointer<DeckPaneState> paneState_;
    QMetaObject::Connection hubConnection_;
};

} // namespace velto
