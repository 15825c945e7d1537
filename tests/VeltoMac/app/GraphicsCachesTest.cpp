// The GL driver's shader cache is kept in Velto's own cache folder and looked over at each start: a good
// cache is left to the driver, one holding what would hold the first frame (or write elsewhere) is emptied
// beneath the folder, following no link, and a folder that cannot be made or emptied has the driver's cache
// off.

#include "VeltoMac/app/GraphicsCaches.h"

#include "VeltoCore/base/ProcessEnvironment.h"
#include "tests/VeltoMac/app/PlantedFiles.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedTemporaryDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velto {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Every path below `folder`, links and pipes included, never followed.
std::vector<fs::path> pathsBelow(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        found.push_back(it->path().lexically_relative(folder));
    return found;
}

// How many descriptors this process has open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A folder of another user's (when the test may act as one), open to all, holding one file.
fs::path othersFolder(const fs::path& root) {
    const fs::path theirs = root / "theirs";
    fs::create_directories(theirs);
    std::ofstream(theirs / "kept") << "theirs\n";
    ::chmod(theirs.c_str(), 0777);
    if (test::canActAsAnotherUser()) {
        ::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser);
        ::chown((theirs / "kept").c_str(), test::kOtherUser, test::kOtherUser);
    }
    return theirs;
}

// A cache the driver wrote: its index and a few entries in folders named by their first two hex digits.
void writeCache(const fs::path& velto) {
    const fs::path cache = velto / "mesa_shader_cache";
    fs::create_directories(cache / "1f");
    fs::create_directories(cache / "a0");
    std::ofstream(cache / "index").close();
    fs::resize_file(cache / "index", 1310728);
    std::ofstream(cache / "1f" / "2e3d4c5b6a79880716253443526170f1e2d3c4b") << "compiled";
    std::ofstream(cache / "a0" / "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567") << "compiled";
    fs::permissions(velto, fs::perms::owner_all);
}

// The single-file cache (MESA_DISK_CACHE_SINGLE_FILE) as Mesa 22.3 writes it, all entries in one database,
// and the database cache of Mesa 23 and later, in parts of which one has grown to its share of a 1 GB cache.
const fs::path kSingleFile = "velto/mesa_shader_cache_sf/b6517a981e9ce4af6ee6c98a6bb95f3203833f5d/llvmpipe";
void writeDatabases(const fs::path& velto) {
    const auto sized = [](const fs::path& file, std::uintmax_t size) {
        fs::create_directories(file.parent_path());
        std::ofstream(file).close();
        fs::resize_file(file, size);
    };
    const fs::path home = velto.parent_path();
    sized(home / kSingleFile / "foz_cache.foz", 300 << 10);
    sized(home / kSingleFile / "index", 1310728);
    for (int part = 0; part < 50; ++part) {
        const fs::path folder = velto / "mesa_shader_cache_db" / ("part" + std::to_string(part));
        sized(folder / "mesa_cache.db", part == 0 ? 20 << 20 : 64 << 10);
        sized(folder / "mesa_cache.idx", 16 << 10);
    }
    fs::permissions(velto, fs::perms::owner_all);
}

enum class Outcome { used, emptied, off };

