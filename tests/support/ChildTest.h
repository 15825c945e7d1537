#pragma once

// Running the current test again in a child process of its own, for what is process-wide and must not be
// shared with other tests (GDBus's session bus connection, made once and kept): the parent starts the test
// program again for that one test, beside whatever the child needs, and reports how the child's run went.

#include "tests/support/TestProcess.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// The shell command line that runs this program again for `filter` alone, with `environment` ("NAME=value")
// before this process's own, its output on stdout: for runChildTest.
inline std::string childCommandLine(const std::vector<std::string>& environment, const std::string& filter) {
    std::string command = "env";
    for (const auto& variable : environment)
        command += " " + shellQuoted(variable);
    return command + " " + shellQuoted(std::filesystem::read_symlink("/proc/self/exe").string()) +
           " --gtest_filter=" + shellQuoted(filter) + " 2>&1";
}

// Runs `command`, a shell command line that runs this program again for `filter` alone with its output on
// stdout, and tells how it went; `output` gets what it printed and `exitCode` (where given) its exit status.
// A filter that matched nothing also ends well: only a child that shows the test passing has passed. A child
// whose test skipped, or that exits 77 (nothing to run it with), is unavailable.
// Every process the run started ends with it: each carries the run's own VELTO_TEST_RUN in its environment
// (a bus's services and the daemons that leave their parent, group and session too), and whatever still
// runs once the child has ended is stopped.
inline ChildOutcome runChildTest(const std::string& command, const std::string& filter, std::string& output,
                                 int* exitCode = nullptr) {
    output.clear();
    static std::atomic<int> runs{0};
    const std::string run = std::to_string(::getpid()) + "-" + std::to_string(++runs);
    // Its output goes to a file, not a pipe: a process that outlives the child and keeps the output open
    // (a service its bus started) holds up no read.
    char outputFile[] = "/tmp/velto-child-output-XXXXXX";
    const int outputFd = ::mkstemp(outputFile);
    if (outputFd < 0) return ChildOutcome::failed;
    ::close(outputFd);
    const std::string tagged = "VELTO_TEST_RUN=" + run + "; export VELTO_TEST_RUN; { " + command + "; } >'" +
                               outputFile + "' </dev/null";
    const int status = std::system(tagged.c_str());
    if (FILE* file = std::fopen(outputFile, "r")) {
        std::array<char, 4096> buffer;
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file))
            output.append(buffer.data(), n);
        std::fclose(file);
    }
    ::unlink(outputFile);
    if (const int left = endProcessesStartedWith("VELTO_TEST_RUN=" + run))
        output +=
            "\n(" + std::to_string(left) + " process(es) the test started outlived it and were stopped)\n";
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
