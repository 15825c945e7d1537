#pragma once

// Runs a piece of script source with the desktop's script tool as a child process, away from the caller's
// executor, and tells how it ended together with the text it printed.

#include "VeltoMacKit/actions/ChildProcessRunner.h"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace velto {

class ScriptRunner {
public:
    struct Settings {
        // The script tool, run as `toolPath -e source`. A missing tool makes every run unlaunchable.
        std::string toolPath = "/usr/bin/osascript";
        // A script still running then is killed, with everything it started, and counts as failed.
        std::chrono::milliseconds timeLimit{120'000};
    };

    // The tool ran and ended with a non-zero status (or was killed); the captured text, trimmed.
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    // The tool ran and ended with status 0; the captured text, trimmed.
    struct Succeeded {
        std::string text;
        bool operator==(const Succeeded&) const = default;
    };
    // The tool could not be started.
    struct Unlaunchable {
        bool operator==(const Unlaunchable&) const = default;
    };
    using Outcome = std::variant<Failed, Succeeded, Unlaunchable>;

    explicit ScriptRunner(std::shared_ptr<ChildProcessRunner> processes);
    ScriptRunner(std::shared_ptr<ChildProcessRunner> processes, Settings settings);
    // Kills the scripts still running and waits for their workers; each completion is still called once.
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // Starts the run on a worker thread of its own and returns at once. `completion` is called exactly once,
    // on that worker. With `wantOutput` the script's standard output is captured, otherwise its error output.
    void run(std::string source, bool wantOutput, std::function<void(Outcome)> completion);

    // The run as an awaitable; resumes on the awaiting coroutine's executor.
    boost::asio::awaitable<Outcome> execute(std::string source, bool wantOutput);

    // Runs without capturing the output and answers the sentence that explains a failure, none on success.
    boost::asio::awaitable<std::optional<std::string>> failureText(std::string source);

    // The sentence for an outcome: none when it succeeded.
    static std::optional<std::string> failureSentence(const Outcome& outcome);
    // How a finished child process reads as an outcome: its captured bytes decoded (ill-formed UTF-8
    // replaced) and trimmed.
    static Outcome outcomeOf(const ChildProcessResult& result);

    const Settings& settings() const { return settings_; }

private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    std::shared_ptr<ChildProcessRunner> processes_;
    Settings settings_;
    std::mutex mutex_;
    std::vector<Worker> workers_;
};

} // namespace velto
