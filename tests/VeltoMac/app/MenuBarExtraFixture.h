#pragma once

// The menu-bar extra as the application makes it, over a bridge without a hub: its panel's QML with the
// images and types it uses; and a scene where its icon is on a private bus of the test's.

#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/MenuBarExtra.h"
#include "VeltoMac/app/PairingArtworkItem.h"
#include "VeltoMac/app/SymbolImageProvider.h"
#include "VeltoMac/app/TrayIcon.h"
#include "VeltoMacKit/hub/NetworkPresence.h"
#include "tests/VeltoMac/app/PrivateBus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velto::test {

// Every warning, a pairing code and the health lines: the panel at its tallest.
inline HubReading everythingInThePanel() {
    HubReading everything;
    everything.status =
        VeltoServer::Status::pairing("BVXF-VQGB-7GH7-G3M5-R897-BVXF-VQGB-7GH7-G3M5-R897-BVXF-VQGB-7GH7");
    everything.permissionGranted = false;
    everything.localNetworkBlocked = true;
    everything.cableFallbackApplies = true;
    everything.missingFeatures = {"the trackpad dock", "link reporting"};
    everything.linkVerdict = LinkDoctor::Verdict(LinkDoctor::PhoneCappedAtThirty{});
    everything.health = {"Accessibility MISSING - the cursor cannot move",
                         std::string(NetworkPresence::unencryptedKeysLine)};
    return everything;
}

struct Extra {
    // Without `tray`, the icon goes to the trays of the session bus, as in the application.
    explicit Extra(std::unique_ptr<TrayIcon> tray = nullptr)
        : extra(bridge, *prepared(&engine, &bridge), std::move(tray)) {}
    // Before the panel's QML is loaded, which the extra does as it is made.
    static QQmlEngine* prepared(QQmlEngine* engine, HubBridge* bridge) {
        engine->addImageProvider("symbol", new SymbolImageProvider);
        qmlRegisterType<PairingArtworkItem>("Velto", 1, 0, "PairingArtwork");
        engine->rootContext()->setContextProperty("hub", bridge);
        return engine;
    }
    HubBridge bridge{nullptr};
    QQmlEngine engine;
    MenuBarExtra extra;
};

// The extra with its icon on a private bus, each call to the watcher waiting `timeout`; the bus's address
// is empty where dbus-daemon could not start. A host's calls go through a connection of their own.
struct TrayScene {
    explicit TrayScene(std::chrono::milliseconds timeout = TrayIcon::kCallTimeout)
        : e(std::make_unique<TrayIcon>(bus.connect("velto-test-tray"), timeout, nullptr, TrayIcon::kHostGrace,
                                       bus.address.toStdString())) {
        e.bridge.apply({.status = VeltoServer::Status::listening()});
        QObject::connect(&e.extra.tray(), &TrayIcon::placeChanged,
                         [this] { places.push_back(e.extra.tray().place()); });
    }
    ~TrayScene() { e.extra.panel().hide(); }
    bool panelIsTheWindow() {
        QQuickView& panel = e.extra.panel();
        return !e.extra.hasTrayHost() && panel.isExposed() &&
               !panel.flags().testFlag(Qt::FramelessWindowHint);
    }
    // A call of the host's to the item the watcher lists as `item` ("service/path"), answered while this
    // thread's events run on; an error message when it is not answered.
    QDBusMessage callItem(const std::string& item, const QString& interface, const QString& method,
                          const QVariantList& arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(item).section('/', 0, 0),
                                                           "/StatusNotifierItem", interface, method);
        call.setArguments(arguments);
        return host.call(call, QDBus::BlockWithGui, 10000);
    }
    // What a host reads of the item; empty when it does not answer.
    QVariantMap hostReads(const std::string& item) {
        const QDBusMessage reply = callItem(item, "org.freedesktop.DBus.Properties", "GetAll",
                                            {QString("org.kde.StatusNotifierItem")});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return qdbus_cast<QVariantMap>(reply.arguments().first());
    }
    // A click in the host's panel, at `x`, `y` on screen as the host gives it.
    bool activate(const std::string& item, int x, int y) {
        return callItem(item, "org.kde.StatusNotifierItem", "Activate", {x, y}).type() ==
               QDBusMessage::ReplyMessage;
    }

    PrivateBus bus;
    QDBusConnection host = bus.connect("velto-test-tray-host");
    Extra e;
    std::vector<TrayIcon::Place> places;
};

} // namespace velto::test
