#include "VeltoMac/app/VeltoMacApp.h"

#include "VeltoCore/base/ProcessEnvironment.h"
#include "VeltoMac/DesktopDeck.h"
#include "VeltoMac/DesktopServices.h"
#include "VeltoMac/DesktopSurfaces.h"
#include "VeltoMac/app/AppDelegate.h"
#include "VeltoMac/app/AppUpdater.h"
#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/MenuBarExtra.h"
#include "VeltoMac/app/PairingArtworkItem.h"
#include "VeltoMac/app/PointerHalo.h"
#include "VeltoMac/app/SingleInstance.h"
#include "VeltoMac/app/SymbolImageProvider.h"
#include "VeltoMac/app/TrayIcon.h"
#include "VeltoMac/editor/EditorHub.h"
#include "VeltoMac/editor/EditorQml.h"
#include "VeltoMac/looks/LooksQml.h"
#include "VeltoMac/looks/PaneSettings.h"
#include "VeltoMac/settings/GeneralPane.h"
#include "VeltoMac/settings/LoginItem.h"
#include "VeltoMac/settings/SettingsHub.h"
#include "VeltoMac/settings/SettingsWindow.h"
#include "VeltoMacKit/studio/OBSClient.h"
#include "VeltoMacKit/surfaces/DockDeckPublisher.h"
#include "platform/linux/JsonFileUserDefaults.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <fmt/core.h>
#include <mutex>
#include <system_error>
#include <utility>

namespace velto {

struct VeltoMacApp::DialogParent {
    std::mutex mutex;
    std::string handle; // "x11:<XID>" while the panel is on screen, else empty
};

// Lines for the hub log from the services made before the hub, and from their threads later: kept until the
// hub is there, then handed to it on its executor; dropped once the application lets go of the hub.
struct VeltoMacApp::HubLines {
    void say(const std::string& line) {
        std::lock_guard lock(mutex);
        if (closed) return;
        if (!executor)
            waiting.push_back(line);
        else
            handOver(line);
    }
    void attach(const std::shared_ptr<VeltoServer>& server) {
        std::lock_guard lock(mutex);
        hub = server;
        executor = server->mainExecutor();
        for (const auto& line : std::exchange(waiting, {}))
            handOver(line);
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        executor.reset();
        waiting.clear();
    }

private:
    // Posting never runs the line here, so the lock is not held while the hub logs.
    void handOver(const std::string& line) {
        asio::post(*executor, [hub = hub, line] {
            if (auto server = hub.lock()) server->log(line);
        });
    }

    std::mutex mutex;
    std::vector<std::string> waiting;
    std::weak_ptr<VeltoServer> hub;
    std::optional<asio::any_io_executor> executor;
    bool closed = false;
};

namespace {

const Logger kAppLog{kMacSubsystem, "app"};
// A picture of the panel is taken this long after it last changed, so that the code's reveal has played.
constexpr int kPanelPictureDelayMs = 2500;

void writeOrComplain(const std::filesystem::path& path, const std::string& text) {
    try {
        DesktopServices::writePrivateFile(path, text);
    } catch (const std::exception& e) {
        kAppLog(std::string("cannot write a script file - ") + e.what());
    }
}

void removeQuietly(const std::optional<std::filesystem::path>& path) {
    std::error_code ignored;
    if (path) std::filesystem::remove(*path, ignored);
}

// A new owner-only folder in the temporary folder.
std::filesystem::path makeThrowAwayFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-uitest-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "cannot make a state folder for UI tests");
    return pattern;
}

constexpr const char* kNoQmlCache = "QML_DISABLE_DISK_CACHE";

} // namespace

const char* VeltoMacApp::menuBarSymbol(const VeltoServer::Status& status) {
    using S = VeltoServer::Status;
    if (status.is<S::Pairing>()) return "MenuBarPairing";
    if (status.is<S::Connected>()) return "MenuBarConnected";
    if (status.is<S::Failed>()) return "MenuBarFailed";
    return "MenuBarListening";
}

