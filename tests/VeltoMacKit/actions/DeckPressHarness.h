#pragma once

// One deck press on the fake desktop and the virtual clock: the runner and the executor over the fakes, and
// the journal of what the press did, ending with "end" at the time the press returned.

#include "VeltoMacKit/actions/ExitActionExecutor.h"
#include "tests/support/FakeDeckDesktop.h"
#include "tests/support/VirtualTime.h"

namespace velto::test {

struct DeckPressHarness {
    VirtualTime vt;
    FakeDeckDesktop desktop{vt.clock};
    std::map<std::string, std::string> pins;
    DeckOperationRunner runner{desktop.ports(), vt.clock,
                               [this](const std::string& line) { desktop.log(line); }};
    ExitActionExecutor executor{runner, [this](const std::string& id) {
                                    auto it = pins.find(id);
                                    return it == pins.end() ? std::string() : it->second;
                                }};

    // Runs the press to its end (at most a minute of virtual time) and answers the journal.
    std::vector<std::string> run(asio::awaitable<void> press) {
        auto probe = vt.probe(ended(std::move(press), &desktop.journal));
        for (int i = 0; i < 6000 && !probe->finished; ++i)
            vt.clock.advance(std::chrono::milliseconds(10));
        if (probe->error) std::rethrow_exception(probe->error);
        return desktop.journal.lines;
    }

    static asio::awaitable<void> ended(asio::awaitable<void> press, DeckJournal* journal) {
        co_await std::move(press);
        journal->add("end");
    }
};

} // namespace velto::test
