// The README's command line table against what the real program's --help lists: an option added to the
// program and not to the table, or one left in the table after the program dropped it, fails here.

#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace velto {
namespace {

// Each line of the help that starts, after its indent, with an option.
std::set<std::string> optionsListed(const std::string& help) {
    static const std::regex option(R"(^\s+(--[a-z][a-z-]*))");
    std::set<std::string> found;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
        if (std::smatch match; std::regex_search(line, match, option)) found.insert(match[1]);
    return found;
}

// The first cell of each row of the "## Command line" section's table: "| `--option ARGUMENT` | ...".
std::set<std::string> optionsInTable(const std::string& readme) {
    static const std::regex row(R"(^\|\s*`(--[a-z][a-z-]*))");
    std::set<std::string> found;
    std::istringstream lines(readme);
    bool inSection = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("## ")) inSection = line == "## Command line";
        if (std::smatch match; inSection && std::regex_search(line, match, row)) found.insert(match[1]);
    }
    return found;
}

TEST(CommandLineDocumentedTest, TheReadmeTableNamesEveryOptionOfHelpAndNoOther) {
    QProcess program;
    program.start(VELTO_APP_PROGRAM, {"--help"});
    ASSERT_TRUE(program.waitForFinished(30000));
    ASSERT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    const std::set<std::string> listed = optionsListed(program.readAllStandardOutput().toStdString());
    ASSERT_FALSE(listed.empty()) << "no option read from velto-mac --help";

    const std::string readme = test::readWholeFile(VELTO_README);
    ASSERT_FALSE(readme.empty()) << VELTO_README;
    const std::set<std::string> named = optionsInTable(readme);
    for (const auto& option : listed)
        EXPECT_TRUE(named.contains(option))
            << option << " is listed by velto-mac --help but not in README.md's command line table";
    // --help itself is the one the help does not list.
    for (const auto& option : named)
        EXPECT_TRUE(listed.contains(option) || option == "--help")
            << option << " is in README.md's command line table but velto-mac --help does not list it";
}

} // namespace
} // namespace velto
