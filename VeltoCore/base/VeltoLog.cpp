#include "VeltoCore/base/VeltoLog.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace velto {

namespace {
std::mutex sinkMutex;
std::shared_ptr<LogSink>& sinkSlot() {
    static std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>();
    return sink;
}
} // namespace

void StderrLogSink::write(std::string_view subsystem, std::string_view category, std::string_view text) {
    std::string line;
    line.reserve(subsystem.size() + category.size() + text.size() + 4);
    line.append(subsystem).append("/").append(category).append(": ").append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
    if (!sink) sink = std::make_shared<StderrLogSink>();
    std::lock_guard lock(sinkMutex);
    std::swap(sinkSlot(), sink);
    return sink;
}

std::shared_ptr<LogSink> currentLogSink() {
    std::lock_guard lock(sinkMutex);
    return sinkSlot();
}

void log(std::string_view subsystem, std::string_view category, std::string_view text) {
    currentLogSink()->write(subsystem, category, text);
}

} // namespace velto
