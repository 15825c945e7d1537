#pragma once

// A link session over a recording poster, a hand-set session clock and virtual time for swipe walks, with
// the pointer switches cleared unless a test sets them.

#include "VeltoCore/base/TimestampSource.h"
#include "input/LinkSession.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/FakeHotKeyProvider.h"
#include "tests/support/RecordingPointerPosting.h"
#include "tests/support/VirtualTime.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>

namespace velto::test {

// Sets or clears environment variables and restores them afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class FakeOverlay : public MissionControlOverlay {
public:
    bool isOnScreen() override { return showing; }
    bool showing = false;
};

class LinkSessionTest : public ::testing::Test {
protected:
    static constexpr int64_t kSecond = 1'000'000'000;
    static constexpr int64_t kMs = 1'000'000;

    LinkSessionTest() {
        for (const char* name : {"VELTO_RAW_POINTER", "VELTO_NO_UPSAMPLE", "VELTO_LEGACY_CURVE"})
            environment.set(name, std::nullopt);
    }

    // Builds the session with the environment as it stands.
    void makeSession(std::shared_ptr<PointerPosting> poster = nullptr) {
        LinkSession::Desktop desktop;
        desktop.shortcuts = SystemShortcut(hotKeys);
        desktop.overlay = overlay;
        desktop.walks = {vt.io.get_executor(),
                         std::shared_ptr<SleepClock>(std::shared_ptr<void>{}, &vt.clock)};
        session = std::make_unique<LinkSession>(
            poster ? poster : posting, clock, [this](const std::string& line) { traceLines.push_back(line); },
            desktop);
    }

    void advance(int64_t nanoseconds) { clock->advance(nanoseconds); }
    double seconds() const { return double(clock->nanoseconds()) / 1e9; }

    static PointerFrame frame(uint32_t generation, std::vector<PointerSample> samples,
                              ButtonMask buttons = {}, ModifierMask modifiers = {},
                              PressCounters counters = {}) {
        return {generation, std::move(samples), buttons, modifiers, counters};
    }

    ScopedEnvironment environment;
    ScopedLogCapture logs;
    VirtualTime vt;
    std::shared_ptr<ManualTimestampSource> clock = std::make_shared<ManualTimestampSource>(100 * kSecond);
    std::shared_ptr<RecordingPointerPosting> posting = std::make_shared<RecordingPointerPosting>();
    std::shared_ptr<FakeHotKeyProvider> hotKeys = std::make_shared<FakeHotKeyProvider>();
    std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
    std::vector<std::string> traceLines;
    std::unique_ptr<LinkSession> session;
};

} // namespace velto::test
