#include "VeltoMac/app/ApplicationMain.h"

#include "VeltoMac/DesktopServices.h"
#include "VeltoMac/app/QtMainContext.h"
#include "VeltoMac/app/SingleInstance.h"
#include "VeltoMac/app/VeltoMacApp.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fmt/core.h>
#include <functional>
#include <optional>
#include <unistd.h>

// Xlib's macros break Qt's headers, so Xlib comes last.
// clang-format off
#include "platform/linux/windows/X11Properties.h"
// clang-format on

namespace velto {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: velto-mac [options]\n"
    "Starts Velto in the system tray (as a small window when the desktop has no tray).\n"
    "  --port N                     the control channel's TCP port (0, the default, takes any free one)\n"
    "  --state-dir DIR              keep settings and paired keys in DIR instead of the user's own\n"
    "  --open-pairing-window        open a pairing window once listening\n"
    "  --pairing-code-file PATH     write the pairing code to PATH (owner-only) while a window is open\n"
    "  --ready-file PATH            once listening, write \"control-port N\" and \"device-id HEX\" lines to "
    "PATH\n"
    "  --panel-screenshot PATH      save a PNG of the panel to PATH (owner-only) once it settles after a "
    "change\n"
    "  --print-log                  print the hub log on standard output\n"
    "  --open-settings [TAB]        open the settings window at TAB: general, connection, deck, appearance,\n"
    "                               gestures or diagnostics (General, where the diagnostics live); General\n"
    "                               when TAB is missing or unknown\n"
    "  --no-glass                   draw the deck's keys and slider columns without their glass\n"
    "  --uitest-reset               UI-test mode: a throw-away state folder (unless --state-dir names one)\n"
    "                               with no paired phones, settings reset, the test window, and no\n"
    "                               single-instance check or update check\n"
    "  --uitest-pairing-window S    pairing windows last S seconds instead of 120\n"
    "  --uitest-path PATH           with --uitest-reset, start on the link preference PATH: wifi, "
    "wifiDirect\n"
    "                               or wired\n";

// The options that take the argument after them.
constexpr std::string_view kValued[] = {"--port",       "--state-dir",        "--pairing-code-file",
                                        "--ready-file", "--panel-screenshot", "--uitest-pairing-window",
                                        "--uitest-path"};

struct CommandLine {
    VeltoMacApp::Options options;
};

std::optional<uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return uint16_t(value);
}

// None after printing why the line cannot be used; exits for --help.
std::optional<CommandLine> parse(int argc, char** argv) {
    CommandLine line;
    auto& o = line.options;
    o.arguments.assign(argv, argv + argc);
    const auto& args = o.arguments;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}", kUsage);
            std::exit(0);
        } else if (arg == "--open-pairing-window") {
            o.openPairingWindow = true;
        } else if (arg == "--print-log") {
            o.printLog = true;
        } else if (arg == "--uitest-reset" || arg == "--no-glass") {
            // read where they act
        } else if (arg == "--port" && hasValue) {
            const auto port = parsePort(args[++i]);
            if (!port) {
                fmt::print(stderr, "velto-mac: --port needs a number from 0 to 65535, not \"{}\"\n", args[i]);
                return std::nullopt;
            }
            o.controlPort = *port;
        } else if (arg == "--state-dir" && hasValue) {
            o.stateDirectory = std::filesystem::absolute(args[++i]);
        } else if (arg == "--pairing-code-file" && hasValue) {
            o.pairingCodeFile = std::filesystem::absolute(args[++i]);
        } else if (arg == "--ready-file" && hasValue) {
            o.readyFile = std::filesystem::absolute(args[++i]);
        } else if (arg == "--panel-screenshot" && hasValue) {
            o.panelScreenshot = std::filesystem::absolute(args[++i]);
        } else if (arg == "--open-settings") {
            // The settings window takes its first tab from the name after it; an unknown or missing name
            // means General.
            if (hasValue && args[i + 1].rfind("--", 0) != 0) ++i;
        } else if ((arg == "--uitest-pairing-window" || arg == "--uitest-path") && hasValue) {
            ++i; // the hub reads these itself
        } else if (std::find(std::begin(kValued), std::end(kValued), arg) != std::end(kValued)) {
            fmt::print(stderr, "velto-mac: {} needs a value\n{}", arg, kUsage);
            return std::nullopt;
        } else {
            fmt::print(stderr, "velto-mac: unexpected argument \"{}\"\n{}", arg, kUsage);
            return std::nullopt;
        }
    }
    return line;
}

