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
#include <QScreen>
#include <algorithm>
#include <boost/asio/post.hpp>
#include <cmath>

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
    // Each opening builds the window anew: panes read the hub afresh.
    view_ = std::make_unique<QQuickView>(&engine_, nullptr);
    view_->setTitle("Velto Settings");
    view_->setColor(QColor("#101216"));
    view_->setMinimumSize(minimumSize);
    view_->resize(minimumSize);
    fittedHeight_ = minimumSize.height();
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setInitialProperties({{"tab", toQString(VeltoSettingsView::rawValue(tab))}});
    view_->setSource(QUrl("qrc:/velto/settings/qml/SettingsWindow.qml"));
    if (QQuickItem* root = view_->rootObject())
        connect(root, SIGNAL(wantedHeightChanged()), this, SLOT(fitHeight()));
    // Closing the window from its title bar only hides it; it is discarded once the close is done.
    connect(view_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible) QMetaObject::invokeMethod(this, &SettingsWindow::discardIfClosed, Qt::QueuedConnection);
    });
    fitHeight();
    view_->show();
    // Only while the window is still up: a window closed first (the application quitting closes it) must not
    // start a hub that was stopped meanwhile; a started hub's own tasks would then keep it alive for good.
    if (const auto& hub = hub_.hub())
        asio::post(hub->mainExecutor(),
                   [self = QPointer<SettingsWindow>(this), weak = std::weak_ptr<VeltoServer>(hub)] {
                       if (!self || !self->view_ || !self->view_->isVisible()) return;
                       if (auto hub = weak.lock()) hub->start();
                   });
}

void SettingsWindow::close() {
    if (!view_) return;
    view_->close();
    view_.reset();
}

void SettingsWindow::abandon() {
    // A start it queued finds no window, so it cannot undo the hub's stop either.
    [[maybe_unused]] QQuickView* const left = view_.release();
}

void SettingsWindow::discardIfClosed() {
    // Its panes go with it, and with them every timer they ran.
    if (view_ && !view_->isVisible()) view_.reset();
}

void SettingsWindow::fitHeight() {
    QQuickItem* root = view_ ? view_->rootObject() : nullptr;
    if (!root) return;
    const int wanted = int(std::ceil(root->property("wantedHeight").toReal()));
    // Room for the title bar under the screen's free height.
    constexpr int kFrameAllowance = 48;
    const QScreen* screen = view_->screen();
    const int limit = screen ? screen->availableGeometry().height() - kFrameAllowance : wanted;
    const int height = std::max(minimumSize.height(), std::min(wanted, limit));
    if (view_->height() != fittedHeight_ && view_->height() >= height) return;
    fittedHeight_ = height;
    if (view_->height() != height) view_->resize(view_->width(), height);
}

} // namespace velto
