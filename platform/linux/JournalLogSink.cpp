#include "platform/linux/JournalLogSink.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

namespace velto {

void JournalLogSink::write(std::string_view subsystem, std::string_view category, std::string_view text) {
    // Length-prefixed fields so that a text holding '%' or NUL-free binary is passed as is, without a copy.
    sd_journal_send("MESSAGE=%.*s", int(text.size()), text.data(), "PRIORITY=%d", LOG_NOTICE,
                    "SUBSYSTEM=%.*s", int(subsystem.size()), subsystem.data(), "CATEGORY=%.*s",
                    int(category.size()), category.data(), "SYSLOG_IDENTIFIER=velto", nullptr);
    if (!terminal_) return;
    thread_local std::string line;
    line.clear();
    StderrLogSink::appendLine(line, subsystem, category, text);
    terminal_->write(line);
}

} // namespace velto
