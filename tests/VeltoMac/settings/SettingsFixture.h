#pragma once

// The settings window on a hub of the virtual clock, shown on the test display and driven with real mouse
// and key events. The updater is a fake; the login item is a fake or the real autostart entry in a folder
// of the test's own.

#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/PairingArtworkItem.h"
#include "VeltoMac/app/SymbolImageProvider.h"
#include "VeltoMac/editor/EditorHub.h"
#include "VeltoMac/looks/PaneSettings.h"
#include "VeltoMac/settings/LoginItem.h"
#include "VeltoMac/settings/SettingsHub.h"
#include "VeltoMac/settings/SettingsTabs.h"
#include "VeltoMac/settings/SettingsUpdater.h"
#include "VeltoMac/settings/SettingsWindow.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/support/HubHarness.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velto::test {

class FakeUpdater final : public SettingsUpdater {
public:
    bool started() const override { return started_; }
    void start() override {
        started_ = true;
        calls.push_back("start");
    }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool on) override {
        automatic = on;
        calls.push_back(on ? "automatic on" : "automatic off");
    }
    void checkForUpdates() override { calls.push_back("check"); }

    bool started_ = false;
    bool automatic = true;
    std::vector<std::string> calls;
};

// A login item whose answers the test sets: the status it reports, whether a change is refused, and the
// status a change leaves behind.
class FakeLoginItem final : public LoginItem {
public:
    Status status() const override { return current; }
    void registerItem() override { change(true); }
    void unregisterItem() override { change(false); }

    Status current = Status::notRegistered;
    bool refuse = false;
    // What a successful register leaves; an unregister always leaves notRegistered.
    Status afterRegister = Status::enabled;
    std::vector<bool> calls;

private:
    void change(bool on) {
        calls.push_back(on);
        if (refuse) throw std::runtime_error("refused");
        current = on ? afterRegister : Status::notRegistered;
    }
};

class SettingsFixture {
public:
    // The hub starts with `phones` paired, in `store` when one is given. `autostart` set: the real autostart
    // entry in that folder instead of the fake.
    explicit SettingsFixture(std::vector<PairedPeer> phones = {},
                             std::optional<std::filesystem::path> autostart = std::nullopt,
                             std::shared_ptr<TrustStore> store = nullptr);
    ~SettingsFixture();

    // A phone's live session, as the admission leaves it, over `path` with the phone's `report`.
    std::shared_ptr<LinkSession> serve(const PairedPeer& peer, LinkPath path, PathReportMessage report);

    // Opens the window at `tab` and waits until it is on screen and settled.
    void open(VeltoSettingsView::Tab tab);
    QQuickView& view() const { return *window->view(); }
    QQuickItem* root() const { return view().rootObject(); }
    VeltoServer& hub() { return *h.hub; }

    // The visible item with that identifier (object name), or null.
    QQuickItem* find(const QString& identifier) const;
    // Every visible item with that identifier, in the window's order.
    QList<QQuickItem*> findAll(const QString& identifier) const;
    // The visible item that shows exactly this text, or null.
    QQuickItem* findText(const QString& text) const;
    // Every item on screen that shows this text or title.
    QList<QQuickItem*> findTexts(const QString& text) const;
    // Whether an item with that identifier is on screen (visible in every parent).
    bool shows(const QString& identifier) const { return find(identifier) != nullptr; }
    QString text(const QString& identifier) const;

    void click(QQuickItem* item);
    void click(QQuickItem* item, QPointF at);
    void clickText(const QString& text);
    void key(Qt::Key key);
    // Turns the mouse wheel over the window's centre by `delta` eighths of a degree (negative: down).
    void wheel(int delta);
    // Runs the hub's work and lets the window catch up (bindings, polish, a frame).
    void settle(int ms = 30);
    // Waits until the card has the selected pane's size and the pane has faded in.
    void waitForLayout();
    // The window as drawn, saved for a person to look at.
    QImage screenshot(const QString& name);

    HubHarness h;
    FakeUpdater updater;
    FakeLoginItem fakeLogin;
    std::unique_ptr<LoginItem> realLogin;
    HubBridge bridge{nullptr};
    // The Gestures and Appearance panes' hold on the hub; outlives the engine, whose singleton it is.
    std::unique_ptr<PaneSettings> paneSettings;
    // The Deck & Library tab's hold on the hub, as the application installs it; outlives the engine too.
    std::unique_ptr<EditorHub> editorHub;
    QQmlEngine engine;
    std::unique_ptr<SettingsHub> settingsHub;
    std::unique_ptr<SettingsWindow> window;
};

} // namespace velto::test
