#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velto {

// Where unified-log lines go. Implementations must be safe to call from any thread.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view subsystem, std::string_view category, std::string_view text) = 0;
};

// Writes "subsystem/category: text" lines to stderr.
class StderrLogSink : public LogSink {
public:
    void write(std::string_view subsystem, std::string_view category, std::string_view text) override;
    // Appends the line as this sink writes it, without its line break.
    static void appendLine(std::string& to, std::string_view subsystem, std::string_view category,
                           std::string_view text);
};

// Installs the process-wide sink (nullptr restores the stderr sink) and returns the previous one.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> currentLogSink();

// The text with every control character written as an escape ("\\n", "\\r", "\\t", "\\x1b", "\\u009b"),
// every character a viewer does not show or acts on as "\\u2028" or "\\U000e0041" (line and paragraph
// separators, bidirectional and other format characters, zero-width and default-ignorable ones, tags), and
// every byte that is not UTF-8 as "\\xNN": a text from outside can then neither begin a log line of its own,
// reorder or hide part of one, nor drive the terminal that shows the log. A variation selector or a joiner
// stays only within an emoji sequence drawn as one picture (one that Unicode recommends); anywhere else it is
// invisible and escaped, so that "Pixel" and "Pixel" with a selector do not read alike. Everything else,
// backslashes included, stays as it is.
std::string escapedForLog(std::string_view text);

// A text a phone sent (its name, its interface name, a line it logs), for a log line: escaped as
// escapedForLog does, and each backslash doubled, so that an escape always stands for the character it
// names, never for text the phone wrote. escapedForLog leaves the result as it is.
std::string escapedPhoneText(std::string_view text);

// One line at default level; the text is escaped first.
void log(std::string_view subsystem, std::string_view category, std::string_view text);

// The hub log, for lines that parts with no hub of their own say (a look-up any caller makes, a watcher, the
// phone log's drain): installed by the application. Lines said before it
// is installed wait for it (the last 32); none uninstalls it. Safe to call from any thread.
void setHubLog(std::function<void(const std::string&)> hubLog);
// Says `text` in the unified log through `logger`, and in the hub log.
class Logger;
void logToHub(const Logger& logger, std::string_view text);

// A subsystem and category pair, as the unified log names a logger.
class Logger {
public:
    constexpr Logger(std::string_view subsystem, std::string_view category)
        : subsystem_(subsystem)
        , category_(category) {}
    void operator()(std::string_view text) const { log(subsystem_, category_, text); }
    std::string_view subsystem() const { return subsystem_; }
    std::string_view category() const { return category_; }

private:
    std::string_view subsystem_;
    std::string_view category_;
};

inline constexpr std::string_view kMacSubsystem = "com.velto.mac";
inline constexpr std::string_view kNetSubsystem = "com.velto.net";

} // namespace velto
