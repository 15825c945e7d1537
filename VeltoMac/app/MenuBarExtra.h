#pragma once

// The menu-bar extra: a tray icon (StatusNotifierItem where the desktop hosts them, XEmbed otherwise) whose
// image follows the hub's status, and the panel it opens as a frameless popup beside it. Without a tray
// host the panel is a small normal window instead; when a host turns up later the icon appears in it and the
// panel goes back to being a popup.

#include "VeltoMac/app/TrayHostWatch.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

class QQmlEngine;
class QQuickView;

namespace velto {

class HubBridge;

class MenuBarExtra : public QObject {
    Q_OBJECT

public:
    MenuBarExtra(HubBridge& bridge, QQmlEngine& engine, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    // Shows the icon, or the panel window when there is nowhere to put the icon.
    void install();
    // Brings the panel up: under the icon, or as its window.
    void showPanel();
    void hidePanel();
    void togglePanel();

    bool hasTrayHost() const { return trayHost_; }
    QSystemTrayIcon& tray() { return *tray_; }
    QQuickView& panel() { return *panel_; }
    // The image name the icon shows now.
    const QString& symbol() const { return symbol_; }

    // An icon of the application's asset, drawn at the sizes trays ask for.
    static QIcon icon(const QString& symbol);
    static QImage render(const QString& symbol, int side);

Q_SIGNALS:
    void trayHostChanged(bool present);

private:
    void updateIcon();
    void checkTrayHost();
    void setPopup(bool popup);
    void placeBeside(QPoint anchor);
    void keepOnScreen();
    // The panel's window is no taller than `height` (what the screen has room for); past that it scrolls.
    void capHeight(int height);

    HubBridge& bridge_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QQuickView> panel_;
    // While there is no tray: what tells when one turns up.
    TrayHostWatch hostWatch_;
    QElapsedTimer sinceAutoHide_;
    QString symbol_;
    // Where the popup was last placed beside.
    QPoint anchor_;
    bool trayHost_ = false;
    bool popup_ = true;
};

} // namespace velto
