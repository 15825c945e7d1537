#pragma once

// Running the current test again in a child process of its own, for what is process-wide and must not be
// shared with other tests (GDBus's session bus connection, made once and kept): the parent starts the test
// program again for that one test, beside whatever the child needs, and reports how the child's run went.

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace velto::test {

enum class ChildOutcome { inside, passed, failed, unavailable };

// The current test as a --gtest_filter.
inline std::string currentTestFilter() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// `text` as one word for /bin/sh.
inline std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs `command`, a shell command line that runs this program again for `filter` alone with its output on
// stdout, and tells how it went; `output` gets what it printed and `exitCode` (where given) its exit status.
// A filter that matched nothing also ends well: only a child that shows the test passing has passed. A child
// whose test skipped, or that exits 77 (nothing to run it with), is unavailable.
inline ChildOutcome runChildTest(const std::string& command, const std::string& filter, std::string& output,
                                 int* exitCode = nullptr) {
    output.clear();
    int status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
            output.append(buffer.data(), n);
        status = ::pclose(pipe);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (exitCode) *exitCode = code;
    if (code == 0 && output.find("[       OK ] " + filter) != std::string::npos) return ChildOutcome::passed;
    if ((code == 0 && output.find("[  SKIPPED ] " + filter) != std::string::npos) || code == 77)
        return ChildOutcome::unavailable;
    return ChildOutcome::failed;
}

} // namespace velto::test

// In the parent: ends the test with the outcome of `run` (a ChildOutcome), skipped when unavailable, with the
// child's `output` as its message; in the child (`inside`) it does nothing.
#define VELTO_END_WITH_CHILD(run, output)                                                                    \
    switch (run) {                                                                                           \
    case ::velto::test::ChildOutcome::unavailable:                                                           \
        GTEST_SKIP() << output;                                                                              \
    case ::velto::test::ChildOutcome::failed:                                                                \
        FAIL() << output;                                                                                    \
    case ::velto::test::ChildOutcome::passed:                                                                \
        return;                                                                                              \
    case ::velto::test::ChildOutcome::inside:                                                                \
        break;                                                                                               \
    }
