#include "VeltoCore/base/OutputWriter.h"
#include "tests/support/StalledOutput.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::StalledOutput;

TEST(OutputWriterThreadedTest, AReaderThatTakesNothingHoldsUpNeitherTheWriterNorItsStop) {
    struct Case {
        const char* name;
        StalledOutput (*make)();
    };
    const Case cases[] = {{"a pipe nobody reads", StalledOutput::pipe},
                          {"a terminal paused with Ctrl-S", StalledOutput::terminal}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StalledOutput output = c.make();
        ASSERT_GE(output.writing, 0);
        output.stall();
        const int sharedFlags = ::fcntl(output.writing, F_GETFL);
        OutputWriter::Options options;
        options.capacity = 64;
        options.stopWait = 200ms;
        auto writer = std::make_unique<OutputWriter>(output.writing, options);
        // The description shared with the parent (a shell's terminal) keeps its flags.
        EXPECT_EQ(::fcntl(output.writing, F_GETFL), sharedFlags);

        auto writing = std::async(std::launch::async, [&] {
            for (int i = 0; i < 1000; ++i)
                writer->write("line " + std::to_string(i));
        });
        ASSERT_EQ(writing.wait_for(10s), std::future_status::ready) << "a write waited for the reader";

        // The reader takes again: what fit went out in order, then how much did not, then what came next.
        output.resume();
        auto reading = std::async(std::launch::async, [&] { return StalledOutput::readAll(output.reading); });
        EXPECT_TRUE(writer->flush(10s));
        writer->write("after");
        EXPECT_TRUE(writer->flush(10s));
        const std::string out = reading.get();
        const auto firstLine = out.find("line 0\n");
        ASSERT_NE(firstLine, std::string::npos) << out;
        EXPECT_NE(out.find("line 1\n", firstLine), std::string::npos) << out;
        EXPECT_NE(out.find(" lines dropped here: the output was not read in time)\nafter\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("line 999\n"), std::string::npos) << out;

        // Stalled again, with a line waiting: the stop lets it go after its wait.
        output.stall();
        writer->write("never read");
        auto stopping = std::async(std::launch::async, [&] { writer.reset(); });
        EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready) << "the stop waited for the reader";
        ::close(output.reading);
        ::close(output.writing);
    }
}

// Only a reader that left (a broken pipe) is told as one; an output that cannot be written (a full disk, a
// descriptor that was never open) is told as a failure with its error. Either is told once, and the lines
// after it are dropped.
TEST(OutputWriterThreadedTest, AReaderThatLeftAndAnOutputThatFailsAreToldOnceApart) {
    // As in the program, which hears of a reader that left by EPIPE, not by SIGPIPE.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    struct Case {
        const char* name;
        // The descriptor to write to, and what to close once the test is done; -1 for nothing.
        std::function<std::pair<int, int>()> open;
        int failure; // 0: the reader left
    };
    const Case cases[] = {
        {"a reader that left",
         [] {
             int ends[2] = {-1, -1};
             EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
             ::close(ends[0]);
             return std::pair{ends[1], ends[1]};
         },
         0},
        {"a full disk",
         [] {
             const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
             return std::pair{full, full};
         },
         ENOSPC},
        {"a descriptor that was never open",
         [] {
             // A number nothing holds now; the writer must not write to what takes it later.
             const int spare = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
             ::close(spare);
             return std::pair{spare, -1};
         },
         EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [fd, toClose] = c.open();
        ASSERT_GE(fd, 0);
        std::promise<void> told;
        std::atomic<int> gone{0}, failures{0}, error{0};
        OutputWriter::Options options;
        options.readerGone = [&] {
            if (++gone == 1) told.set_value();
        };
        options.failed = [&](int e) {
            error = e;
            if (++failures == 1) told.set_value();
        };
        {
            OutputWriter writer(fd, options);
            // What takes the spare number meanwhile is not written to.
            const int later = c.failure == EBADF ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
            writer.write("to nobody");
            EXPECT_EQ(told.get_future().wait_for(10s), std::future_status::ready);
            writer.write("after it");
            EXPECT_TRUE(writer.flush(10s));
            if (later >= 0) ::close(later);
        }
        EXPECT_EQ(gone, c.failure == 0 ? 1 : 0);
        EXPECT_EQ(failures, c.failure == 0 ? 0 : 1);
        EXPECT_EQ(error, c.failure);
        if (toClose >= 0) ::close(toClose);
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
}

} // namespace
} // namespace velto