bool VeltoMacApp::hasFlag(const std::vector<std::string>& arguments, std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

void VeltoMacApp::pictureToClipboard(const std::string& path) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [file = QString::fromStdString(path)] {
            const QImage image(file);
            if (!image.isNull()) QGuiApplication::clipboard()->setImage(image);
        },
        Qt::QueuedConnection);
}

std::optional<VeltoMacApp::SettingsTab> VeltoMacApp::launchTab(const std::vector<std::string>& arguments) {
    return VeltoSettingsView::launchTab(arguments);
}

const std::vector<std::string_view>& VeltoMacApp::uiTestResetKeys() {
    static const std::vector<std::string_view> keys{
        "com.velto.mac.deckLayout",           "com.velto.mac.rail.layout",
        "com.velto.mac.deckGestures",         "com.velto.mac.linkPreference",
        "com.velto.mac.dropoutCover.enabled", "com.velto.mac.dropoutCover.horizonSeconds"};
    return keys;
}

VeltoMacApp::VeltoMacApp(asio::any_io_executor mainExecutor, asio::any_io_executor networkExecutor,
                         Options options)
    : options_(std::move(options))
    , dialogParent_(std::make_shared<DialogParent>())
    , hubLines_(std::make_shared<HubLines>())
    , settingsTab_(launchTab(options_.arguments)) {
    // UI-test mode resets settings and pairings: never the user's own.
    if (hasFlag(options_.arguments, "--uitest-reset") && !options_.stateDirectory) {
        throwAwayState_ = makeThrowAwayFolder();
        options_.stateDirectory = throwAwayState_;
    }
    for (const auto& a : options_.arguments)
        arguments_ << QString::fromStdString(a);

    // The program has done so before Qt started; a test that makes the application itself, here.
    turnOffQmlDiskCache();
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImageProvider("symbol", new SymbolImageProvider);
    qmlRegisterType<PairingArtworkItem>("Velto", 1, 0, "PairingArtwork");

    // (1) the delegate, (2) the trust store and (3) the hub, (4, 5) the halo attached to the hub's aim.
    delegate_ = std::make_unique<AppDelegate>(*engine_, std::move(options_.instance));
    DesktopServices::Options services;
    services.mainExecutor = std::move(mainExecutor);
    services.networkExecutor = std::move(networkExecutor);
    services.arguments = options_.arguments;
    services.controlPort = options_.controlPort;
    services.stateDirectory = options_.stateDirectory;
    services.bindHost = options_.bindHost;
    services.advertise = options_.advertise;
    services.injector = options_.injector;
    services.dialogParent = [parent = dialogParent_] {
        std::lock_guard lock(parent->mutex);
        return parent->handle;
    };
    // Asked once the panel is placed (see launch()), so that a dialog of the desktop's belongs to it.
    services.askForInputLater = true;
    services.imageToClipboard = pictureToClipboard;
    services.hubLog = hubLog();
    services.keyringAtQuit = [this](std::function<void()> stop) { keyringAtQuit_ = std::move(stop); };
    // Parts with no hub of their own (GIO's look-ups, the application folders' watch, the phone log) say
    // their lines there too.
    setHubLog(services.hubLog);
    services.store = DesktopServices::makeTrustStore(options_.arguments, options_.stateDirectory);
    auto ports = DesktopServices::ports(std::move(services));
    if (hasFlag(options_.arguments, "--uitest-reset"))
        for (const auto key : uiTestResetKeys())
            ports.defaults->remove(key);
    // The updater keeps its automatic-check setting with the application's other settings.
    AppUpdater::shared().keepSettingsIn(ports.defaults);
    defaults_ = ports.defaults;
    keyring_ = ports.store;
    // The editor reads application files and talks to the streaming studio through the hub's own services.
    EditorHub::Ports editorPorts;
    if (ports.surfaces) editorPorts.bundles = ports.surfaces->bundles;
    if (const auto studio = std::dynamic_pointer_cast<StudioClientRemote>(ports.studio))
        editorPorts.studio = studio->client();
    studio_ = editorPorts.studio;
    editorPorts.scanApps = &DesktopSurfaces::installedApps;
    if (ports.surfaces && ports.surfaces->dock && ports.surfaces->bundles)
        editorPorts.dockEntries = [dock = ports.surfaces->dock,
                                   bundles =
                                       ports.surfaces->bundles]() -> std::optional<std::vector<DeckEntry>> {
            if (!dock->readable()) return std::nullopt;
            return DockDeckPublisher::dockEntries(*dock, *bundles);
        };
    // The editor marks keys whose tool this desktop lacks; it does not keep the desktop's tools alive.
    if (ports.desktop && ports.desktop->tools)
        editorPorts.missingTool =
            [tools = std::weak_ptr<SystemTools>(ports.desktop->tools)](DeckOperation::Kind kind) {
                const auto held = tools.lock();
                return held ? held->missing(kind) : std::nullopt;
            };
    server_ = VeltoServer::create(std::move(ports));
    editorPorts.hub = server_;
    bridge_ = std::make_unique<HubBridge>(server_);
    halo_ = std::make_unique<PointerHalo>();
    halo_->attach([bridge = bridge_.get()] { return bridge->pointerSnapshot(); });
    // The halo sleeps without an aim; the hub's reports (four a second or more during a session) wake it.
    // Queued, so that it reads the hub outside the hub's own notification.
    connect(bridge_.get(), &HubBridge::hubNotified, halo_.get(), &PointerHalo::wake, Qt::QueuedConnection);
    engine_->rootContext()->setContextProperty("hub", bridge_.get());

    // The settings window and what its General pane manages besides the hub.
    loginItem_ = std::make_unique<XdgAutostartLoginItem>(
        XdgAutostartLoginItem::defaultDirectory(), QCoreApplication::applicationFilePath().toStdString(),
        XdgAutostartLoginItem::builtIn(), XdgAutostartLoginItem::defaultInstallFolders());
    updaterControls_ = std::make_unique<AppUpdaterControls>();
    settingsHub_ = std::make_unique<SettingsHub>(server_, *updaterControls_, *loginItem_,
                                                 QUrl("qrc:/velto/qml/PairingView.qml"));
    settings_ = std::make_unique<SettingsWindow>(*engine_, *settingsHub_);
    // The Gestures and Appearance panes reach the hub through their own settings object.
    paneSettings_ = std::make_unique<PaneSettings>(server_);
    LooksQml::install(*engine_, paneSettings_.get());
    editorHub_ = std::make_unique<EditorHub>(std::move(editorPorts));
    EditorQml::install(*engine_, editorHub_.get());
    connect(&AppUpdater::shared().controller(), &PackageKitUpdateCheck::userCheckFinished, this,
            &VeltoMacApp::showUpdateOutcome);

    connect(bridge_.get(), &HubBridge::quitRequested, this, &VeltoMacApp::quitAsked);
    connect(bridge_.get(), &HubBridge::settingsRequested, this, &VeltoMacApp::openSettings);
    connect(bridge_.get(), &HubBridge::hubNotified, this, &VeltoMacApp::runScriptHooks);
    if (options_.logLine) bridge_->setLogLineHandler(options_.logLine);
    hubLines_->attach(server_);
    // A settings file that could not be read leaves every setting at its default: the panel and the General
    // tab say so, and where the file was kept.
    if (const auto* json = dynamic_cast<const JsonFileUserDefaults*>(defaults_.get());
        json && json->setAside()) {
        const auto& aside = *json->setAside();
        const QString notice = toQString(GeneralPane::settingsResetText(
            json->path().string(), aside.why,
            aside.keptAs ? std::optional(aside.keptAs->string()) : std::nullopt,
            QDir::homePath().toStdString()));
        bridge_->setSettingsReset(notice);
        settingsHub_->setSettingsReset(notice);
    }
}

