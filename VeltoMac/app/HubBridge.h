#pragma once

// The one object through which the application talks to the hub. It reads the hub's observable values into
// the panel's state whenever the hub tells its observers, so QML reads plain properties synchronously, and it
// forwards the user's commands. Lives on the GUI thread, which is the hub's main executor.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMac/app/MenuBarPanel.h"
#include "VeltoMacKit/VeltoServer.h"
#include "VeltoMacKit/actions/OffThreadCalls.h"
#include "input/PointerPosting.h"
#endif

#include "VeltoMac/app/LocalNetworkCard.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class HubBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString dot READ dot NOTIFY stateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY stateChanged)
    Q_PROPERTY(QString versionLinkTitle READ versionLinkTitle NOTIFY stateChanged)
    Q_PROPERTY(QString versionLinkUrl READ versionLinkUrl NOTIFY stateChanged)
    Q_PROPERTY(bool showsPairButton READ showsPairButton NOTIFY stateChanged)
    Q_PROPERTY(bool isPairing READ isPairing NOTIFY stateChanged)
    Q_PROPERTY(QString pairingCode READ pairingCode NOTIFY stateChanged)
    // The code's time left in words, for the pairing card in the panel and in the Connection tab.
    Q_PROPERTY(QString pairingExpiry READ pairingExpiry NOTIFY stateChanged)
    Q_PROPERTY(bool accessibilityWarning READ accessibilityWarning NOTIFY stateChanged)
    Q_PROPERTY(QString accessibilityTitle READ accessibilityTitle NOTIFY stateChanged)
    Q_PROPERTY(QString accessibilityDetail READ accessibilityDetail NOTIFY stateChanged)
    Q_PROPERTY(bool accessibilityAsks READ accessibilityAsks NOTIFY stateChanged)
    Q_PROPERTY(bool localNetworkWarning READ localNetworkWarning NOTIFY stateChanged)
    Q_PROPERTY(velto::LocalNetworkCard* localNetwork READ localNetwork CONSTANT)
    Q_PROPERTY(bool cableWarning READ cableWarning NOTIFY stateChanged)
    // Why the chosen Bluetooth path cannot be served; empty while it can or is not chosen.
    Q_PROPERTY(QString bluetoothWarning READ bluetoothWarning NOTIFY stateChanged)
    // Why every setting started from its default this run; empty when none did, or once dismissed.
    Q_PROPERTY(QString settingsReset READ settingsReset NOTIFY stateChanged)
    Q_PROPERTY(QString compatibilitySentence READ compatibilitySentence NOTIFY stateChanged)
    Q_PROPERTY(QString phoneUpdateTitle READ phoneUpdateTitle CONSTANT)
    Q_PROPERTY(QString phoneUpdateUrl READ phoneUpdateUrl CONSTANT)
    Q_PROPERTY(bool hasAdvisory READ hasAdvisory NOTIFY stateChanged)
    Q_PROPERTY(QString advisoryIcon READ advisoryIcon NOTIFY stateChanged)
    Q_PROPERTY(QString advisoryTitle READ advisoryTitle NOTIFY stateChanged)
    Q_PROPERTY(QString advisoryDetail READ advisoryDetail NOTIFY stateChanged)
    Q_PROPERTY(QStringList healthWarnings READ healthWarnings NOTIFY stateChanged)
    Q_PROPERTY(bool keyringWarning READ keyringWarning NOTIFY stateChanged)
    Q_PROPERTY(QString keyringTitle READ keyringTitle NOTIFY stateChanged)
    Q_PROPERTY(QString keyringDetail READ keyringDetail NOTIFY stateChanged)
    Q_PROPERTY(bool keyringOffersUnlock READ keyringOffersUnlock NOTIFY stateChanged)
    Q_PROPERTY(bool keyringWaiting READ keyringWaiting NOTIFY stateChanged)
    Q_PROPERTY(QString keyringInstead READ keyringInstead NOTIFY stateChanged)
    Q_PROPERTY(QString keyringInsteadQuestion READ keyringInsteadQuestion NOTIFY stateChanged)
    Q_PROPERTY(bool hasPairingNotice READ hasPairingNotice NOTIFY stateChanged)
    Q_PROPERTY(QString pairingNoticeIcon READ pairingNoticeIcon NOTIFY stateChanged)
    Q_PROPERTY(QString pairingNoticeTitle READ pairingNoticeTitle NOTIFY stateChanged)
    Q_PROPERTY(QString pairingNoticeDetail READ pairingNoticeDetail NOTIFY stateChanged)
    Q_PROPERTY(bool pairingNoticeWaits READ pairingNoticeWaits NOTIFY stateChanged)
    Q_PROPERTY(QString menuBarSymbol READ menuBarSymbol NOTIFY menuBarSymbolChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)

