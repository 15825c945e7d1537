#include "platform/linux/process/ProcRunningApplications.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {

namespace {

constexpr std::string_view kDesktopEnding = ".desktop";

std::string withoutEnding(std::string_view id) {
    if (id.ends_with(kDesktopEnding)) id.remove_suffix(kDesktopEnding.size());
    return std::string(id);
}

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The value of one variable in a process's environment block, or none.
std::optional<std::string> environmentValue(const std::string& block, std::string_view name) {
    size_t start = 0;
    while (start < block.size()) {
        const size_t end = std::min(block.find('\0', start), block.size());
        const std::string_view entry(block.data() + start, end - start);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// The process's start time in clock ticks since boot, for ordering; none when it has gone.
std::optional<uint64_t> startTime(const std::filesystem::path& dir) {
    const std::string stat = readAll(dir / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 22 of the line; field 3 is the first after the command.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

// The ID of a desktop file named in a launch variable.
std::string launchedID(const std::string& file) {
    return withoutEnding(std::filesystem::path(file).filename().string());
}

// systemd's "\xNN" escapes undone: it writes "-" inside a name as "\x2d".
std::string unescaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "\\x" && i + 3 < text.size() && std::isxdigit((unsigned char)text[i + 2]) &&
            std::isxdigit((unsigned char)text[i + 3])) {
            out += char(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string_view> dashSeparated(std::string_view text) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t dash = text.find('-', start);
        parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (dash == std::string_view::npos) return parts;
        start = dash + 1;
    }
}

} // namespace

ProcRunningApplications::ProcRunningApplications(std::filesystem::path proc, IsInstalled isInstalled)
    : proc_(std::move(proc))
    , isInstalled_(std::move(isInstalled)) {}

std::optional<std::string> ProcRunningApplications::unitApplication(std::string_view unit) {
    if (!unit.starts_with("app-")) return std::nullopt;
    unit.remove_prefix(4);
    std::string_view id;
    if (unit.ends_with(".scope")) {
        unit.remove_suffix(6);
        const auto parts = dashSeparated(unit);
        if (parts.size() < 2) return std::nullopt;
        id = parts[parts.size() - 2];
    } else if (unit.ends_with(".service")) {
        unit.remove_suffix(8);
        unit = unit.substr(0, unit.find('@'));
        id = dashSeparated(unit).back();
    }
    if (id.empty()) return std::nullopt;
    return unescaped(id);
}

std::optional<std::string> ProcRunningApplications::applicationOf(const std::filesystem::path& dir,
                                                                  const std::string& processID,
                                                                  const IsInstalled& isInstalled) {
    const std::string environment = readAll(dir / "environ");
    if (const auto launched = environmentValue(environment, "GIO_LAUNCHED_DESKTOP_FILE")) {
        // Children inherit the variable: it names only the process that was launched. A child (the app a
        // launcher started, say) goes by its app unit or program below.
        const auto launchedPid = environmentValue(environment, "GIO_LAUNCHED_DESKTOP_FILE_PID");
        if (!launchedPid || *launchedPid == processID) return launchedID(*launched);
    } else if (const auto hint = environmentValue(environment, "BAMF_DESKTOP_FILE_HINT")) {
        return launchedID(*hint);
    }
    std::istringstream cgroup(readAll(dir / "cgroup"));
    for (std::string line; std::getline(cgroup, line);) {
        // The innermost app unit on the line's path.
        std::filesystem::path path(line.substr(line.rfind(':') + 1));
        for (; !path.empty() && path != path.root_path(); path = path.parent_path())
            if (auto id = unitApplication(path.filename().string())) {
                if (!isInstalled || isInstalled(*id)) return id;
                break;
            }
    }
    std::error_code error;
    const auto program = std::filesystem::read_symlink(dir / "exe", error);
    if (!error && isInstalled && isInstalled(program.filename().string())) return program.filename().string();
    return std::nullopt;
}

std::optional<std::string> ProcRunningApplications::bundleID(int32_t processID) {
    return applicationOf(proc_ / std::to_string(processID), std::to_string(processID), isInstalled_);
}

std::vector<int32_t> ProcRunningApplications::processIDs(const std::string& desktopID) {
    const std::string id = withoutEnding(desktopID);
    if (id.empty()) return {};
    // Every process that comes down to its program's name asks about it: once per name in a scan.
    std::map<std::string, bool> answers;
    IsInstalled installed;
    if (isInstalled_)
        installed = [&](const std::string& name) {
            const auto [at, fresh] = answers.try_emplace(name, false);
            if (fresh) at->second = isInstalled_(name);
            return at->second;
        };
    std::vector<std::pair<uint64_t, int32_t>> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc_, error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        struct stat info {};
        // Only this user's processes: another user's app is not one this desktop can drive.
        if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
        if (applicationOf(entry.path(), name, installed) != id) continue;
        if (const auto started = startTime(entry.path())) found.emplace_back(*started, std::stoi(name));
    }
    std::sort(found.begin(), found.end());
    std::vector<int32_t> pids;
    for (const auto& [started, pid] : found)
        pids.push_back(pid);
    return pids;
}

} // namespace velto
