/*
 * Checks how InstalledApps builds and searches its application list. One test scans a fake Folders
 * that returns a fixed vector; the other filters a fixed list by a table of queries. Both compare
 * through names(), which keeps the order.
 */
#include "VeltoMacKit/surfaces/InstalledApps.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

using App = InstalledApps::App;

class ListedFolders final : public InstalledApps::Folders {
public:
    std::vector<App> listed;
    std::vector<App> applications() override { return listed; }
};

std::vector<std::string> names(const std::vector<App>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps)
        out.push_back(a.name);
    return out;
}

TEST(InstalledAppsTest, ScanKeepsTheFirstOfAnIdentifierAndSortsByName) {
    ListedFolders folders;
    folders.listed = {
        {"/user/editor.desktop", "editor", "Editor"},
        {"/user/tool10.desktop", "tool10", "Tool 10"},
        {"/system/editor.desktop", "editor", "System Editor"},
        {"/system/tool2.desktop", "tool2", "Tool 2"},
        {"/system/archive.desktop", "archive", "archive manager"},
    };
    const auto apps = InstalledApps::scan(folders);
    // Plain byte order would put "Editor" before "archive manager" and "Tool 10" before "Tool 2".
    EXPECT_EQ(names(apps), (std::vector<std::string>{"archive manager", "Editor", "Tool 2", "Tool 10"}));
    // The /user path shows that the entry listed first won over the /system one.
    EXPECT_EQ(apps[1].url, "/user/editor.desktop");
}

TEST(InstalledAppsTest, FilterByName) {
    const std::vector<App> apps = {
        {"/a", "org.example.Resume", "Résumé Builder"},
        {"/b", "org.example.Notes", "Notes"},
        {"/c", "org.example.Cafe", "Cafe"},
    };
    struct Case {
        const char* query;
        std::vector<std::string> found;
    };
    // Surrounding spaces and tabs are dropped but a newline is not, accents and case are ignored,
    // and identifiers are not searched.
    const Case cases[] = {
        {"", {"Résumé Builder", "Notes", "Cafe"}},
        {" \t ", {"Résumé Builder", "Notes", "Cafe"}},
        {"  notes ", {"Notes"}},
        {"RESUME", {"Résumé Builder"}},
        {"café", {"Cafe"}},
        {"e", {"Résumé Builder", "Notes", "Cafe"}},
        {"notes\n", {}},
        {"org.example", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(InstalledApps::filter(apps, c.query)), c.found) << '"' << c.query << '"';
}

} // namespace
} // namespace velto
