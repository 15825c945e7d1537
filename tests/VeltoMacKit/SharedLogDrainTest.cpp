#include "VeltoMacKit/SharedLogDrain.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(SharedLogDrainTest, TheHomeFolderIsWrittenAsATilde) {
    struct Row {
        const char* path;
        const char* home;
        const char* expected;
    };
    const Row rows[] = {
        {"/home/ada/.local/state/velto/phone-stream.log", "/home/ada",
         "~/.local/state/velto/phone-stream.log"},
        {"/home/ada/.local/state/velto/phone-stream.log", "/home/ada/",
         "~/.local/state/velto/phone-stream.log"},
        {"/home/adam/log", "/home/ada", "/home/adam/log"},
        {"/srv/state/velto/phone-stream.log", "/home/ada", "/srv/state/velto/phone-stream.log"},
        {"/var/log/x", "/", "/var/log/x"},
        {"/var/log/x", "", "/var/log/x"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SharedLogDrain::homeRelative(row.path, row.home), row.expected)
            << row.path << " " << row.home;
}

} // namespace
} // namespace velto
