/*
 * Runs ScriptRunner against real child processes, with a small shell script in place of the tool
 * it launches. SetUp writes that script into a temporary directory, and the run() helpers turn the
 * runner's callback into a blocking call. The tests check how exit status and output become an
 * Outcome, and how the runner treats arguments, large output, inherited descriptors, time limits
 * and scripts that overlap.
 */
#include "VeltoMacKit/actions/ScriptRunner.h"
#include "platform/linux/process/SpawnedChildProcessRunner.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/TestProcess.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {
namespace {

using Outcome = ScriptRunner::Outcome;

// A stand-in for the script tool: runs the source after "-e" as shell commands.
constexpr const char* kTestTool = R"(#!/bin/sh
[ "$1" = "-e" ] || exit 64
[ $# -eq 2 ] || exit 65
eval "$2"
)";

class ScriptRunnerThreadedTest : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = dir_.path() / "script-tool";
        // The unnamed stream closes the file at the end of this statement. Linux refuses to
        // execute a file that is still open for writing, so a stream kept open here would break
        // the launch.
        std::ofstream(tool_) << kTestTool;
        std::filesystem::permissions(tool_, std::filesystem::perms::owner_all);
    }

    // The callback refers to the local `done`. If the 20 seconds pass, the failure is recorded but
    // get() still waits for the outcome, so the promise is not destroyed before the callback has
    // delivered.
    Outcome run(ScriptRunner& runner, const std::string& source, bool wantOutput) {
        std::promise<Outcome> done;
        auto result = done.get_future();
        runner.run(source, wantOutput, [&](Outcome o) { done.set_value(std::move(o)); });
        EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return result.get();
    }
    Outcome run(const std::string& source, bool wantOutput) {
        ScriptRunner runner(processes_, {tool_.string(), std::chrono::seconds(20)});
        return run(runner, source, wantOutput);
    }

    test::ScopedTemporaryDirectory dir_;
    std::filesystem::path tool_;
    std::shared_ptr<SpawnedChildProcessRunner> processes_ = std::make_shared<SpawnedChildProcessRunner>();
};

TEST_F(ScriptRunnerThreadedTest, OutcomesOfRealRuns) {
    struct Case {
        const char* source;
        bool wantOutput;
        Outcome outcome;
    };
    // The flag picks the stream that is read: standard output when true, error output when false.
    // The text loses its surrounding whitespace, so "42\n" becomes "42". A failure that wrote only
    // to the other stream has empty text, and death by a signal fails just as a non-zero exit
    // does.
    const Case cases[] = {
        {"printf '42\\n'", true, ScriptRunner::Succeeded{"42"}},
        // Standard output goes to the null device when the error output is wanted.
        {"printf '42\\n'", false, ScriptRunner::Succeeded{""}},
        {"echo '  syntax error: expected end of line  ' >&2; exit 1", false,
         ScriptRunner::Failed{"syntax error: expected end of line"}},
        {"echo 'not this' >&2; exit 1", true, ScriptRunner::Failed{""}},
        {"exit 1", false, ScriptRunner::Failed{""}},
        {"kill -TERM $$", false, ScriptRunner::Failed{""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.source, c.wantOutput), c.outcome) << c.source;
    EXPECT_EQ(test::zombieChildren(), 0);
}

TEST_F(ScriptRunnerThreadedTest, SourceReachesTheToolUnchangedAsOneArgument) {
    // The tool evals the source in its own shell, where $2 is the source itself, so the script
    // prints its own text and exits before the second line. Another round of shell parsing on the
    // way would alter the quotes or expand the substitutions.
    const std::string source = "printf '%s' \"$2\"; exit 0\n# it's \"quoted\" $(not run) `nor this` ; | & *";
    EXPECT_EQ(run(source, true), Outcome(ScriptRunner::Succeeded{source}));
}

TEST_F(ScriptRunnerThreadedTest, OutputLargerThanAPipeHoldsCompletes) {
    // A Linux pipe holds 64 KiB by default, so the child blocks unless its output is drained while
    // it runs. Exit status 3 also shows that a failed run keeps its full output, less the final
    // newline.
    const auto outcome = run("head -c 600000 /dev/zero | tr '\\0' x; echo; exit 3", true);
    const auto* failed = std::get_if<ScriptRunner::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, std::string(600000, 'x'));
}

