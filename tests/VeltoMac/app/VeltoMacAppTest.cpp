#include "VeltoMac/app/VeltoMacApp.h"

#include "VeltoMac/app/AppDelegate.h"
#include "VeltoMac/app/AppUpdater.h"
#include "VeltoMac/app/ApplicationMain.h"
#include "VeltoMac/app/HubBridge.h"
#include "VeltoMac/app/MenuBarExtra.h"
#include "VeltoMac/app/PointerHalo.h"
#include "VeltoMac/app/QtMainContext.h"
#include "VeltoMac/app/StatusNotifierItem.h"
#include "VeltoMac/app/TrayIcon.h"
#include "VeltoMac/settings/SettingsWindow.h"
#include "platform/linux/JsonFileUserDefaults.h"
#include "platform/linux/keyring/FileSecretStore.h"
#include "security/KeychainTrustStore.h"
#include "tests/VeltoMac/app/AccessibleControls.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/PrivateBus.h"
#include "tests/support/KeyringPrompter.h"
#include "tests/support/OpenboxWindowManager.h"
#include "tests/support/OtherUser.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/StalledOutput.h"
#include "tests/support/XTestKeyboard.h"
#include "tests/support/XvfbServer.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QFile>
#include <QImage>
#include <QMessageBox>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtEndian>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Xlib's macros break gtest's and Qt's headers, so Xlib comes last.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include "tests/VeltoMac/app/FakeXEmbedTray.h"
// clang-format on

// Xlib's macros break Qt's and gtest's headers, so Xlib comes last.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace velto {
namespace {

using namespace std::chrono_literals;

// The clipboard's content as PNG, asked of its owner as another program would; empty when none came in time.
QByteArray clipboardPng(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return {};
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom png = XInternAtom(display, "image/png", False);
    const Atom into = XInternAtom(display, "VELTO_TEST_PICTURE", False);
    QByteArray bytes;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Until the owner has taken the clipboard and answered with the picture.
    while (bytes.isEmpty() && std::chrono::steady_clock::now() < deadline) {
        XConvertSelection(display, clipboard, png, into, window, CurrentTime);
        XFlush(display);
        XEvent event{};
        bool answered = false;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event))
                answered = true;
            else
                std::this_thread::sleep_for(10ms);
        }
        if (!answered || event.xselection.property == None) continue;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                           &after, &data);
        if (data && type == png) bytes = QByteArray(reinterpret_cast<const char*>(data), int(count));
        if (data) XFree(data);
    }
    XCloseDisplay(display);
    return bytes;
}

// The screenshot key's last step: the picture the desktop took, handed over on the bus's thread, goes onto
// the clipboard, where another program reads it.
TEST(VeltoMacAppTest, TheScreenshotsPictureGoesOntoTheClipboard) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory dir;
    QImage picture(6, 4, QImage::Format_RGB32);
    picture.fill(QColor(10, 200, 30));
    picture.setPixel(0, 0, qRgb(250, 0, 0));
    const auto path = dir.path() / "Screenshot.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(path.string())));

    std::thread([&] { VeltoMacApp::pictureToClipboard(path.string()); }).join();
    auto read = std::async(std::launch::async, [] { return clipboardPng(test::appDisplay()); });
    ASSERT_TRUE(test::spinUntil([&] { return read.wait_for(0s) == std::future_status::ready; }, 15000));
    QImage got;
    ASSERT_TRUE(got.loadFromData(read.get(), "PNG"));
    EXPECT_EQ(got.convertToFormat(QImage::Format_RGB32), picture);
}

TEST(VeltoMacAppTest, LaunchArguments) {
    using Tab = VeltoMacApp::SettingsTab;
    struct Case {
        std::vector<std::string> arguments;
        std::optional<Tab> tab;
    };
    const Case cases[] = {
        {{"velto-mac"}, std::nullopt},
        {{"velto-mac", "--open-settings"}, std::nullopt},
        {{"velto-mac", "--open-settings", "sounds"}, std::nullopt},
        {{"velto-mac", "--open-settings", "appearance"}, Tab::appearance},
        {{"velto-mac", "--open-settings", "diagnostics"}, Tab::general},
        {{"velto-mac", "--uitest-reset", "--open-settings", "deck"}, Tab::deck},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VeltoMacApp::launchTab(c.arguments), c.tab) << c.arguments.size();
}

PairedPeer phone(uint64_t n) {
    return PairedPeer{IdempotencyKey{n, n}, "phone " + std::to_string(n), SecretBytes(32, uint8_t(n))};
}

// The application in this process: the GUI thread as its main executor, one network thread, and the
// application's own shutdown.
// The application in this process, with its state in `state`, listening on loopback and not advertised.
VeltoMacApp::Options inProcess(const std::filesystem::path& state, std::vector<std::string> arguments) {
    VeltoMacApp::Options options;
    options.arguments = std::move(arguments);
    options.stateDirectory = state;
    options.bindHost = "127.0.0.1";
    options.advertise = false;
    return options;
}

struct RunningApp {
    explicit RunningApp(VeltoMacApp::Options options)
        : app(std::make_unique<VeltoMacApp>(main.get_executor(), network.executor(), std::move(options))) {}
    ~RunningApp() {
        if (app) app->terminate();
        endApplication(main, std::move(app), network);
    }
    QtMainContext main;
    NetworkThreads network{1};
    std::unique_ptr<VeltoMacApp> app;
};

TEST(VeltoMacAppTest, UITestResetStartsClean) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory state;
    {
        auto files = std::make_shared<FileSecretStore>(state.path() / "keychain");
        KeychainTrustStore(std::string(KeychainTrustStore::uiTestService), files, files).remember(phone(1));
        KeychainTrustStore(std::string(KeychainTrustStore::defaultService), files, files).remember(phone(2));
        JsonFileUserDefaults defaults(std::string(UserDefaults::standardDomain), state.path() / "defaults");
        for (const auto key : VeltoMacApp::uiTestResetKeys())
            defaults.set(key, int64_t(1));
        defaults.set("com.velto.mac.sliderLeft", int64_t(2));
    }
    VeltoMacApp::Options options;
    options.arguments = {"velto-mac", "--uitest-reset"};
    options.stateDirectory = state.path();
    options.bindHost = "127.0.0.1";
    options.advertise = false;
    auto running = std::make_unique<RunningApp>(std::move(options));
    VeltoMacApp& app = *running->app;

    // A separate, emptied trust store; the user's own pairings untouched.
    auto files = std::make_shared<FileSecretStore>(state.path() / "keychain");
    EXPECT_TRUE(
        KeychainTrustStore(std::string(KeychainTrustStore::uiTestService), files, files).allPeers().empty());
    EXPECT_EQ(
        KeychainTrustStore(std::string(KeychainTrustStore::defaultService), files, files).allPeers().size(),
        1u);

    ASSERT_TRUE(app.launch());
    EXPECT_EQ(app.delegate().activationPolicy(), AppDelegate::ActivationPolicy::regular);
    EXPECT_FALSE(app.delegate().startedUpdater());
    EXPECT_FALSE(AppUpdater::shared().started());
    // The start-up task starts the hub and opens the test window.
    EXPECT_TRUE(test::spinUntil([&] { return app.testWindow() && app.testWindow()->isExposed(); }));
    ASSERT_TRUE(app.testWindow());
    EXPECT_EQ(app.testWindow()->title(), "Velto");
    EXPECT_EQ(app.testWindow()->minimumSize(), QSize(1040, 700));
    EXPECT_TRUE(app.testWindow()->rootObject()->findChild<QQuickItem*>("status.text"));
    EXPECT_TRUE(test::spinUntil([&] { return app.bridge().statusText() == "Waiting for a device"; }, 15000))
        << app.bridge().statusText().toStdString();
    EXPECT_EQ(app.delegate().server, &app.bridge());
    // No session, no aim: the halo does not tick.
    EXPECT_FALSE(app.halo().isTicking());

    // The test window holds the settings window's Connection, Diagnostics and Gestures panes.
    QQuickItem* harness = app.testWindow()->rootObject();
    const auto holds = [&](const char* identifier) {
        const auto* item = harness->findChild<QQuickItem*>(identifier);
        return item && item->isVisible() && item->width() > 0 && item->height() > 0;
    };
    for (const auto* identifier :
         {"connection.pathPicker", "connection.signalPanel", "connection.gestureTuning"})
        EXPECT_TRUE(test::spinUntil([&] { return holds(identifier); })) << identifier;
    test::saveScreenshot(app.testWindow()->grabWindow(), "test-window");
    // Its diagnostics follow the window: not on screen, not refreshed.
    auto* diagnostics = harness->findChild<QObject*>("diagnostics.model");
    ASSERT_TRUE(diagnostics);
    EXPECT_TRUE(diagnostics->property("active").toBool());
    app.testWindow()->hide();
    EXPECT_TRUE(test::spinUntil([&] { return !diagnostics->property("active").toBool(); }));
    app.testWindow()->show();
    EXPECT_TRUE(test::spinUntil([&] { return diagnostics->property("active").toBool(); }));

    // The panel's Pair button opens a pairing window on the real hub.
    app.bridge().beginPairing();
    EXPECT_TRUE(test::spinUntil([&] { return app.bridge().isPairing(); }, 5000));
    EXPECT_EQ(app.bridge().menuBarSymbol(), "MenuBarPairing");

    // Once the application has quit in its own order, the reset keys are gone from the file and other
    // settings stay: the removals were stored however soon the quit came.
    running.reset();
    JsonFileUserDefaults defaults(std::string(UserDefaults::standardDomain), state.path() / "defaults");
    for (const auto key : VeltoMacApp::uiTestResetKeys())
        EXPECT_FALSE(defaults.value(key)) << key;
    EXPECT_TRUE(defaults.value("com.velto.mac.sliderLeft"));
}

// "--uitest-reset" alone, as --help lists it: the reset happens in a folder of its own, never to the user's
// settings or keys.
TEST(VeltoMacAppTest, UITestResetWithoutAStateFolderLeavesTheUsersOwnAlone) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory home;
    const test::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
    const test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    const test::ScopedEnv state("XDG_STATE_HOME", (home.path() / "state").string());
    const auto settings = JsonFileUserDefaults::defaultDirectory() / "com.velto.mac.json";
    {
        JsonFileUserDefaults defaults{std::string(UserDefaults::standardDomain)};
        for (const auto key : VeltoMacApp::uiTestResetKeys())
            defaults.set(key, int64_t(1));
    }
    const auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = read(settings);
    ASSERT_FALSE(before.empty()) << settings;

    VeltoMacApp::Options options;
    options.arguments = {"velto-mac", "--uitest-reset"};
    options.bindHost = "127.0.0.1";
    options.advertise = false;
    auto running = std::make_unique<RunningApp>(std::move(options));
    ASSERT_TRUE(running->app->launch());
    EXPECT_TRUE(test::spinUntil([&] { return running->app->bridge().statusText() == "Waiting for a device"; },
                                15000));
    running.reset();
    EXPECT_EQ(read(settings), before);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "velto" / "keychain"));
}

TEST(VeltoMacAppTest, OpenSettingsOpensTheWindowAtThatTab) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory state;
    RunningApp running(
        inProcess(state.path(), {"velto-mac", "--uitest-reset", "--open-settings", "appearance"}));
    VeltoMacApp& app = *running.app;
    ASSERT_TRUE(app.launch());
    const auto window = [&] { return app.settingsWindow() ? app.settingsWindow()->view() : nullptr; };
    ASSERT_TRUE(test::spinUntil([&] { return window() && window()->isExposed(); }));
    EXPECT_EQ(window()->rootObject()->property("tab").toString(), "appearance");
    // The Appearance pane is there with its look cards: the looks' types and settings are on the engine.
    const std::function<bool(QQuickItem*)> holdsCard = [&](QQuickItem* item) {
        if (item->objectName() == "appearance.look.midnight") return true;
        for (QQuickItem* child : item->childItems())
            if (holdsCard(child)) return true;
        return false;
    };
    EXPECT_TRUE(test::spinUntil([&] { return holdsCard(window()->rootObject()); }));
}