VeltoMacApp::~VeltoMacApp() {
    release();
}

void VeltoMacApp::turnOffQmlDiskCache() {
    // Qt would keep the windows it compiled under the user's cache folder, written and read back by name on
    // the GUI thread: a link put on the way would get them written into someone else's folder, a pipe in a
    // file's place would hold the thread. None are kept; the windows are compiled at each start.
    if (!std::getenv(kNoQmlCache)) ProcessEnvironment::setForThisProcess(kNoQmlCache, "1");
}

bool VeltoMacApp::launch() {
    // The menu-bar extra comes first, as its label's start-up task is what starts the hub. Its tray icon
    // speaks on the session bus, which may go meanwhile: whether windows may still be made is asked after it,
    // just before the panel's.
    auto tray = std::make_unique<TrayIcon>(QDBusConnection::sessionBus());
    if (!mayMakeWindows()) return true;
    extra_ = std::make_unique<MenuBarExtra>(*bridge_, *engine_, std::move(tray));
    // The desktop's consent dialog belongs to the panel while it is on screen (Ask Again is pressed there),
    // as portals name an X11 window; a Wayland window would need a handle exported through xdg-foreign, which
    // Qt 6.4 does not offer, so there it belongs to none.
    connect(&extra_->panel(), &QWindow::visibleChanged, this, [this](bool visible) {
        std::string handle;
        if (visible && QGuiApplication::platformName() == "xcb")
            handle = fmt::format("x11:{:x}", extra_->panel().winId());
        std::lock_guard lock(dialogParent_->mutex);
        dialogParent_->handle = std::move(handle);
    });
    connect(delegate_.get(), &AppDelegate::activationRequested, this, [this](const QStringList& arguments) {
        std::vector<std::string> later;
        for (const QString& argument : arguments)
            later.push_back(argument.toStdString());
        // A later copy started for the settings opens them here, at the tab it names.
        if (hasFlag(later, "--open-settings"))
            openSettingsAt(launchTab(later).value_or(SettingsTab::general));
        else if (extra_)
            extra_->showPanel();
    });
    // Only telling: the user installs updates with the desktop's own software tool.
    connect(delegate_.get(), &AppDelegate::updateAvailable, this,
            [this](const QString&, const QString& version) {
                if (extra_)
                    extra_->tray().showMessage(
                        "Velto update available",
                        QString("Velto %1 is ready to install with your software updates.").arg(version));
            });
    if (!delegate_->applicationDidFinishLaunching(arguments_)) return false;
    // Otherwise only the journal would say that a second copy may run on the same settings.
    if (const auto* instance = delegate_->instance(); instance && !instance->problem().isEmpty())
        server_->log(instance->problem().toStdString());
    extra_->install();
    // The panel is on screen now where there is no tray: the desktop's first consent dialog (a Wayland
    // session's portal) belongs to it.
    server_->requestInputAccess();
    if (options_.panelScreenshot) {
        // Each change starts the wait again, so the picture shows the panel once it has settled.
        panelPicture_.setSingleShot(true);
        panelPicture_.setInterval(kPanelPictureDelayMs);
        connect(&panelPicture_, &QTimer::timeout, this, &VeltoMacApp::savePanelPicture);
        connect(bridge_.get(), &HubBridge::stateChanged, &panelPicture_, qOverload<>(&QTimer::start));
    }
    // The label's start-up task runs once the event loop turns.
    asio::post(server_->mainExecutor(), [self = QPointer<VeltoMacApp>(this)] {
        if (self) self->startUpTask();
    });
    return true;
}

