/*
 * Checks how the machine's display name is found: from the PRETTY_HOSTNAME line of machine-info
 * text, or from the kernel when that file is missing.
 */
#include "platform/linux/SystemHostName.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velto {
namespace {

TEST(SystemHostNameTest, ReadsThePrettyNameInItsShellQuoting) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // An empty quoted value gives nullopt, just as a text without the line does.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Ada's Laptop\"\nCHASSIS=laptop\n", "Ada's Laptop"},
        {"PRETTY_HOSTNAME='Work \"box\"'\n", "Work \"box\""},
        {"PRETTY_HOSTNAME=plain\n", "plain"},
        {"PRETTY_HOSTNAME=\"a \\\"quoted\\\" name\"\n", "a \"quoted\" name"},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"CHASSIS=desktop\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemHostName::prettyHostName(c.text), c.expected) << c.text;
}

TEST(SystemHostNameTest, FallsBackToTheKernelHostName) {
    char kernel[256] = {};
    // One byte is held back, so the zeroed last byte ends the string.
    ASSERT_EQ(::gethostname(kernel, sizeof kernel - 1), 0);
    SystemHostName name("/nonexistent/machine-info");
    EXPECT_EQ(name.localizedHostName(), std::string(kernel));
}

} // namespace
} // namespace velto
