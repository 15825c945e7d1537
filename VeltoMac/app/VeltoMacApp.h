#pragma once

// The application object: creates the trust store, the hub, the pointer halo and the bridge, and places the
// scenes: the tray icon with its panel, the settings window and the hidden test window. Everything runs on
// the GUI thread, which is the hub's main executor.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMacKit/VeltoServer.h"
#include "input/InputInjector.h"
#include "security/TrustStore.h"
#endif

#include "VeltoMac/app/AppUpdater.h"
#include "VeltoMac/app/SingleInstance.h"
#include "VeltoMac/settings/SettingsTabs.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#ifndef Q_MOC_RUN
#include <boost/asio/any_io_executor.hpp>
#endif
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QQmlEngine;
class QQuickView;

namespace velto {

class AppDelegate;
class EditorHub;
class HubBridge;
class LoginItem;
class OBSClient;
class MenuBarExtra;
class PaneSettings;
class PointerHalo;
class SettingsHub;
class SettingsWindow;

class VeltoMacApp : public QObject {
    Q_OBJECT

public:
    // The settings window's tabs, as "--open-settings NAME" names them.
    using SettingsTab = VeltoSettingsView::Tab;

    struct Options {
        // The process arguments, program name first.
        std::vector<std::string> arguments;
        uint16_t controlPort = 0;
        // Settings and paired keys here instead of the user's own.
        std::optional<std::filesystem::path> stateDirectory;
        std::optional<std::string> bindHost;
        bool advertise = true;
        std::shared_ptr<InputInjector> injector;
        // What keeps this copy the only one; none skips the check.
        std::unique_ptr<SingleInstance> instance;
        // Script hooks: open a pairing window once listening; keep the code in a file (owner-only) while a
        // window is open; write "control-port N" and "device-id HEX" once listening; keep a picture of the
        // panel as it changes.
        bool openPairingWindow = false;
        std::optional<std::filesystem::path> pairingCodeFile;
        std::optional<std::filesystem::path> readyFile;
        std::optional<std::filesystem::path> panelScreenshot;
        // Takes each hub log line (--print-log prints it on standard output).
        std::function<void(const std::string&)> logLine;
        // Whether windows may still be made: not once the session has ended or its display has gone. None:
        // always.
        std::function<bool()> mayMakeWindows;
    };

    // The image name for the tray icon.
    static const char* menuBarSymbol(const VeltoServer::Status& status);
    // The tab after "--open-settings"; none when the flag is absent, has no name or an unknown one.
    static std::optional<SettingsTab> launchTab(const std::vector<std::string>& arguments);
    static bool hasFlag(const std::vector<std::string>& arguments, std::string_view flag);
    // Puts the picture at `path` on the clipboard; from any thread (the screenshot key's picture comes on the
    // bus's), while the GUI thread, which owns the clipboard, does it.
    static void pictureToClipboard(const std::string& path);
    // The keys a UI-test run starts without.
    static const std::vector<std::string_view>& uiTestResetKeys();
    // Has Qt keep no compiled windows, for the whole run: before the Qt application object, while no other
    // thread reads the environment. The programs Velto starts keep their own caches.
    static void turnOffQmlDiskCache();

    // Builds the trust store, the hub (nothing networked yet), the halo and the bridge. Throws when a
    // required service cannot be made.
    VeltoMacApp(asio::any_io_executor mainExecutor, asio::any_io_executor networkExecutor, Options options);
    ~VeltoMacApp() override;

    // Shows the scenes and finishes launching; false when this copy gave way to a running one and must leave.
    // Where no more windows may be made, it makes none and the hub does not start.
    bool launch();
    // The application is about to quit: the settings window closes and the delegate stops the hub. Without
    // `closeWindows` (the display has gone) the settings window is only let go of, not closed.
    void terminate(bool closeWindows = true);
    // Lets go of the windows, the halo, the bridge and the hub, in that order (after the hub's work drained),
    // then saves as lastSave() does.
    void release();
    // What must be on disk, or gone from it, when the process ends however it ends: the settings written, the
    // script files removed. Callable from any thread, also once the application is gone.
    std::function<void()> lastSave() const;
    // Takes lines for the hub log from any thread; once the application lets go of the hub they are dropped.
    std::function<void(const std::string&)> hubLog() const;

    HubBridge& bridge() { return *bridge_; }
    AppDelegate& delegate() { return *delegate_; }
    PointerHalo& halo() { return *halo_; }
    MenuBarExtra* menuBarExtra() { return extra_.get(); }
    // The hidden test window once opened.
    QQuickView* testWindow() { return harness_.get(); }
    // The settings window; its view exists once opened.
    SettingsWindow* settingsWindow() { return settings_.get(); }
    QQmlEngine& engine() { return *engine_; }
    std::optional<SettingsTab> settingsTab() const { return settingsTab_; }
    const std::shared_ptr<VeltoServer>& server() const { return server_; }

Q_SIGNALS:
    // The user asked to quit (the panel's Quit).
    void quitRequested();

private:
    void startUpTask();
    bool mayMakeWindows() const { return !options_.mayMakeWindows || options_.mayMakeWindows(); }
    void openTestWindow();
    void openSettings();
    // Opens the settings window at `tab`, also when it is open at another one.
    void openSettingsAt(SettingsTab tab);
    // Answers a check for updates that the user asked for.
    void showUpdateOutcome(PackageKitUpdateCheck::Outcome outcome, const QString& version);
    void runScriptHooks();
    void savePanelPicture();
    // The panel's Quit: at once, unless a studio password typed while its keyring was locked still waits to
    // be stored, which the user is asked about first.
    void quitAsked();
    // Whether such a password waits, and why it is not stored, in the field's words.
    std::optional<std::string> passwordWaiting() const;

    Options options_;
    // The state folder made for a UI-test run that named none; removed with the application.
    std::optional<std::filesystem::path> throwAwayState_;
    QStringList arguments_;
    // The window the desktop's dialogs (the portal's consent) belong to; read on the portal's thread.
    struct DialogParent;
    std::shared_ptr<DialogParent> dialogParent_;
    struct HubLines;
    std::shared_ptr<HubLines> hubLines_;
    std::optional<SettingsTab> settingsTab_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<AppDelegate> delegate_;
    std::shared_ptr<VeltoServer> server_;
    // Written to disk once the hub has let go, before the process ends.
    std::shared_ptr<UserDefaults> defaults_;
    // The paired phones' keyring, whose dialog a quit cuts short; the hub owns it.
    std::weak_ptr<TrustStore> keyring_;
    // Cuts short every call on the keyring, for the quit.
    std::function<void()> keyringAtQuit_;
    std::unique_ptr<PointerHalo> halo_;
    std::unique_ptr<HubBridge> bridge_;
    std::unique_ptr<MenuBarExtra> extra_;
    std::unique_ptr<LoginItem> loginItem_;
    std::unique_ptr<AppUpdaterControls> updaterControls_;
    std::unique_ptr<SettingsHub> settingsHub_;
    std::unique_ptr<PaneSettings> paneSettings_;
    std::unique_ptr<EditorHub> editorHub_;
    std::unique_ptr<SettingsWindow> settings_;
    std::unique_ptr<QQuickView> harness_;
    // The studio client, whose password may wait on a lock at the quit; the hub's services own it.
    std::weak_ptr<OBSClient> studio_;
    // The question the panel's Quit asks while a password waits; it goes with its answer.
    QPointer<QMessageBox> quitQuestion_;
    bool startedUp_ = false;
    bool pairingRequested_ = false;
    std::optional<uint16_t> readyPort_;
    QTimer panelPicture_;
};

} // namespace velto
