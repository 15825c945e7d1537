#pragma once

// The settings window: a Qt Quick window whose content (SettingsWindow.qml) is the tab bar over one glass
// card holding the selected tab's pane. It shares the application's QML engine, which must serve the
// "symbol" image provider and whatever the pairing view (SettingsHub::pairingView) needs.

#include "VeltoMac/settings/SettingsTabs.h"

#include <QObject>
#include <QSize>
#include <memory>

class QQmlEngine;
class QQuickView;

namespace velto {

class SettingsHub;

class SettingsWindow : public QObject {
    Q_OBJECT

public:
    static constexpr QSize minimumSize{1040, 700};

    SettingsWindow(QQmlEngine& engine, SettingsHub& hub, QObject* parent = nullptr);
    ~SettingsWindow() override;

    // The pane models' QML types ("Velto.Settings"); safe to call more than once.
    static void registerTypes();
    // Makes `hub` what the panes of every window of `engine` reach as "settingsHub".
    static void install(QQmlEngine& engine, SettingsHub& hub);

    // Shows the window at `tab`; a window already on screen is only raised and keeps its tab. Starts the
    // hub once its content is shown, unless the window was closed by then (a second start is ignored by the
    // hub).
    void open(VeltoSettingsView::Tab tab);
    // Closes the window and discards it with its panes, as closing it from its title bar does (there on the
    // next turn of the event loop).
    void close();
    // Lets go of the window without closing it, for a display that has gone: closing would wait forever on
    // the dead connection. Only before the process ends, which takes the window with it.
    void abandon();
    // The window while it is open; none once closed.
    QQuickView* view() const { return view_.get(); }

public Q_SLOTS:
    // Gives the window the height its content wants, between the minimum and what the screen offers, at once
    // when it opens and again as the selected pane changes: it grows for a tall pane and shrinks back
    // afterwards; a height the user chose stays unless the content needs more.
    void fitHeight();

private:
    void discardIfClosed();

    QQmlEngine& engine_;
    SettingsHub& hub_;
    std::unique_ptr<QQuickView> view_;
    // The height fitHeight() last gave the window.
    int fittedHeight_ = 0;
};

} // namespace velto
