#pragma once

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

// The text with every control character written as an escape ("\\n", "\\r", "\\t", "\\x1b", "\\u009b") and
// every byte that is not UTF-8 as "\\xNN": a text from outside can then neither begin a log line of its own
// nor drive the terminal that shows the log. Everything printable, backslashes included, stays as it is.
std::string escapedForLog(std::string_view text);

// One line at default level; the text is escaped first.
void log(std::string_view subsystem, std::string_view category, std::string_view text);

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
