// velto-phone: a phone simulator for the desktop. Discovers desktops, pairs with the code on screen, connects
// as a paired phone, streams scripted touch and prints what the desktop sends.

#include "VeltoCore/base/FileDescriptor.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/runtime/CompletionOnce.h"
#include "VeltoCore/runtime/MonotonicClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "net/ServiceBrowser.h"
#include "platform/linux/AvahiServiceBrowserBackend.h"
#include "tools/PhoneSimulator.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace velto;
using namespace std::chrono_literals;

// Turns a command line into one run of a simulated phone. main strips the global flags, parse
// checks the rest against a table of options per command, and Program::run carries the command out
// as a coroutine on an io_context driven by main's own thread. discover and pair finish inside
// run; the session commands load the key that pair saved, connect, and leave the work to
// sessionPhase in a separate task, so that a signal can end it before the disconnect. Bad input
// travels as UsageError and other failures as exceptions, both ending in main, which turns them
// into exit codes.
constexpr int kUsageError = 2;
constexpr int kFailure = 1;
// Upper limit of --seconds for the session commands, one day or 86400 s, and also the time that
// connect and print stay up when the option is absent.
constexpr double kMaximumSeconds = 24 * 3600;

// Goes to standard output for a help request and to standard error after a usage error. The text
// is kept by hand, so a change to the option table in main needs a matching change here.
const char* const kUsage =
    "usage: velto-phone discover [--seconds S]\n"
    "       velto-phone pair [--host H --port P] [--desktop-id ID] (--code CODE | --code-file F) [--key-file "
    "F] [--name N]\n"
    "       velto-phone connect [--host H --port P] [--key-file F] [--seconds S]\n"
    "       velto-phone stream [--host H --port P] [--key-file F] [--script demo|tour|tap|hold] [--seconds "
    "S] "
    "[--rate "
    "FPS] [--press-slot N [--presses N]]\n"
    "       velto-phone print [--host H --port P] [--key-file F] [--seconds S]\n"
    "       velto-phone burst [--host H --port P] [--key-file F] [--slot N] [--page N] [--presses N] "
    "[--gap-ms "
    "MS]\n"
    "Without --host and --port the desktop is found on the local network. --code-file reads the code from "
    "the\n"
    "first line of F, or of standard input when F is -, out of sight of other users. --verbose logs the link "
    "layer too;\n"
    "--help prints this.\n";

// The phone's own lines; the link layer's join them with --verbose.
class PhoneLogSink final : public LogSink {
public:
    explicit PhoneLogSink(bool verbose)
        : verbose_(verbose) {}
    void write(std::string_view subsystem, std::string_view category, std::string_view text) override {
        // Without verbose, only an exact match of the subsystem name gets through; everything else
        // is dropped.
        if (verbose_ || subsystem == "com.velto.phone") stderr_.write(subsystem, category, text);
    }

private:
    bool verbose_;
    StderrLogSink stderr_;
};

// Not derived from std::exception, so a handler for that type does not catch it and main needs a
// separate one. It can also be thrown from inside the coroutines, in which case it reaches main
// through the stored exception_ptr.
struct UsageError {
    std::string text;
};

// Option names are stored without their dashes, and values stay text until a command asks for
// them. A malformed number is therefore reported only when it is read: `stream --rate abc`
// connects first, then fails and disconnects.
struct Arguments {
    std::string command;
    std::map<std::string, std::string> options;

