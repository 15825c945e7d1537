#include "VeltoMacKit/actions/ScriptRunner.h"

#include "tests/support/FakeChildProcessRunner.h"
#include "tests/support/ScopedTemporaryDirectory.h"
#include "tests/support/VirtualTime.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velto {
namespace {

using End = ChildProcessResult::End;
using Outcome = ScriptRunner::Outcome;

// Runs `io` until the probe has finished; the run's completion arrives from a worker thread.
template <typename T> bool finish(boost::asio::io_context& io, const std::shared_ptr<test::Probe<T>>& probe) {
    return test::waitUntil([&] {
        io.restart();
        io.poll();
        return probe->finished;
    });
}

TEST(ScriptRunnerTest, FinishedProcessReadsAsOutcome) {
    struct Case {
        ChildProcessResult result;
        Outcome outcome;
        std::optional<std::string> sentence;
    };
    const Case cases[] = {
        {{End::exited, 0, "42\n"}, ScriptRunner::Succeeded{"42"}, std::nullopt},
        {{End::exited, 0, ""}, ScriptRunner::Succeeded{""}, std::nullopt},
        {{End::exited, 1, "  execution error: no such app (-1728)\r\n"},
         ScriptRunner::Failed{"execution error: no such app (-1728)"},
         "execution error: no such app (-1728)"},
        {{End::exited, 1, ""}, ScriptRunner::Failed{""}, "that action was refused"},
        // Only white space and line breaks is no message at all.
        {{End::exited, 2, " \n\t\u00a0\u2028\n"}, ScriptRunner::Failed{""}, "that action was refused"},
        {{End::signalled, 9, "partial"}, ScriptRunner::Failed{"partial"}, "partial"},
        {{End::killed, 0, "still going\n"}, ScriptRunner::Failed{"still going"}, "still going"},
        {{End::unlaunchable, 0, ""}, ScriptRunner::Unlaunchable{}, "that action could not be run"},
        // Ill-formed UTF-8 becomes replacement characters; inner white space stays.
        {{End::exited, 0, "a\xff b\xc3"}, ScriptRunner::Succeeded{"a\uFFFD b\uFFFD"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const Outcome outcome = ScriptRunner::outcomeOf(c.result);
        EXPECT_EQ(outcome, c.outcome) << c.result.captured;
        EXPECT_EQ(ScriptRunner::failureSentence(outcome), c.sentence) << c.result.captured;
    }
}

TEST(ScriptRunnerThreadedTest, RunsTheToolWithTheSourceAsOneArgumentAndCapturesTheChosenStream) {
    auto processes = std::make_shared<test::FakeChildProcessRunner>();
    processes->answer({End::exited, 0, "42\n"});
    ScriptRunner runner(processes, {"/opt/tool", std::chrono::seconds(7)});
    boost::asio::io_context io;
    const std::string source = "tell application \"Music\"\n  play\nend tell";

    auto withOutput = test::spawnProbe(io, runner.execute(source, true));
    ASSERT_TRUE(finish(io, withOutput));
    EXPECT_EQ(withOutput->value, Outcome(ScriptRunner::Succeeded{"42"}));

    auto sentence = test::spawnProbe(io, runner.failureText(source));
    ASSERT_TRUE(finish(io, sentence));
    ASSERT_TRUE(sentence->value);
    EXPECT_EQ(*sentence->value, std::nullopt);

    const auto requests = processes->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.executable, "/opt/tool");
        EXPECT_EQ(r.arguments, (std::vector<std::string>{"-e", source}));
        EXPECT_EQ(r.timeLimit, std::chrono::seconds(7));
    }
    EXPECT_EQ(requests[0].capture, ChildProcessRequest::Capture::standardOutput);
    EXPECT_EQ(requests[1].capture, ChildProcessRequest::Capture::standardError);
}

TEST(ScriptRunnerTest, DefaultsToTheSystemToolAndATwoMinuteBound) {
    const ScriptRunner::Settings settings;
    EXPECT_EQ(settings.toolPath, "/usr/bin/osascript");
    EXPECT_EQ(settings.timeLimit, std::chrono::seconds(120));
}

TEST(ScriptRunnerThreadedTest, DestroyingTheRunnerStopsRunningScriptsAndCompletesEachOnce) {
    auto processes = std::make_shared<test::FakeChildProcessRunner>();
    processes->hold(true);
    std::atomic<int> completions = 0;
    std::optional<Outcome> last;
    std::mutex mutex;
    {
        ScriptRunner runner(processes);
        for (int i = 0; i < 3; ++i)
            runner.run("delay 1000", false, [&](Outcome o) {
                std::lock_guard lock(mutex);
                last = std::move(o);
                ++completions;
            });
        ASSERT_TRUE(test::waitUntil([&] { return processes->requests().size() == 3; }));
    }
    EXPECT_EQ(completions.load(), 3);
    EXPECT_EQ(last, Outcome(ScriptRunner::Failed{""}));
}

} // namespace
} // namespace velto
