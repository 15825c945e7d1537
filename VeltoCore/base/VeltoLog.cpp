#include "VeltoCore/base/VeltoLog.h"

#include "VeltoCore/base/Utf8.h"

#include <cstdint>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <span>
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
    // One write per line, so that lines of several threads do not interleave; the buffer is kept per
    // thread, so a line costs no allocation once the thread has written a long one.
    thread_local std::string line;
    line.clear();
    appendLine(line, subsystem, category, text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void StderrLogSink::appendLine(std::string& to, std::string_view subsystem, std::string_view category,
                               std::string_view text) {
    to.append(subsystem).append("/").append(category).append(": ").append(text);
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

namespace {

// The length of the scalar at `i` when it stays as it is in a log line; 0 when it is to be escaped.
std::size_t keptLength(std::span<const uint8_t> bytes, std::size_t i) {
    const uint8_t b = bytes[i];
    if (b >= 0x20 && b < 0x7F) return 1;
    if (b < 0x80) return 0;
    const std::size_t length = utf8::scalarLength(bytes.subspan(i));
    // U+0080...U+009F: the C1 controls, CSI among them.
    if (length == 2 && b == 0xC2 && bytes[i + 1] < 0xA0) return 0;
    return length;
}

// Where the first byte to be escaped is; the text's size when there is none.
std::size_t firstEscape(std::string_view text) {
    const auto bytes = utf8::bytesOf(text);
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t kept = keptLength(bytes, i);
        if (kept == 0) return i;
        i += kept;
    }
    return bytes.size();
}

} // namespace

std::string escapedForLog(std::string_view text) {
    const auto bytes = utf8::bytesOf(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t kept = keptLength(bytes, i)) {
            out.append(text.substr(i, kept));
            i += kept;
            continue;
        }
        const uint8_t b = bytes[i];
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
            if (b == 0xC2 && i + 1 < bytes.size() && utf8::scalarLength(bytes.subspan(i)) == 2) {
                out += fmt::format("\\u{:04x}", unsigned(bytes[i + 1]));
                i += 2;
                continue;
            }
            out += fmt::format("\\x{:02x}", b);
        }
        ++i;
    }
    return out;
}

void log(std::string_view subsystem, std::string_view category, std::string_view text) {
    const auto sink = currentLogSink();
    // Most lines need no escape: they go out as they are, without a copy.
    if (firstEscape(text) == text.size())
        sink->write(subsystem, category, text);
    else
        sink->write(subsystem, category, escapedForLog(text));
}

} // namespace velto