    // An absent option gives nullopt, while one passed as an empty argument gives an empty string,
    // so callers can tell the two apart.
    std::optional<std::string> text(const std::string& name) const {
        const auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    std::optional<uint16_t> port() const {
        const auto value = text("port");
        if (!value) return std::nullopt;
        unsigned parsed = 0;
        const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), parsed);
        // The whole text must be consumed: "80x" stops at the x and is refused, as are "-1" and an
        // empty value. The range test then refuses 0 and 70000, which keeps the narrowing to
        // uint16_t below lossless.
        if (error != std::errc() || end != value->data() + value->size() || parsed == 0 || parsed > 65535)
            throw UsageError{fmt::format("not a port: {}", *value)};
        return uint16_t(parsed);
    }
    // Accepts 0 to maximum, both included, and fractions too. Callers that cast the result to an
    // integer cut the fraction off, so `--slot 3.9` means slot 3.
    std::optional<double> number(const std::string& name, double maximum) const {
        const auto value = text(name);
        if (!value) return std::nullopt;
        double parsed = 0;
        const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), parsed);
        // from_chars also parses "nan" and "inf". Writing the test as !(parsed >= 0) refuses NaN,
        // for which every ordering comparison is false, along with negatives; infinity falls to
        // the maximum test.
        if (error != std::errc() || end != value->data() + value->size() || !(parsed >= 0) ||
            parsed > maximum)
            throw UsageError{fmt::format("not a usable --{}: {}", name, *value)};
        return parsed;
    }
    // The code from --code, or from the first line of --code-file ("-" is standard input): a command line
    // is visible to every local user, a file or a pipe need not be.
    std::string pairingCode() const {
        const auto given = text("code");
        const auto file = text("code-file");
        if (given && file) throw UsageError{"give --code or --code-file, not both"};
        if (given) return *given;
        if (!file) throw UsageError{"pair needs --code or --code-file"};
        // The "e" in the mode is a glibc extension that opens the file close-on-exec, so a child
        // process would not inherit it.
        std::FILE* in = *file == "-" ? stdin : std::fopen(file->c_str(), "re");
        if (!in)
            throw std::runtime_error(
                fmt::format("cannot read the code from {}: {}", *file, errnoText(errno)));
        // A code is 64 characters; a line far longer than that is no code either.
        char line[256] = {};
        // fgets keeps the newline and stores at most 255 characters. It returns null for an empty
        // file, which is reported as a missing code; a blank first line is read successfully and
        // comes out as an empty string instead.
        const bool read = std::fgets(line, sizeof line, in) != nullptr;
        // Closed before the result is tested, so the throw below leaks nothing. Standard input was
        // not opened here and stays open.
        if (in != stdin) std::fclose(in);
        if (!read) throw PhoneError(PhoneError::Kind::invalidCode, fmt::format("no code in {}", *file));
        std::string code(line);
        // Removes the newline, a carriage return and trailing blanks, so "  ab12 \r\n" ends up as
        // "ab12" once the leading blanks go too. The cast matters because isspace is undefined for
        // negative char values.
        while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back())))
            code.pop_back();
        const auto start = code.find_first_not_of(" \t");
        return start == std::string::npos ? std::string() : code.substr(start);
    }
    // pair writes to this path and the session commands read from it, so a pairing saved with
    // --key-file needs the same option on later commands.
    std::filesystem::path keyFile() const {
        const auto value = text("key-file");
        return value ? std::filesystem::path(*value) : PhoneKeyFile::defaultPath();
    }
};

// Expects argv[0] to be the program name and argv[1] the command, followed by pairs of flag and
// value. The form `--seconds=5` is refused, because the whole of "seconds=5" is looked up as a
// name.
Arguments parse(int argc, char** argv, const std::map<std::string, std::vector<std::string>>& allowed) {
    if (argc < 2) throw UsageError{"no command"};
    Arguments arguments{argv[1], {}};
    const auto known = allowed.find(arguments.command);
    if (known == allowed.end()) throw UsageError{fmt::format("unknown command: {}", arguments.command)};
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        // The length test refuses a bare "--", which would otherwise give an empty name.
        if (flag.size() < 3 || flag.rfind("--", 0) != 0)
            throw UsageError{fmt::format("unexpected: {}", flag)};
        const std::string name = flag.substr(2);
        if (std::find(known->second.begin(), known->second.end(), name) == known->second.end())
            throw UsageError{fmt::format("{} takes no --{}", arguments.command, name)};
        if (i + 1 >= argc) throw UsageError{fmt::format("--{} needs a value", name)};
        // The next argument is taken as the value whatever it looks like, so a value may itself
        // start with dashes. When an option is repeated, the last one wins.
        arguments.options[name] = argv[++i];
    }
    return arguments;
}