public:
    // Without a hub the bridge shows what apply() is given; with one it follows the hub until destroyed.
    explicit HubBridge(std::shared_ptr<VeltoServer> hub, QObject* parent = nullptr);
    ~HubBridge() override;

    // The hub's values the panel reads.
    static HubReading read(const VeltoServer& hub);
    // Takes a reading and tells QML what changed.
    void apply(const HubReading& reading);
    const MenuBarPanel::State& state() const { return state_; }
    const VeltoServer::Status& status() const { return status_; }

    QString dot() const;
    QString statusText() const { return text(state_.statusText); }
    QString statusDetail() const { return text(state_.statusDetail.value_or("")); }
    QString versionLinkTitle() const {
        return state_.versionLink ? text(state_.versionLink->title) : QString();
    }
    QString versionLinkUrl() const { return state_.versionLink ? text(state_.versionLink->url) : QString(); }
    bool showsPairButton() const { return state_.showsPairButton; }
    bool isPairing() const { return state_.pairingCode.has_value(); }
    QString pairingCode() const { return text(state_.pairingCode.value_or("")); }
    QString pairingExpiry() const { return text(state_.pairingExpiry); }
    bool accessibilityWarning() const { return state_.accessibilityWarning; }
    QString accessibilityTitle() const { return text(state_.accessibilityTitle); }
    QString accessibilityDetail() const { return text(state_.accessibilityDetail); }
    bool accessibilityAsks() const { return state_.accessibilityAsks; }
    bool localNetworkWarning() const { return state_.localNetworkWarning; }
    // What the Local Network card says and offers; it looks at the system only while the card shows.
    LocalNetworkCard* localNetwork() { return &localNetwork_; }
    bool cableWarning() const { return state_.cableWarning; }
    QString bluetoothWarning() const { return text(state_.bluetoothWarning.value_or("")); }
    QString settingsReset() const { return settingsReset_; }
    // Set once at start when the settings file could not be read.
    void setSettingsReset(const QString& notice);
    QString compatibilitySentence() const { return text(state_.compatibilitySentence.value_or("")); }
    QString phoneUpdateTitle() const;
    QString phoneUpdateUrl() const;
    bool hasAdvisory() const { return state_.advisory.has_value(); }
    QString advisoryIcon() const { return state_.advisory ? text(state_.advisory->icon) : QString(); }
    QString advisoryTitle() const { return state_.advisory ? text(state_.advisory->title) : QString(); }
    QString advisoryDetail() const { return state_.advisory ? text(state_.advisory->detail) : QString(); }
    QStringList healthWarnings() const;
    bool keyringWarning() const { return state_.keyringCard.has_value(); }
    QString keyringTitle() const { return state_.keyringCard ? text(state_.keyringCard->title) : QString(); }
    QString keyringDetail() const {
        return state_.keyringCard ? text(state_.keyringCard->detail) : QString();
    }
    bool keyringOffersUnlock() const { return state_.keyringCard && state_.keyringCard->offersUnlock; }
    bool keyringWaiting() const { return state_.keyringCard && state_.keyringCard->waiting; }
    QString keyringInstead() const {
        return state_.keyringCard ? text(state_.keyringCard->instead) : QString();
    }
    QString keyringInsteadQuestion() const {
        return state_.keyringCard ? text(state_.keyringCard->insteadQuestion) : QString();
    }
    bool hasPairingNotice() const { return state_.pairingNotice.has_value(); }
    QString pairingNoticeIcon() const {
        return state_.pairingNotice ? text(state_.pairingNotice->icon) : QString();
    }
    QString pairingNoticeTitle() const {
        return state_.pairingNotice ? text(state_.pairingNotice->title) : QString();
    }
    QString pairingNoticeDetail() const {
        return state_.pairingNotice ? text(state_.pairingNotice->detail) : QString();
    }
    bool pairingNoticeWaits() const { return state_.pairingNotice && state_.pairingNotice->waiting; }
    QString menuBarSymbol() const;
    // The desktop's wish for less motion, read when the bridge is made.
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool on);

    // ---- Commands from the panel
    Q_INVOKABLE void beginPairing();
    Q_INVOKABLE void cancelPairing();
    // The pairing card's OK under a notice.
    Q_INVOKABLE void dismissPairingNotice();
    // The keyring card's Unlock: the keyring's own dialog, away from this thread.
    Q_INVOKABLE void unlockKeyring();
    // The keyring card's way forward once the user confirmed it: the keyring that kept the phones, away, is
    // waited for no longer, and a new pairing goes into the open one.
    Q_INVOKABLE void pairInsteadOfAway();
    // The cable and Bluetooth cards' "Use Automatic".
    Q_INVOKABLE void useAutomatic();
    Q_INVOKABLE void dismissSettingsReset() { setSettingsReset({}); }
    // The permission card's "Ask Again": the desktop asks the user for consent once more.
    Q_INVOKABLE void requestInputAccess();
    // Opens one of the panel's web addresses away from this thread; a failure is said in the hub's log.
    Q_INVOKABLE void openLink(const QString& url);
    Q_INVOKABLE void requestSettings() { Q_EMIT settingsRequested(); }
    Q_INVOKABLE void requestQuit() { Q_EMIT quitRequested(); }

    // ---- What the application itself does with the hub
    void start();
    void stop();
    // Called by the hub when a Cable-only offer is due.
    void setOnCableFallbackNeeded(std::function<void()> callback);
    bool shouldOfferCableFallback() const;
    void keepCableOnly();
    // Where the pointer halo belongs; none without a live aim.
    std::optional<PointerPosting::AimSnapshot> pointerSnapshot() const;
    // Each new hub log line as it is written.
    void setLogLineHandler(std::function<void(const std::string&)> handler);
    const std::shared_ptr<VeltoServer>& hub() const { return hub_; }
    // The control channel's port once the listener is bound; none before.
    std::optional<uint16_t> controlPort() const;
    // The desktop's device identifier as 32 hexadecimal digits.
    std::string deviceIDText() const;

