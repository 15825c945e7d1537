#pragma once

#include "VeltoCore/base/VeltoLog.h"

namespace velto {

// The unified log on Linux: each line goes to the systemd journal with SUBSYSTEM and
// CATEGORY fields, and to stderr when `alsoStderr` is set (terminal runs).
class JournalLogSink : public LogSink {
public:
    explicit JournalLogSink(bool alsoStderr)
        : alsoStderr_(alsoStderr) {}
    void write(std::string_view subsystem, std::string_view category, std::string_view text) override;

private:
    bool alsoStderr_;
    StderrLogSink stderr_;
};

} // namespace velto