using test::itemNamed;

// A settings file broken by hand (one trailing comma): every setting is back at its default, and the panel
// and the General tab say so, naming the file the broken one was kept as, until the user dismisses the card.
TEST(VeltoMacAppTest, AnUnreadableSettingsFileIsSaidInThePanelAndTheGeneralTab) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory state;
    const auto folder = state.path() / "defaults";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "com.velto.mac.json") << "{\"com.velto.mac.linkPreference\": 3,}\n";
    RunningApp running(inProcess(state.path(), {"velto-mac", "--open-settings", "general"}));
    VeltoMacApp& app = *running.app;
    ASSERT_TRUE(app.launch());
    std::filesystem::path kept;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("com.velto.mac.json.corrupt-")) kept = entry.path();
    ASSERT_FALSE(kept.empty()) << "the broken file was not kept";

    QQuickView& panel = app.menuBarExtra()->panel();
    QQuickItem* card = itemNamed(panel.rootObject(), "settings.reset");
    ASSERT_TRUE(card);
    ASSERT_TRUE(test::spinUntil([&] { return card->isVisible() && panel.isExposed(); }));
    const QString said = card->property("detail").toString();
    EXPECT_TRUE(said.contains(QString::fromStdString(kept.string()))) << said.toStdString();
    EXPECT_EQ(card->property("title").toString(), "Settings were reset");
    test::saveScreenshot(panel.grabWindow(), "panel-settings-reset");

    const auto window = [&] { return app.settingsWindow() ? app.settingsWindow()->view() : nullptr; };
    ASSERT_TRUE(test::spinUntil([&] { return window() && window()->isExposed(); }));
    QQuickItem* note = nullptr;
    ASSERT_TRUE(test::spinUntil([&] {
        note = itemNamed(window()->rootObject(), "general.settingsReset");
        return note && note->isVisible();
    }));
    EXPECT_EQ(note->property("text").toString(), said);
    // Once the pane has faded in.
    test::spinUntil([&] {
        const auto* pane = window()->rootObject()->property("pane").value<QQuickItem*>();
        return pane && pane->opacity() == 1;
    });
    test::spin(300);
    test::saveScreenshot(window()->grabWindow(), "settings-general-settings-reset");

    QQuickItem* dismiss = itemNamed(panel.rootObject(), "settings.reset.dismiss");
    ASSERT_TRUE(dismiss);
    panel.requestActivate();
    QTest::mouseClick(&panel, Qt::LeftButton, Qt::NoModifier,
                      dismiss->mapToScene({dismiss->width() / 2, dismiss->height() / 2}).toPoint());
    EXPECT_TRUE(test::spinUntil([&] { return !card->isVisible(); }));
}

// What an earlier run leaves where the program started with `state` (without a state folder) keeps its files:
// the record that the keyring kept its paired phones, so that a locked keyring withholds them.
void keptInTheKeyringBefore(const std::filesystem::path& state) {
    const auto folder = state / "data" / "velto" / "keychain";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(state / "data", std::filesystem::perms::owner_all);
    std::filesystem::permissions(state / "data" / "velto", std::filesystem::perms::owner_all);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    FileSecretStore files(folder);
    ASSERT_EQ(files.store(std::string(KeychainTrustStore::defaultService) + ".keyring", "service",
                          "GNOME Keyring", {}),
              0);
}

// The program on the test's display, with its state in `state` and leak checks that skip Qt's own. Without
// `stateDir` it keeps its settings and keys where the user's go (the desktop's keyring among them), with the
// XDG folders in `state`.
void startProgram(QProcess& program, const std::filesystem::path& state, QStringList arguments,
                  const QString& busAddress = {}, const QString& display = {},
                  const char* moreSuppressions = "",
                  const std::function<void(QProcessEnvironment&)>& adjust = {}, bool stateDir = true) {
    std::filesystem::create_directories(state);
    std::filesystem::permissions(state, std::filesystem::perms::owner_all);
    const auto suppressions = state / "lsan.supp";
    std::ofstream(suppressions) << test::kQtLeakSuppressions << moreSuppressions;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LSAN_OPTIONS", QString::fromStdString("suppressions=" + suppressions.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((state / "config").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(state.string()));
    if (!busAddress.isEmpty()) environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    if (!display.isEmpty()) environment.insert("DISPLAY", display);
    if (!stateDir) {
        environment.insert("XDG_DATA_HOME", QString::fromStdString((state / "data").string()));
        environment.insert("XDG_STATE_HOME", QString::fromStdString((state / "state").string()));
    }
    if (adjust) adjust(environment);
    program.setProcessEnvironment(environment);
    if (stateDir) arguments = QStringList{"--state-dir", QString::fromStdString(state.string())} + arguments;
    program.start(VELTO_APP_PROGRAM, arguments);
}

// Whether the program prints `text` (bounded), its output so far gathered in `log`.
bool printed(QProcess& program, QByteArray& log, const char* text) {
    return test::spinUntil(
        [&] {
            log += program.readAllStandardOutput();
            return log.contains(text);
        },
        30000);
}

TEST(VeltoMacAppTest, CommandLineTakesTheGlassSwitchAndListsTheSettingsOptions) {
    // "--no-glass" is taken (it is read where the keys are drawn), so the help that follows it is printed.
    QProcess program;
    program.start(VELTO_APP_PROGRAM, {"--no-glass", "--help"});
    ASSERT_TRUE(program.waitForFinished(30000));
    const QString help = QString::fromUtf8(program.readAllStandardOutput());
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    for (const auto* option : {"--open-settings", "--no-glass", "--uitest-reset", "--port", "--uitest-path"})
        EXPECT_TRUE(help.contains(option)) << option;

    struct Case {
        QStringList arguments;
        const char* says;
    };
    const Case refused[] = {
        {{"--no-such-option"}, "unexpected argument \"--no-such-option\""},
        {{"--port"}, "--port needs a value"},
        {{"--print-log", "--state-dir"}, "--state-dir needs a value"},
    };
    for (const auto& c : refused) {
        program.start(VELTO_APP_PROGRAM, c.arguments);
        ASSERT_TRUE(program.waitForFinished(30000));
        EXPECT_EQ(program.exitCode(), 2) << c.says;
        EXPECT_TRUE(program.readAllStandardError().contains(c.says)) << c.says;
    }
}

