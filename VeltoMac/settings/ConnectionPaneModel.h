#pragma once

// The Connection pane's view of the hub: the link preference, dropout cover and pace, the live link's
// summary, the paired phones and the pairing window. Every read follows the hub; every write goes straight
// to it. Created by the pane and discarded with it.

#include "VeltoMac/settings/SettingsHub.h"

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/diagnostics/LatencyRecorder.h"
#include "VeltoCore/wire/LinkPreference.h"
#include "VeltoCore/wire/LinkRoute.h"
#include "VeltoCore/wire/Messages.h"
#include "net/LinkPath.h"
#endif

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto {

class ConnectionPaneModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(velto::SettingsHub* hub READ hub WRITE setHub NOTIFY changed)
    Q_PROPERTY(QStringList preferenceTitles READ preferenceTitles CONSTANT)
    // By preference: whether this desktop can take its links; the others are shown, never offered.
    Q_PROPERTY(QVariantList preferenceAvailable READ preferenceAvailable CONSTANT)
    Q_PROPERTY(int linkPreference READ linkPreference WRITE setLinkPreference NOTIFY changed)
    Q_PROPERTY(bool dropoutCoverEnabled READ dropoutCoverEnabled WRITE setDropoutCoverEnabled NOTIFY changed)
    Q_PROPERTY(
        double horizonMilliseconds READ horizonMilliseconds WRITE setHorizonMilliseconds NOTIFY changed)
    Q_PROPERTY(QString horizonText READ horizonText NOTIFY changed)
    Q_PROPERTY(bool displayPaceHalved READ displayPaceHalved WRITE setDisplayPaceHalved NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(bool hasLinkPath READ hasLinkPath NOTIFY changed)
    Q_PROPERTY(QString routeText READ routeText NOTIFY changed)
    Q_PROPERTY(QString routeIcon READ routeIcon NOTIFY changed)
    Q_PROPERTY(QString mismatchText READ mismatchText NOTIFY changed)
    Q_PROPERTY(QString phoneLegText READ phoneLegText NOTIFY changed)
    // The label of this computer's leg: its name as the hub advertises it.
    Q_PROPERTY(QString computerName READ computerName NOTIFY changed)
    Q_PROPERTY(QString macLegText READ macLegText NOTIFY changed)
    Q_PROPERTY(QString peerAddress READ peerAddress NOTIFY changed)
    Q_PROPERTY(bool metered READ metered NOTIFY changed)
    Q_PROPERTY(QString latencyText READ latencyText NOTIFY changed)
    Q_PROPERTY(QString framesText READ framesText NOTIFY changed)
    Q_PROPERTY(QString pairedTitle READ pairedTitle NOTIFY changed)
    // One {name, detail} per paired phone, in the hub's order; the detail tells apart rows of one name.
    Q_PROPERTY(QVariantList pairedDevices READ pairedDevices NOTIFY changed)
    // Why the paired phones cannot be read now (a locked keyring); empty when they can.
    Q_PROPERTY(QString keysProblem READ keysProblem NOTIFY changed)
    // Whether Unlock is offered (the keyring is locked), and whether it is being opened now: with its dialog
    // up where it answers, or waiting for it to answer.
    Q_PROPERTY(bool canUnlock READ canUnlock NOTIFY changed)
    Q_PROPERTY(bool keyringWaiting READ keyringWaiting NOTIFY changed)
    Q_PROPERTY(bool keyringAnswers READ keyringAnswers NOTIFY changed)
    // Why the phone last forgotten is still paired; empty when nothing failed.
    Q_PROPERTY(QString forgetProblem READ forgetProblem NOTIFY changed)
    // What became of the pairing the user started, when it shows no code; empty otherwise.
    Q_PROPERTY(QString pairingNotice READ pairingNotice NOTIFY changed)
    Q_PROPERTY(bool pairing READ pairing NOTIFY changed)
    Q_PROPERTY(QString pairingCode READ pairingCode NOTIFY changed)

public:
    explicit ConnectionPaneModel(QObject* parent = nullptr);

    SettingsHub* hub() const { return hub_; }
    void setHub(SettingsHub* hub);

    static QStringList preferenceTitles();
    static QVariantList preferenceAvailable();
    int linkPreference() const { return int(reading_.preference); }
    void setLinkPreference(int index);
    bool dropoutCoverEnabled() const { return reading_.dropoutCoverEnabled; }
    void setDropoutCoverEnabled(bool on);
    double horizonMilliseconds() const { return reading_.dropoutCoverHorizonSeconds * 1000.0; }
    void setHorizonMilliseconds(double milliseconds);
    QString horizonText() const;
    bool displayPaceHalved() const { return reading_.displayPaceHalved; }
    void setDisplayPaceHalved(bool on);

    bool connected() const { return reading_.connected; }
    bool hasLinkPath() const { return reading_.linkPath.has_value(); }
    QString routeText() const;
    QString routeIcon() const;
    QString mismatchText() const;
    QString phoneLegText() const;
    QString computerName() const { return QString::fromStdString(reading_.computerName); }
    QString macLegText() const;
    QString peerAddress() const;
    bool metered() const { return reading_.linkPath && reading_.linkPath->isExpensive; }
    QString latencyText() const;
    QString framesText() const;
    QString pairedTitle() const;
    QVariantList pairedDevices() const;
    QString keysProblem() const { return QString::fromStdString(reading_.keysProblem); }
    bool canUnlock() const { return reading_.keyringLocked && !reading_.keyringOpening; }
    bool keyringWaiting() const { return reading_.keyringOpening; }
    bool keyringAnswers() const { return reading_.keyringAnswers; }
    QString forgetProblem() const { return QString::fromStdString(reading_.forgetProblem); }
    QString pairingNotice() const { return QString::fromStdString(reading_.pairingNotice); }
    bool pairing() const { return reading_.pairingCode.has_value(); }
    QString pairingCode() const;

    Q_INVOKABLE void pair();
    Q_INVOKABLE void cancelPairing();
    // The keyring's own Unlock, with its dialog, away from this thread.
    Q_INVOKABLE void unlock();
    // Forgets the phone of that row, as the hub lists it now.
    Q_INVOKABLE void forget(int row);

Q_SIGNALS:
    void changed();

private:
    struct Reading {
        LinkPreference preference = LinkPreference::automatic;
        bool dropoutCoverEnabled = false;
        double dropoutCoverHorizonSeconds = 0.25;
        bool displayPaceHalved = false;
        bool connected = false;
        std::string computerName;
        std::optional<LinkPath> linkPath;
        std::optional<PathReportMessage> peerPathReport;
        std::optional<LinkAttempt> peerAttempt;
        LinkRoute route;
        std::optional<LatencySnapshot> latency;
        std::optional<int64_t> latencyUncertaintyNanoseconds;
        // Identifier, name and what tells it apart from another of that name; the keys stay in the hub.
        struct Row {
            IdempotencyKey id;
            std::string name;
            std::string detail;
            bool operator==(const Row&) const = default;
        };
        std::vector<Row> pairedDevices;
        std::optional<std::string> pairingCode;
        std::string keysProblem;
        bool keyringLocked = false;
        bool keyringOpening = false;
        bool keyringAnswers = true;
        std::string forgetProblem;
        std::string pairingNotice;
        bool operator==(const Reading&) const = default;
    };

    void refresh();

    QPointer<SettingsHub> hub_;
    std::unique_ptr<HubFollower> follower_;
    Reading reading_;
};

} // namespace velto
