#include "VeltoCore/base/ProcessEnvironment.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace velto {
namespace {

constexpr const char* kName = "VELTO_TEST_PROCESS_ENVIRONMENT";

std::optional<std::string> here() {
    const char* value = ::getenv(kName);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

enum class Op { set, unset, restore, take };
struct Step {
    Op op;
    std::string value;
};
struct Case {
    const char* what;
    std::optional<std::string> user;
    std::vector<Step> steps;
    std::optional<std::string> expectedHere;
    std::optional<std::string> expectedChild;
    // Taken for good: nothing puts the user's value back.
    bool taken = false;
};

TEST(ProcessEnvironmentTest, ChildrenGetTheUsersValueWhateverVeltoDidToItsOwn) {
    const Case cases[] = {
        {"set", "user", {{Op::set, "velto"}}, "velto", "user"},
        {"unset", "user", {{Op::unset, ""}}, std::nullopt, "user"},
        {"set twice keeps the first original", "user", {{Op::set, "a"}, {Op::set, "b"}}, "b", "user"},
        {"unset then set keeps the first original", "user", {{Op::unset, ""}, {Op::set, "b"}}, "b", "user"},
        {"a name the user never had", std::nullopt, {{Op::set, "velto"}}, "velto", std::nullopt},
        {"restore", "user", {{Op::set, "velto"}, {Op::restore, ""}}, "user", "user"},
        {"restore a name the user never had",
         std::nullopt,
         {{Op::set, "v"}, {Op::restore, ""}},
         std::nullopt,
         std::nullopt},
        {"restore what was never changed", "user", {{Op::restore, ""}}, "user", "user"},
        // After a restore the name is recorded afresh, from the user's value put back.
        {"set again after a restore",
         "user",
         {{Op::set, "a"}, {Op::restore, ""}, {Op::set, "b"}},
         "b",
         "user"},
        {"taken for good", "user", {{Op::take, ""}}, std::nullopt, std::nullopt, true},
        {"taken after a change", "user", {{Op::set, "a"}, {Op::take, ""}}, std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.user)
            ::setenv(kName, c.user->c_str(), 1);
        else
            ::unsetenv(kName);
        for (const Step& step : c.steps) {
            switch (step.op) {
            case Op::set:
                ProcessEnvironment::setForThisProcess(kName, step.value);
                break;
            case Op::unset:
                ProcessEnvironment::unsetForThisProcess(kName);
                break;
            case Op::restore:
                ProcessEnvironment::restoreForThisProcess(kName);
                break;
            case Op::take: {
                const auto before = here();
                EXPECT_EQ(ProcessEnvironment::takeForGood(kName), before);
                break;
            }
            }
        }
        EXPECT_EQ(here(), c.expectedHere);
        auto child = ProcessEnvironment::forChildren();
        EXPECT_EQ(child.get(kName), c.expectedChild);
        // Every other variable reaches the child as it is here, and each name once.
        EXPECT_EQ(child.get("PATH"), std::optional<std::string>(::getenv("PATH")));
        std::size_t named = 0;
        for (char** entry = child.envp(); *entry; ++entry)
            named += std::string(*entry).starts_with(std::string(kName) + "=");
        EXPECT_EQ(named, c.expectedChild ? 1u : 0u);

        ProcessEnvironment::restoreForThisProcess(kName);
        EXPECT_EQ(here(), c.taken ? std::nullopt : c.user) << "a restore puts back what the user had";
        ::unsetenv(kName);
    }
}

TEST(ProcessEnvironmentTest, ChildsOwnVariableReplacesItsNameOnly) {
    ::setenv(kName, "user", 1);
    auto child = ProcessEnvironment::forChildren();
    child.set(kName, "child");
    child.set(kName, "child again");
    EXPECT_EQ(child.get(kName), "child again");
    EXPECT_EQ(here(), "user");
    std::size_t named = 0;
    for (char** entry = child.envp(); *entry; ++entry)
        named += std::string(*entry).starts_with(std::string(kName) + "=");
    EXPECT_EQ(named, 1u);
    ::unsetenv(kName);
}

} // namespace
} // namespace velto