TEST_F(ScriptRunnerThreadedTest, MissingToolIsUnlaunchable) {
    ScriptRunner runner(processes_, {(dir_.path() / "no-such-tool").string(), std::chrono::seconds(5)});
    const auto outcome = run(runner, "return 1", false);
    EXPECT_EQ(outcome, Outcome(ScriptRunner::Unlaunchable{}));
    EXPECT_EQ(ScriptRunner::failureSentence(outcome), "that action could not be run");
}

TEST_F(ScriptRunnerThreadedTest, ChildInheritsNoDescriptorButItsStandardStreams) {
    // A descriptor without close-on-exec, as a library might leave one.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // A number below 3 would be a standard stream, which the child has anyway, and the listing
    // would prove nothing.
    ASSERT_GE(leaked, 3);
    // ls lists its own descriptors: what it inherited through the tool, and the folder it reads (3). Not the
    // shell's: while a pipeline starts, the shell still holds pipe ends of its own.
    const auto outcome = run("ls -m /proc/self/fd", true);
    ::close(leaked);
    const auto* succeeded = std::get_if<ScriptRunner::Succeeded>(&outcome);
    ASSERT_NE(succeeded, nullptr);
    EXPECT_EQ(succeeded->text, "0, 1, 2, 3");
}

TEST_F(ScriptRunnerThreadedTest, ScriptPastItsTimeLimitIsKilledWithWhatItStartedAndFails) {
    const auto pidFile = dir_.path() / "background.pid";
    // The script would last 30 seconds, so the 300 millisecond limit ends it. What it had already
    // written to its error output is still reported.
    ScriptRunner runner(processes_, {tool_.string(), std::chrono::milliseconds(300)});
    const auto outcome =
        run(runner, "sleep 30 & echo $! > " + pidFile.string() + "; echo waiting >&2; wait", false);
    EXPECT_EQ(outcome, Outcome(ScriptRunner::Failed{"waiting"}));

    int background = 0;
    std::ifstream(pidFile) >> background;
    ASSERT_GT(background, 0);
    // Gone, or a zombie waiting for whoever adopted it.
    EXPECT_TRUE(test::waitUntil([&] {
        std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The state letter follows the program name, which stands in parentheses and may itself
        // contain one, hence the search for the last. In "812 (sleep) Z 1" that is at index 10,
        // and the state at 12.
        return line.substr(line.rfind(')') + 2, 1) == "Z";
    }));
    EXPECT_EQ(test::zombieChildren(), 0);
}

TEST_F(ScriptRunnerThreadedTest, ScriptsRunSideBySide) {
    ScriptRunner runner(processes_, {tool_.string(), std::chrono::seconds(20)});
    const auto gate = dir_.path() / "gate";
    std::promise<Outcome> slowDone;
    runner.run("while [ ! -e " + gate.string() + " ]; do sleep 0.02; done; echo slow", true,
               [&](Outcome o) { slowDone.set_value(std::move(o)); });
    // The second script opens the gate the first one waits for: both must be running at once.
    EXPECT_EQ(run(runner, "touch " + gate.string() + "; echo fast", true),
              Outcome(ScriptRunner::Succeeded{"fast"}));
    // A promise keeps its value, so the future can be taken even after the callback has set it.
    auto slow = slowDone.get_future();
    ASSERT_EQ(slow.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(slow.get(), Outcome(ScriptRunner::Succeeded{"slow"}));
}

} // namespace
} // namespace velto
