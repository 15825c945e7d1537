#include "VeltoMac/app/MenuBarExtra.h"

#include "VeltoMac/app/HubBridge.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSvgRenderer>

namespace velto {

namespace {

constexpr int kPanelGap = 6;
// Room for a window's title bar and frame, and the least height the panel keeps however small the screen.
constexpr int kWindowFrameAllowance = 48;
constexpr int kMinimumPanelHeight = 160;
constexpr qint64 kReopenGuardMs = 300;

} // namespace

MenuBarExtra::MenuBarExtra(HubBridge& bridge, QQmlEngine& engine, QObject* parent)
    : QObject(parent)
    , bridge_(bridge)
    , tray_(std::make_unique<QSystemTrayIcon>())
    , panel_(std::make_unique<QQuickView>(&engine, nullptr)) {
    tray_->setToolTip("Velto");
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
            reason == QSystemTrayIcon::Context)
            togglePanel();
    });
    connect(&bridge_, &HubBridge::menuBarSymbolChanged, this, &MenuBarExtra::updateIcon);

    panel_->setObjectName("menubar.window");
    panel_->setTitle("Velto");
    panel_->setColor(QColor("#1f2024"));
    panel_->setResizeMode(QQuickView::SizeViewToRootObject);
    panel_->setSource(QUrl("qrc:/velto/qml/PanelWindow.qml"));
    // A popup goes away when the user turns to something else.
    connect(panel_.get(), &QWindow::activeChanged, this, [this] {
        if (popup_ && !panel_->isActive() && panel_->isVisible()) {
            panel_->hide();
            sinceAutoHide_.start();
        }
    });
    // A panel that grows (a pairing code, a warning) stays on screen.
    connect(panel_.get(), &QWindow::heightChanged, this, &MenuBarExtra::keepOnScreen);
    connect(&hostWatch_, &TrayHostWatch::changed, this, &MenuBarExtra::checkTrayHost);
    updateIcon();
}

MenuBarExtra::~MenuBarExtra() = default;

QImage MenuBarExtra::render(const QString& symbol, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer svg(QString(":/velto/icons/%1.svg").arg(symbol));
    if (svg.isValid()) {
        QPainter p(&image);
        svg.render(&p, QRectF(0, 0, side, side));
    }
    return image;
}

QIcon MenuBarExtra::icon(const QString& symbol) {
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 44, 48, 64})
        icon.addPixmap(QPixmap::fromImage(render(symbol, side)));
    return icon;
}

void MenuBarExtra::updateIcon() {
    const QString symbol = bridge_.menuBarSymbol();
    if (symbol == symbol_) return;
    symbol_ = symbol;
    tray_->setIcon(icon(symbol_));
}

void MenuBarExtra::install() {
    // The icon is shown even without a host: Qt docks it as soon as an XEmbed tray appears.
    tray_->show();
    trayHost_ = QSystemTrayIcon::isSystemTrayAvailable();
    setPopup(trayHost_);
    if (!trayHost_) {
        hostWatch_.start();
        showPanel();
    }
}

void MenuBarExtra::checkTrayHost() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    hostWatch_.stop();
    trayHost_ = true;
    const bool shown = panel_->isVisible();
    panel_->hide();
    setPopup(true);
    if (!tray_->isVisible()) tray_->show();
    Q_EMIT trayHostChanged(true);
    // The user keeps what was on screen: the panel comes back, now under the icon.
    if (shown) showPanel();
}

void MenuBarExtra::setPopup(bool popup) {
    popup_ = popup;
    const bool visible = panel_->isVisible();
    if (visible) panel_->hide();
    if (popup)
        panel_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    else
        panel_->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowMinimizeButtonHint);
    if (visible) panel_->show();
}

void MenuBarExtra::showPanel() {
    if (popup_) {
        const QRect icon = tray_->geometry();
        anchor_ = icon.isValid() ? icon.center() : QCursor::pos();
        placeBeside(anchor_);
    } else if (const QScreen* screen =
                   panel_->screen() ? panel_->screen() : QGuiApplication::primaryScreen()) {
        capHeight(screen->availableGeometry().height() - kWindowFrameAllowance);
    }
    panel_->show();
    panel_->raise();
    panel_->requestActivate();
}

void MenuBarExtra::hidePanel() {
    panel_->hide();
}

void MenuBarExtra::togglePanel() {
    // A click on the icon while the popup is open first takes the focus from it, which hides it; that same
    // click must not bring it straight back.
    if (!panel_->isVisible() && sinceAutoHide_.isValid() && sinceAutoHide_.elapsed() < kReopenGuardMs) return;
    if (panel_->isVisible())
        hidePanel();
    else
        showPanel();
}

void MenuBarExtra::keepOnScreen() {
    if (!panel_->isVisible()) return;
    if (popup_) {
        placeBeside(anchor_);
        return;
    }
    const QScreen* screen = panel_->screen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QMargins frame = panel_->frameMargins();
    const int lowest = area.bottom() - frame.bottom() - panel_->height();
    if (panel_->y() > lowest) panel_->setY(std::max(area.top() + frame.top(), lowest));
}

void MenuBarExtra::capHeight(int height) {
    if (QQuickItem* root = panel_->rootObject())
        root->setProperty("maximumHeight", std::max(kMinimumPanelHeight, height));
}

void MenuBarExtra::placeBeside(QPoint anchor) {
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // Below an icon in the top half of the screen, above one in the bottom half; never off screen.
    const bool below = anchor.y() < area.center().y();
    capHeight(below ? area.bottom() - anchor.y() - 12 - 2 * kPanelGap
                    : anchor.y() - 12 - 2 * kPanelGap - area.top());
    const QSize size = panel_->size().isEmpty() ? QSize(300, 200) : panel_->size();
    int x = anchor.x() - size.width() / 2;
    int y = below ? anchor.y() + 12 + kPanelGap : anchor.y() - 12 - kPanelGap - size.height();
    x = std::clamp(x, area.left() + kPanelGap,
                   std::max(area.left() + kPanelGap, area.right() - size.width() - kPanelGap));
    y = std::clamp(y, area.top() + kPanelGap,
                   std::max(area.top() + kPanelGap, area.bottom() - size.height() - kPanelGap));
    panel_->setPosition(x, y);
}

} // namespace velto
