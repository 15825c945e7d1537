#include "tests/support/TestProcess.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velto::test {

namespace {

// The processes now running (not ended, nor left for a parent to reap) whose environment at start held
// `entry`; the reader's own process is never among them.
std::vector<pid_t> runningWith(const std::string& entry) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::stol(name));
        if (pid == ::getpid()) continue;
        // Another user's, or gone meanwhile: unreadable.
        std::ifstream environment(process.path() / "environ", std::ios::binary);
        std::string variable;
        bool tagged = false;
        while (!tagged && std::getline(environment, variable, '\0'))
            tagged = variable == entry;
        if (!tagged) continue;
        std::ifstream stat(process.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
        found.push_back(pid);
    }
    return found;
}

} // namespace

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(std::string(path ? path : "") +
                            ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/usr/libexec");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

pid_t startProcess(const std::vector<std::string>& args, const std::string& logPath,
                   const std::vector<std::string>& extraEnvironment, int extraFd) {
    std::vector<std::string> argStorage = args;
    std::vector<char*> argv;
    for (auto& a : argStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // A variable given here replaces the process's own: a shell takes the last of two, the C library the
    // first.
    std::vector<std::string> envStorage = extraEnvironment;
    const auto given = [&](std::string_view entry) {
        const auto name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                           [&](const std::string& e) { return e.starts_with(name); });
    };
    for (char** e = environ; *e; ++e)
        if (!given(*e)) envStorage.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStorage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || nullFd < 0) {
        if (logFd >= 0) ::close(logFd);
        if (nullFd >= 0) ::close(nullFd);
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        if (extraFd >= 0) ::dup2(extraFd, 3);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(logFd);
    ::close(nullFd);
    return pid;
}

void stopProcess(pid_t& pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

bool hasEnded(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

int endProcessesStartedWith(const std::string& entry, std::chrono::milliseconds grace) {
    const std::vector<pid_t> first = runningWith(entry);
    for (const pid_t pid : first)
        ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::vector<pid_t> left = first;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = runningWith(entry);
    }
    for (const pid_t pid : left)
        ::kill(pid, SIGKILL);
    // Started meanwhile by one that was ending: ended too.
    for (int round = 0; round < 50 && !left.empty(); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = runningWith(entry);
        for (const pid_t pid : left)
            ::kill(pid, SIGKILL);
    }
    return int(first.size());
}

int zombieChildren() {
    int zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() &&
            state == 'Z')
            ++zombies;
    }
    return zombies;
}

const std::string& menuTestAppID() {
    static const std::string id = "org.example.VeltoMenuTest" + std::to_string(::getpid());
    return id;
}

} // namespace velto::test