void VeltoMacApp::startUpTask() {
    if (startedUp_ || !bridge_) return;
    startedUp_ = true;
    delegate_->server = bridge_.get();
    bridge_->setOnCableFallbackNeeded([delegate = QPointer<AppDelegate>(delegate_.get())] {
        if (delegate) delegate->presentCableFallbackAlert();
    });
    bridge_->start();
    if (!mayMakeWindows()) return;
    if (hasFlag(options_.arguments, "--uitest-reset")) openTestWindow();
    if (hasFlag(options_.arguments, "--open-settings")) openSettings();
}

void VeltoMacApp::openTestWindow() {
    if (harness_) {
        harness_->show();
        return;
    }
    harness_ = std::make_unique<QQuickView>(engine_.get(), nullptr);
    harness_->setObjectName("main");
    harness_->setTitle("Velto");
    harness_->setColor(QColor("#1f2024"));
    harness_->setMinimumSize(QSize(1040, 700));
    harness_->setResizeMode(QQuickView::SizeRootObjectToView);
    harness_->setSource(QUrl("qrc:/velto/qml/TestHarness.qml"));
    harness_->resize(1040, 700);
    bridge_->localNetwork()->watchWindow(harness_.get());
    harness_->show();
}

void VeltoMacApp::openSettings() {
    if (settings_) settings_->open(settingsTab_.value_or(SettingsTab::general));
}