// The cast is needed because a floating-point duration does not convert implicitly to an integer
// one; anything finer than a Duration tick is cut off.
Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Writes one line per desktop, with "-" for an identifier, address or wire version that is
// missing, so the fields stay in the same places.
void printDesktop(const DiscoveredMac& desktop) {
    const auto address = DesktopAddress::from(desktop);
    std::printf("%s\n",
                fmt::format("{}  id={}  state={}  at={}  wire={}", desktop.name,
                            desktop.deviceID ? ServiceBrowser::encodeDeviceID(*desktop.deviceID) : "-",
                            rawValue(desktop.availability),
                            address ? fmt::format("{}:{}", address->host, address->port) : "-",
                            desktop.wireVersion ? std::to_string(*desktop.wireVersion) : "-")
                    .c_str());
}

// Holds what the coroutines of one run share. They use its members through `this`, so the object
// must stay alive and in place until io.run() returns; io is only a reference and must outlive it.
struct Program {
    Program(asio::io_context& io, Arguments arguments)
        : io(io)
        , arguments(std::move(arguments)) {}

    asio::io_context& io;
    Arguments arguments;
    std::shared_ptr<MonotonicClock> clock = std::make_shared<MonotonicClock>();

    asio::awaitable<std::vector<DiscoveredMac>> browse(Duration duration) {
        auto backend = std::make_shared<AvahiServiceBrowserBackend>(io.get_executor());
        co_return co_await PhoneSimulator::discover(*clock, duration, std::move(backend));
    }

    // The desktop to dial: the one given, else the one found that matches `deviceID` (or the only one).
    asio::awaitable<std::pair<DesktopAddress, std::optional<IdempotencyKey>>>
    target(std::optional<IdempotencyKey> deviceID) {
        // Giving both host and port skips discovery, and the identifier is handed back unchanged,
        // possibly empty. Giving just one of them is a usage error.
        const auto host = arguments.text("host");
        const auto port = arguments.port();
        if (host && port) co_return std::make_pair(DesktopAddress{*host, *port}, deviceID);
        if (host || port) throw UsageError{"give both --host and --port, or neither"};
        const auto found = co_await browse(3s);
        std::vector<DiscoveredMac> matching;
        // Desktops that cannot be connected to are left out before counting. With a deviceID the
        // identifiers must be equal; without one, every connectable desktop counts.
        for (const auto& desktop : found)
            if (desktop.canConnect() && (!deviceID || desktop.deviceID == deviceID))
                matching.push_back(desktop);
        // Exactly one match is required, so the phone never picks between desktops: with two
        // connectable ones and no deviceID this fails with "2 matching desktops found".
        if (matching.size() != 1)
            throw PhoneError(
                PhoneError::Kind::noDesktop,
                fmt::format("{} matching desktops found; give --host and --port", matching.size()));
        const auto address = DesktopAddress::from(matching.front());
        if (!address) throw PhoneError(PhoneError::Kind::noDesktop, "the desktop has no address");
        // Without a requested identifier the desktop's advertised one is returned, which may be
        // empty as well; pair checks for that.
        co_return std::make_pair(*address, deviceID ? deviceID : matching.front().deviceID);
    }

    // The observer is set before the simulator is returned, so it is in place before connect is
    // called. The option table allows --name for pair alone, so other commands keep the default
    // device name.
    std::shared_ptr<PhoneSimulator> phone(bool printPackets) {
        PhoneOptions options;
        // The name the phone gives itself; the desktop keeps it for a pairing.
        if (const auto name = arguments.text("name")) options.deviceName = *name;
        auto simulator = PhoneSimulator::make(io.get_executor(), options, clock);
        if (printPackets)
            simulator->setPacketObserver([](const Packet& packet, LocalTimestamp) {
                std::printf("%s\n", PhoneSimulator::summary(packet).c_str());
                // Standard output is fully buffered when it goes to a pipe or file; flushing makes
                // each packet show up as it arrives.
                std::fflush(stdout);
            });
        return simulator;
    }