TEST(GraphicsCachesTest, TheDriversCacheIsUsedEmptiedOrTurnedOff) {
    const test::ScopedEnv noUserChoice("MESA_SHADER_CACHE_DISABLE", std::nullopt);
    using Setup = std::function<void(const fs::path& cacheHome, const fs::path& theirs)>;
    struct Case {
        const char* name;
        Setup setup;
        Outcome outcome;
        // What the one log line says, after the path it names below the cache home.
        std::string said;
    };
    const auto entry = [](const fs::path& cacheHome) {
        return cacheHome / "velto/mesa_shader_cache/1f/2e3d4c5b6a79880716253443526170f1e2d3c4b";
    };
    const auto warmWith = [&](std::function<void(const fs::path&)> plant) {
        return [=](const fs::path& cacheHome, const fs::path&) {
            writeCache(cacheHome / "velto");
            fs::remove(entry(cacheHome));
            plant(entry(cacheHome));
        };
    };
    const std::string entryName = "velto/mesa_shader_cache/1f/2e3d4c5b6a79880716253443526170f1e2d3c4b: it ";
    const std::string emptied = " - the GL shader cache was emptied";
    const std::string afresh = " - GL shaders are compiled afresh";
    const Case cases[] = {
        {"none yet", [](const fs::path&, const fs::path&) {}, Outcome::used, {}},
        {"a warm cache",
         [](const fs::path& home, const fs::path&) { writeCache(home / "velto"); },
         Outcome::used,
         {}},
        {"the database caches of other Mesa versions",
         [](const fs::path& home, const fs::path&) { writeDatabases(home / "velto"); },
         Outcome::used,
         {}},
        {"a database as a pipe",
         [](const fs::path& home, const fs::path&) {
             writeDatabases(home / "velto");
             fs::remove(home / kSingleFile / "foz_cache.foz");
             test::plantPipe(home / kSingleFile / "foz_cache.foz");
         },
         Outcome::emptied, (kSingleFile / "foz_cache.foz: it is a pipe, not a file").string() + emptied},
        {"an entry as a pipe", warmWith(test::plantPipe), Outcome::emptied,
         entryName + "is a pipe, not a file" + emptied},
        {"an entry as a link to /dev/zero", warmWith(test::plantLinkToZeroes), Outcome::emptied,
         entryName + "is a symbolic link" + emptied},
        {"an entry as a 2 GB file", warmWith(test::plantHugeFile), Outcome::emptied,
         entryName + "is larger than Velto reads" + emptied},
        {"an entry of another user's",
         [&](const fs::path& home, const fs::path&) {
             writeCache(home / "velto");
             ::chown(entry(home).c_str(), test::kOtherUser, test::kOtherUser);
         },
         Outcome::emptied, entryName + "belongs to another user" + emptied},
        {"a folder of entries as a link into another user's folder",
         [](const fs::path& home, const fs::path& theirs) {
             writeCache(home / "velto");
             fs::remove_all(home / "velto/mesa_shader_cache/a0");
             fs::create_directory_symlink(theirs, home / "velto/mesa_shader_cache/a0");
         },
         Outcome::emptied, "velto/mesa_shader_cache/a0: it is a symbolic link" + emptied},
        {"more entries than Velto's own shaders make",
         [](const fs::path& home, const fs::path&) {
             writeCache(home / "velto");
             for (int i = 0; i < 4200; ++i)
                 std::ofstream(home / "velto/mesa_shader_cache/a0" / std::to_string(i)) << "x";
         },
         Outcome::emptied,
         "velto/mesa_shader_cache/a0: it holds more entries than Velto looks over" + emptied},
        {"a pipe below more levels than are emptied",
         [&](const fs::path& home, const fs::path&) {
             warmWith(test::plantPipe)(home, {});
             fs::create_directories(home / "velto/mesa_shader_cache/a0/1/2/3/4/5/6/7/8/9");
         },
         Outcome::off, entryName + "is a pipe, not a file" + afresh},
        {"Velto's cache folder as a pipe",
         [](const fs::path& home, const fs::path&) { test::plantPipe(home / "velto"); }, Outcome::off,
         "velto: it is not a folder" + afresh},
        {"Velto's cache folder as a link into another user's folder",
         [](const fs::path& home, const fs::path& theirs) {
             fs::create_directories(home);
             fs::create_directory_symlink(theirs, home / "velto");
         },
         Outcome::off, "velto: it "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give an entry to another user.
        if (c.said.find("belongs to another user") != std::string::npos && !test::canActAsAnotherUser())
            continue;
        test::ScopedTemporaryDirectory root;
        const fs::path theirs = othersFolder(root.path());
        const fs::path home = root.path() / "cache";
        fs::create_directories(home);
        c.setup(home, theirs);
        const auto before = pathsBelow(home / "velto");
        const auto descriptors = openDescriptors();
        const GraphicsCaches caches(home);
        // Only the folder the driver is told of stays open.
        EXPECT_EQ(openDescriptors(), descriptors + (c.outcome == Outcome::off ? 0 : 1));
        const auto directory = variable("MESA_SHADER_CACHE_DIR");
        const auto disabled = variable("MESA_SHADER_CACHE_DISABLE");
        ProcessEnvironment::restoreForThisProcess("MESA_SHADER_CACHE_DIR");
        ProcessEnvironment::restoreForThisProcess("MESA_SHADER_CACHE_DISABLE");

        if (c.said.empty()) {
            EXPECT_TRUE(caches.said().empty()) << caches.said().front();
        } else {
            ASSERT_EQ(caches.said().size(), 1u);
            EXPECT_EQ(caches.said().front().rfind("cannot use " + (home / c.said).string(), 0), 0u)
                << caches.said().front();
            EXPECT_NE(caches.said().front().find(c.outcome == Outcome::off ? afresh : emptied),
                      std::string::npos)
                << caches.said().front();
        }
        EXPECT_EQ(pathsBelow(theirs), std::vector<fs::path>{"kept"});
        if (c.outcome == Outcome::off) {
            EXPECT_EQ(disabled, "true");
            EXPECT_FALSE(directory);
            continue;
        }
        EXPECT_FALSE(disabled);
        ASSERT_TRUE(directory);
        // The driver is pointed at the folder itself, through the descriptor held for it.
        struct stat reached {
        }, made{};
        ASSERT_EQ(::stat(directory->c_str(), &reached), 0) << *directory;
        ASSERT_EQ(::lstat((home / "velto").c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_mode & 07777, 0700u);
        EXPECT_EQ(std::make_pair(reached.st_dev, reached.st_ino), std::make_pair(made.st_dev, made.st_ino));
        EXPECT_EQ(pathsBelow(home / "velto"), c.outcome == Outcome::used ? before : std::vector<fs::path>{});
    }
}

TEST(GraphicsCachesTest, ACacheFolderThatCannotBeHeldTurnsTheDriversCacheOff) {
    const test::ScopedEnv noUserChoice("MESA_SHADER_CACHE_DISABLE", std::nullopt);
    test::ScopedTemporaryDirectory root;
    const fs::path theirs = othersFolder(root.path());
    const fs::path home = root.path() / "cache";
    // The user's whole cache folder leads into another user's: nothing is made there, and the driver keeps
    // no cache.
    fs::create_directory_symlink(theirs, home);
    const GraphicsCaches caches(home);
    EXPECT_EQ(variable("MESA_SHADER_CACHE_DISABLE"),
              test::canActAsAnotherUser() ? std::optional<std::string>("true") : std::nullopt);
    ProcessEnvironment::restoreForThisProcess("MESA_SHADER_CACHE_DIR");
    ProcessEnvironment::restoreForThisProcess("MESA_SHADER_CACHE_DISABLE");
    if (test::canActAsAnotherUser()) {
        EXPECT_EQ(pathsBelow(theirs), std::vector<fs::path>{"kept"});
        ASSERT_EQ(caches.said().size(), 1u);
        EXPECT_NE(caches.said().front().find(" - GL shaders are compiled afresh"), std::string::npos);
    }

    // A user who turned the driver's cache off keeps it off, and nothing is made for it.
    const test::ScopedEnv off("MESA_SHADER_CACHE_DISABLE", "1");
    const fs::path own = root.path() / "own";
    const GraphicsCaches respected(own);
    EXPECT_FALSE(fs::exists(own));
    EXPECT_FALSE(variable("MESA_SHADER_CACHE_DIR"));
    EXPECT_TRUE(respected.said().empty());
}

} // namespace
} // namespace velto
