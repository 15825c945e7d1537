// One copy per state folder by what the folder is, whatever path, link or environment names it: the user's
// state folder a link of the user's own (as dotfile managers make it), reached through another link, from
// copies with the same runtime folder, different ones or none, on no session bus, one or two.

#include "VeltoMac/app/SingleInstance.h"
#include "tests/VeltoMac/app/AppTestEnvironment.h"
#include "tests/VeltoMac/app/UserFolders.h"
#include "tests/support/PrivateDBus.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace velto {
namespace {

namespace fs = std::filesystem;

// A home whose state folder is a link to a folder of the user's own, and two more ways to reach it: the
// state home through a link, and the home itself through one.
struct LinkedHome {
    explicit LinkedHome(const fs::path& root)
        : root(root) {
        fs::create_directories(dotfiles);
        fs::permissions(root / "dotfiles", fs::perms::owner_all);
        fs::permissions(dotfiles, fs::perms::owner_all);
        fs::create_directories(stateHome);
        fs::create_directory_symlink(dotfiles, stateHome / "velto");
        fs::create_directory_symlink(stateHome, root / "statelink");
        fs::create_directory_symlink(root, root / "homelink");
        for (const auto& runtime : {root / "run", root / "run2"}) {
            fs::create_directories(runtime);
            fs::permissions(runtime, fs::perms::owner_all);
        }
    }
    fs::path root;
    fs::path dotfiles = root / "dotfiles" / "velto";
    fs::path stateHome = root / ".local" / "state";
};

// The state folder as each spelling reaches it.
enum class Spelling { plain, stateHomeThroughALink, homeThroughALink };

fs::path folderAs(const LinkedHome& home, Spelling spelling) {
    switch (spelling) {
    case Spelling::plain:
        return home.stateHome / "velto";
    case Spelling::stateHomeThroughALink:
        return home.root / "statelink" / "velto";
    case Spelling::homeThroughALink:
        return home.root / "homelink" / ".local" / "state" / "velto";
    }
    return {};
}

// Where each copy's runtime folder is.
enum class Runtime { shared, another, none };

std::optional<fs::path> runtimeOf(const LinkedHome& home, Runtime runtime) {
    switch (runtime) {
    case Runtime::shared:
        return home.root / "run";
    case Runtime::another:
        return home.root / "run2";
    case Runtime::none:
        return std::nullopt;
    }
    return std::nullopt;
}

struct Case {
    const char* name;
    Spelling later;
    Runtime first;
    Runtime second;
};

const Case kCases[] = {
    {"the state home through a link", Spelling::stateHomeThroughALink, Runtime::shared, Runtime::shared},
    {"the home through a link", Spelling::homeThroughALink, Runtime::shared, Runtime::shared},
    {"different runtime folders", Spelling::stateHomeThroughALink, Runtime::shared, Runtime::another},
    {"the later without a runtime folder", Spelling::homeThroughALink, Runtime::shared, Runtime::none},
    {"the first without a runtime folder", Spelling::stateHomeThroughALink, Runtime::none, Runtime::shared},
    {"neither with a runtime folder", Spelling::homeThroughALink, Runtime::none, Runtime::none},
};

// The lock's name in the runtime folder is the same for every spelling of one folder, a trailing slash and
// a way up and back among them, and another for another folder.
TEST(StateFolderIdentityTest, EverySpellingOfOneFolderNamesOneLock) {
    test::ScopedTemporaryDirectory temp;
    const LinkedHome home(temp.path());
    const std::string named = SingleInstance::runtimeLockName(folderAs(home, Spelling::plain));
    for (const fs::path& spelled :
         {folderAs(home, Spelling::stateHomeThroughALink), folderAs(home, Spelling::homeThroughALink),
          fs::path(folderAs(home, Spelling::plain).string() + "/"), home.dotfiles,
          home.stateHome / ".." / "state" / "velto"}) {
        SCOPED_TRACE(spelled);
        EXPECT_EQ(SingleInstance::runtimeLockName(spelled), named);
    }
    fs::create_directories(temp.path() / "other");
    EXPECT_NE(SingleInstance::runtimeLockName(temp.path() / "other"), named);
}

// Two copies on the linked state folder, the later one naming it another way: the later one gives way to
// the first and hands over to it, and nothing of Velto's is kept through the link.
TEST(StateFolderIdentityTest, ALinkedStateFolderKeepsOneCopyWhateverNamesIt) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::ScopedTemporaryDirectory temp;
        const LinkedHome home(temp.path());
        SingleInstance first(std::nullopt, folderAs(home, Spelling::plain), nullptr, {},
                             runtimeOf(home, c.first));
        int activations = 0;
        QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
        ASSERT_TRUE(first.claim()) << first.problem().toStdString();
        EXPECT_TRUE(first.problem().isEmpty()) << first.problem().toStdString();
        SingleInstance later(std::nullopt, folderAs(home, c.later), nullptr, {}, runtimeOf(home, c.second));
        EXPECT_FALSE(later.claim());
        EXPECT_TRUE(later.heldElsewhere());
        EXPECT_TRUE(later.handOver({"velto-mac"}));
        EXPECT_TRUE(test::spinUntil([&] { return activations == 1; }));
        EXPECT_TRUE(fs::is_empty(home.dotfiles)) << "kept through the link";
    }
}

