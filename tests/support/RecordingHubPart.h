#pragma once

// What every stand-in for a hub part's context does alike: it owns the anchor the part's detached work holds
// (reset it to make that work find the hub gone) and records the notices and log lines the part sends.

#include "VeltoMacKit/hub/HubPart.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velto::test {

template <class Context>
struct RecordingHubPart : Context {
    std::shared_ptr<void> owner() override { return anchor; }
    void notify(HubProperty property) override { notices.push_back(property); }
    void log(std::string_view text) override { lines.emplace_back(text); }

    bool logged(std::string_view line) const { return std::ranges::count(lines, line) > 0; }
    size_t noticesOf(HubProperty property) const { return size_t(std::ranges::count(notices, property)); }

    std::shared_ptr<int> anchor = std::make_shared<int>();
    std::vector<HubProperty> notices;
    std::vector<std::string> lines;
};

} // namespace velto::test
