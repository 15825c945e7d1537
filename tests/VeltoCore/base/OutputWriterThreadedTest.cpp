#include "VeltoCore/base/OutputWriter.h"
#include "tests/support/StalledOutput.h"

#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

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

TEST(OutputWriterThreadedTest, AReaderThatLeftIsToldOnceAndLinesAreDroppedAfterIt) {
    // As in the program, which hears of a reader that left by EPIPE, not by SIGPIPE.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::promise<void> left;
    int told = 0;
    OutputWriter::Options options;
    options.readerGone = [&] {
        if (++told == 1) left.set_value();
    };
    {
        OutputWriter writer(ends[1], options);
        ::close(ends[0]);
        writer.write("to nobody");
        EXPECT_EQ(left.get_future().wait_for(10s), std::future_status::ready);
        writer.write("after it");
        EXPECT_TRUE(writer.flush(10s));
    }
    EXPECT_EQ(told, 1);
    ::close(ends[1]);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

} // namespace
} // namespace velto