    // The live session's work, in a task of its own so a stop signal ends it and still lets the phone leave
    // in good order.
    TaskHandle sessionWork;

    // Runs after connect has succeeded. Errors are simply thrown from here: run catches them,
    // disconnects the phone and only then passes them on.
    asio::awaitable<void> sessionPhase(PhoneSimulator& simulator) {
        const auto& command = arguments.command;
        if (command == "burst") {
            BurstOptions burst;
            // The limits given to number keep the casts in range: slot is at most 59 and page at
            // most 3, both well within uint8_t.
            burst.slot = uint8_t(arguments.number("slot", 59).value_or(0));
            burst.page = uint8_t(arguments.number("page", 3).value_or(0));
            burst.presses = std::size_t(arguments.number("presses", 100000).value_or(100));
            // The option is in milliseconds and seconds() takes seconds, so 250 becomes 0.25.
            burst.gap = seconds(arguments.number("gap-ms", 60'000).value_or(0) / 1000);
            const BurstReport report = co_await simulator.pressBurst(burst);
            const auto ms = [](Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
            std::printf("%s\n",
                        fmt::format("pressed {} times: {} answered in {:.0f} ms (median {:.1f} ms, slowest "
                                    "{:.1f} ms), {} running marks, longest silence {:.0f} ms, {}",
                                    report.presses, report.answered, ms(report.untilAnswered),
                                    ms(report.medianAnswer), ms(report.slowestAnswer), report.marks,
                                    ms(report.longestSilence),
                                    report.connected ? "still connected" : "disconnected")
                            .c_str());
            co_return;
        }
        // connect and print both end up here and just hold the link open. They differ only in the
        // packet observer that run asked for when it made the simulator.
        if (command != "stream") {
            co_await simulator.keepAlive(
                seconds(arguments.number("seconds", kMaximumSeconds).value_or(kMaximumSeconds)));
            co_return;
        }
        const auto name = arguments.text("script").value_or("demo");
        const auto script = GestureScript::named(name);
        if (!script) throw UsageError{fmt::format("unknown script: {}", name)};
        const double rate = arguments.number("rate", 1000).value_or(120);
        // number already refuses negatives but lets 0 and fractions below 1 through, so the lower
        // limit is tested separately.
        if (rate < 1) throw UsageError{"--rate must be at least 1"};
        const auto forSeconds = arguments.number("seconds", kMaximumSeconds);
        // Fixed before the optional key presses, so the time they take counts against --seconds.
        // Without --seconds the value goes unused.
        const auto end = clock->now().advanced(seconds(forSeconds.value_or(0)));
        // A deck key pressed (and its pages answered) before the touch starts, as a thumb does between drags.
        if (const auto slot = arguments.number("press-slot", 59)) {
            BurstOptions burst;
            burst.slot = uint8_t(*slot);
            burst.presses = std::size_t(arguments.number("presses", 100).value_or(1));
            const BurstReport report = co_await simulator.pressBurst(burst);
            std::printf("pressed slot %u %zu times: %zu answered\n", unsigned(burst.slot), report.presses,
                        report.answered);
            std::fflush(stdout);
        }
        StreamReport total;
        // The script plays at least once, and the deadline is looked at only between plays, so a
        // play is not cut short by it. If one play takes 4 s, `--seconds 10` starts plays at about
        // 0, 4 and 8 s and ends near 12 s. Without --seconds the loop ends after one play.
        do {
            const auto report = co_await simulator.stream(*script, rate);
            total.pointerFrames += report.pointerFrames;
            total.scrollFrames += report.scrollFrames;
            total.boundaries += report.boundaries;
        } while (forSeconds && clock->now() < end);
        std::printf("sent %zu pointer frames, %zu scroll frames, %zu boundaries\n", total.pointerFrames,
                    total.scrollFrames, total.boundaries);
    }

    asio::awaitable<int> run() {
        const auto& command = arguments.command;
        if (command == "discover") {
            // Browses for 3 s by default and 60 s at most. Finding nothing is still a success,
            // with exit code 0.
            const auto found = co_await browse(seconds(arguments.number("seconds", 60).value_or(3)));
            for (const auto& desktop : found)
                printDesktop(desktop);
            if (found.empty()) std::printf("no desktop found\n");
            co_return 0;
        }
        if (command == "pair") {
            const auto code = arguments.pairingCode();
            // A mistyped code is told before anything goes on the network.
            if (!PairingSecret::parse(code)) throw PhoneError(PhoneError::Kind::invalidCode);
            std::optional<IdempotencyKey> deviceID;
            if (const auto text = arguments.text("desktop-id")) {
                deviceID = ServiceBrowser::decodeDeviceID(*text);
                if (!deviceID) throw UsageError{fmt::format("not a device id: {}", *text)};
            }
            // Needed only when an address is given without --desktop-id. With no --host, target
            // browses by itself and returns the identifier along with the address.
            if (!deviceID && arguments.text("host")) {
                // The code's key is bound to the desktop's identifier: learn it from its advertisement.
                const auto port = arguments.port();
                for (const auto& desktop : co_await browse(3s)) {
                    const auto address = DesktopAddress::from(desktop);
                    if (address && port && address->port == *port && desktop.deviceID)
                        deviceID = desktop.deviceID;
                }
                if (!deviceID)
                    throw PhoneError(PhoneError::Kind::noDesktop,
                                     "no desktop advertises that port; give --desktop-id");
            }
            // With --host and --port this dials directly using the identifier settled above;
            // otherwise it browses, narrowed to --desktop-id if there is one.
            const auto [address, resolvedID] = co_await target(deviceID);
            if (!resolvedID) throw PhoneError(PhoneError::Kind::noDesktop, "the desktop gives no identifier");
            auto simulator = phone(false);
            const auto file = arguments.keyFile();
            co_await simulator->pairAndSave(address, *resolvedID, code, file);
            std::printf("paired with %s; key saved to %s\n",
                        ServiceBrowser::encodeDeviceID(*resolvedID).c_str(), file.c_str());
            co_return 0;
        }

        // The key is loaded before any discovery, because its desktopDeviceID tells target which
        // desktop to look for. Other desktops on the network then do not make the choice
        // ambiguous.
        const auto key = PhoneKeyFile::load(arguments.keyFile());
        const auto [address, resolvedID] = co_await target(key.desktopDeviceID);
        auto simulator = phone(command == "print");
        co_await simulator->connect(address, key);
        std::printf("connected to %s:%u\n", address.host.c_str(), unsigned(address.port));
        std::fflush(stdout);
        // Carries an exception out of the session task. It is shared, so the slot stays valid for
        // as long as either the task's closure or this coroutine holds it.
        auto failure = std::make_shared<std::exception_ptr>();
        // A coroutine lambda reaches its captures through the closure object and does not copy
        // them into its own frame. Keeping the closure in a named local makes it last past the
        // join below.
        const auto work = [this, simulator, failure]() -> asio::awaitable<void> {
            try {
                co_await sessionPhase(*simulator);
            } catch (...) {
                *failure = std::current_exception();
            }
        };
        sessionWork = TaskHandle::spawn(io.get_executor(), "velto-phone session", work);
        co_await sessionWork.join();
        // The task is over, so the handle is cleared before disconnecting. The signal handler in
        // main tests this handle, and a first signal arriving during the disconnect should not go
        // to a finished task.
        sessionWork = TaskHandle();
        co_await simulator->disconnect();
        // Rethrown only after the disconnect, so a failed session also leaves in order. A
        // cancellation is how a stop signal ends the session, so it counts as success and run
        // returns 0.
        if (*failure && !isCancellation(*failure)) std::rethrow_exception(*failure);
        co_return 0;
    }
};

// Gives a PhoneError as its case name, followed by ": " and the detail when there is one. Types
// that are not recognised fall back to what().
std::string errorLine(const std::exception& error) {
    if (const auto* phone = dynamic_cast<const PhoneError*>(&error)) {
        const auto name = PhoneError::caseName(phone->kind());
        return phone->detail().empty() ? name : fmt::format("{}: {}", name, phone->detail());
    }
    if (const auto* velto = dynamic_cast<const VeltoError*>(&error)) return velto->description();
    return error.what();
}

} // namespace

int main(int argc, char** argv) {
    // Doubles as the list of valid commands: parse refuses a command with no entry and an option
    // not listed for it. --verbose and --help are absent because the loop below takes them out
    // first.
    const std::map<std::string, std::vector<std::string>> allowed{
        {"discover", {"seconds"}},
        {"pair", {"host", "port", "desktop-id", "code", "code-file", "key-file", "name"}},
        {"connect", {"host", "port", "key-file", "seconds"}},
        {"stream", {"host", "port", "key-file", "script", "seconds", "rate", "press-slot", "presses"}},
        {"print", {"host", "port", "key-file", "seconds"}},
        {"burst", {"host", "port", "key-file", "slot", "page", "presses", "gap-ms"}},
    };
    try {
        // Keeps argv[0], so parse sees the same layout as a normal argv with the global flags
        // removed.
        std::vector<char*> rest;
        bool verbose = false;
        for (int i = 0; i < argc; ++i) {
            const std::string_view arg = argv[i];
            // Help wins wherever it stands, even in the place of an option's value, while the bare
            // word "help" counts only as the first argument.
            if (i > 0 && (arg == "--help" || arg == "-h" || (i == 1 && arg == "help"))) {
                std::printf("%s", kUsage);
                return 0;
            }
            if (i > 0 && arg == "--verbose")
                verbose = true;
            else
                rest.push_back(argv[i]);
        }
        setLogSink(std::make_shared<PhoneLogSink>(verbose));
        Arguments arguments;
        try {
            arguments = parse(int(rest.size()), rest.data(), allowed);
        } catch (const UsageError& e) {
            std::fprintf(stderr, "velto-phone: %s\n%s", e.text.c_str(), kUsage);
            return kUsageError;
        }

        // Declared before the objects that refer to it, so it is destroyed after program and
        // signals.
        asio::io_context io;
        Program program{io, std::move(arguments)};
        asio::cancellation_signal stop;
        asio::signal_set signals(io, SIGINT, SIGTERM);
        // Waits for a single signal. An error here means the wait was cancelled because the run
        // has finished, and nothing is left to stop.
        signals.async_wait([&](const boost::system::error_code& error, int) {
            if (error) return;
            // During a session only its task is cancelled, so run goes on to disconnect the phone.
            // At other times, such as while browsing, pairing or connecting, the whole run
            // coroutine is cancelled.
            if (program.sessionWork)
                program.sessionWork.cancel();
            else
                stop.emit(asio::cancellation_type::terminal);
        });

        int status = 0;
        std::exception_ptr failure;
        const auto body = [&program]() { return program.run(); };
        asio::co_spawn(io, body(),
                       asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr error, int result) {
                           failure = error;
                           status = result;
                           // A pending signal wait counts as work for the io_context; without this
                           // cancel, io.run() would go on waiting for a signal after the command
                           // had finished.
                           signals.cancel();
                       }));
        io.run();
        // Nothing is thrown from the completion handler itself; the stored exception is raised
        // here so that the handlers below choose the message and exit code.
        if (failure) std::rethrow_exception(failure);
        return status;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "velto-phone: %s\n%s", e.text.c_str(), kUsage);
        return kUsageError;
    } catch (const boost::system::system_error& e) {
        // An aborted operation is what a stop signal produces outside a session, so it ends with 0
        // and no message. This handler must precede the std::exception one, which would also match
        // a system_error.
        if (e.code() == boost::asio::error::operation_aborted) return 0;
        std::fprintf(stderr, "%s\n", e.what());
        return kFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", errorLine(e).c_str());
        return kFailure;
    }
}
