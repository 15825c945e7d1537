#include "platform/linux/process/SpawnedProcessLauncher.h"

#include "VeltoCore/base/ProcessEnvironment.h"
#include "platform/linux/process/SpawnParts.h"

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velto {

namespace {

constexpr std::chrono::seconds kFallbackPoll{1};

// Reaps the child behind `pidfd` if it has ended; true once it is gone (now or before). Through the pidfd, so
// only that very process can be reaped, whoever else waits for children.
bool reapedThrough(int pidfd) {
    siginfo_t info{};
    const int result = ::waitid(idtype_t(P_PIDFD), id_t(pidfd), &info, WEXITED | WNOHANG);
    if (result == 0) return info.si_pid != 0;
    return errno == ECHILD;
}

} // namespace

// Lives on one strand of the executor: every descriptor is made, waited on, read and closed there.
class SpawnedProcessLauncher::Reaper : public std::enable_shared_from_this<Reaper> {
public:
    explicit Reaper(asio::any_io_executor executor)
        : strand_(asio::make_strand(std::move(executor))) {}

    void adopt(pid_t pid) {
        unreaped_.fetch_add(1);
        asio::post(strand_, [self = shared_from_this(), pid] { self->watch(pid); });
    }
    std::size_t unreaped() const { return unreaped_.load(); }

private:
    void watch(pid_t pid) {
        const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            // No pidfd (descriptors exhausted): look again now and then.
            poll(pid);
            return;
        }
        auto descriptor = std::make_shared<asio::posix::stream_descriptor>(strand_, pidfd);
        auto ended = [self = shared_from_this(), descriptor](const boost::system::error_code&) {
            reapedThrough(descriptor->native_handle());
            self->unreaped_.fetch_sub(1);
        };
        descriptor->async_wait(asio::posix::descriptor_base::wait_read, std::move(ended));
        // A child that ended before its descriptor was registered may never be told again: look once.
        if (reapedThrough(pidfd)) descriptor->cancel();
    }

    void poll(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0) {
            unreaped_.fetch_sub(1);
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(strand_, kFallbackPoll);
        timer->async_wait([self = shared_from_this(), timer, pid](const boost::system::error_code& error) {
            if (!error) self->poll(pid);
        });
    }

    asio::strand<asio::any_io_executor> strand_;
    std::atomic<std::size_t> unreaped_{0};
};

SpawnedProcessLauncher::SpawnedProcessLauncher(std::shared_ptr<OffThreadCalls> calls)
    : calls_(std::move(calls)) {
    if (!calls_ || !calls_->executor())
        throw std::invalid_argument("the process launcher needs an executor to watch its children on");
    reaper_ = std::make_shared<Reaper>(calls_->executor());
}

SpawnedProcessLauncher::~SpawnedProcessLauncher() = default;

std::optional<int> SpawnedProcessLauncher::spawn(const std::string& executable,
                                                 const std::vector<std::string>& arguments) {
    spawnparts::Attributes attributes(POSIX_SPAWN_SETSID);
    spawnparts::FileActions actions;
    // Sockets, the X connection and pipes of the hub stay with the hub, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
    spawnparts::ArgumentVector argv(executable, arguments);
    auto environment = ProcessEnvironment::forChildren();

    pid_t pid = -1;
    if (posix_spawn(&pid, executable.c_str(), &actions.value, &attributes.value, argv.data(),
                    environment.envp()) != 0)
        return std::nullopt;
    return pid;
}

void SpawnedProcessLauncher::launch(const std::string& executable,
                                    const std::vector<std::string>& arguments) {
    if (const auto pid = spawn(executable, arguments)) reaper_->adopt(*pid);
}

std::size_t SpawnedProcessLauncher::unreaped() const {
    return reaper_->unreaped();
}

bool SpawnedProcessLauncher::isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace velto
