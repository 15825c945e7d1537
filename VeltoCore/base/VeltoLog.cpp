#include "VeltoCore/base/VeltoLog.h"

#include "VeltoCore/base/Utf8.h"

#include <cstdint>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <span>
#include <string>
#include <unicode/uchar.h>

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

char32_t scalarAt(std::span<const uint8_t> bytes, std::size_t i, std::size_t length) {
    switch (length) {
    case 1:
        return bytes[i];
    case 2:
        return char32_t(bytes[i] & 0x1F) << 6 | (bytes[i + 1] & 0x3F);
    case 3:
        return char32_t(bytes[i] & 0x0F) << 12 | char32_t(bytes[i + 1] & 0x3F) << 6 | (bytes[i + 2] & 0x3F);
    default:
        return char32_t(bytes[i] & 0x07) << 18 | char32_t(bytes[i + 1] & 0x3F) << 12 |
               char32_t(bytes[i + 2] & 0x3F) << 6 | (bytes[i + 3] & 0x3F);
    }
}

// Characters a viewer does not show, or acts on: the line and paragraph separators, the format characters
// (bidirectional controls, zero-width ones, the soft hyphen, invisible operators, interlinear annotation
// marks, tags) and those Unicode says to draw as nothing (the combining grapheme joiner, Hangul fillers).
bool isHidden(char32_t c) {
    const auto type = u_charType(UChar32(c));
    return type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
           u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool isVariationSelector(char32_t c) {
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool isSkinTone(char32_t c) {
    return c >= 0x1F3FB && c <= 0x1F3FF;
}

bool isPictographic(char32_t c) {
    return u_hasBinaryProperty(UChar32(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}

// Walks a text scalar by scalar and tells which ones stay as they are.
class Scan {
public:
    Scan(std::span<const uint8_t> bytes, bool escapesBackslash)
        : bytes_(bytes)
        , escapesBackslash_(escapesBackslash) {}

    // The length of the scalar at `i` when it stays as it is; 0 when the byte at `i` begins an escape.
    std::size_t keptLength(std::size_t i) {
        const uint8_t b = bytes_[i];
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F || (b == '\\' && escapesBackslash_)) return escaped();
            // A space varies by no selector.
            base_ = b == ' ' ? 0 : b;
            afterSelector_ = false;
            return 1;
        }
        const std::size_t length = utf8::scalarLength(bytes_.subspan(i));
        if (length == 0) return escaped();
        const char32_t c = scalarAt(bytes_, i, length);
        // U+0080...U+009F: the C1 controls, CSI among them.
        if (c < 0xA0) return escaped();
        if (isVariationSelector(c)) {
            // One, right after what it varies.
            if (!base_ || afterSelector_) return escaped();
            afterSelector_ = true;
            return length;
        }
        if (c == 0x200D) {
            // The joiner of an emoji sequence.
            const std::size_t next = i + length;
            const std::size_t nextLength =
                next < bytes_.size() ? utf8::scalarLength(bytes_.subspan(next)) : 0;
            if (!base_ || nextLength == 0 || !isPictographic(base_) ||
                !isPictographic(scalarAt(bytes_, next, nextLength)))
                return escaped();
            base_ = 0;
            return length;
        }
        if (isHidden(c)) return escaped();
        // A skin tone belongs to the emoji before it.
        if (!(isSkinTone(c) && base_)) base_ = c;
        afterSelector_ = false;
        return length;
    }

private:
    std::size_t escaped() {
        base_ = 0;
        return 0;
    }

    std::span<const uint8_t> bytes_;
    bool escapesBackslash_;
    // The last character shown, when only a variation selector or a skin tone followed it.
    char32_t base_ = 0;
    bool afterSelector_ = false;
};

void appendHex(std::string& out, uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out.push_back(hex[(value >> shift) & 0xF]);
}

// Appends the escape of what begins at `i` and returns its length in bytes.
std::size_t appendEscape(std::string& out, std::span<const uint8_t> bytes, std::size_t i) {
    const uint8_t b = bytes[i];
    switch (b) {
    case '\n':
        out += "\\n";
        return 1;
    case '\r':
        out += "\\r";
        return 1;
    case '\t':
        out += "\\t";
        return 1;
    case '\\':
        out += "\\\\";
        return 1;
    default:
        break;
    }
    const std::size_t length = b < 0x80 ? 1 : utf8::scalarLength(bytes.subspan(i));
    if (length < 2) {
        out += "\\x";
        appendHex(out, b, 2);
        return 1;
    }
    const char32_t c = scalarAt(bytes, i, length);
    out += c > 0xFFFF ? "\\U" : "\\u";
    appendHex(out, c, c > 0xFFFF ? 8 : 4);
    return length;
}

// Where the first byte to be escaped is; the text's size when there is none.
std::size_t firstEscape(std::string_view text, bool escapesBackslash) {
    const auto bytes = utf8::bytesOf(text);
    Scan scan(bytes, escapesBackslash);
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t kept = scan.keptLength(i);
        if (kept == 0) return i;
        i += kept;
    }
    return bytes.size();
}

std::string escaped(std::string_view text, bool escapesBackslash) {
    const auto bytes = utf8::bytesOf(text);
    std::string out;
    out.reserve(text.size());
    Scan scan(bytes, escapesBackslash);
    // What stays as it is goes out in runs.
    std::size_t run = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t kept = scan.keptLength(i)) {
            i += kept;
            continue;
        }
        out.append(text.substr(run, i - run));
        i += appendEscape(out, bytes, i);
        run = i;
    }
    out.append(text.substr(run));
    return out;
}

} // namespace

std::string escapedForLog(std::string_view text) {
    return escaped(text, false);
}

std::string escapedPhoneText(std::string_view text) {
    return escaped(text, true);
}

void log(std::string_view subsystem, std::string_view category, std::string_view text) {
    const auto sink = currentLogSink();
    // Most lines need no escape: they go out as they are, without a copy.
    if (firstEscape(text, false) == text.size())
        sink->write(subsystem, category, text);
    else
        sink->write(subsystem, category, escapedForLog(text));
}

} // namespace velto
