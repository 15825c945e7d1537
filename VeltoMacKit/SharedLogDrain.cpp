#include "VeltoMacKit/SharedLogDrain.h"

#include "VeltoMacKit/LogDrain.h"
#include "VeltoMacKit/PathExperimentRecorder.h"

#include <cstdlib>

namespace velto {

void SharedLogDrain::start() {
    LogDrain::shared().start();
}

std::string SharedLogDrain::logFileText() const {
    const char* home = std::getenv("HOME");
    return homeRelative(LogDrain::shared().logPath(), home ? home : "");
}

std::string SharedLogDrain::homeRelative(const std::filesystem::path& path,
                                         const std::filesystem::path& home) {
    const auto text = path.lexically_normal().string();
    auto base = home.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base.empty() || base == "/") return text;
    if (text == base) return "~";
    if (text.starts_with(base + "/")) return "~" + text.substr(base.size());
    return text;
}

bool SharedPathExperiment::isActive() {
    return PathExperimentRecorder::active() != nullptr;
}

std::optional<std::string> SharedPathExperiment::lanIPv4() {
    return PathExperimentRecorder::lanIPv4();
}

} // namespace velto