// SIGINT and SIGTERM end the application in good order: the handler only writes a byte, the event loop
// quits when it reads it.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// A lost X server: Qt says so and then ends the process at once with exit(1) on the GUI thread, and our own
// X connections raise SIGTERM. Either way the application stops in its usual order first; from then on Qt's
// event loop would end the process on its next turn, so only the main executor's own work is run.
std::atomic<bool> displayLost{false};
// Runs the shutdown; set on the GUI thread while the application runs.
std::function<void()> stopInOrder;
QtMessageHandler qtMessages = nullptr;

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (qtMessages)
        qtMessages(type, context, message);
    else
        fmt::print(stderr, "{}\n", message.toStdString());
    if (!message.startsWith(QLatin1String("The X11 connection broke"))) return;
    displayLost = true;
    const auto* app = QCoreApplication::instance();
    if (stopInOrder && app && QThread::currentThread() == app->thread())
        std::exchange(stopInOrder, nullptr)();
}

} // namespace

NetworkThreads::NetworkThreads(int count)
    : context_(std::make_unique<asio::io_context>(count))
    , work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          asio::make_work_guard(*context_))) {
    for (int i = 0; i < count; ++i)
        threads_.emplace_back([&context = *context_] { context.run(); });
}

NetworkThreads::~NetworkThreads() {
    stop();
}

void NetworkThreads::stop() {
    if (!context_) return;
    work_.reset();
    context_->stop();
    for (auto& thread : threads_)
        thread.join();
    threads_.clear();
    context_.reset();
}

void endApplication(QtMainContext& main, std::unique_ptr<VeltoMacApp> app, NetworkThreads& network) {
    // Without its display Qt's event loop would end the process on its next turn: run only our own work.
    const auto drain = [&](std::chrono::milliseconds limit) {
        return displayLost || x11::serverLost() ? main.drainOwnWork(limit) : main.drain(limit);
    };
    if (app) {
        drain(2s);
        app->release();
        drain(500ms);
        app.reset();
    }
    network.stop();
    main.close();
}

int runApplication(int argc, char** argv) {
    auto line = parse(argc, argv);
    if (!line) return 2;
    auto& options = line->options;

    DesktopServices::installProcessWide(::isatty(STDERR_FILENO));
    QApplication app(argc, argv);
    QApplication::setApplicationName("Velto");
    QApplication::setDesktopFileName("velto-mac");
    QApplication::setQuitOnLastWindowClosed(false);

    std::unique_ptr<QSocketNotifier> signals;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        signals = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signals.get(), &QSocketNotifier::activated, &app, [] {
            char drained[16];
            while (::read(signalPipe[0], drained, sizeof drained) > 0) {
            }
            QCoreApplication::quit();
        });
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }

    qtMessages = qInstallMessageHandler(onQtMessage);
    // Xlib would end the process from whichever thread noticed a lost server, Qt's own connection (which its
    // OpenGL code uses on the render thread) included: it asks for the ordinary stop instead.
    x11::noteServerLoss();
    if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->display())
        x11::stopInOrderWhenLost(x11->display());
    QtMainContext main;
    // One thread serves every socket at a phone's rates, and a second one only adds a hand-off of the reactor
    // at each event. No network handler blocks waiting for another network handler, so one cannot deadlock.
    NetworkThreads network(1);

    int status = 0;
    std::unique_ptr<VeltoMacApp> velto;
    bool handedOver = false;
    if (!VeltoMacApp::hasFlag(options.arguments, "--uitest-reset")) {
        // The hand-over comes first: a copy that gives way touches no keyring, portal, tray or network.
        QString socketProblem;
        options.instance = std::make_unique<SingleInstance>(
            SingleInstance::sessionBus(), SingleInstance::defaultSocketName(&socketProblem));
        options.instance->setSocketProblem(socketProblem);
        QStringList arguments;
        for (const auto& argument : options.arguments)
            arguments << QString::fromStdString(argument);
        handedOver = !options.instance->claim() && options.instance->handOver(arguments);
    }
    if (handedOver) {
        fmt::print(stderr, "velto-mac: Velto is already running; it was brought to the front\n");
    } else {
        try {
            velto =
                std::make_unique<VeltoMacApp>(main.get_executor(), network.executor(), std::move(options));
        } catch (const std::exception& e) {
            fmt::print(stderr, "velto-mac: cannot start: {}\n", e.what());
            status = 1;
        }
    }
    bool stopped = false;
    const auto stop = [&](bool terminate) {
        if (std::exchange(stopped, true)) return;
        if (velto && terminate) velto->terminate();
        endApplication(main, std::move(velto), network);
    };
    if (velto) {
        QObject::connect(velto.get(), &VeltoMacApp::quitRequested, &app, &QCoreApplication::quit,
                         Qt::QueuedConnection);
        QObject::connect(&app, &QCoreApplication::aboutToQuit, velto.get(), [&velto] { velto->terminate(); });
        stopInOrder = [&stop] { stop(true); };
        if (velto->launch())
            QApplication::exec();
        else
            fmt::print(stderr, "velto-mac: Velto is already running; it was brought to the front\n");
        stopInOrder = nullptr;
    }
    stop(false);
    if (displayLost || x11::serverLost()) status = 1;
    signals.reset();
    for (int& fd : signalPipe)
        if (fd >= 0) ::close(std::exchange(fd, -1));
    return status;
}

} // namespace velto
