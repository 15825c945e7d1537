#include "VeltoMac/app/MenuBarExtra.h"

#include "VeltoCore/base/HeldWait.h"
#include "VeltoCore/base/PrivateFile.h"
#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/ScreenArea.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIconEngine>
#include <QKeyEvent>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <utility>

namespace velto {

namespace {

constexpr int kPanelGap = 6;
// From the icon's centre (or the point a tray gives) to its edge, which the popup leaves clear.
constexpr int kIconReach = 12;
// Room for a window's title bar and frame, and the least height the panel keeps however small the screen.
constexpr int kWindowFrameAllowance = 48;
constexpr int kMinimumPanelHeight = 160;
constexpr qint64 kReopenGuardMs = 300;
// How often, and for how long, the panel behind a newly shown icon is looked at.
constexpr int kColourWatchMs = 250;
constexpr int kColourTries = 40;
// After the tray or the theme says its look changed: while the panel redraws.
constexpr int kColourTriesAfterChange = 8;
// How often, and how many times, a popup shown before its icon was docked looks for the icon's place.
constexpr int kPlacementWatchMs = 50;
constexpr int kPlacementTries = 100;
// How long a start waits for the bus to say whether a tray takes the icon before the window stands in.
constexpr std::chrono::milliseconds kTrayAnswerWait{1000};

const char* const kSymbols[] = {"MenuBarListening", "MenuBarPairing", "MenuBarConnected", "MenuBarFailed"};

QByteArray svgText(const QString& symbol) {
    QFile file(QString(":/velto/icons/%1.svg").arg(symbol));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The tray icon: the asset drawn in one ink at whatever size is asked, named for hosts that look it up.
class TrayIconEngine final : public QIconEngine {
public:
    TrayIconEngine(QString symbol, QColor ink, QString name)
        : symbol_(std::move(symbol))
        , ink_(std::move(ink))
        , name_(std::move(name)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        const int side = std::min(rect.width(), rect.height());
        if (side <= 0) return;
        const QRect square(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side,
                           side);
        painter->drawImage(square, MenuBarExtra::render(symbol_, side, ink_));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        return QPixmap::fromImage(MenuBarExtra::render(symbol_, std::min(size.width(), size.height()), ink_));
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        return {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {44, 44}, {48, 48}, {64, 64}};
    }
    QString iconName() override { return name_; }
    QString key() const override { return "velto-tray"; }
    QIconEngine* clone() const override { return new TrayIconEngine(*this); }

private:
    QString symbol_;
    QColor ink_;
    QString name_;
};

} // namespace

MenuBarExtra::MenuBarExtra(HubBridge& bridge, QQmlEngine& engine, std::unique_ptr<TrayIcon> tray,
                           QObject* parent)
    : QObject(parent)
    , bridge_(bridge)
    , tray_(tray ? std::move(tray) : std::make_unique<TrayIcon>(QDBusConnection::sessionBus()))
    , panel_(std::make_unique<QQuickView>(&engine, nullptr)) {
    tray_->setToolTip("Velto");
    connect(tray_.get(), &TrayIcon::activated, this, &MenuBarExtra::togglePanel);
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
    // The Local Network card asks the system bus about the daemon only while the panel is up.
    bridge_.localNetwork()->watchWindow(panel_.get());
    // A panel that grows (a pairing code, a warning) stays on screen.
    connect(panel_.get(), &QWindow::heightChanged, this, &MenuBarExtra::keepOnScreen);
    connect(&hostWatch_, &TrayHostWatch::changed, tray_.get(), &TrayIcon::follow);
    colourWatch_.setSingleShot(true);
    colourWatch_.setInterval(kColourWatchMs);
    connect(&colourWatch_, &QTimer::timeout, this, &MenuBarExtra::followPanelColour);
    connect(&panelWatch_, &TrayPanelWatch::changed, this, [this] { lookAtPanel(kColourTriesAfterChange); });
    placementWatch_.setInterval(kPlacementWatchMs);
    connect(&placementWatch_, &QTimer::timeout, this, &MenuBarExtra::placeOnceDocked);
    // Escape puts a popup away, as it does any menu.
    panel_->installEventFilter(this);
    updateIcon();
}

MenuBarExtra::~MenuBarExtra() {
    // Gone on the thread it marked (the GUI thread): no icon or panel answers the user there any more.
    setPersonWaitsOnThisThread(false);
}

QImage MenuBarExtra::render(const QString& symbol, int side, const QColor& ink) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The assets draw in "currentColor", which the desktop sets for its theme icons; here it is the ink.
    QByteArray svg = svgText(symbol);
    svg.replace("currentColor", ink.name().toLatin1());
    QSvgRenderer renderer(svg);
    if (renderer.isValid()) {
        QPainter p(&image);
        renderer.render(&p, QRectF(0, 0, side, side));
    }
    return image;
}

QIcon MenuBarExtra::icon(const QString& symbol, const QColor& ink, const QString& themeName) {
    return QIcon(new TrayIconEngine(symbol, ink, themeName));
}

QString MenuBarExtra::themeName(const QString& symbol) {
    QString state = symbol;
    state.remove(0, QString("MenuBar").size());
    return "velto-tray-" + state.toLower() + "-symbolic";
}

QColor MenuBarExtra::inkFor(const QColor& panel) {
    const double luminance = 0.2126 * panel.redF() + 0.7152 * panel.greenF() + 0.0722 * panel.blueF();
    return luminance > 0.5 ? darkInk() : lightInk();
}

bool MenuBarExtra::installThemeIcons(const QString& dataHome, std::string* refused) {
    if (dataHome.isEmpty()) return false;
    const std::filesystem::path path =
        std::filesystem::path(dataHome.toStdString()) / "icons" / "hicolor" / "symbolic" / "apps";
    // Left as it is when it exists (other programs keep their icons there), made owner-only when not.
    const PrivateFolder folder = HeldPath(path).makeFolder(Narrow::no);
    if (!folder) {
        if (refused) *refused = "the folder " + path.string() + " " + folder.problem;
        return false;
    }
    bool written = true;
    for (const char* symbol : kSymbols) {
        const QByteArray svg = svgText(symbol);
        const std::string name = (themeName(symbol) + ".svg").toStdString();
        // Never waited on (a pipe in its place) nor read further than the icon's own length.
        if (const OwnFile existing = openOwnFile(folder.fd.get(), name, O_RDONLY)) {
            QByteArray found(svg.size() + 1, Qt::Uninitialized);
            qsizetype got = 0;
            for (ssize_t n = 0; got < found.size(); got += n)
                if ((n = ::read(existing.fd.get(), found.data() + got, std::size_t(found.size() - got))) <= 0)
                    break;
            if (found.left(got) == svg) continue;
        }
        written = writePrivateFile(folder.fd.get(), name,
                                   std::string_view(svg.constData(), std::size_t(svg.size())),
                                   FolderSync::no) == 0 &&
                  written;
    }
    return written;
}

void MenuBarExtra::updateIcon() {
    const QString symbol = bridge_.menuBarSymbol();
    if (symbol == symbol_) return;
    symbol_ = symbol;
    setIcon();
}

void MenuBarExtra::setIcon() {
    tray_->setIcon(icon(symbol_, ink_, namedIcons_ ? themeName(symbol_) : QString()));
}

void MenuBarExtra::followPanelColour() {
    // For a while after the icon is shown the tray may still be taking it in (until then it stands on the
    // root window), so the panel is looked at again a few times.
    if (colourTries_ < kColourTries && ++colourTries_ < kColourTries) colourWatch_.start();
    const QRect area = tray_->geometry();
    QScreen* screen = area.isValid() ? QGuiApplication::screenAt(area.center()) : nullptr;
    // No place on screen: not docked, or a StatusNotifierItem, whose host draws it.
    if (!screen || !tray_->isVisible()) return;
    // The icons leave their corners clear, so there the panel shows through.
    const QRect onScreen = area.translated(-screen->geometry().topLeft());
    const QImage grab = screen->grabWindow(0, onScreen.x(), onScreen.y(), onScreen.width(), onScreen.height())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    if (grab.width() < 2 || grab.height() < 2) return;
    double red = 0, green = 0, blue = 0;
    for (const QPoint corner : {QPoint(0, 0), QPoint(grab.width() - 1, 0), QPoint(0, grab.height() - 1),
                                QPoint(grab.width() - 1, grab.height() - 1)}) {
        const QColor c = grab.pixelColor(corner);
        red += c.redF() / 4;
        green += c.greenF() / 4;
        blue += c.blueF() / 4;
    }
    const QColor ink = inkFor(QColor::fromRgbF(float(red), float(green), float(blue)));
    if (ink == ink_) return;
    ink_ = ink;
    setIcon();
}

void MenuBarExtra::lookAtPanel(int tries) {
    colourTries_ = std::min(colourTries_, kColourTries - tries);
    colourWatch_.start();
}

void MenuBarExtra::install() {
    // From the event loop's first turn on, the icon and the panel answer the user on this thread: work it
    // hands to other threads (reads of the user's files, GIO's look-ups) is waited for no longer than its
    // bound. Before that, at a start on a busy machine, such work may be waited for longer.
    QTimer::singleShot(0, this, [] { setPersonWaitsOnThisThread(true); });
    panelWatch_.start();
    setIcon();
    // The icon is shown even without a tray: it goes to one as soon as one appears.
    tray_->show();
    colourTries_ = 0;
    colourWatch_.start();
    trayHost_ = tray_->place() != TrayIcon::Place::nowhere;
    nameIconsForBus();
    setPopup(trayHost_);
    connect(tray_.get(), &TrayIcon::placeChanged, this, &MenuBarExtra::checkTrayHost);
    // A tray may turn up later, and one there now may go.
    hostWatch_.setBackstop(!trayHost_);
    hostWatch_.start();
    if (trayHost_) return;
    if (tray_->knowsWatcher()) {
        standIn();
        return;
    }
    // The bus has not said yet whether a tray there takes the icon: the window stands in once it has, or
    // once it has been quiet a moment.
    awaitingTray_ = true;
    const auto decide = [this] {
        if (std::exchange(awaitingTray_, false) && !trayHost_) standIn();
    };
    connect(tray_.get(), &TrayIcon::watcherKnown, this, decide, Qt::SingleShotConnection);
    QTimer::singleShot(kTrayAnswerWait, this, decide);
}

void MenuBarExtra::standIn() {
    showPanel();
    standIn_ = true;
}

void MenuBarExtra::nameIconsForBus() {
    // A StatusNotifierItem host looks the icon up by name in the user's icon theme; it must be there first.
    if (namedIcons_ || tray_->place() != TrayIcon::Place::bus) return;
    std::string refused;
    namedIcons_ =
        installThemeIcons(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation), &refused);
    if (namedIcons_) setIcon();
    // The host is then given the icons drawn here, as a tray without names is.
    if (!refused.empty() && !std::exchange(iconsRefusalSaid_, true) && bridge_.hub())
        bridge_.hub()->log("tray: " + refused +
                           " - the icons are not put there; the tray is given them drawn");
}

