#pragma once

#include "VeltoCore/base/OutputWriter.h"
#include "VeltoCore/base/VeltoLog.h"

#include <memory>

namespace velto {

// The unified log on Linux: each line goes to the systemd journal with SUBSYSTEM and CATEGORY fields, and, on
// a terminal, to `terminal` as the stderr sink words it. The terminal's lines go through a writer of their
// own, so that a terminal paused with Ctrl-S holds up no thread that logs.
class JournalLogSink : public LogSink {
public:
    // Without `terminal` the lines go to the journal only.
    explicit JournalLogSink(std::shared_ptr<OutputWriter> terminal)
        : terminal_(std::move(terminal)) {}
    void write(std::string_view subsystem, std::string_view category, std::string_view text) override;

private:
    std::shared_ptr<OutputWriter> terminal_;
};

} // namespace velto