TEST(VeltoMacAppStopTest, ProgramShutsDownInOrderWithoutLeaks) {
    VELTO_REQUIRE_DISPLAY();
    struct Case {
        const char* name;
        QStringList more;
        // What ends it, given the program and the reading end of its printed log.
        std::function<void(QProcess&, int&)> stop;
    };
    const Case cases[] = {
        {"SIGTERM", {}, [](QProcess& program, int&) { program.terminate(); }},
        // `velto-mac --print-log | head`: the next line after its reader has gone (the pairing window's
        // end) stops it as SIGTERM does, where SIGPIPE would end it without its stop.
        {"its printed log's reader leaves",
         {"--uitest-pairing-window", "2"},
         [](QProcess&, int& reading) { ::close(std::exchange(reading, -1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory state;
        const auto ready = state.path() / "ready";
        int printed[2];
        ASSERT_EQ(::pipe2(printed, O_CLOEXEC), 0);
        QProcess program;
        program.setChildProcessModifier([writing = printed[1]] { ::dup2(writing, STDOUT_FILENO); });
        startProgram(program, state.path(),
                     QStringList{"--uitest-reset", "--ready-file", QString::fromStdString(ready.string()),
                                 "--open-pairing-window", "--print-log"} +
                         c.more);
        ASSERT_TRUE(program.waitForStarted(10000));
        ::close(printed[1]);
        EXPECT_TRUE(test::waitForReadyFile(program, ready)) << "never listened";
        std::string log;
        EXPECT_TRUE(test::spinUntil(
            [&] {
                log += test::StalledOutput::readAll(printed[0], 0ms);
                return log.find("pairing window open") != std::string::npos;
            },
            10000));
        EXPECT_EQ(log.find("pairing window expired"), std::string::npos) << log;
        c.stop(program, printed[0]);
        ASSERT_TRUE(program.waitForFinished(30000));
        if (printed[0] >= 0) ::close(printed[0]);
        const QString errors = QString::fromUtf8(program.readAllStandardError());
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << errors.toStdString();
        EXPECT_FALSE(errors.contains("Sanitizer")) << errors.toStdString();
        EXPECT_FALSE(std::filesystem::exists(ready)); // its script files go with it
    }
}

TEST(VeltoMacAppStopTest, AStalledOutputHoldsUpNeitherTheProgramNorItsStop) {
    // `velto-mac --print-log | less` with the pager left on its first page, and stderr on a terminal paused
    // with Ctrl-S: the program starts and runs with its output taking nothing, and SIGTERM ends it in good
    // order within its stop's bound.
    VELTO_REQUIRE_DISPLAY();
    constexpr int kBoundMs = 20000;
    struct Case {
        const char* name;
        int fd;
        test::StalledOutput (*make)();
    };
    const Case cases[] = {
        {"stdout a pipe nobody reads", STDOUT_FILENO, test::StalledOutput::pipe},
        {"stderr a terminal paused with Ctrl-S", STDERR_FILENO, test::StalledOutput::terminal}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = c.make();
        ASSERT_GE(output.writing, 0);
        output.stall();
        test::ScopedTemporaryDirectory state;
        const auto ready = state.path() / "ready";
        QProcess program;
        program.setChildProcessModifier([fd = c.fd, writing = output.writing] { ::dup2(writing, fd); });
        // LeakSanitizer's list of the suppressions it used would wait for the paused terminal at exit.
        startProgram(program, state.path(),
                     {"--uitest-reset", "--ready-file", QString::fromStdString(ready.string()),
                      "--open-pairing-window", "--print-log"},
                     {}, {}, "", [](QProcessEnvironment& environment) {
                         environment.insert("LSAN_OPTIONS",
                                            environment.value("LSAN_OPTIONS") + ":print_suppressions=0");
                     });
        ASSERT_TRUE(program.waitForStarted(10000));
        const bool listened = test::waitForReadyFile(program, ready);
        program.terminate();
        const bool ended = program.waitForFinished(kBoundMs);
        if (!ended) program.kill();
        program.waitForFinished(10000);
        output.resume();
        const std::string errors =
            program.readAllStandardError().toStdString() +
            (c.fd == STDERR_FILENO ? test::StalledOutput::readAll(output.reading) : "");
        ::close(output.reading);
        ::close(output.writing);
        EXPECT_TRUE(listened) << "never listened";
        ASSERT_TRUE(ended) << "still running " << kBoundMs << " ms after SIGTERM";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(program.exitCode(), 0) << errors;
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        EXPECT_FALSE(std::filesystem::exists(ready));
    }
}

// `velto-mac --print-log > file` on a full disk, or with stdout closed: the printed log cannot be written,
// which is no reader that left. Velto says so once, on stderr, and runs on.
TEST(VeltoMacAppStopTest, APrintedLogThatCannotBeWrittenIsSaidOnceAndVeltoRunsOn) {
    VELTO_REQUIRE_DISPLAY();
    struct Case {
        const char* name;
        // The descriptor to put in stdout's place; -1 closes it.
        int output;
        const char* error;
    };
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const Case cases[] = {{"a full disk", full, "No space left on device"},
                          {"stdout closed", -1, "Bad file descriptor"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory state;
        const auto ready = state.path() / "ready";
        QProcess program;
        program.setChildProcessModifier([output = c.output] {
            if (output >= 0)
                ::dup2(output, STDOUT_FILENO);
            else
                ::close(STDOUT_FILENO);
        });
        startProgram(
            program, state.path(),
            {"--uitest-reset", "--ready-file", QString::fromStdString(ready.string()), "--print-log"});
        ASSERT_TRUE(program.waitForStarted(10000));
        const QByteArray said = QByteArray("velto-mac: the printed log cannot be written (") + c.error +
                                ") - printing stops, Velto runs on\n";
        QByteArray errors;
        EXPECT_TRUE(test::waitForReadyFile(program, ready)) << "never listened";
        EXPECT_TRUE(test::spinUntil(
            [&] {
                errors += program.readAllStandardError();
                return errors.contains(said) || program.state() == QProcess::NotRunning;
            },
            30000));
        // Lines keep coming to the log meanwhile; none of them stops Velto or is said again.
        test::spin(2000);
        errors += program.readAllStandardError();
        EXPECT_EQ(program.state(), QProcess::Running) << errors.toStdString();
        EXPECT_EQ(errors.count(said), 1) << errors.toStdString();
        if (program.state() == QProcess::NotRunning) continue;
        program.terminate();
        ASSERT_TRUE(program.waitForFinished(30000));
        EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    }
    ::close(full);
}

TEST(VeltoMacAppStopTest, ProgramStopsInOrderWhenItsDisplayGoes) {
    test::XvfbServer display;
    if (!display.isRunning()) GTEST_SKIP() << display.failure();
    test::ScopedTemporaryDirectory state;
    const auto ready = state.path() / "ready";
    QProcess program;
    // Qt ends the process itself once its display is gone, so its application object never frees the fonts
    // it had fontconfig load.
    startProgram(program, state.path(),
                 {"--uitest-reset", "--ready-file", QString::fromStdString(ready.string()), "--print-log"},
                 {}, QString::fromStdString(display.displayName()), "leak:libfontconfig.so\n");
    ASSERT_TRUE(program.waitForStarted(10000));
    ASSERT_TRUE(test::waitForReadyFile(program, ready)) << "never listened";
    ::kill(display.pid(), SIGKILL);
    ASSERT_TRUE(program.waitForFinished(30000));
    const QString errors = QString::fromUtf8(program.readAllStandardError());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(program.exitCode(), 1) << errors.toStdString();
    EXPECT_FALSE(errors.contains("another thread")) << errors.toStdString();
    EXPECT_FALSE(errors.contains("Sanitizer")) << errors.toStdString();
    // The hub stopped and the application let go of everything, as on SIGTERM.
    EXPECT_FALSE(std::filesystem::exists(ready));
}

// The titles of the windows on the X server's screen (top-level, mapped).
std::vector<std::string> shownWindows(const std::string& displayName) {
    std::vector<std::string> titles;
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return titles;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            char* name = nullptr;
            if (XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable && XFetchName(display, children[i], &name) && name)
                titles.emplace_back(name);
            if (name) XFree(name);
        }
        XFree(children);
    }
    XCloseDisplay(display);
    return titles;
}

TEST(VeltoMacAppStopTest, ProgramEndsInTimeWhenItsDisplayGoesAsItStops) {
    // A logout ends the X server and sends SIGTERM at once. Whichever arrives first, with the panel and its
    // pairing card or the settings window on screen, the program ends within its stop's bound, never waiting
    // on the dead display, and goes as it should: its script files removed, no crash, no sanitizer report.
    constexpr int kBoundMs = 15000;
    constexpr int kRounds = 3;
    struct Case {
        const char* name;
        QStringList arguments;
        const char* window;
        bool displayFirst;
    };
    const Case cases[] = {
        {"panel with the pairing card, display first", {"--open-pairing-window"}, "Velto", true},
        {"panel with the pairing card, SIGTERM first", {"--open-pairing-window"}, "Velto", false},
        {"settings window, display first", {"--open-settings", "connection"}, "Velto Settings", true},
        {"settings window, SIGTERM first", {"--open-settings", "connection"}, "Velto Settings", false},
    };
    for (int round = 1; round <= kRounds; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", round " << round);
            test::XvfbServer display;
            if (!display.isRunning()) GTEST_SKIP() << display.failure();
            test::ScopedTemporaryDirectory state;
            const auto ready = state.path() / "ready";
            QProcess program;
            startProgram(
                program, state.path(),
                QStringList{"--uitest-reset", "--ready-file", QString::fromStdString(ready.string())} +
                    c.arguments,
                {}, QString::fromStdString(display.displayName()), "leak:libfontconfig.so\n");
            ASSERT_TRUE(program.waitForStarted(10000));
            ASSERT_TRUE(test::waitForReadyFile(program, ready)) << "never listened";
            ASSERT_TRUE(test::spinUntil(
                [&] {
                    const auto titles = shownWindows(display.displayName());
                    return std::find(titles.begin(), titles.end(), c.window) != titles.end();
                },
                test::kProgramStartMs))
                << "the window never showed";
            if (c.displayFirst) ::kill(display.pid(), SIGKILL);
            program.terminate();
            if (!c.displayFirst) ::kill(display.pid(), SIGKILL);
            ASSERT_TRUE(program.waitForFinished(kBoundMs)) << "still running after " << kBoundMs << " ms";
            const QString errors = QString::fromUtf8(program.readAllStandardError());
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors.toStdString();
            EXPECT_LE(program.exitCode(), 1) << errors.toStdString();
            EXPECT_FALSE(errors.contains("Sanitizer") || errors.contains("runtime error"))
                << errors.toStdString();
            EXPECT_FALSE(std::filesystem::exists(ready));
        }
    }
}

// Velto started from a terminal whose window is then closed: the terminal hangs up, and the kernel sends
// SIGHUP to Velto as the terminal's controlling process. It stops in order, as on SIGTERM: its script files
// and the socket a later copy would nudge it on go with it.
TEST(VeltoMacAppQuitTest, ATerminalThatHangsUpStopsVeltoInOrder) {
    VELTO_REQUIRE_DISPLAY();
    int controller = -1, terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    ::fcntl(controller, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    test::ScopedTemporaryDirectory state;
    const auto ready = state.path() / "ready";
    const auto socket = state.path() / "velto" / SingleInstance::runtimeSocketName(state.path());
    QProcess program;
    // A session of its own whose controlling terminal is the pseudo-terminal, as a shell in a terminal
    // window gives the programs it starts.
    program.setChildProcessModifier([terminal] {
        ::setsid();
        ::ioctl(terminal, TIOCSCTTY, 0);
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            ::dup2(terminal, fd);
    });
    startProgram(program, state.path(),
                 {"--ready-file", QString::fromStdString(ready.string()), "--open-pairing-window"});
    ASSERT_TRUE(program.waitForStarted(10000));
    ::close(terminal);
    std::string said;
    EXPECT_TRUE(test::waitForReadyFile(program, ready)) << "never listened";
    EXPECT_TRUE(std::filesystem::exists(socket));
    said += test::StalledOutput::readAll(controller, 0ms);
    // The terminal's window closes.
    ::close(controller);
    ASSERT_TRUE(program.waitForFinished(30000)) << said;
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << said;
    EXPECT_EQ(program.exitCode(), 0) << said;
    EXPECT_FALSE(std::filesystem::exists(ready));
    EXPECT_FALSE(std::filesystem::exists(socket));
}

// A quit with the pairing window open: the window's two minutes are no work the quit waits for. Once the
// hub has stopped, all the main executor still counts ends, so its drain ends with nothing left, and the rest
// of the quit (the portal's Session.Close among it) follows at once rather than after the drain's limit.
TEST(VeltoMacAppQuitTest, AQuitWithThePairingWindowOpenLeavesNothingToWaitFor) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory state;
    auto options = inProcess(state.path(), {"velto-mac", "--uitest-reset"});
    options.openPairingWindow = true;
    RunningApp running(std::move(options));
    ASSERT_TRUE(running.app->launch());
    ASSERT_TRUE(test::spinUntil([&] { return running.app->bridge().isPairing(); }, 30000));
    running.app->terminate();
    EXPECT_TRUE(running.main.drain(30s)) << running.main.outstandingWork() << " still outstanding";
    EXPECT_FALSE(running.app->bridge().isPairing());
}

// A panel's StatusNotifier watcher with a host: takes the items that register and keeps them. The host is
// seen by its own name on the bus, which the panel's connection takes (hostName()).
class FakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    // The name a host showing the items holds on the bus, as Plasma's tray does.
    static QString hostName() {
        return QString("org.kde.StatusNotifierHost-%1").arg(QCoreApplication::applicationPid());
    }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return items_; }
    int registrations = 0;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) {
        items_ << service;
        ++registrations;
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    QStringList items_;
};

// The _NET_WM_WINDOW_TYPE of the program's panel while it is on screen ("_NET_WM_WINDOW_TYPE_NORMAL" for the
// window, "_NET_WM_WINDOW_TYPE_UTILITY" for the popup); empty while it is not.
std::string shownPanelType(const std::string& displayName, qint64 pid) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return {};
    // A property's bytes, of any type.
    const auto property = [&](Window window, const char* name) {
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string bytes;
        if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False,
                               AnyPropertyType, &actual, &format, &items, &after, &data) == Success &&
            data)
            bytes.assign(reinterpret_cast<const char*>(data), format == 32 ? items * sizeof(long) : items);
        if (data) XFree(data);
        return bytes;
    };
    const auto first = [](const std::string& bytes) {
        long value = 0;
        if (bytes.size() >= sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    };
    // The top-level windows, and those a window manager framed.
    std::vector<Window> windows;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        windows.assign(children, children + count);
    if (children) XFree(children);
    const std::string managed = property(DefaultRootWindow(display), "_NET_CLIENT_LIST");
    for (std::size_t at = 0; at + sizeof(long) <= managed.size(); at += sizeof(long))
        windows.push_back(Window(first(managed.substr(at))));
    std::string type;
    for (const Window window : windows) {
        XWindowAttributes attributes{};
        if (!type.empty() || !XGetWindowAttributes(display, window, &attributes) ||
            attributes.map_state != IsViewable || first(property(window, "_NET_WM_PID")) != pid ||
            property(window, "_NET_WM_NAME") != "Velto")
            continue;
        if (const long kind = first(property(window, "_NET_WM_WINDOW_TYPE"))) {
            char* text = XGetAtomName(display, Atom(kind));
            type = text;
            XFree(text);
        }
    }
    XCloseDisplay(display);
    return type;
}

