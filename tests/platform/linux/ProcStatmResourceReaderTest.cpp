/*
 * Checks ProcStatmResourceReader on the running process, where memory and processor time must be
 * plausible, and on small written files, where the footprint can be computed exactly.
 */
#include "platform/linux/ProcStatmResourceReader.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace velto {
namespace {

TEST(ProcStatmResourceReaderTest, ReadsThisProcess) {
    ProcStatmResourceReader reader;
    const auto before = reader.footprintBytes();
    ASSERT_TRUE(before);
    EXPECT_GT(*before, 0);
    // 64 MiB touched and kept: the footprint must show it.
    std::vector<char> block(64 << 20, 1);
    // The vector's fill value writes to every page, so the memory is resident and not merely
    // reserved.
    const auto after = reader.footprintBytes();
    ASSERT_TRUE(after);
    // 4 MiB less than was allocated, as other pages of the process may be given back meanwhile.
    EXPECT_GE(*after - *before, 60 << 20);
    EXPECT_EQ(block[12345], 1);
    const auto cpu = reader.cpuSeconds();
    ASSERT_TRUE(cpu);
    EXPECT_GT(*cpu, 0);
}

TEST(ProcStatmResourceReaderTest, FileContentsAndFailures) {
    const auto dir = std::filesystem::temp_directory_path() / ("velto-statm-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto write = [&](const char* name, const char* text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };
    const long page = ::sysconf(_SC_PAGESIZE);
    // The second field minus the third, in pages: 300 - 100 = 200, times the page size.
    EXPECT_EQ(ProcStatmResourceReader(write("good", "1000 300 100 5 0 200 0\n")).footprintBytes(),
              200 * page);
    EXPECT_FALSE(ProcStatmResourceReader(write("bad", "1000 x 100\n")).footprintBytes());
    // An unparsable, empty or absent file gives no value rather than zero.
    EXPECT_FALSE(ProcStatmResourceReader(write("empty", "")).footprintBytes());
    EXPECT_FALSE(ProcStatmResourceReader((dir / "absent").string()).footprintBytes());
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace velto