// The same with the real program, named through the environment as a user's session names it, on no
// session bus, on one, and each copy on a bus of its own.
TEST(StateFolderIdentityTest, TheProgramRunsOnceOnALinkedStateFolderWhateverNamesIt) {
    VELTO_REQUIRE_DISPLAY();
    enum class Buses { none, one, two };
    struct ProgramCase {
        Case copies;
        Buses buses;
    };
    const ProgramCase cases[] = {
        {kCases[0], Buses::none}, {kCases[1], Buses::none}, {kCases[2], Buses::none},
        {kCases[3], Buses::none}, {kCases[0], Buses::two},  {kCases[2], Buses::two},
        {kCases[3], Buses::one},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copies.name);
        SCOPED_TRACE(c.buses == Buses::none ? "no bus" : c.buses == Buses::one ? "one bus" : "two buses");
        test::ScopedTemporaryDirectory temp;
        const LinkedHome home(temp.path());
        const test::UserFolders user(temp.path());
        std::unique_ptr<test::PrivateDBus> buses[2];
        if (c.buses != Buses::none) {
            buses[0] = std::make_unique<test::PrivateDBus>();
            buses[1] = c.buses == Buses::two ? std::make_unique<test::PrivateDBus>() : nullptr;
            if (!buses[0]->isRunning()) GTEST_SKIP() << buses[0]->failure();
        }
        // Each copy's environment: how it names the state folder, its runtime folder and its bus.
        const auto environment = [&](Spelling spelling, Runtime runtime, int bus) {
            return [&, spelling, runtime, bus](QProcessEnvironment& env) {
                env.insert("HOME", QString::fromStdString(home.root.string()));
                env.insert("XDG_STATE_HOME", QString::fromStdString(home.stateHome.string()));
                if (spelling == Spelling::stateHomeThroughALink)
                    env.insert("XDG_STATE_HOME", QString::fromStdString((home.root / "statelink").string()));
                if (spelling == Spelling::homeThroughALink) {
                    env.insert("HOME", QString::fromStdString((home.root / "homelink").string()));
                    env.remove("XDG_STATE_HOME");
                }
                if (const auto folder = runtimeOf(home, runtime))
                    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder->string()));
                else
                    env.remove("XDG_RUNTIME_DIR");
                const auto& on = buses[bus] ? buses[bus] : buses[0];
                if (on) env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(on->address()));
            };
        };
        QProcess first, second;
        const auto firstReady = temp.path() / "first-ready", secondReady = temp.path() / "second-ready";
        user.start(first, firstReady, {}, environment(Spelling::plain, c.copies.first, 0));
        ASSERT_TRUE(test::waitForReadyFile(first, firstReady)) << first.readAllStandardError().toStdString();
        user.start(second, secondReady, {}, environment(c.copies.later, c.copies.second, 1));
        EXPECT_TRUE(
            test::spinUntil([&] { return second.state() == QProcess::NotRunning || fs::exists(secondReady); },
                            test::kProgramStartMs));
        EXPECT_FALSE(fs::exists(secondReady)) << "the second copy runs beside the first";
        test::stop(second);
        const std::string said = second.readAllStandardError().toStdString();
        EXPECT_EQ(second.exitCode(), 0) << said;
        EXPECT_NE(said.find("it was brought to the front"), std::string::npos) << said;
        EXPECT_EQ(first.state(), QProcess::Running);
        test::stop(first);
        EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
        EXPECT_TRUE(fs::is_empty(home.dotfiles)) << "kept through the link";
    }
}

} // namespace
} // namespace velto