// Where the tray is a StatusNotifierItem host, the tray that goes is its watcher leaving the bus (the panel
// that keeps it restarts or crashes): the panel comes back as the window, as at a start without a tray, and
// goes once a watcher is back and the icon has registered with it: the user did not open it.
TEST(VeltoMacAppTest, AStatusNotifierWatcherThatLeavesGivesThePanelWindowBack) {
    VELTO_REQUIRE_DISPLAY();
    test::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    QDBusConnection panelBus = bus.connect("velto-test-tray-host");
    FakeStatusNotifierWatcher watcher;
    const QString service = "org.kde.StatusNotifierWatcher";
    ASSERT_TRUE(
        panelBus.registerObject("/StatusNotifierWatcher", &watcher,
                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(panelBus.registerService(FakeStatusNotifierWatcher::hostName()));
    ASSERT_TRUE(panelBus.registerService(service));
    test::ScopedTemporaryDirectory folder;
    const auto ready = folder.path() / "ready";
    QProcess program;
    // The theme icons for the host go into a data folder of the test's own.
    startProgram(program, folder.path() / "state", {"--ready-file", QString::fromStdString(ready.string())},
                 bus.address, {}, "", [&](QProcessEnvironment& environment) {
                     environment.insert("XDG_DATA_HOME",
                                        QString::fromStdString((folder.path() / "data").string()));
                 });
    ASSERT_TRUE(test::waitForReadyFile(program, ready)) << program.readAllStandardError().toStdString();
    const auto panel = [&] { return shownPanelType(test::appDisplay(), program.processId()); };
    ASSERT_TRUE(test::spinUntil([&] { return watcher.registrations == 1; }, 30000))
        << "the icon never registered";
    test::spin(500);
    EXPECT_EQ(panel(), "") << "the icon is in the tray: no window";

    ASSERT_TRUE(panelBus.unregisterService(service));
    EXPECT_TRUE(test::spinUntil([&] { return panel() == "_NET_WM_WINDOW_TYPE_NORMAL"; }, 30000))
        << "no icon and no window";

    ASSERT_TRUE(panelBus.registerService(service));
    EXPECT_TRUE(test::spinUntil([&] { return watcher.registrations == 2; }, 30000))
        << "the icon never came back";
    EXPECT_TRUE(test::spinUntil([&] { return panel() != "_NET_WM_WINDOW_TYPE_NORMAL"; }, 30000))
        << "still the window";
    // Past the while a popup waits for its icon's place.
    test::spin(6000);
    EXPECT_EQ(panel(), "") << "the window that stood in for the icon is open again";

    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

// The whole screen, as the user sees it.
QImage screen() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// Starts the program on the accessibility bus of `buses`, its accessibility on, without a system bus.
void startForReader(QProcess& program, const std::filesystem::path& state, QStringList arguments,
                    const test::PrivateAccessibilityBus& buses) {
    startProgram(program, state, std::move(arguments), QString::fromStdString(buses.sessionAddress()), {}, "",
                 [](QProcessEnvironment& environment) {
                     environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
                     environment.insert("DBUS_SYSTEM_BUS_ADDRESS",
                                        "unix:path=/nonexistent/velto-test-system");
                     environment.remove("AT_SPI_BUS_ADDRESS");
                 });
}

// The panel's cards as a screen reader reads them from the accessibility bus: each card's title and its
// text, beside its buttons (here the card of a machine without a system bus, and its Quit beside it). The
// pairing card is a group holding its heading, the code and its expiry; once the phone is paired it leaves
// the tree, as every hidden card does; in the Connection tab the list has its heading, and each Forget is
// named by its phone. (One accessibility bus serves a test program: AT-SPI keeps its first.)
TEST(VeltoMacAppTest, AScreenReaderReadsThePanelsCards) {
    VELTO_REQUIRE_DISPLAY();
    test::PrivateAccessibilityBus buses(test::appDisplay());
    ASSERT_TRUE(buses.isRunning()) << buses.failure();
    test::ScopedTemporaryDirectory folder;
    const auto ready = folder.path() / "ready", code = folder.path() / "code";
    const auto panelPicture = folder.path() / "panel.png";
    QProcess program;
    startForReader(program, folder.path() / "state",
                   {"--ready-file", QString::fromStdString(ready.string()), "--open-pairing-window",
                    "--pairing-code-file", QString::fromStdString(code.string()), "--panel-screenshot",
                    QString::fromStdString(panelPicture.string()), "--open-settings", "connection"},
                   buses);
    ASSERT_TRUE(test::waitForReadyFile(program, ready)) << program.readAllStandardError().toStdString();
    test::AccessibleControls reader(pid_t(program.processId()));
    const auto tree = [&](bool hiddenToo) {
        std::string text;
        for (const auto& line : reader.texts(true, hiddenToo))
            text += line + "\n";
        return text;
    };
    const auto reads = [&](const std::string& words, bool hiddenToo = false) {
        return tree(hiddenToo).find(words) != std::string::npos;
    };
    ASSERT_TRUE(test::spinUntil([&] { return reads("Quit Velto"); }, 30000)) << "no panel on the bus";
    // The card comes once the panel has looked at the system bus.
    EXPECT_TRUE(test::spinUntil([&] { return reads("The system bus is not running"); }, 30000))
        << "the card's title is not read";
    EXPECT_TRUE(reads("Your iPhone cannot find this computer")) << "the card's text is not read";
    ASSERT_TRUE(test::spinUntil([&] { return reads("Scan with your iPhone"); }, 30000))
        << "no pairing card on the bus:\n"
        << tree(false);
    // The group, named by its heading and described by the expiry, then what it holds.
    EXPECT_TRUE(reads("panel: Scan with your iPhone | This code expires in 2 minutes.")) << tree(false);
    EXPECT_TRUE(reads("label: Scan with your iPhone |")) << tree(false);
    EXPECT_TRUE(reads("label: or enter this code |")) << tree(false);
    EXPECT_TRUE(reads("label: This code expires in 2 minutes. |")) << tree(false);
    // Cards that are not shown are not in the tree at all.
    EXPECT_FALSE(reads("Cable isn\u2019t connected", true)) << tree(true);
    EXPECT_FALSE(reads("Settings were reset", true)) << tree(true);
    std::fprintf(stderr, "[ pairing ]\n%s", tree(false).c_str());
    test::spinUntil([&] { return std::filesystem::exists(panelPicture); }, 10000);
    std::fprintf(
        stderr, "[ panel picture ] %s\n",
        test::saveScreenshot(QImage(QString::fromStdString(panelPicture.string())), "reader-pairing-card")
            .toStdString()
            .c_str());

    // The phone pairs with the code shown; the card goes, and leaves the tree.
    ASSERT_TRUE(test::spinUntil([&] { return std::filesystem::exists(code); }, 30000));
    auto values = test::readyValues(ready);
    QProcess phone;
    phone.start(VELTO_PHONE_PROGRAM,
                {"pair", "--host", "127.0.0.1", "--port", QString::fromStdString(values["control-port"]),
                 "--desktop-id", QString::fromStdString(values["device-id"]), "--code-file",
                 QString::fromStdString(code.string()), "--key-file",
                 QString::fromStdString((folder.path() / "phone.key").string()), "--name",
                 "Ana\u2019s iPhone"});
    ASSERT_TRUE(phone.waitForFinished(60000));
    EXPECT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
    EXPECT_TRUE(test::spinUntil([&] { return !reads("Scan with your iPhone", true); }, 30000)) << tree(true);

    // The Connection tab: the list's heading, and the phone's Forget named by the phone.
    EXPECT_TRUE(test::spinUntil([&] { return reads("Forget Ana\u2019s iPhone"); }, 30000)) << tree(false);
    EXPECT_TRUE(reads("push button: Forget Ana\u2019s iPhone |")) << tree(false);
    EXPECT_TRUE(reads("heading: Paired device |")) << tree(false);
    std::fprintf(stderr, "[ connection ]\n%s", tree(false).c_str());
    std::fprintf(stderr, "[ screen ] %s\n",
                 test::saveScreenshot(screen(), "reader-connection-tab").toStdString().c_str());
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

// A SIGTERM ends the program in good order (status 0, so not by the stop's deadline); the time it took is
// printed, `with` saying what was going on.
void quitsInOrder(QProcess& program, const char* with) {
    const auto sent = std::chrono::steady_clock::now();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
    std::fprintf(stderr, "[ quit ] %s: %lld ms\n", with,
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - sent)
                     .count());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

// What a screen reader reads of the program's windows, a line an element: "role: name | description".
std::string readerTree(test::AccessibleControls& reader, bool hiddenToo = false) {
    std::string text;
    for (const auto& line : reader.texts(true, hiddenToo))
        text += line + "\n";
    return text;
}

// Whether the box `inner` (x, y, width, height) lies within `outer`'s rows, give or take a pixel's rounding.
bool withinRows(const std::array<int, 4>& inner, const std::array<int, 4>& outer) {
    return inner[1] + 1 >= outer[1] && inner[1] + inner[3] <= outer[1] + outer[3] + 1;
}

// The last whole line of what the program printed.
std::string lastPrintedLine(const QByteArray& output) {
    const auto lines = output.trimmed().split('\n');
    return lines.isEmpty() ? std::string() : lines.last().toStdString();
}

// Settings > General > ACTIVITY > LOG as a screen reader's user finds it, after a few pairings begun and
// cancelled in the panel: ACTIVITY pressed through the accessibility bus, the log opens at its newest line
// (in its view, the first pairing's out of it) and every line is read; a new line scrolls into view; once the
// user has turned the wheel up to read, new lines leave the view where it is.
TEST(VeltoMacLogReaderTest, TheLogOpensAtItsNewestLineAndFollowsUntilTheUserScrollsUp) {
    VELTO_REQUIRE_DISPLAY();
    test::PrivateAccessibilityBus buses(test::appDisplay());
    ASSERT_TRUE(buses.isRunning()) << buses.failure();
    test::ScopedTemporaryDirectory folder;
    const auto ready = folder.path() / "ready";
    QProcess program;
    startForReader(program, folder.path() / "state",
                   {"--ready-file", QString::fromStdString(ready.string()), "--print-log",
                    "--open-pairing-window", "--open-settings", "general"},
                   buses);
    ASSERT_TRUE(test::waitForReadyFile(program, ready)) << program.readAllStandardError().toStdString();
    test::AccessibleControls reader(pid_t(program.processId()));
    QByteArray output;
    // Presses `control` in the panel and waits until the program has printed `text` `times` times.
    const auto pressUntil = [&](const char* control, const char* text, int times) {
        return reader.press(control) && test::spinUntil(
                                            [&] {
                                                output += program.readAllStandardOutput();
                                                return output.count(text) >= times;
                                            },
                                            30000);
    };
    ASSERT_TRUE(printed(program, output, "pairing window open for")) << output.toStdString();
    const QByteArray opened = "pairing window open for", cancelled = "pairing cancelled";
    const auto start = output.lastIndexOf('\n', output.indexOf(opened)) + 1;
    const std::string firstPairing = output.mid(start, output.indexOf('\n', start) - start).toStdString();
    // More lines than the view shows.
    ASSERT_TRUE(pressUntil("Cancel", cancelled, 1) && pressUntil("Pair\u2026", opened, 2) &&
                pressUntil("Cancel", cancelled, 2))
        << output.toStdString();

    ASSERT_TRUE(reader.press("ACTIVITY")) << readerTree(reader);
    const auto box = reader.extents("Log");
    ASSERT_TRUE(box) << "no log on the bus:\n" << readerTree(reader);
    // Whether the newest line printed so far is read, inside the log's view.
    const auto newestInView = [&] {
        output += program.readAllStandardOutput();
        const auto line = reader.extents(lastPrintedLine(output), 0ms);
        return line && withinRows(*line, *box);
    };
    EXPECT_TRUE(test::spinUntil(newestInView, 30000)) << lastPrintedLine(output) << "\n"
                                                      << readerTree(reader);
    const auto firstBox = reader.extents(firstPairing, 0ms);
    EXPECT_FALSE(firstBox && withinRows(*firstBox, *box))
        << "the first pairing's line is in view: " << firstPairing;
    EXPECT_NE(readerTree(reader).find("label: " + lastPrintedLine(output) + " |"), std::string::npos);
    std::fprintf(stderr, "[ screen ] %s\n",
                 test::saveScreenshot(screen(), "reader-log").toStdString().c_str());

    // A new line, while the view is at the end: it follows.
    ASSERT_TRUE(pressUntil("Pair\u2026", opened, 3)) << output.toStdString();
    EXPECT_TRUE(test::spinUntil(newestInView, 30000)) << lastPrintedLine(output);

    // The wheel turned up over the log, then more lines: the view stays where the user left it.
    test::XTestKeyboard mouse(test::appDisplay());
    ASSERT_TRUE(mouse.isOpen());
    mouse.wheel((*box)[0] + (*box)[2] / 2, (*box)[1] + (*box)[3] / 2, -6);
    test::spin(1000);
    ASSERT_TRUE(pressUntil("Cancel", cancelled, 3)) << output.toStdString();
    test::spin(1500);
    EXPECT_FALSE(newestInView()) << "the view followed a line the user had scrolled away from";
    std::fprintf(stderr, "[ screen ] %s\n",
                 test::saveScreenshot(screen(), "reader-log-scrolled-up").toStdString().c_str());
    quitsInOrder(program, "from the reader's test");
}

// A code of a 20-second window, as the panel's and the Connection tab's cards show it and a screen reader
// reads them: the time left in tens of seconds, counting down (not every second), the log saying the window's
// real length and the QR image named as the code's. The window's end starts the listener again on the port it
// had.
TEST(VeltoMacPairingReaderTest, TheCodesTimeLeftCountsDownOnTheCardAndToTheReader) {
    VELTO_REQUIRE_DISPLAY();
    test::PrivateAccessibilityBus buses(test::appDisplay());
    ASSERT_TRUE(buses.isRunning()) << buses.failure();
    test::ScopedTemporaryDirectory folder;
    const auto ready = folder.path() / "ready", code = folder.path() / "code";
    const auto panel = folder.path() / "panel.png";
    QProcess program;
    startForReader(program, folder.path() / "state",
                   {"--ready-file", QString::fromStdString(ready.string()), "--print-log",
                    "--panel-screenshot", QString::fromStdString(panel.string()), "--open-pairing-window",
                    "--uitest-pairing-window", "20", "--pairing-code-file",
                    QString::fromStdString(code.string()), "--open-settings", "connection"},
                   buses);
    ASSERT_TRUE(test::waitForReadyFile(program, ready)) << program.readAllStandardError().toStdString();
    const std::string port = test::readyValues(ready)["control-port"];
    test::AccessibleControls reader(pid_t(program.processId()));
    QByteArray output;
    ASSERT_TRUE(printed(program, output, "pairing window open for")) << output.toStdString();
    EXPECT_TRUE(output.contains("pairing window open for 20 seconds")) << output.toStdString();
    const auto reads = [&](const std::string& words) {
        return readerTree(reader).find(words) != std::string::npos;
    };
    ASSERT_TRUE(test::spinUntil([&] { return std::filesystem::exists(code); }, 30000));
    std::string shown;
    std::getline(std::ifstream(code), shown);
    // The panel's card and the Connection tab's, each a group described by the time left.
    for (const char* left : {"20 seconds", "10 seconds"}) {
        SCOPED_TRACE(left);
        const std::string sentence = std::string("This code expires in ") + left + ".";
        EXPECT_TRUE(
            test::spinUntil([&] { return reads("panel: Scan with your iPhone | " + sentence); }, 15000))
            << readerTree(reader);
        EXPECT_TRUE(reads("label: " + sentence + " |")) << readerTree(reader);
        const QString name = QString("reader-code-left-") + QString(left).replace(' ', '-');
        std::fprintf(stderr, "[ screen ] %s\n", test::saveScreenshot(screen(), name).toStdString().c_str());
        test::spin(1000);
        std::fprintf(stderr, "[ panel ] %s\n",
                     test::saveScreenshot(QImage(QString::fromStdString(panel.string())), name + "-panel")
                         .toStdString()
                         .c_str());
    }
    EXPECT_TRUE(reads("QR code of the pairing code " + shown + " |")) << readerTree(reader);
    EXPECT_FALSE(reads("2 minutes")) << readerTree(reader);

    ASSERT_TRUE(printed(program, output, "pairing window expired")) << output.toStdString();
    const auto listening = [&] { return output.count("listening on " + QByteArray::fromStdString(port)); };
    EXPECT_TRUE(test::spinUntil(
        [&] {
            output += program.readAllStandardOutput();
            return listening() >= 2;
        },
        30000))
        << "the listener started again elsewhere than " << port << ":\n"
        << output.toStdString();
    quitsInOrder(program, "from the reader's test");
}

// What a StatusNotifier host reads of the item `service` on `bus`, all at once as hosts do; empty when the
// item does not answer.
QVariantMap busItem(const QDBusConnection& bus, const QString& service) {
    QDBusMessage getAll = QDBusMessage::createMethodCall(service, "/StatusNotifierItem",
                                                         "org.freedesktop.DBus.Properties", "GetAll");
    getAll << QString("org.kde.StatusNotifierItem");
    const QDBusMessage reply = bus.call(getAll, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return qdbus_cast<QVariantMap>(reply.arguments().first());
}

// The item's picture at 22 points, as a host draws it; null when it offers none.
QImage busIconPicture(const QVariantMap& item) {
    for (const auto& pixmap : qdbus_cast<StatusNotifierPixmaps>(item.value("IconPixmap"))) {
        if (pixmap.width != 22 || pixmap.argb.size() != 22 * 22 * 4) continue;
        QImage image(22, 22, QImage::Format_ARGB32);
        for (int i = 0; i < 22 * 22; ++i)
            image.setPixel(
                i % 22, i / 22,
                qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(pixmap.argb.data()) + 4 * i));
        return image;
    }
    return {};
}

// Whether the picture draws something.
bool drawsSomething(const QImage& picture) {
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (qAlpha(picture.pixel(x, y)) > 128) return true;
    return false;
}

// The program on the test's display under openbox, with a StatusNotifier watcher to be on a private bus of
// the test's and an XEmbed tray to come and go: where the icon is, is where the user sees it.
struct TrayDesktop {
    TrayDesktop()
        : openbox(test::appDisplay()) {}
    // Starts the program; false when it never became ready.
    bool start() {
        if (bus.address.isEmpty() ||
            !panelBus.registerObject("/StatusNotifierWatcher", &watcher,
                                     QDBusConnection::ExportAllSlots |
                                         QDBusConnection::ExportAllProperties) ||
            !panelBus.registerService(FakeStatusNotifierWatcher::hostName()))
            return false;
        startProgram(program, folder.path() / "state",
                     {"--ready-file", QString::fromStdString((folder.path() / "ready").string())},
                     bus.address, {}, "", [&](QProcessEnvironment& environment) {
                         environment.insert("XDG_DATA_HOME",
                                            QString::fromStdString((folder.path() / "data").string()));
                     });
        return test::waitForReadyFile(program, folder.path() / "ready");
    }
    std::string panel() { return shownPanelType(test::appDisplay(), program.processId()); }
    // What a host reads of the item the watcher took last.
    QVariantMap busItem() {
        return watcher.items().isEmpty() ? QVariantMap() : velto::busItem(panelBus, watcher.items().last());
    }
    // A click on the item in the host's panel.
    void click() {
        QDBusMessage activate = QDBusMessage::createMethodCall(watcher.items().last(), "/StatusNotifierItem",
                                                               "org.kde.StatusNotifierItem", "Activate");
        activate << 0 << 0;
        panelBus.call(activate, QDBus::Block, 10000);
    }
    bool ends() {
        program.terminate();
        return program.waitForFinished(30000) && program.exitCode() == 0;
    }

    test::OpenboxWindowManager openbox;
    test::PrivateBus bus;
    QDBusConnection panelBus = bus.connect("velto-test-tray-host");
    FakeStatusNotifierWatcher watcher;
    test::ScopedTemporaryDirectory folder;
    QProcess program;
};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// A panel with both kinds of tray at start (a StatusNotifier watcher and an XEmbed tray): the icon is a bus
// item, and only that. When the watcher leaves, the icon docks in the XEmbed tray, which is still there; when
// a watcher is back, the icon is a bus item again and leaves the XEmbed tray. No window meanwhile.
TEST(VeltoMacTrayTest, WithTraysOfBothKindsTheIconGoesWhereTheWatcherLeavesIt) {
    VELTO_REQUIRE_DISPLAY();
    TrayDesktop desktop;
    if (!desktop.openbox.isRunning()) GTEST_SKIP() << desktop.openbox.failure();
    if (desktop.bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(desktop.panelBus.registerService(kWatcherName));
    const QColor dark("#2b2d31");
    FakeXEmbedTray tray(test::appDisplay(), dark);
    const auto docked = [&] {
        return tray.dockRequested() && FakeXEmbedTray::iconContrast(tray.panelPicture(), dark) > 0.3;
    };
    ASSERT_TRUE(desktop.start()) << desktop.program.readAllStandardError().toStdString();

    ASSERT_TRUE(test::spinUntil([&] { return desktop.watcher.registrations == 1; }, 30000))
        << "the icon never registered";
    test::spin(1000);
    EXPECT_FALSE(tray.dockRequested()) << "the icon is in both trays";
    EXPECT_EQ(desktop.panel(), "") << "the icon is in the tray: no window";
    const QVariantMap item = desktop.busItem();
    for (const char* read : {"Id", "Title", "Status", "WindowId", "ToolTip", "ItemIsMenu", "Menu"})
        EXPECT_TRUE(item.contains(read)) << read;
    EXPECT_EQ(item.value("IconName").toString(), "velto-tray-listening-symbolic");
    EXPECT_TRUE(drawsSomething(busIconPicture(item))) << "the host has nothing to draw";
    test::saveScreenshot(busIconPicture(item).scaled(88, 88), "tray-both-1-bus-item");
    test::saveScreenshot(screen(), "tray-both-1-screen");

    ASSERT_TRUE(desktop.panelBus.unregisterService(kWatcherName));
    EXPECT_TRUE(test::spinUntil(docked, 30000)) << "the icon never docked in the XEmbed tray";
    test::spin(500);
    EXPECT_EQ(desktop.panel(), "") << "the icon is in the tray: no window";
    test::saveScreenshot(screen(), "tray-both-2-watcher-gone");

    ASSERT_TRUE(desktop.panelBus.registerService(kWatcherName));
    EXPECT_TRUE(test::spinUntil([&] { return desktop.watcher.registrations == 2; }, 30000))
        << "the icon never came back to the bus";
    EXPECT_TRUE(test::spinUntil([&] { return !docked(); }, 30000)) << "the icon stayed in the XEmbed tray";
    test::saveScreenshot(screen(), "tray-both-3-watcher-back");
    // A click in the host's panel opens the panel under it.
    desktop.click();
    EXPECT_TRUE(test::spinUntil([&] { return desktop.panel() == "_NET_WM_WINDOW_TYPE_UTILITY"; }, 30000));
    test::spin(500);
    test::saveScreenshot(screen(), "tray-both-4-clicked");
    EXPECT_TRUE(desktop.ends()) << desktop.program.readAllStandardError().toStdString();
}

// A desktop that hosts only bus items, whose watcher starts after Velto (the panel comes up late or
// restarts): Velto starts as its window, and the icon goes to the watcher as soon as it is there.
TEST(VeltoMacTrayTest, AWatcherThatComesAfterAStartWithoutATrayGetsTheIcon) {
    VELTO_REQUIRE_DISPLAY();
    TrayDesktop desktop;
    if (!desktop.openbox.isRunning()) GTEST_SKIP() << desktop.openbox.failure();
    if (desktop.bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(desktop.start()) << desktop.program.readAllStandardError().toStdString();
    EXPECT_TRUE(test::spinUntil([&] { return desktop.panel() == "_NET_WM_WINDOW_TYPE_NORMAL"; }, 30000))
        << "no tray and no window";
    test::spin(500);
    test::saveScreenshot(screen(), "tray-late-watcher-1-window");

    ASSERT_TRUE(desktop.panelBus.registerService(kWatcherName));
    EXPECT_TRUE(test::spinUntil([&] { return desktop.watcher.registrations == 1; }, 30000))
        << "the icon never went to the watcher";
    EXPECT_TRUE(test::spinUntil([&] { return desktop.panel() != "_NET_WM_WINDOW_TYPE_NORMAL"; }, 30000))
        << "still the window";
    const QVariantMap item = desktop.busItem();
    EXPECT_EQ(item.value("IconName").toString(), "velto-tray-listening-symbolic");
    EXPECT_TRUE(drawsSomething(busIconPicture(item))) << "the host has nothing to draw";
    test::saveScreenshot(busIconPicture(item).scaled(88, 88), "tray-late-watcher-2-bus-item");
    test::saveScreenshot(screen(), "tray-late-watcher-2-screen");
    EXPECT_TRUE(desktop.ends()) << desktop.program.readAllStandardError().toStdString();
}

// The desktop's notification service: keeps what it was asked to show.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList shown;

public Q_SLOTS:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        shown << summary + ": " + body;
        return uint(shown.size());
    }
};

// The message box on screen that says `text`; null when there is none.
QMessageBox* boxSaying(const QString& text) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible() && box->text() == text)
            return box;
    return nullptr;
}

// A passing message (an update that is ready) goes to the desktop's notification service; where none
// answers, it shows in a small window of its own rather than nowhere.
TEST(VeltoMacTrayTest, AMessageGoesToTheNotificationServiceOrToAWindowOfItsOwn) {
    VELTO_REQUIRE_DISPLAY();
    test::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    FakeNotifications notifications;
    QDBusConnection desktop = bus.connect("velto-test-notifications");
    const QString service = "org.freedesktop.Notifications";
    ASSERT_TRUE(desktop.registerObject("/org/freedesktop/Notifications", &notifications,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(desktop.registerService(service));
    const QString title = "Velto update available";
    const QString text = "Velto 2.1 is ready to install with your software updates.";

    TrayIcon notified(bus.connect("velto-test-notified"));
    notified.showMessage(title, text);
    EXPECT_TRUE(test::spinUntil([&] { return notifications.shown == QStringList{title + ": " + text}; }));
    test::spin(300);
    EXPECT_FALSE(boxSaying(text));

    ASSERT_TRUE(desktop.unregisterService(service));
    TrayIcon alone(bus.connect("velto-test-alone"));
    alone.showMessage(title, text);
    ASSERT_TRUE(test::spinUntil([&] { return boxSaying(text) != nullptr; }, 15000));
    EXPECT_EQ(boxSaying(text)->windowTitle(), title);
    test::saveScreenshot(boxSaying(text)->grab().toImage(), "tray-message-without-notifications");
    boxSaying(text)->close();
}

TEST(VeltoMacAppTest, SecondCopyHandsOverAndLeaves) {
    VELTO_REQUIRE_DISPLAY();
    test::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    test::ScopedTemporaryDirectory folder;
    const auto firstReady = folder.path() / "first" / "ready";
    const auto secondReady = folder.path() / "second" / "ready";
    QProcess first, second;
    startProgram(first, folder.path() / "first",
                 {"--ready-file", QString::fromStdString(firstReady.string())}, bus.address);
    EXPECT_TRUE(test::waitForReadyFile(first, firstReady)) << "never listened";

    startProgram(second, folder.path() / "second",
                 {"--ready-file", QString::fromStdString(secondReady.string())}, bus.address);
    ASSERT_TRUE(second.waitForFinished(test::kProgramStartMs));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("already running"));
    EXPECT_FALSE(std::filesystem::exists(secondReady)); // it never started a hub
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
}

// The login keyring locked at start, and its unlock dialog, were one to come up, left unanswered: the copy
// starts all the same and says why the paired phones wait; a second copy hands over at once; nothing asks for
// the keyring; unlocked, the phones are read.
TEST(VeltoMacAppTest, ALockedKeyringHoldsUpNeitherTheStartNorASecondCopy) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
    ASSERT_TRUE(prompter.running());
    ASSERT_TRUE(test::KeyringPrompter::lock());
    const QString bus = QString::fromStdString(test::KeyringPrompter::busAddress());
    const char* libsecret = "leak:secret_item_new_for_dbus_path\n";
    test::ScopedTemporaryDirectory folder;
    ASSERT_NO_FATAL_FAILURE(keptInTheKeyringBefore(folder.path() / "first"));
    const auto ready = folder.path() / "first" / "ready";
    QProcess first, second;
    startProgram(first, folder.path() / "first",
                 {"--ready-file", QString::fromStdString(ready.string()), "--print-log"}, bus, {}, libsecret,
                 {}, false);
    QByteArray log;
    const auto logged = [&](const char* text) { return printed(first, log, text); };
    EXPECT_TRUE(test::waitForReadyFile(first, ready)) << "never listened";
    EXPECT_TRUE(logged("keys UNREADABLE: the Login keyring is locked - the paired phones in it cannot be "
                       "read until it is unlocked"))
        << log.toStdString();

    startProgram(second, folder.path() / "second", {}, bus, {}, libsecret, {}, false);
    ASSERT_TRUE(second.waitForFinished(test::kProgramStartMs));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("already running"));

    ASSERT_TRUE(test::KeyringPrompter::unlock(test::PrivateKeyring::password));
    EXPECT_TRUE(logged("keys: the keyring (Secret Service) can be read again")) << log.toStdString();
    EXPECT_EQ(prompter.prompts(), 0);
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
}

// How the user stops the program: the panel's Quit, or SIGTERM (a logout, `kill`).
enum class Stop { quit, terminate };

// A way the keyring's dialog comes to be open in the running program, left there by a user who is away.
struct OpenDialog {
    const char* name;
    // With these, and the login keyring locked first or not.
    QStringList arguments;
    bool locked;
    // Whether the stop takes the dialog down: one to make a keyring goes, one to unlock it stays with the
    // user (GNOME Keyring aborts when an unlock is taken back).
    bool goes;
    // Brings the dialog up, given the program's controls, its printed log and the prompter; whether it came.
    std::function<bool(test::AccessibleControls&, const std::function<bool(const char*, int)>&,
                       test::KeyringPrompter&)>
        open;
};

// The program with its files where the user's go (`folder` standing for the user's folders) and its keys in
// the keyring on `bus`, its accessibility on and on the test's accessibility bus.
void startBesideTheKeyring(QProcess& program, const std::filesystem::path& folder,
                           const QStringList& arguments, const std::string& bus) {
    startProgram(
        program, folder, arguments, QString::fromStdString(bus), {},
        "leak:secret_item_new_for_dbus_path\nleak:_secret_prompt_instance\n",
        [](QProcessEnvironment& environment) {
            environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
            environment.remove("AT_SPI_BUS_ADDRESS");
        },
        false);
}

// With each dialog open, each way of stopping ends the program in good order (status 0, so not by the stop's
// deadline) without waiting for the user, GLib has nothing to complain of, and the keyring service runs on.
// The panel is pressed through the accessibility bus, as a screen reader's user does.
void stopsWithEachDialogOpen(const std::vector<OpenDialog>& dialogs) {
    const std::string bus = test::KeyringPrompter::busAddress();
    test::PrivateAccessibilityBus buses(test::appDisplay(), bus);
    ASSERT_TRUE(buses.isRunning()) << buses.failure();
    const test::ScopedEnv accessibility("AT_SPI_BUS_ADDRESS", buses.accessibilityAddress());
    for (const auto& dialog : dialogs) {
        for (const Stop stop : {Stop::quit, Stop::terminate}) {
            SCOPED_TRACE(::testing::Message()
                         << dialog.name << (stop == Stop::quit ? ", Quit" : ", SIGTERM"));
            test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
            ASSERT_TRUE(prompter.running());
            if (dialog.locked) ASSERT_TRUE(test::KeyringPrompter::lock());
            test::ScopedTemporaryDirectory folder;
            if (dialog.locked) ASSERT_NO_FATAL_FAILURE(keptInTheKeyringBefore(folder.path()));
            QProcess program;
            startBesideTheKeyring(program, folder.path(), QStringList{"--print-log"} + dialog.arguments, bus);
            ASSERT_TRUE(program.waitForStarted(10000));
            QByteArray log;
            // Whether the program has printed `text` `times` times (bounded).
            const auto printedTimes = [&](const char* text, int times) {
                return test::spinUntil(
                    [&] {
                        log += program.readAllStandardOutput();
                        return log.count(text) >= times;
                    },
                    30000);
            };
            test::AccessibleControls controls(pid_t(program.processId()));
            ASSERT_TRUE(dialog.open(controls, printedTimes, prompter)) << log.toStdString();
            ASSERT_GT(prompter.open(), 0) << "no keyring dialog came up";
            const pid_t service = test::KeyringPrompter::servicePid();

            const auto asked = std::chrono::steady_clock::now();
            if (stop == Stop::quit)
                ASSERT_TRUE(controls.press("Quit Velto"));
            else
                program.terminate();
            const bool ended = program.waitForFinished(20000);
            std::fprintf(stderr, "[ quit ] %s, %s: %lld ms\n", dialog.name,
                         stop == Stop::quit ? "Quit" : "SIGTERM",
                         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - asked)
                             .count());
            if (!ended) program.kill();
            program.waitForFinished(10000);
            const std::string errors = program.readAllStandardError().toStdString();
            ASSERT_TRUE(ended) << errors;
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
            EXPECT_EQ(program.exitCode(), 0) << errors;
            EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
            if (dialog.goes)
                EXPECT_TRUE(test::spinUntil([&] { return prompter.open() == 0; }))
                    << "the dialog was left open";
            else
                EXPECT_EQ(prompter.open(), 1);
            EXPECT_EQ(test::KeyringPrompter::servicePid(), service);
        }
    }
}

