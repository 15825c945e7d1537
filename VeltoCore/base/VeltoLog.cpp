#include "VeltoCore/base/VeltoLog.h"

#include "VeltoCore/base/Utf8.h"

#include <cstdint>
#include <cstdio>
#include <fmt/format.h>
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

std::string escapedForLog(std::string_view text) {
    const auto bytes = utf8::bytesOf(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const uint8_t b = bytes[i];
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(char(b));
            ++i;
            continue;
        }
        if (b < 0x80) {
            switch (b) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += fmt::format("\\x{:02x}", b);
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8::scalarLength(bytes.subspan(i));
        if (length == 0) {
            out += fmt::format("\\x{:02x}", b);
            ++i;
        } else if (length == 2 && b == 0xC2 && bytes[i + 1] < 0xA0) {
            // U+0080...U+009F: the C1 controls, CSI among them.
            out += fmt::format("\\u{:04x}", unsigned(bytes[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

void log(std::string_view subsystem, std::string_view category, std::string_view text) {
    currentLogSink()->write(subsystem, category, escapedForLog(text));
}

} // namespace velto
