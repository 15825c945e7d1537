#include "VeltoMacKit/actions/ScriptRunner.h"

#include "VeltoCore/base/Utf8.h"
#include "VeltoCore/runtime/ResumeOnce.h"
#include "VeltoMacKit/deck/UnicodeText.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto {

namespace asio = boost::asio;

namespace {

// Hands a run's outcome to the awaiting coroutine on its own executor.
struct RunInitiation {
    ScriptRunner* runner;
    std::string source;
    bool wantOutput;

    template <typename Handler> void operator()(Handler&& handler) {
        auto resume =
            std::make_shared<ResumeOnceReturning<ScriptRunner::Outcome>>(std::forward<Handler>(handler));
        runner->run(std::move(source), wantOutput,
                    [resume](ScriptRunner::Outcome outcome) { resume->resumeReturning(std::move(outcome)); });
    }
};

} // namespace

ScriptRunner::ScriptRunner(std::shared_ptr<ChildProcessRunner> processes)
    : ScriptRunner(std::move(processes), Settings{}) {}

ScriptRunner::ScriptRunner(std::shared_ptr<ChildProcessRunner> processes, Settings settings)
    : processes_(std::move(processes))
    , settings_(std::move(settings)) {}

ScriptRunner::~ScriptRunner() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    // Joining a jthread asks it to stop first: the runner kills its child.
    workers.clear();
}

void ScriptRunner::run(std::string source, bool wantOutput, std::function<void(Outcome)> completion) {
    ChildProcessRequest request;
    request.executable = settings_.toolPath;
    request.arguments = {"-e", std::move(source)};
    request.capture = wantOutput ? ChildProcessRequest::Capture::standardOutput
                                 : ChildProcessRequest::Capture::standardError;
    request.timeLimit = settings_.timeLimit;

    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto body = [processes = processes_, request = std::move(request), completion = std::move(completion),
                 finished](std::stop_token stop) {
        Outcome outcome = Unlaunchable{};
        try {
            outcome = outcomeOf(processes->run(request, stop));
        } catch (...) {
            // A runner that fails outright could not start the tool.
        }
        completion(std::move(outcome));
        finished->store(true, std::memory_order_release);
    };
    std::lock_guard lock(mutex_);
    // Workers whose script has ended are joined here, so the list holds only the ones still running.
    std::erase_if(workers_, [](const Worker& w) { return w.finished->load(std::memory_order_acquire); });
    workers_.push_back({std::jthread(std::move(body)), std::move(finished)});
}

asio::awaitable<ScriptRunner::Outcome> ScriptRunner::execute(std::string source, bool wantOutput) {
    RunInitiation initiation{this, std::move(source), wantOutput};
    Outcome outcome =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Outcome)>(
            initiation, asio::use_awaitable);
    co_return outcome;
}

asio::awaitable<std::optional<std::string>> ScriptRunner::failureText(std::string source) {
    const Outcome outcome = co_await execute(std::move(source), false);
    co_return failureSentence(outcome);
}

std::optional<std::string> ScriptRunner::failureSentence(const Outcome& outcome) {
    if (const auto* failed = std::get_if<Failed>(&outcome))
        return failed->text.empty() ? std::string("that action was refused") : failed->text;
    if (std::holds_alternative<Unlaunchable>(outcome)) return std::string("that action could not be run");
    return std::nullopt;
}

ScriptRunner::Outcome ScriptRunner::outcomeOf(const ChildProcessResult& result) {
    if (result.end == ChildProcessResult::End::unlaunchable) return Unlaunchable{};
    std::string text = unicode::trimmingWhitespaceAndNewlines(utf8::repaired(result.captured));
    if (result.end == ChildProcessResult::End::exited && result.status == 0)
        return Succeeded{std::move(text)};
    return Failed{std::move(text)};
}

} // namespace velto
