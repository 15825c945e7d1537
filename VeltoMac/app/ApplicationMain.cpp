#include "VeltoMac/app/ApplicationMain.h"

#include "VeltoMac/DesktopServices.h"
#include "VeltoMac/app/QtMainContext.h"
#include "VeltoMac/app/SingleInstance.h"
#include "VeltoMac/app/VeltoMacApp.h"

#include <QApplication>
#include <QSocketNotifier>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fmt/core.h>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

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
    "  --uitest-reset               UI-test mode: an emptied test keychain, settings reset, the test window\n"
    "                               and no single-instance check or update check\n"
    "  --uitest-pairing-window S    pairing windows last S seconds instead of 120\n";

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
            ++i; // the hub reads these itself (the path experiment's is not wired here yet)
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

} // namespace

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

    QtMainContext main;
    // One thread serves every socket at a phone's rates, and a second one only adds a hand-off of the reactor
    // at each event. No network handler blocks waiting for another network handler, so one cannot deadlock.
    constexpr int kNetworkThreads = 1;
    auto network = std::make_unique<asio::io_context>(kNetworkThreads);
    auto networkWork = asio::make_work_guard(*network);
    std::vector<std::thread> networkThreads;
    for (int i = 0; i < kNetworkThreads; ++i)
        networkThreads.emplace_back([&network = *network] { network.run(); });

    int status = 0;
    {
        if (!VeltoMacApp::hasFlag(options.arguments, "--uitest-reset"))
            options.instance = std::make_unique<SingleInstance>(SingleInstance::sessionBus(),
                                                                SingleInstance::defaultSocketName());
        std::unique_ptr<VeltoMacApp> velto;
        try {
            velto = std::make_unique<VeltoMacApp>(main.get_executor(), network->get_executor(),
                                                  std::move(options));
        } catch (const std::exception& e) {
            fmt::print(stderr, "velto-mac: cannot start: {}\n", e.what());
            status = 1;
        }
        if (velto) {
            QObject::connect(velto.get(), &VeltoMacApp::quitRequested, &app, &QCoreApplication::quit,
                             Qt::QueuedConnection);
            QObject::connect(&app, &QCoreApplication::aboutToQuit, velto.get(),
                             [&velto] { velto->terminate(); });
            if (velto->launch())
                QApplication::exec();
            else
                fmt::print(stderr, "velto-mac: Velto is already running; it was brought to the front\n");
            // Shut down in order: the hub's tasks end on the main executor while the network threads still
            // serve the sockets they were closing, then the objects go, then the network threads stop.
            main.drain(2s);
            velto->release();
            main.drain(500ms);
        }
    }
    networkWork.reset();
    network->stop();
    for (auto& thread : networkThreads)
        thread.join();
    network.reset();
    main.close();
    signals.reset();
    for (int& fd : signalPipe)
        if (fd >= 0) ::close(std::exchange(fd, -1));
    return status;
}

} // namespace velto