void MenuBarExtra::checkTrayHost() {
    nameIconsForBus();
    // Docked anew: the panel behind the icon is looked at again.
    if (tray_->place() == TrayIcon::Place::xembed) {
        colourTries_ = 0;
        colourWatch_.start();
    }
    const bool present = tray_->place() != TrayIcon::Place::nowhere;
    if (present == trayHost_) return;
    trayHost_ = present;
    hostWatch_.setBackstop(!present);
    if (!present) {
        // The tray went (its panel restarted or crashed), and with it the icon: the panel becomes the window
        // again, on screen, as at a start without a tray. A popup the user had open stays the user's.
        const bool opened = panel_->isVisible();
        placementWatch_.stop();
        showWhenPlaced_ = false;
        setPopup(false);
        Q_EMIT trayHostChanged(false);
        showPanel();
        standIn_ = !opened;
        return;
    }
    // The window that only stood in for the icon goes now that the icon is shown; what the user opened stays.
    const bool shown = panel_->isVisible() && !standIn_;
    standIn_ = false;
    panel_->hide();
    setPopup(true);
    Q_EMIT trayHostChanged(true);
    // The panel the user opened comes back, under the icon once the tray has placed it.
    if (shown) {
        showWhenPlaced_ = true;
        placementTries_ = 0;
        placementWatch_.start();
    }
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

void MenuBarExtra::showPanel(QPoint at) {
    standIn_ = false;
    placementWatch_.stop();
    showWhenPlaced_ = false;
    present(at);
    // An XEmbed tray that has just turned up may not have taken the icon in yet: the popup moves to it once
    // it has.
    if (popup_ && at.isNull() && tray_->place() == TrayIcon::Place::xembed && !iconPlaced()) {
        placementTries_ = 0;
        placementWatch_.start();
    }
}

void MenuBarExtra::present(QPoint at) {
    // A click on the icon is a good time to see whether the panel changed colour (a theme switch).
    if (popup_) followPanelColour();
    if (popup_) {
        const QRect icon = tray_->geometry();
        anchor_ = !at.isNull() ? at : icon.isValid() ? icon.center() : QCursor::pos();
        placeBeside(anchor_);
    } else if (const QScreen* screen =
                   panel_->screen() ? panel_->screen() : QGuiApplication::primaryScreen()) {
        capHeight(screen->availableGeometry().height() - kWindowFrameAllowance);
    }
    panel_->show();
    panel_->raise();
    panel_->requestActivate();
}

bool MenuBarExtra::iconPlaced() const {
    const QRect icon = tray_->geometry();
    return icon.isValid() && icon.topLeft() != QPoint(0, 0);
}

void MenuBarExtra::hidePanel() {
    standIn_ = false;
    placementWatch_.stop();
    showWhenPlaced_ = false;
    panel_->hide();
}

void MenuBarExtra::placeOnceDocked() {
    const bool placed = iconPlaced();
    // A panel put away while it had the focus is told it lost it only a moment later. Shown again before
    // then, that late word would put the new popup away as if the user had turned to something else.
    const bool settled = !(showWhenPlaced_ && panel_->isActive());
    if ((!placed || !settled) && ++placementTries_ < kPlacementTries) return;
    placementWatch_.stop();
    if (std::exchange(showWhenPlaced_, false)) {
        present();
    } else if (placed && popup_ && panel_->isVisible()) {
        anchor_ = tray_->geometry().center();
        placeBeside(anchor_);
    }
}

bool MenuBarExtra::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panel_.get() && popup_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        hidePanel();
        return true;
    }
    // Without a tray the window is all there is of Velto: closing it quits, as closing an app's last window
    // does, rather than leave it running with nothing on screen. Minimising keeps it out of the way.
    if (watched == panel_.get() && !popup_ && event->type() == QEvent::Close) bridge_.requestQuit();
    return QObject::eventFilter(watched, event);
}