// The login keyring locked, as a screen reader's user meets it with the Connection tab open (named as its
// title spells it): the panel's Unlock... is a button, and once pressed the tab reads that it waits for the
// keyring's dialog.
TEST(VeltoMacKeyringReaderTest, TheWaitForTheKeyringsDialogIsRead) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const std::string bus = test::KeyringPrompter::busAddress();
    test::PrivateAccessibilityBus buses(test::appDisplay(), bus);
    ASSERT_TRUE(buses.isRunning()) << buses.failure();
    const test::ScopedEnv accessibility("AT_SPI_BUS_ADDRESS", buses.accessibilityAddress());
    test::KeyringPrompter prompter(test::KeyringPrompter::Answer::never);
    ASSERT_TRUE(prompter.running());
    ASSERT_TRUE(test::KeyringPrompter::lock());
    test::ScopedTemporaryDirectory folder;
    ASSERT_NO_FATAL_FAILURE(keptInTheKeyringBefore(folder.path()));
    QProcess program;
    startBesideTheKeyring(program, folder.path(), {"--print-log", "--open-settings", "Connection"}, bus);
    ASSERT_TRUE(program.waitForStarted(10000));
    QByteArray output;
    ASSERT_TRUE(printed(program, output, "keys UNREADABLE: the Login keyring is locked"))
        << output.toStdString();
    test::AccessibleControls reader(pid_t(program.processId()));
    const auto reads = [&](const std::string& words) {
        return readerTree(reader).find(words) != std::string::npos;
    };
    ASSERT_TRUE(test::spinUntil([&] { return reads("Unlock\u2026"); }, 30000)) << readerTree(reader);
    EXPECT_FALSE(reads("link: Unlock\u2026")) << readerTree(reader);
    EXPECT_TRUE(reads("push button: Unlock\u2026")) << readerTree(reader);

    ASSERT_TRUE(reader.press("Unlock\u2026"));
    ASSERT_TRUE(test::spinUntil([&] { return prompter.open() > 0; }, 30000)) << "no keyring dialog came up";
    EXPECT_TRUE(
        test::spinUntil([&] { return reads("label: Waiting for the keyring\u2019s dialog\u2026 |"); }, 30000))
        << readerTree(reader);
    std::fprintf(stderr, "[ screen ] %s\n",
                 test::saveScreenshot(screen(), "reader-keyring-waiting").toStdString().c_str());
    quitsInOrder(program, "with the keyring's dialog open");
}

