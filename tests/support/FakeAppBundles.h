#pragma once

// AppBundles over a table of files set by the test.

#include "VeltoMacKit/deck/AppBundles.h"

#include <map>

namespace velto::test {

class FakeAppBundles : public AppBundles {
public:
    std::map<std::string, Bundle> files;          // by path
    std::map<std::string, std::string> installed; // identifier to path
    std::string extension = "desktop";
    // What generation() answers; none by default, as for a store that cannot tell.
    std::optional<uint64_t> changes;
    // Questions asked so far.
    int asked = 0;

    std::optional<Bundle> open(const std::string& path) override {
        ++asked;
        const auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> applicationPath(const std::string& bundleID) override {
        ++asked;
        const auto it = installed.find(bundleID);
        if (it == installed.end()) return std::nullopt;
        return it->second;
    }
    std::string applicationExtension() const override { return extension; }
    std::optional<uint64_t> generation() override { return changes; }
};

} // namespace velto::test
