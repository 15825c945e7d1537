#include "VeltoMac/settings/SettingsWindow.h"

#include "VeltoMac/settings/ConnectionPaneModel.h"
#include "VeltoMac/settings/DiagnosticsPaneModel.h"
#include "VeltoMac/settings/GeneralPaneModel.h"
#include "VeltoMac/settings/SettingsHub.h"
#include "VeltoMac/settings/SettingsTheme.h"
#include "VeltoMacKit/VeltoServer.h"

#include <QColor>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <boost/asio/post.hpp>

namespace velto {

SettingsWindow::SettingsWindow(QQmlEngine& engine, SettingsHub& hub, QObject* parent)
    : QObject(parent)
    , engine_(engine)
    , hub_(hub) {
    registerTypes();
    install(engine, hub);
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::registerTypes() {
    static const bool registered = [] {
        qmlRegisterType<GeneralPaneModel>("Velto.Settings", 1, 0, "GeneralPaneModel");
        qmlRegisterType<ConnectionPaneModel>("Velto.Settings", 1, 0, "ConnectionPaneModel");
        qmlRegisterType<DiagnosticsPaneModel>("Velto.Settings", 1, 0, "DiagnosticsPaneModel");
        qmlRegisterUncreatableType<SettingsHub>("Velto.Settings", 1, 0, "SettingsHub",
                                                "the settings window's hub is made by the application");
        registerSettingsTheme();
        return true;
    }();
    (void)registered;
}

void SettingsWindow::install(QQmlEngine& engine, SettingsHub& hub) {
    registerTypes();
    engine.rootContext()->setContextProperty("settingsHub", &hub);
}

void SettingsWindow::open(VeltoSettingsView::Tab tab) {
    if (view_ && view_->isVisible()) {
        view_->raise();
        view_->requestActivate();
        return;
    }
    // A closed window is built again, like a fresh one: panes read the hub anew.
    view_ = std::make_unique<QQuickView>(&engine_, nullptr);
    view_->setTitle("Velto Settings");
    view_->setColor(QColor("#101216"));
    view_->setMinimumSize(minimumSize);
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setInitialProperties({{"tab", toQString(VeltoSettingsView::rawValue(tab))}});
    view_->setSource(QUrl("qrc:/velto/settings/qml/SettingsWindow.qml"));
    view_->resize(minimumSize);
    view_->show();
    if (const auto& hub = hub_.hub())
        asio::post(hub->mainExecutor(), [weak = std::weak_ptr<VeltoServer>(hub)] {
            if (auto hub = weak.lock()) hub->start();
        });
}

void SettingsWindow::close() {
    if (view_) view_->close();
}

} // namespace velto
