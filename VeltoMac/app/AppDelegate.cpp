#include "VeltoMac/app/AppDelegate.h"

#include "VeltoMac/app/AppUpdater.h"
#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/SingleInstance.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

namespace velto {

AppDelegate::AppDelegate(QQmlEngine& engine, std::unique_ptr<SingleInstance> instance, QObject* parent)
    : QObject(parent)
    , engine_(engine)
    , instance_(std::move(instance)) {
    if (instance_)
        connect(instance_.get(), &SingleInstance::activationRequested, this,
                &AppDelegate::activationRequested);
}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::applicationDidFinishLaunching(const QStringList& arguments) {
    const bool uiTest = arguments.contains("--uitest-reset");
    policy_ = uiTest ? ActivationPolicy::regular : ActivationPolicy::accessory;
    if (uiTest) return true;
    if (deferToRunningInstance(arguments)) return false;
    auto& updater = AppUpdater::shared();
    if (updater.started()) return true;
    connect(&updater.controller(), &PackageKitUpdateCheck::updateAvailable, this,
            &AppDelegate::updateAvailable);
    updater.start();
    startedUpdater_ = true;
    return true;
}

bool AppDelegate::deferToRunningInstance(const QStringList& arguments) {
    // The program's start asks before anything else is made; a hand-over that failed then is not waited for
    // again here.
    if (!instance_ || instance_->tried()) return false;
    if (instance_->claim()) return false;
    // Someone holds the name: hand over to it. When it does not answer, this copy carries on rather than
    // leave the user with nothing, except beside a copy that holds the lock on the same settings and keys.
    return instance_->handOver(arguments) || instance_->heldElsewhere();
}

void AppDelegate::applicationWillTerminate() {
    if (server) server->stop();
}

void AppDelegate::presentCableFallbackAlert() {
    if (!server) return;
    if (!server->shouldOfferCableFallback() || cableFallbackAlertIsOpen) return;
    cableFallbackAlertIsOpen = true;
    policyBeforeAlert_ = policy_;
    // The alert is an ordinary window with a task-bar entry, whatever the policy was.
    policy_ = ActivationPolicy::regular;

    alert_ = std::make_unique<QQuickView>(&engine_, nullptr);
    alert_->setObjectName("cableFallback.alert");
    alert_->setTitle("Velto");
    alert_->setFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    alert_->setColor(QColor("#1f2024"));
    alert_->setResizeMode(QQuickView::SizeViewToRootObject);
    alert_->setSource(QUrl("qrc:/velto/qml/CableAlert.qml"));
    if (auto* root = alert_->rootObject()) {
        connect(root, SIGNAL(answered(bool)), this, SLOT(answerAlertSlot(bool)));
    }
    // Closing the window any other way keeps Cable only.
    connect(alert_.get(), SIGNAL(closing(QQuickCloseEvent*)), this, SLOT(alertClosed()));
    alert_->show();
    alert_->raise();
    alert_->requestActivate();
}

void AppDelegate::answerAlert(bool useAutomatic) {
    if (!cableFallbackAlertIsOpen) return;
    cableFallbackAlertIsOpen = false;
    if (alert_) {
        alert_->disconnect(this);
        alert_->hide();
        alert_.release()->deleteLater();
    }
    if (server) {
        if (useAutomatic)
            server->useAutomatic();
        else
            server->keepCableOnly();
    }
    policy_ = policyBeforeAlert_;
}

} // namespace velto
