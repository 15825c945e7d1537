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

    std::optional<Bundle> open(const std::string& path) override {
        const auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> applicationPath(const std::string& bundleID) override {
        const auto it = installed.find(bundleID);
        if (it == installed.end()) return std::nullopt;
        return it->second;
    }
    std::string applicationExtension() const override { return extension; }
};

} // namespace velto::test