// A fresh account asked to pair: the dialog that asks for a first keyring.
TEST(VeltoMacAppStopTest, ProgramStopsInOrderWithANewKeyringsDialogOpen) {
    VELTO_UNDER_PRIVATE_KEYRING_WITHOUT_LOGIN();
    VELTO_REQUIRE_DISPLAY();
    stopsWithEachDialogOpen({{"a new keyring",
                              {"--open-pairing-window"},
                              false,
                              true,
                              [](auto&, auto&, test::KeyringPrompter& prompter) {
                                  return test::spinUntil([&] { return prompter.open() > 0; }, 30000);
                              }}});
}

// The login keyring locked: the dialog that unlocks it, asked for by the keyring card's Unlock (the first in
// the run, or a second one after the first was answered and the keyring locked again) or by Pair...
TEST(VeltoMacAppStopTest, ProgramStopsInOrderWithAnUnlockDialogOpen) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const char* unlock = "Unlock\u2026";
    const char* lockedLine = "keys UNREADABLE: the Login keyring is locked";
    stopsWithEachDialogOpen({
        {"the first Unlock",
         {},
         true,
         false,
         [=](test::AccessibleControls& controls, auto& printed, test::KeyringPrompter& prompter) {
             return printed(lockedLine, 1) && controls.press(unlock) &&
                    test::spinUntil([&] { return prompter.open() > 0; }, 30000);
         }},
        {"a second Unlock",
         {},
         true,
         false,
         [=](test::AccessibleControls& controls, auto& printed, test::KeyringPrompter& prompter) {
             prompter.typeIntoOpenDialogs(test::PrivateKeyring::password);
             if (!printed(lockedLine, 1) || !controls.press(unlock) ||
                 !printed("keys: the keyring (Secret Service) can be read again", 1))
                 return false;
             prompter.leaveLaterDialogsOpen();
             return test::KeyringPrompter::lock() && printed(lockedLine, 2) && controls.press(unlock) &&
                    test::spinUntil([&] { return prompter.open() > 0; }, 30000);
         }},
        {"the one Pair... asks for",
         {"--open-pairing-window"},
         true,
         false,
         [](auto&, auto&, test::KeyringPrompter& prompter) {
             return test::spinUntil([&] { return prompter.open() > 0; }, 30000);
         }},
    });
}