void VeltoMacApp::openSettingsAt(SettingsTab tab) {
    if (!settings_) return;
    settings_->open(tab);
    // A window already open keeps its tab when raised; this asks for one.
    const std::string_view name = VeltoSettingsView::rawValue(tab);
    if (const QQuickView* view = settings_->view(); view && view->rootObject())
        view->rootObject()->setProperty("tab", QString::fromLatin1(name.data(), qsizetype(name.size())));
}

void VeltoMacApp::showUpdateOutcome(PackageKitUpdateCheck::Outcome outcome, const QString& version) {
    using Outcome = PackageKitUpdateCheck::Outcome;
    QString text;
    switch (outcome) {
    case Outcome::updateAvailable:
        text = QString("Velto %1 is ready to install with your software updates.").arg(version);
        break;
    case Outcome::upToDate:
        text = "Velto is up to date.";
        break;
    case Outcome::notFromAPackage:
        text =
            "This copy of Velto was not installed from a package, so your software updates cannot update it.";
        break;
    case Outcome::noPackageManager:
        text = "Velto cannot check for updates: no package manager (PackageKit) is available.";
        break;
    case Outcome::failed:
        text = "Velto could not check for updates. Try again later.";
        break;
    }
    // The answer to the user's own check: a small window of its own that does not block anything.
    auto* box = new QMessageBox(QMessageBox::Information, "Software Update", text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

void VeltoMacApp::runScriptHooks() {
    if (!bridge_) return;
    const auto port = bridge_->controlPort();
    if (port && port != readyPort_) {
        readyPort_ = port;
        if (options_.readyFile)
            writeOrComplain(*options_.readyFile,
                            fmt::format("control-port {}\ndevice-id {}\n", *port, bridge_->deviceIDText()));
        if (options_.openPairingWindow && !pairingRequested_) {
            pairingRequested_ = true;
            // Outside the hub's notification, once the listener is up.
            asio::post(server_->mainExecutor(), [self = QPointer<VeltoMacApp>(this)] {
                if (self && self->bridge_) self->bridge_->beginPairing();
            });
        }
    }
    if (!port) readyPort_.reset();
    if (options_.pairingCodeFile) {
        if (bridge_->isPairing())
            writeOrComplain(*options_.pairingCodeFile, bridge_->pairingCode().toStdString() + "\n");
        else
            removeQuietly(options_.pairingCodeFile);
    }
}

void VeltoMacApp::savePanelPicture() {
    if (!options_.panelScreenshot || !extra_) return;
    const QImage picture = extra_->panel().grabWindow();
    if (picture.isNull()) return;
    // The picture may hold the pairing code: owner-only, like the code file.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (picture.save(&buffer, "PNG")) writeOrComplain(*options_.panelScreenshot, png.toStdString());
}

std::optional<std::string> VeltoMacApp::passwordWaiting() const {
    const auto studio = studio_.lock();
    if (!studio || !studio->passwordState().waiting) return std::nullopt;
    return studio->passwordState().writeProblem;
}

void VeltoMacApp::quitAsked() {
    const auto waiting = passwordWaiting();
    if (!waiting) {
        Q_EMIT quitRequested();
        return;
    }
    if (quitQuestion_) {
        quitQuestion_->raise();
        quitQuestion_->activateWindow();
        return;
    }
    // Asked in a window of its own that holds up nothing: a logout meanwhile still ends Velto in order.
    auto* box = new QMessageBox(QMessageBox::Warning, "Quit Velto?",
                                "Quit and lose the OBS password you typed?", QMessageBox::NoButton);
    box->setInformativeText(
        QString::fromStdString(*waiting) +
        " Velto keeps it only while it runs: after a quit, you type it again in the scene "
        "key's editor.");
    box->setObjectName("quit.passwordWaiting");
    auto* unlock = box->addButton("Unlock\u2026", QMessageBox::AcceptRole);
    auto* quit = box->addButton("Quit Without Storing", QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(unlock);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    connect(box, &QMessageBox::buttonClicked, this, [this, unlock, quit](QAbstractButton* pressed) {
        if (pressed == static_cast<QAbstractButton*>(quit)) {
            Q_EMIT quitRequested();
        } else if (pressed == static_cast<QAbstractButton*>(unlock)) {
            // The field's own Unlock: the keyring's dialog, then the password is stored.
            if (const auto studio = studio_.lock()) studio->unlockPassword();
        }
    });
    quitQuestion_ = box;
    box->show();
    box->raise();
}

void VeltoMacApp::terminate(bool closeWindows) {
    // The quit question is closed only while the display answers; otherwise it is left as it is, no longer
    // answered: closing it would go through the dead connection.
    if (quitQuestion_ && closeWindows)
        quitQuestion_->close();
    else if (quitQuestion_)
        QObject::disconnect(quitQuestion_, nullptr, this, nullptr);
    // Nothing can ask any more (a logout, the panel's Quit answered): the password that waits goes with the
    // process, and the log says so where the user will look for it.
    if (const auto waiting = passwordWaiting(); waiting && server_)
        server_->log(
            "the OBS password typed while its keyring was locked was not stored - Velto quit without "
            "it: type it again in the scene key's editor once the keyring is unlocked");
    // The settings window goes first, so that a start it still has queued cannot undo the hub's stop.
    if (settings_ && closeWindows)
        settings_->close();
    else if (settings_)
        settings_->abandon();
    if (delegate_) delegate_->applicationWillTerminate();
    // A keyring dialog still open waits on a user who is leaving, and a keyring that does not answer on
    // nobody: every call on it is cut short now (a pairing being saved says so), one to make a keyring goes,
    // and the stop waits on none of them.
    if (keyringAtQuit_) keyringAtQuit_();
    if (const auto keyring = keyring_.lock()) keyring->stopOpening();
}

void VeltoMacApp::release() {
    setHubLog(nullptr);
    hubLines_->close();
    harness_.reset();
    settings_.reset();
    extra_.reset();
    if (halo_) halo_->detach();
    halo_.reset();
    if (delegate_) delegate_->server = nullptr;
    if (engine_) {
        engine_->rootContext()->setContextProperty("hub", nullptr);
        engine_->rootContext()->setContextProperty("settingsHub", nullptr);
    }
    settingsHub_.reset();
    bridge_.reset();
    server_.reset();
    // The process-wide updater lets go of the settings with the app: kept to the process's exit, their last
    // save would run among the statics' destructors, after the log it writes to has gone.
    AppUpdater::shared().keepSettingsIn(nullptr);
    lastSave()();
    if (!engine_) return;
    engine_->collectGarbage();
    delegate_.reset();
    engine_.reset();
    // The engine's singleton of the looks' panes points at it until the engine is gone.
    paneSettings_.reset();
    editorHub_.reset();
}

std::function<void(const std::string&)> VeltoMacApp::hubLog() const {
    return [lines = hubLines_](const std::string& line) { lines->say(line); };
}

std::function<void()> VeltoMacApp::lastSave() const {
    return [defaults = defaults_, codeFile = options_.pairingCodeFile, readyFile = options_.readyFile,
            throwAway = throwAwayState_] {
        if (defaults) defaults->flush();
        removeQuietly(codeFile);
        removeQuietly(readyFile);
        // A UI test's own state folder goes with it.
        if (throwAway) {
            std::error_code ignored;
            std::filesystem::remove_all(*throwAway, ignored);
        }
    };
}

} // namespace velto
