#include "VeltoMacKit/LogDrain.h"

#include "VeltoCore/base/Utf8.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoMacKit/StateDirectory.h"
#include "net/DualStackUdp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velto {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr Logger kDrainLog{kMacSubsystem, "logdrain"};

} // namespace

std::string formatLogTimestamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

std::string formatLogTimestamp() {
    return formatLogTimestamp(std::chrono::system_clock::now());
}

struct LogDrain::Impl {
    explicit Impl(Options o)
        : options(std::move(o)) {}

    const Options options;
    asio::io_context io;
    std::thread thread;
    std::optional<udp::socket> socket;
    std::atomic<bool> running{false};
    std::atomic<uint16_t> boundPort{0};
    // Why the last start keeps nothing; touched by start() and problem() only, both on the hub's thread.
    std::string problem;

    // One lock for the descriptor and the byte count, so the banner and datagram lines never interleave.
    std::mutex fileMutex;
    int fd = -1;
    int64_t written = 0;
    bool capReported = false;

    SenderGate senders;

    std::array<unsigned char, maximumDatagramBytes> buffer{};
    udp::endpoint sender;

    std::filesystem::path logPath() const { return options.directory / "phone-stream.log"; }
    std::filesystem::path previousLogPath() const { return options.directory / "phone-stream.prev.log"; }

    void write(std::string_view text) {
        {
            std::lock_guard lock(fileMutex);
            if (fd < 0) return;
            if (written < options.capBytes) return append(text);
            if (capReported) return;
            // Said once, past the cap: whoever reads the file then knows that what follows was lost.
            capReported = true;
            append(fmt::format("=== cap of {} bytes reached - later lines of this launch are dropped ===",
                               options.capBytes));
        }
        kDrainLog(fmt::format("log drain: {} reached its cap of {} bytes - later phone lines of this launch "
                              "are dropped",
                              logPath().string(), options.capBytes));
    }

    // Caller holds fileMutex.
    void append(std::string_view text) {
        std::string line = formatLogTimestamp();
        line.reserve(line.size() + text.size() + 2);
        line.append(" ").append(text).append("\n");
        written += int64_t(line.size());
        [[maybe_unused]] const auto ignored = ::write(fd, line.data(), line.size());
    }

    void closeFile() {
        std::lock_guard lock(fileMutex);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    bool bind() {
        boost::system::error_code ec;
        udp::socket s = bindDualStackUdp(io.get_executor(), {options.bindAddress, options.port}, ec);
        if (ec) return false;
        boundPort = s.local_endpoint(ec).port();
        socket.emplace(std::move(s));
        return true;
    }

    void receive() {
        socket->async_receive_from(
            asio::buffer(buffer), sender, [this](boost::system::error_code ec, size_t n) {
                if (ec == asio::error::operation_aborted || !socket->is_open()) return;
                // One socket serves every sender, so an error is not the end of the
                // drain.
                if (!ec && senders.accepts(sender.address()) &&
                    utf8::isValid(std::span<const uint8_t>(buffer.data(), n))) {
                    // Escaped: a datagram can neither forge a line of its own, reorder
                    // one, nor drive the terminal that shows the file.
                    write("[phone] " + escapedPhoneText(std::string_view(
                                           reinterpret_cast<const char*>(buffer.data()), n)));
                }
                receive();
            });
    }

    void start() {
        if (running) return;
        // Only a folder of this user's own, and only this user's own file in it: anything else there (a link
        // to another file of the user's, another user's file) could have lines appended where they do harm.
        const PrivateFolder folder = StateDirectory::ensurePrivate(options.directory);
        if (!folder) {
            problem = fmt::format("the folder {} {} - phone lines are not kept", options.directory.string(),
                                  folder.problem);
            kDrainLog("log drain: " + problem);
            return;
        }
        const std::string name = logPath().filename().string();
        const std::string previous = previousLogPath().filename().string();
        struct stat log {};
        if (::fstatat(folder.fd.get(), name.c_str(), &log, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(log.st_mode) && log.st_size > options.capBytes) {
            ::unlinkat(folder.fd.get(), previous.c_str(), 0);
            if (::renameat(folder.fd.get(), name.c_str(), folder.fd.get(), previous.c_str()) == 0)
                narrowToOwner(folder.fd.get(), previous);
        }
        // A log someone else could reach (or may hold open) is not written to: a fresh one takes the lines.
        std::string replaced;
        OwnFile file = openOwnLogFile(folder.fd.get(), name, previous, replaced);
        if (!file) {
            problem = fmt::format("cannot open {}: {} - phone lines are not kept", logPath().string(),
                                  ownFileError(file.error));
            kDrainLog("log drain: " + problem);
            return;
        }
        if (!replaced.empty())
            logToHub(kDrainLog, fmt::format("log drain: {} {}; a fresh file takes the phone's lines",
                                            logPath().string(), replaced));
        problem.clear();
        running = true;
        {
            std::lock_guard lock(fileMutex);
            fd = file.fd.release();
        }

        if (!bind()) {
            write("=== drain failed to bind udp 45998 ===");
            problem = fmt::format("udp {} could not be bound - phone lines are not kept", options.port);
            running = false;
            closeFile();
            return;
        }
        receive();
        thread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "velto.logdrain");
            io.run();
        });
        write("=== drain listening (mac launch) ===");
    }

    ~Impl() {
        io.stop();
        if (thread.joinable()) thread.join();
        closeFile();
    }
};

LogDrain::Options LogDrain::defaultOptions() {
    Options o;
    o.directory = StateDirectory::path();
    return o;
}

LogDrain& LogDrain::shared() {
    static LogDrain* drain = new LogDrain(defaultOptions());
    return *drain;
}

LogDrain::LogDrain(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
LogDrain::~LogDrain() = default;

void LogDrain::start() {
    impl_->start();
}
bool LogDrain::isRunning() const {
    return impl_->running;
}

std::optional<std::string> LogDrain::problem() const {
    if (impl_->running || impl_->problem.empty()) return std::nullopt;
    return impl_->problem;
}

std::optional<uint16_t> LogDrain::localPort() const {
    if (!impl_->running) return std::nullopt;
    return impl_->boundPort.load();
}

void LogDrain::setSenderCheck(SenderCheck check) {
    impl_->senders.setCheck(std::move(check));
}

bool LogDrain::acceptsSender(const boost::asio::ip::address& sender) const {
    return impl_->senders.accepts(sender);
}

void SenderGate::setCheck(Check check) {
    auto shared = check ? std::make_shared<const Check>(std::move(check)) : nullptr;
    std::lock_guard lock(mutex_);
    check_ = std::move(shared);
}

bool SenderGate::accepts(const asio::ip::address& raw) const {
    const auto a = unmapped(raw);
    if (a.is_loopback()) return true;
    std::shared_ptr<const Check> check;
    {
        std::lock_guard lock(mutex_);
        check = check_;
    }
    return check && *check && (*check)(a);
}

asio::ip::address SenderGate::unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

std::filesystem::path LogDrain::logPath() const {
    return impl_->logPath();
}
std::filesystem::path LogDrain::previousLogPath() const {
    return impl_->previousLogPath();
}

} // namespace velto