// The keyring frozen (stopped) while a pairing window is open: its end has the listener start again, which
// needs the paired phones, and a SIGTERM just then ends the program in good order all the same, without
// waiting for the keyring.
TEST(VeltoMacAppStopTest, ProgramQuitsInOrderWithTheKeyringFrozen) {
    VELTO_UNDER_PRIVATE_KEYRING();
    VELTO_REQUIRE_DISPLAY();
    const pid_t keyring = test::KeyringPrompter::servicePid();
    ASSERT_GT(keyring, 0);
    test::ScopedTemporaryDirectory folder;
    QProcess program;
    startProgram(program, folder.path(),
                 {"--open-pairing-window", "--uitest-pairing-window", "3", "--print-log"},
                 QString::fromStdString(test::KeyringPrompter::busAddress()), {},
                 "leak:secret_item_new_for_dbus_path\nleak:_secret_prompt_instance\n", {}, false);
    ASSERT_TRUE(program.waitForStarted(10000));
    QByteArray log;
    const auto logged = [&](const char* line) { return printed(program, log, line); };
    ASSERT_TRUE(logged("pairing window open for")) << log.toStdString();
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
    // Going on whatever becomes of the test.
    const std::shared_ptr<void> goOn(nullptr, [keyring](void*) { ::kill(keyring, SIGCONT); });
    ASSERT_TRUE(logged("pairing window expired")) << log.toStdString();
    quitsInOrder(program, "with the keyring frozen");
}

// No session bus, no runtime folder and no state folder to keep the lock in: the copy runs, and its log says
// that it cannot keep to one copy.
TEST(VeltoMacAppTest, ACopyThatCannotKeepToOneSaysSoInItsLog) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory folder;
    const auto state = folder.path() / "state";
    const auto ready = folder.path() / "ready";
    std::ofstream(folder.path() / "not-a-folder") << "x";
    QProcess program;
    startProgram(
        program, state, {"--ready-file", QString::fromStdString(ready.string()), "--print-log"}, {}, {}, "",
        [&](QProcessEnvironment& environment) {
            environment.insert("XDG_STATE_HOME",
                               QString::fromStdString((folder.path() / "not-a-folder").string()));
            environment.remove("XDG_RUNTIME_DIR");
        },
        false);
    ASSERT_TRUE(program.waitForStarted(10000));
    QByteArray log;
    const auto started = [&] { return log.contains("single instance: ") && std::filesystem::exists(ready); };
    test::spinUntil(
        [&] {
            log += program.readAllStandardOutput();
            return started() || program.state() == QProcess::NotRunning;
        },
        test::kProgramStartMs);
    EXPECT_TRUE(started()) << log.toStdString();
    EXPECT_TRUE(log.contains("another copy of Velto may start beside this one")) << log.toStdString();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
}

// Without a runtime folder or a session bus, another local user made the temporary folder's name before the
// first copy started and removed it after: a second copy still gives way to the first, whatever that user
// made.
TEST(VeltoMacAppTest, AnotherUserCannotLetASecondCopyRunBesideTheFirst) {
    VELTO_REQUIRE_DISPLAY();
    if (!test::canActAsAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
    test::ScopedTemporaryDirectory folder;
    ::chmod(folder.path().c_str(), 0711);
    const auto tmp = folder.path() / "tmp";
    std::filesystem::create_directory(tmp);
    ::chmod(tmp.c_str(), 01777);
    const std::string taken = (tmp / ("velto-mac-" + std::to_string(::geteuid()))).string();
    const auto state = folder.path() / "state";
    const auto firstReady = folder.path() / "first-ready";
    const auto secondReady = folder.path() / "second-ready";
    const auto withoutRuntimeFolder = [&](QProcessEnvironment& environment) {
        environment.remove("XDG_RUNTIME_DIR");
        environment.insert("TMPDIR", QString::fromStdString(tmp.string()));
    };

    ASSERT_TRUE(test::runAsOtherUser([&] { ::mkdir(taken.c_str(), 0755); }));
    ASSERT_TRUE(std::filesystem::is_directory(taken));
    QProcess first, second;
    startProgram(first, state, {"--ready-file", QString::fromStdString(firstReady.string())}, {}, {}, "",
                 withoutRuntimeFolder, false);
    ASSERT_TRUE(test::waitForReadyFile(first, firstReady)) << first.readAllStandardError().toStdString();
    ASSERT_TRUE(test::runAsOtherUser([&] { ::rmdir(taken.c_str()); }));
    ASSERT_FALSE(std::filesystem::exists(taken));

    startProgram(second, state, {"--ready-file", QString::fromStdString(secondReady.string())}, {}, {}, "",
                 withoutRuntimeFolder, false);
    EXPECT_TRUE(test::spinUntil(
        [&] { return second.state() == QProcess::NotRunning || std::filesystem::exists(secondReady); },
        test::kProgramStartMs));
    EXPECT_FALSE(std::filesystem::exists(secondReady)) << "the second copy runs beside the first";
    if (second.state() != QProcess::NotRunning) {
        second.terminate();
        ASSERT_TRUE(second.waitForFinished(30000));
    }
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("already running"));

    // With nothing to carry the nudge, a later copy still leaves, and says that the first did not answer.
    std::filesystem::remove(state / "state" / "velto" / "instance.socket");
    startProgram(second, state, {"--ready-file", QString::fromStdString(secondReady.string())}, {}, {}, "",
                 withoutRuntimeFolder, false);
    ASSERT_TRUE(
        test::spinUntil([&] { return second.state() == QProcess::NotRunning; }, test::kProgramStartMs));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.readAllStandardError().contains("did not answer"));
    EXPECT_FALSE(std::filesystem::exists(secondReady));
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
}

// Settings, keys, the identifier and the desktop's consent left readable by others after a hand edit are the
// owner's alone again once the program has started, with what they hold unchanged.
TEST(VeltoMacAppTest, AStartNarrowsTheFilesLeftOpenByHand) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory folder;
    const auto state = folder.path() / "state";
    const auto ready = folder.path() / "ready";
    const auto settings = state / "defaults" / "com.velto.mac.json";
    const auto keys = state / "keychain" / (std::string(KeychainTrustStore::defaultService) + ".json");
    const auto identity = state / "defaults" / "device-id";
    const auto consent = state / "remote-desktop-token";
    std::filesystem::create_directories(state / "defaults");
    {
        auto files = std::make_shared<FileSecretStore>(state / "keychain");
        KeychainTrustStore(std::string(KeychainTrustStore::defaultService), files, files).remember(phone(3));
        JsonFileUserDefaults defaults(std::string(UserDefaults::standardDomain), state / "defaults");
        defaults.set("com.velto.mac.sliderLeft", int64_t(2));
        defaults.set("com.velto.macDeviceID", "00000000000000070000000000000007");
        std::ofstream(identity) << "00000000000000070000000000000007\n";
        std::ofstream(consent) << "a-restore-token\n";
    }
    const auto read = [](const std::filesystem::path& file) { return test::readWholeFile(file); };
    const std::filesystem::path files[] = {settings, keys, identity, consent};
    std::map<std::filesystem::path, std::string> before;
    for (const auto& file : files) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        before[file] = read(file);
        ::chmod(file.c_str(), 0644);
    }
    QProcess program;
    startProgram(program, state, {"--ready-file", QString::fromStdString(ready.string())});
    ASSERT_TRUE(test::waitForReadyFile(program, ready)) << program.readAllStandardError().toStdString();
    for (const auto& file : files) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        EXPECT_EQ(read(file), before[file]) << file;
    }
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

