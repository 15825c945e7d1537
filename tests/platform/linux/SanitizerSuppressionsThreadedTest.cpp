// The ThreadSanitizer suppressions leave GLib's and Qt's own workings out of the checks, never our code that
// runs inside them: a race of ours in a GLib callback, or on a buffer while Qt copies it, is still reported.
// Each race is made on purpose in a child process that runs with the project's suppressions file.

#include <QByteArray>
#include <atomic>
#include <cstdlib>
#include <glib.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

namespace velto {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

int racedOver = 0;
char copiedBuffer[64];

// `write` on a thread of its own, done before this returns. The flag is relaxed on purpose: it orders nothing
// for ThreadSanitizer, so what follows races with `write`.
template <typename Write> std::thread writtenElsewhere(Write write) {
    static std::atomic<bool> done;
    done.store(false, std::memory_order_relaxed);
    std::thread thread([write] {
        write();
        done.store(true, std::memory_order_relaxed);
    });
    while (!done.load(std::memory_order_relaxed))
        std::this_thread::yield();
    return thread;
}

void raceInAGlibIdleCallback() {
    std::thread other = writtenElsewhere([] { ++racedOver; });
    GMainContext* context = g_main_context_new();
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer) -> gboolean {
            ++racedOver;
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
    g_main_context_iteration(context, FALSE);
    g_main_context_unref(context);
    other.join();
    std::exit(racedOver == 2 ? 0 : 1);
}

void raceOnABufferQtCopies() {
    std::thread other = writtenElsewhere([] {
        for (char& c : copiedBuffer)
            c = 1;
    });
    const QByteArray copy(copiedBuffer, sizeof copiedBuffer);
    other.join();
    std::exit(copy.size() == sizeof copiedBuffer ? 0 : 1);
}

struct SanitizerSuppressionsThreaded : ::testing::Test {
    void SetUp() override {
        if (!kThreadSanitizer) GTEST_SKIP() << "only a ThreadSanitizer build reports races";
        // The child starts afresh (rather than forked from this threaded process) with the project's file.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* options = std::getenv("TSAN_OPTIONS");
        if (options) before_ = options;
        const std::string own =
            before_.value_or("") + " suppressions=" VELTO_TSAN_SUPPRESSIONS " halt_on_error=1 exitcode=66";
        ::setenv("TSAN_OPTIONS", own.c_str(), 1);
    }
    void TearDown() override {
        if (!kThreadSanitizer) return;
        if (before_)
            ::setenv("TSAN_OPTIONS", before_->c_str(), 1);
        else
            ::unsetenv("TSAN_OPTIONS");
    }
    std::optional<std::string> before_;
};

TEST_F(SanitizerSuppressionsThreaded, OurRacesInsideGlibAndQtCallsAreReported) {
    EXPECT_EXIT(raceInAGlibIdleCallback(), ::testing::ExitedWithCode(66), "data race");
    EXPECT_EXIT(raceOnABufferQtCopies(), ::testing::ExitedWithCode(66), "data race");
}

} // namespace
} // namespace velto