Q_SIGNALS:
    void stateChanged();
    void menuBarSymbolChanged();
    void reduceMotionChanged();
    // After every change the hub reported, once the bridge has caught up.
    void hubNotified();
    void settingsRequested();
    void quitRequested();

protected:
    bool event(QEvent* e) override;

private:
    // Says in the hub's log which panel links could not be opened.
    void sayLinkFailures();
    static QString text(const std::string& s) { return QString::fromStdString(s); }
    void hubChanged(VeltoServer::Property property);

    std::shared_ptr<VeltoServer> hub_;
    VeltoServer::ObserverID observer_ = 0;
    MenuBarPanel::State state_;
    VeltoServer::Status status_ = VeltoServer::Status::idle();
    std::function<void(const std::string&)> logLine_;
    size_t loggedLines_ = 0;
    QString settingsReset_;
    bool reduceMotion_ = false;
    LocalNetworkCard localNetwork_;
    // Reads the hub again when the pairing card's time left is due to change its words.
    QTimer expiryTick_;
    // Why panel links could not be opened, from the thread that opens them.
    std::mutex linkFailuresMutex_;
    std::vector<std::string> linkFailures_;
    // Where panel links are opened, made at the first; declared last, and stopped first.
    std::unique_ptr<OffThreadCalls> linkCalls_;
};

} // namespace velto