void MenuBarExtra::togglePanel(QPoint at) {
    // A click on the icon while the popup is open first takes the focus from it, which hides it; that same
    // click must not bring it straight back.
    if (!panel_->isVisible() && sinceAutoHide_.isValid() && sinceAutoHide_.elapsed() < kReopenGuardMs) return;
    if (panel_->isVisible())
        hidePanel();
    else
        showPanel(at);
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
    // The monitor's area the desktop's panels leave free: Qt's own ignores them with more than one monitor.
    const QRect area = workArea(*screen);
    // As tall as the screen has room for, even where that covers the icon: room below the icon alone cut a
    // tall panel short on a small screen.
    capHeight(area.height() - 2 * kPanelGap);
    // Below an icon in the top half of the screen, above one in the bottom half; never off screen.
    const bool below = anchor.y() < area.center().y();
    const QSize size = panel_->size().isEmpty() ? QSize(300, 200) : panel_->size();
    int x = anchor.x() - size.width() / 2;
    int y = below ? anchor.y() + kIconReach + kPanelGap : anchor.y() - kIconReach - kPanelGap - size.height();
    x = std::clamp(x, area.left() + kPanelGap,
                   std::max(area.left() + kPanelGap, area.right() - size.width() - kPanelGap));
    y = std::clamp(y, area.top() + kPanelGap,
                   std::max(area.top() + kPanelGap, area.bottom() - size.height() - kPanelGap));
    panel_->setPosition(x, y);
}

} // namespace velto