// A copy started with --open-settings TAB while another runs opens the running copy's settings window at that
// tab, also when the window is already open at another one; over the session bus and, without one, over the
// socket. The first copy runs in this process, the later ones as the program.
TEST(VeltoMacAppSecondCopyTest, OpensTheRunningCopysSettingsAtItsTab) {
    VELTO_REQUIRE_DISPLAY();
    for (const bool onTheBus : {true, false}) {
        SCOPED_TRACE(onTheBus ? "session bus" : "socket");
        test::PrivateBus bus;
        if (onTheBus && bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
        test::ScopedTemporaryDirectory state;
        VeltoMacApp::Options options;
        options.arguments = {"velto-mac"};
        options.stateDirectory = state.path();
        options.bindHost = "127.0.0.1";
        options.advertise = false;
        options.instance = std::make_unique<SingleInstance>(
            onTheBus ? std::optional(bus.connect("first")) : std::nullopt, state.path());
        RunningApp running(std::move(options));
        VeltoMacApp& app = *running.app;
        ASSERT_TRUE(app.launch());
        ASSERT_TRUE(app.delegate().instance()->claimed());
        const auto tab = [&]() -> QString {
            const QQuickView* view = app.settingsWindow()->view();
            return view && view->isExposed() ? view->rootObject()->property("tab").toString() : QString();
        };
        EXPECT_EQ(tab(), "");

        // A tab named as its title spells it, and a name that is no tab: the later copy says so, naming the
        // tabs, and General opens.
        const struct {
            const char* asked;
            const char* tab;
            bool said;
        } cases[] = {{"Connection", "connection", false},
                     {"appearance", "appearance", false},
                     {"Sounds", "general", true}};
        for (const auto& c : cases) {
            QProcess later;
            startProgram(later, state.path(), {"--open-settings", c.asked},
                         onTheBus ? bus.address : QString());
            // This process answers the hand-over: its events keep running meanwhile.
            ASSERT_TRUE(test::spinUntil([&] { return later.state() == QProcess::NotRunning; },
                                        test::kProgramStartMs));
            const std::string errors = later.readAllStandardError().toStdString();
            EXPECT_EQ(later.exitCode(), 0) << errors;
            EXPECT_EQ(errors.find("no tab is named \"Sounds\" - the tabs are general, connection, deck, "
                                  "appearance, gestures") != std::string::npos,
                      c.said)
                << errors;
            EXPECT_TRUE(test::spinUntil([&] { return tab() == c.tab; }))
                << c.asked << " got " << tab().toStdString();
        }
        test::saveScreenshot(app.settingsWindow()->view()->grabWindow(),
                             onTheBus ? "second-copy-settings-bus" : "second-copy-settings-socket");
    }
}

// However a later copy would reach the first (on another session bus, without one, or the first stopped),
// the lock on their state folder decides: the later copy never runs beside the first. It leaves with status 0
// only once the first has answered its nudge, else with status 1 saying that the first did not answer; and
// what it says goes out without waiting for a terminal paused with Ctrl-S, so it leaves all the same.
TEST(VeltoMacAppSecondCopyTest, TheLockDecidesWhateverTheBusAndANudgeCountsOnceAnswered) {
    VELTO_REQUIRE_DISPLAY();
    test::PrivateBus bus, otherBus;
    if (bus.address.isEmpty() || otherBus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    enum class Bus { same, other, none };
    struct Case {
        const char* name;
        Bus bus;
        bool firstStopped;
        bool pausedTerminal;
        int status;
        const char* says; // none: not read, the terminal holds it
        bool cannotStart = false;
    };
    // In this order: the first copy stays stopped from the first case that stops it.
    const Case cases[] = {
        {"on another session bus", Bus::other, false, false, 0, "it was brought to the front"},
        {"without a session bus", Bus::none, false, false, 0, "it was brought to the front"},
        {"its stderr a terminal paused with Ctrl-S", Bus::none, false, true, 0, nullptr},
        {"the first stopped, on the same bus", Bus::same, true, false, 1, "did not answer"},
        {"the first stopped, without a session bus", Bus::none, true, false, 1, "did not answer"},
        {"the first stopped, its stderr a paused terminal", Bus::none, true, true, 1, nullptr},
        // On a state folder of its own that it cannot start in: its keys' folder is a file.
        {"cannot start, its stderr a paused terminal", Bus::none, true, true, 1, nullptr, true},
    };
    test::ScopedTemporaryDirectory folder;
    const auto state = folder.path() / "state";
    const auto firstReady = folder.path() / "first-ready";
    QProcess first;
    startProgram(first, state, {"--ready-file", QString::fromStdString(firstReady.string())}, bus.address);
    ASSERT_TRUE(test::waitForReadyFile(first, firstReady)) << first.readAllStandardError().toStdString();
    const pid_t firstPid = pid_t(first.processId());
    // Going on whatever becomes of the test.
    const std::shared_ptr<void> goOn(nullptr, [firstPid](void*) { ::kill(firstPid, SIGCONT); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.firstStopped) ASSERT_EQ(::kill(firstPid, SIGSTOP), 0);
        const auto laterReady = folder.path() / "later-ready";
        const auto terminal = test::StalledOutput::terminal();
        if (c.pausedTerminal) {
            ASSERT_GE(terminal.writing, 0);
            terminal.stall();
        }
        const auto broken = folder.path() / "broken";
        if (c.cannotStart) {
            std::filesystem::create_directories(broken);
            std::ofstream(broken / "keychain") << "in the way";
        }
        QProcess later;
        if (c.pausedTerminal)
            later.setChildProcessModifier([writing = terminal.writing] { ::dup2(writing, STDERR_FILENO); });
        // LeakSanitizer's list of the suppressions it used would wait for the paused terminal at exit.
        startProgram(later, c.cannotStart ? broken : state,
                     {"--ready-file", QString::fromStdString(laterReady.string())},
                     c.bus == Bus::same    ? bus.address
                     : c.bus == Bus::other ? otherBus.address
                                           : QString(),
                     {}, "", [&](QProcessEnvironment& environment) {
                         environment.insert("LSAN_OPTIONS",
                                            environment.value("LSAN_OPTIONS") + ":print_suppressions=0");
                         if (c.bus == Bus::none)
                             environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
                     });
        const bool left = test::spinUntil(
            [&] { return later.state() == QProcess::NotRunning || std::filesystem::exists(laterReady); },
            test::kProgramStartMs);
        // Its ready file goes with it when it is stopped.
        const bool ranBeside = std::filesystem::exists(laterReady);
        if (later.state() != QProcess::NotRunning) {
            later.terminate();
            if (!later.waitForFinished(15000)) later.kill();
            later.waitForFinished(10000);
        }
        terminal.resume();
        if (terminal.writing >= 0) {
            ::close(terminal.reading);
            ::close(terminal.writing);
        }
        const std::string errors = later.readAllStandardError().toStdString();
        EXPECT_TRUE(left) << "still running";
        EXPECT_FALSE(ranBeside) << "it runs beside the first";
        EXPECT_EQ(later.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(later.exitCode(), c.status) << errors;
        if (c.says) EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
    }
    ::kill(firstPid, SIGCONT);
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
}

// Folders another user controls, and links where Velto's own folder and files belong: nothing in them is
// read, nothing is written or narrowed through them, and the log says so; a --state-dir that is another
// user's ends the start.
TEST(VeltoMacAppTest, NoFolderAnotherUserControlsIsUsed) {
    VELTO_REQUIRE_DISPLAY();
    if (!test::canActAsAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
    namespace fs = std::filesystem;
    const std::string planted = "00000000000000070000000000000007";
    // Settings and an identifier of that user's, in a folder open to all.
    const auto plantSettings = [&](const fs::path& defaults, bool theirFolder) {
        fs::create_directories(defaults);
        ::chmod(defaults.c_str(), 0777);
        if (theirFolder) ::lchown(defaults.c_str(), test::kOtherUser, test::kOtherUser);
        const std::pair<std::string, std::string> files[] = {
            {"com.velto.mac.json", "{\"com.velto.mac.sliderLeft\": 2}\n"}, {"device-id", planted + "\n"}};
        for (const auto& [name, text] : files) {
            std::ofstream(defaults / name) << text;
            ::chmod((defaults / name).c_str(), 0666);
            ::lchown((defaults / name).c_str(), test::kOtherUser, test::kOtherUser);
        }
    };
    struct Case {
        const char* name;
        // Plants what the case needs under `root`; the program's state folder is root/state.
        std::function<void(const fs::path& root)> plant;
        // Whether --state-dir names root/state; the XDG folders are in root/home.
        bool stateDir;
        // 1: it ends the start, saying `says` on stderr; 0: it runs, `says` in its printed log.
        int status;
        std::string says;
        std::function<void(const fs::path& root, const std::string& deviceID)> check;
    };
    const Case cases[] = {
        {"another user's folder named with --state-dir",
         [&](const fs::path& root) {
             fs::create_directories(root / "state");
             ::chmod((root / "state").c_str(), 0777);
             ::lchown((root / "state").c_str(), test::kOtherUser, test::kOtherUser);
             plantSettings(root / "state" / "defaults", true);
         },
         true, 1, "belongs to another user (uid 65534)",
         [](const fs::path& root, const std::string&) {
             struct stat st {};
             ASSERT_EQ(::stat((root / "state").c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, test::kOtherUser);
             EXPECT_EQ(st.st_mode & 07777, 0777u);
             EXPECT_FALSE(fs::exists(root / "state" / "instance.lock"));
             EXPECT_FALSE(fs::exists(root / "state" / "keychain"));
         }},
        {"a folder of this user's left open to all, with another user's settings and identifier in it",
         [&](const fs::path& root) {
             fs::create_directories(root / "state");
             ::chmod((root / "state").c_str(), 0777);
             plantSettings(root / "state" / "defaults", false);
         },
         true, 0, "com.velto.mac.json unreadable (it is not a file of this user's own) - moved aside",
         [&](const fs::path& root, const std::string& deviceID) {
             EXPECT_NE(deviceID, planted);
             struct stat st {};
             for (const auto& folder : {root / "state", root / "state" / "defaults"}) {
                 ASSERT_EQ(::stat(folder.c_str(), &st), 0);
                 EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
             }
         }},
        {"another user's settings folder",
         [&](const fs::path& root) { plantSettings(root / "home" / "config" / "velto", true); }, false, 0,
         "belongs to another user (uid 65534) - the settings are neither read from it nor saved there",
         [&](const fs::path& root, const std::string& deviceID) {
             EXPECT_NE(deviceID, planted);
             EXPECT_EQ(test::readWholeFile(root / "home" / "config" / "velto" / "com.velto.mac.json"),
                       "{\"com.velto.mac.sliderLeft\": 2}\n");
         }},
        {"a link in the state folder's place",
         [](const fs::path& root) {
             fs::create_directories(root / "home" / "state");
             fs::create_directories(root / "elsewhere");
             ::chmod((root / "elsewhere").c_str(), 0755);
             fs::create_directory_symlink(root / "elsewhere", root / "home" / "state" / "velto");
         },
         false, 0, "velto is a symbolic link - phone lines are not kept",
         [](const fs::path& root, const std::string&) {
             struct stat st {};
             ASSERT_EQ(::stat((root / "elsewhere").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0755u) << "narrowed through the link";
             EXPECT_TRUE(fs::is_empty(root / "elsewhere")) << "written through the link";
         }},
        // Whoever can write to a folder above Velto's own can swap what is below it between starts: said, and
        // left as it is.
        {"a folder above the state folder that others can write to",
         [](const fs::path& root) { ::chmod(root.c_str(), 0775); }, false, 0,
         "is writable by others (mode 0775) - whoever can write there can put other folders in place of "
         "Velto's between starts; it is left as it is",
         [](const fs::path& root, const std::string&) {
             struct stat st {};
             ASSERT_EQ(::stat(root.c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0775u);
         }},
        {"a folder shared with a group named with --state-dir",
         [](const fs::path& root) {
             fs::create_directories(root / "state");
             ::chmod((root / "state").c_str(), 02770);
         },
         true, 0, "was open to others (mode 2770) - narrowed to 0700",
         [](const fs::path& root, const std::string&) {
             struct stat st {};
             ASSERT_EQ(::stat((root / "state").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0700u);
         }},
        {"a link in the phone log's place",
         [](const fs::path& root) {
             fs::create_directories(root / "home" / "state" / "velto");
             ::chmod((root / "home" / "state" / "velto").c_str(), 0700);
             std::ofstream(root / "profile") << "export PATH\n";
             ::chmod((root / "profile").c_str(), 0644);
             fs::create_symlink(root / "profile", root / "home" / "state" / "velto" / "phone-stream.log");
         },
         // The hub log says the lines go nowhere, and why, rather than naming the file.
         false, 0, "log drain: cannot open",
         [](const fs::path& root, const std::string&) {
             EXPECT_EQ(test::readWholeFile(root / "profile"), "export PATH\n") << "written through the link";
             struct stat st {};
             ASSERT_EQ(::stat((root / "profile").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0644u) << "narrowed through the link";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory folder;
        const auto root = folder.path();
        ::chmod(root.c_str(), 0711);
        c.plant(root);
        const auto ready = root / "ready";
        QStringList arguments{"--ready-file", QString::fromStdString(ready.string()), "--print-log"};
        if (c.stateDir)
            arguments =
                QStringList{"--state-dir", QString::fromStdString((root / "state").string())} + arguments;
        QProcess program;
        // No session bus: nothing but the program's own folders decides whether it runs.
        startProgram(
            program, root / "home", arguments, {}, {}, "",
            [](QProcessEnvironment& environment) {
                environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
            },
            false);
        ASSERT_TRUE(program.waitForStarted(10000));
        test::spinUntil([&] { return program.state() == QProcess::NotRunning || fs::exists(ready); },
                        test::kProgramStartMs);
        const bool started = fs::exists(ready);
        if (c.status == 1) {
            EXPECT_FALSE(started) << "it started";
            const std::string errors = program.readAllStandardError().toStdString();
            EXPECT_EQ(program.state(), QProcess::NotRunning);
            EXPECT_EQ(program.exitCode(), 1) << errors;
            EXPECT_NE(errors.find("velto-mac: cannot start: the folder " + (root / "state").string() + " " +
                                  c.says),
                      std::string::npos)
                << errors;
        } else {
            EXPECT_TRUE(started) << program.readAllStandardError().toStdString();
            QByteArray log;
            if (started && !c.says.empty())
                EXPECT_TRUE(printed(program, log, c.says.c_str())) << log.toStdString();
        }
        c.check(root, started ? test::readyValues(ready)["device-id"] : std::string());
        if (program.state() != QProcess::NotRunning) {
            program.terminate();
            ASSERT_TRUE(program.waitForFinished(30000));
            EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
        }
    }
}

// The hub log (--print-log) says what the services made before the hub found: the settings file set aside,
// and which input backend was chosen and why.
TEST(VeltoMacAppTest, ThePrintedLogHasTheSettingsResetAndTheInputBackendsChoice) {
    VELTO_REQUIRE_DISPLAY();
    test::ScopedTemporaryDirectory state;
    const auto ready = state.path() / "ready";
    std::filesystem::create_directories(state.path() / "defaults");
    std::ofstream(state.path() / "defaults" / "com.velto.mac.json") << "{\"com.velto.mac.sliderLeft\": 1,}\n";
    QProcess program;
    startProgram(program, state.path(),
                 {"--ready-file", QString::fromStdString(ready.string()), "--print-log"});
    ASSERT_TRUE(program.waitForStarted(10000));
    QByteArray log;
    const QByteArray reset =
        QByteArray::fromStdString("defaults: " + (state.path() / "defaults" / "com.velto.mac.json").string() +
                                  " unreadable (not JSON) - moved aside to com.velto.mac.json.corrupt-");
    const QByteArray backend = "input backend: xtest on " + qgetenv("DISPLAY");
    EXPECT_TRUE(test::spinUntil(
        [&] {
            log += program.readAllStandardOutput();
            return log.contains(reset) && log.contains(backend);
        },
        30000))
        << log.toStdString();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(30000));
}

} // namespace
} // namespace velto

// The meta-object code names Qt's types that Xlib's macros hide.
#undef Bool
#include "VeltoMacAppTest.moc"
