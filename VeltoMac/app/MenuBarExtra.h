#pragma once

// The menu-bar extra: a tray icon (StatusNotifierItem while the desktop hosts them, XEmbed otherwise, going
// from one to the other as trays come and go) whose image follows the hub's status, and the panel it opens as
// a frameless popup beside it. Without a tray host the panel is a small normal window instead, whose close
// quits Velto; when a host turns up later the icon appears in it and the panel goes back to being a popup
// (the window that only stood in for the icon goes; a panel the user opened stays open, under the icon), and
// when the host goes (its panel restarts or crashes) the window is back on screen.
//
// Trays are light or dark. A StatusNotifierItem host is given the icon's name, a "-symbolic" theme icon that
// the desktop draws in its panel's own colour (the icons are put in the user's icon folder for it); the
// pixmaps sent beside it, and the icon an XEmbed tray shows, are drawn dark on a light panel and light on a
// dark one, as the panel behind the icon shows.

#include "VeltoMac/app/TrayHostWatch.h"
#include "VeltoMac/app/TrayIcon.h"
#include "VeltoMac/app/TrayPanelWatch.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QTimer>
#include <memory>

class QQmlEngine;
class QQuickView;

namespace velto {

class HubBridge;

class MenuBarExtra : public QObject {
    Q_OBJECT

public:
    // Without `tray`, the icon goes to the trays of the session bus.
    MenuBarExtra(HubBridge& bridge, QQmlEngine& engine, std::unique_ptr<TrayIcon> tray = nullptr,
                 QObject* parent = nullptr);
    ~MenuBarExtra() override;

    // Shows the icon, or the panel window when there is nowhere to put the icon.
    void install();
    // Brings the panel up, as the user asked: beside the icon (at `at`, the point on screen the tray gave for
    // it, where it gave one), or as its window.
    void showPanel(QPoint at = {});
    void hidePanel();
    void togglePanel(QPoint at = {});

    bool hasTrayHost() const { return trayHost_; }
    TrayIcon& tray() { return *tray_; }
    QQuickView& panel() { return *panel_; }
    // The image name the icon shows now.
    const QString& symbol() const { return symbol_; }

    // The ink on a dark panel, and on a light one.
    static QColor lightInk() { return QColor("#f2f2f2"); }
    static QColor darkInk() { return QColor("#2e3436"); }
    // The ink that reads on a panel of that colour.
    static QColor inkFor(const QColor& panel);
    // The ink the icon is drawn in now.
    const QColor& ink() const { return ink_; }
    // Whether the panel behind the icon is being looked at (after the icon is shown, or the panel's look
    // changed).
    bool watchingPanelColour() const { return colourWatch_.isActive(); }

    // An icon of the application's asset drawn in `ink` at any size a tray asks for, carrying `themeName`
    // (may be empty) as its name.
    static QIcon icon(const QString& symbol, const QColor& ink, const QString& themeName = {});
    static QImage render(const QString& symbol, int side, const QColor& ink = lightInk());
    // "velto-tray-listening-symbolic" for "MenuBarListening".
    static QString themeName(const QString& symbol);
    // Puts the four symbolic icons into DATA_HOME/icons/hicolor/symbolic/apps, writing only those missing or
    // changed, each folder made and each icon written beneath a folder held open (never through a link to
    // someone else's folder) and an icon there read to compare only as a regular file of this user's own;
    // false when one could not be written. A folder that may not be used is said in `refused`.
    static bool installThemeIcons(const QString& dataHome, std::string* refused = nullptr);

Q_SIGNALS:
    void trayHostChanged(bool present);

private:
    void updateIcon();
    void setIcon();
    // Looks at the panel behind a docked icon and redraws the icon when it wants the other ink.
    void followPanelColour();
    // Looks at the panel at least `tries` more times.
    void lookAtPanel(int tries);
    // Follows where the icon is now: a tray that came or went, or the icon gone from one kind to the other.
    void checkTrayHost();
    // The panel on screen as the window, standing in for an icon no tray shows.
    void standIn();
    // Puts the symbolic icons where a StatusNotifier host looks them up, once the icon is a bus item.
    void nameIconsForBus();
    void setPopup(bool popup);
    // The popup beside `anchor`, on the screen that holds it and no taller than that screen has room for.
    void placeBeside(QPoint anchor);
    // The panel on screen: a popup beside the icon (at `at` where the tray gave a point), or its window.
    void present(QPoint at = {});
    // Whether the tray has taken the icon in: until then it stands at the screen's corner, where no tray put
    // it.
    bool iconPlaced() const;
    // Places a popup shown before its icon had a place on screen, or shows one held back for it, once the
    // icon has one and the panel window put away for it has lost the focus (or after a while without).
    void placeOnceDocked();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keepOnScreen();
    // The panel's window is no taller than `height` (what the screen has room for); past that it scrolls.
    void capHeight(int height);

    HubBridge& bridge_;
    std::unique_ptr<TrayIcon> tray_;
    std::unique_ptr<QQuickView> panel_;
    // What tells when a tray turns up or goes.
    TrayHostWatch hostWatch_;
    // What tells that the panel behind the icon may have changed colour.
    TrayPanelWatch panelWatch_;
    // Until the icon is docked somewhere that shows a panel, the panel's colour is looked for again.
    QTimer colourWatch_;
    int colourTries_ = 0;
    QColor ink_ = lightInk();
    // Set when a StatusNotifierItem host may look the icon up by name.
    bool namedIcons_ = false;
    // Whether the hub log has said why the icons could not be put where the host looks.
    bool iconsRefusalSaid_ = false;
    QElapsedTimer sinceAutoHide_;
    QString symbol_;
    // Where the popup was last placed beside.
    QPoint anchor_;
    // While a popup waits for its icon to be docked: how often, and for how long, the icon is looked for.
    QTimer placementWatch_;
    int placementTries_ = 0;
    bool showWhenPlaced_ = false;
    // The panel is on screen only because no tray shows the icon: the user did not open it.
    bool standIn_ = false;
    // A start waits for the bus's word on trays before the window stands in.
    bool awaitingTray_ = false;
    bool trayHost_ = false;
    bool popup_ = true;
};

} // namespace velto
