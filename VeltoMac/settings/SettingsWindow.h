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
    // hub once its content is shown (a second start is ignored by the hub).
    void open(VeltoSettingsView::Tab tab);
    void close();
    // The window once opened.
    QQuickView* view() const { return view_.get(); }

private:
    QQmlEngine& engine_;
    SettingsHub& hub_;
    std::unique_ptr<QQuickView> view_;
};

} // namespace velto
