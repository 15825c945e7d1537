#include "VeltoCore/base/VeltoLog.h"

#include "VeltoCore/base/Utf8.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <utility>

namespace velto {

namespace {
std::mutex sinkMutex;
std::shared_ptr<LogSink>& sinkSlot() {
    static std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>();
    return sink;
}
} // namespace

void StderrLogSink::write(std::string_view subsystem, std::string_view category, std::string_view text) {
    // One write per line, so that lines of several threads do not interleave. The buffer is on the stack,
    // so a usual line costs no allocation, and a line logged while the process exits (a destructor of a
    // static saving what it still holds) finds no buffer of the thread's already gone.
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "{}/{}: {}\n", subsystem, category, text);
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

constexpr char32_t kJoiner = 0x200D;
constexpr char32_t kKeycap = 0x20E3;

// What belongs to the character before it rather than beginning a sequence of its own.
bool isModifier(char32_t c) {
    return (c >= 0x1F3FB && c <= 0x1F3FF) || c == kKeycap; // skin tones, the keycap
}

// Scalars of the longest emoji sequence a font draws as one picture (a kiss with two skin tones has 10).
constexpr std::size_t kLongestEmojiSequence = 12;

// Where the longest emoji sequence that begins at `start` and takes in the scalar at `at` ends; 0 when there
// is none. Only the sequences Unicode recommends (RGI) count: those are the ones drawn as one picture, where
// the selector or joiner shows; anywhere else it changes nothing a reader sees.
std::size_t emojiSequenceEnd(std::span<const uint8_t> bytes, std::size_t start, std::size_t at) {
    std::array<UChar, 2 * kLongestEmojiSequence> units;
    // Where each scalar ends, in the text and in `units`, and what the sequence up to it holds.
    struct End {
        std::size_t byte;
        int32_t unit;
        char32_t last;
        bool joined;
    };
    std::array<End, kLongestEmojiSequence> ends;
    std::size_t n = 0;
    int32_t count = 0;
    bool joined = false;
    for (std::size_t i = start; n < ends.size() && i < bytes.size();) {
        const std::size_t length = utf8::scalarLength(bytes.subspan(i));
        if (length == 0) break;
        const char32_t c = scalarAt(bytes, i, length);
        // Every sequence begins with an emoji (a digit of a keycap among them); nothing that is escaped, and
        // no other ASCII, belongs to one.
        if (i == start ? !u_hasBinaryProperty(UChar32(c), UCHAR_EMOJI)
                       : c < 0xA0 || (isHidden(c) && !isVariationSelector(c) && c != kJoiner))
            break;
        U16_APPEND_UNSAFE(units.data(), count, UChar32(c));
        i += length;
        joined = joined || c == kJoiner;
        ends[n++] = {i, count, c, joined};
    }
    // The longest first: most often the whole run is one sequence. Of Unicode's kinds, only these three hold
    // a selector or a joiner; asking for one kind costs a quarter of asking for all.
    for (std::size_t k = n; k-- > 0 && ends[k].byte > at;) {
        if (ends[k].last == kJoiner) continue;
        const UProperty kind = ends[k].joined            ? UCHAR_RGI_EMOJI_ZWJ_SEQUENCE
                               : ends[k].last == kKeycap ? UCHAR_EMOJI_KEYCAP_SEQUENCE
                                                         : UCHAR_BASIC_EMOJI;
        if (u_stringHasBinaryProperty(units.data(), ends[k].unit, kind)) return ends[k].byte;
    }
    return 0;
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
            shown(i);
            return 1;
        }
        const std::size_t length = utf8::scalarLength(bytes_.subspan(i));
        if (length == 0) return escaped();
        const char32_t c = scalarAt(bytes_, i, length);
        // U+0080...U+009F: the C1 controls, CSI among them.
        if (c < 0xA0) return escaped();
        if (isVariationSelector(c) || c == kJoiner) {
            // Kept only in an emoji sequence, where it changes the picture: "Pixel" followed by a selector
            // reads the same as "Pixel".
            if (i < sequenceEnd_) return length;
            if (start_ == kNone) return escaped();
            sequenceEnd_ = emojiSequenceEnd(bytes_, start_, i);
            return sequenceEnd_ > i ? length : escaped();
        }
        if (isHidden(c)) return escaped();
        if (!isModifier(c)) shown(i);
        return length;
    }

private:
    static constexpr std::size_t kNone = std::size_t(-1);

    // A character shown outside the last sequence found may begin the next one.
    void shown(std::size_t i) {
        if (i >= sequenceEnd_) start_ = i;
    }
    std::size_t escaped() {
        start_ = kNone;
        return 0;
    }

    std::span<const uint8_t> bytes_;
    bool escapesBackslash_;
    // Where an emoji sequence may begin: the last character shown, with only its modifiers after it.
    std::size_t start_ = kNone;
    // The end of the last emoji sequence found; its selectors and joiners stay.
    std::size_t sequenceEnd_ = 0;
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

namespace {

std::mutex hubLogMutex;

struct HubLog {
    std::function<void(const std::string&)> sink;
    std::deque<std::string> waiting;
};

// Under hubLogMutex.
HubLog& hubLog() {
    static HubLog slot;
    return slot;
}

} // namespace

void setHubLog(std::function<void(const std::string&)> sink) {
    std::deque<std::string> waiting;
    {
        std::lock_guard lock(hubLogMutex);
        hubLog().sink = sink;
        if (sink) waiting = std::exchange(hubLog().waiting, {});
    }
    // Outside the lock: the sink may take its time, and a line it logs comes back here.
    for (const auto& line : waiting)
        sink(line);
}

void logToHub(const Logger& logger, std::string_view text) {
    logger(text);
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(hubLogMutex);
        sink = hubLog().sink;
        if (!sink) {
            auto& waiting = hubLog().waiting;
            if (waiting.size() >= 32) waiting.pop_front();
            waiting.emplace_back(text);
            return;
        }
    }
    sink(std::string(text));
}

} // namespace velto
