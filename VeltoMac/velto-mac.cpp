// The hub in a terminal: listens, advertises and serves a phone until SIGINT or SIGTERM, printing the hub log
// as it is written.

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoMac/DesktopServices.h"
#include "platform/linux/DescriptorLimit.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fmt/core.h>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace velto;

constexpr std::string_view kUsage =
    "usage: velto-mac [--port N] [--state-dir DIR] [--open-pairing-window] [--pairing-code-file PATH]\n"
    "                 [--ready-file PATH] [--uitest-pairing-window SECONDS] [--uitest-reset]\n"
    "                 [--uitest-path PATH]\n"
    "  --port N                  the control channel's TCP port (0, the default, takes any free one)\n"
    "  --state-dir DIR           keep settings and paired keys in DIR instead of the user's own\n"
    "  --open-pairing-window     open a pairing window once listening\n"
    "  --pairing-code-file PATH  write the pairing code to PATH (owner-only) while a window is open\n"
    "  --ready-file PATH         once listening, write \"control-port N\" and \"device-id HEX\" lines to "
    "PATH\n";

struct CommandLine {
    uint16_t port = 0;
    std::optional<std::filesystem::path> stateDirectory;
    bool openPairingWindow = false;
    std::optional<std::filesystem::path> pairingCodeFile;
    std::optional<std::filesystem::path> readyFile;
    std::vector<std::string> arguments;
};

std::optional<uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return uint16_t(value);
}

// None after printing why the line cannot be used.
std::optional<CommandLine> parse(int argc, char** argv) {
    CommandLine line;
    line.arguments.assign(argv, argv + argc);
    const auto& args = line.arguments;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}", kUsage);
            std::exit(0);
        } else if (arg == "--open-pairing-window" || arg == "--uitest-reset") {
            if (arg == "--open-pairing-window") line.openPairingWindow = true;
        } else if (arg == "--port" && hasValue) {
            const auto port = parsePort(args[++i]);
            if (!port) {
                fmt::print(stderr, "velto-mac: --port needs a number from 0 to 65535, not \"{}\"\n", args[i]);
                return std::nullopt;
            }
            line.port = *port;
        } else if (arg == "--state-dir" && hasValue) {
            line.stateDirectory = std::filesystem::absolute(args[++i]);
        } else if (arg == "--pairing-code-file" && hasValue) {
            line.pairingCodeFile = std::filesystem::absolute(args[++i]);
        } else if (arg == "--ready-file" && hasValue) {
            line.readyFile = std::filesystem::absolute(args[++i]);
        } else if ((arg == "--uitest-pairing-window" || arg == "--uitest-path") && hasValue) {
            ++i; // the hub reads these itself
        } else {
            fmt::print(stderr, "velto-mac: unexpected argument \"{}\"\n{}", arg, kUsage);
            return std::nullopt;
        }
    }
    return line;
}

void writeOrComplain(const std::filesystem::path& path, const std::string& text) {
    try {
        DesktopServices::writePrivateFile(path, text);
    } catch (const std::exception& e) {
        fmt::print(stderr, "velto-mac: {}\n", e.what());
    }
}

void removeQuietly(const std::optional<std::filesystem::path>& path) {
    std::error_code ignored;
    if (path) std::filesystem::remove(*path, ignored);
}

int run(const CommandLine& line) {
    DesktopServices::installProcessWide(true);

    asio::io_context main(1);
    asio::io_context network;
    auto networkWork = asio::make_work_guard(network);
    std::vector<std::thread> networkThreads;
    for (int i = 0; i < 2; ++i)
        networkThreads.emplace_back([&network] { network.run(); });
    const auto joinNetwork = [&] {
        networkWork.reset();
        network.stop();
        for (auto& thread : networkThreads)
            thread.join();
        networkThreads.clear();
    };

    std::shared_ptr<VeltoServer> hub;
    try {
        DesktopServices::Options options;
        options.mainExecutor = main.get_executor();
        options.networkExecutor = network.get_executor();
        options.arguments = line.arguments;
        options.controlPort = line.port;
        options.stateDirectory = line.stateDirectory;
        hub = VeltoServer::create(DesktopServices::ports(std::move(options)));
    } catch (const std::exception& e) {
        fmt::print(stderr, "velto-mac: cannot start: {}\n", e.what());
        joinNetwork();
        return 1;
    }

    size_t printedLines = 0;
    hub->addObserver([&, weak = std::weak_ptr<VeltoServer>(hub)](VeltoServer::Property property) {
        auto self = weak.lock();
        if (!self) return;
        switch (property) {
        case VeltoServer::Property::log:
            // A line pushes the log one longer; trimming it back to capacity tells without a new line.
            if (self->log().size() > printedLines) {
                fmt::print("{}\n", self->log().back());
                std::fflush(stdout);
            }
            printedLines = self->log().size();
            break;
        case VeltoServer::Property::pairingCode:
            if (!line.pairingCodeFile) break;
            if (const auto& code = self->pairingCode())
                writeOrComplain(*line.pairingCodeFile, *code + "\n");
            else
                removeQuietly(line.pairingCodeFile);
            break;
        default:
            break;
        }
    });

    // The listener is up once its accept loop runs; a restart brings a new one, perhaps on a new port.
    std::optional<uint16_t> readyPort;
    bool windowRequested = false;
    const auto whenListening = [&] {
        const auto listener = hub->hasAcceptTask() ? hub->listener() : nullptr;
        const auto port = listener ? std::optional<uint16_t>(listener->controlPort()) : std::nullopt;
        if (port == readyPort) return;
        readyPort = port;
        if (!port) return;
        if (line.readyFile)
            writeOrComplain(*line.readyFile, fmt::format("control-port {}\ndevice-id {}\n", *port,
                                                         DeviceIDText::encode(hub->deviceID())));
        if (line.openPairingWindow && !windowRequested) {
            windowRequested = true;
            hub->beginPairing();
        }
    };

    bool stopping = false;
    asio::signal_set signals(main, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (!error) stopping = true;
    });

    hub->start();
    while (!stopping && main.run_one() > 0)
        whenListening();

    // Shut down in order: the hub's tasks end on the main executor while the network threads still serve
    // the sockets they were closing, then the network threads stop.
    hub->stop();
    main.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline &&
           main.run_one_for(std::chrono::milliseconds(100)) > 0) {
    }
    hub.reset();
    main.poll();
    joinNetwork();
    removeQuietly(line.pairingCodeFile);
    removeQuietly(line.readyFile);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const auto line = parse(argc, argv);
    if (!line) return 2;
    velto::raiseDescriptorLimit();
    return run(*line);
}
