#pragma once

// A MenuTitleLookup that answers from a table set by the test and counts its questions.

#include "VeltoMacKit/deck/MenuTitleLookup.h"

#include <map>
#include <utility>

namespace velto::test {

class FakeMenuTitleLookup : public MenuTitleLookup {
public:
    // What the app's menu shows for the item `item`; unset items answer none.
    void show(const std::string& bundleID, const std::string& item, std::string title) {
        titles_[{bundleID, item}] = std::move(title);
    }
    int questions() const { return questions_; }

    std::optional<std::string> presentTitle(const DeckMenuAction& action,
                                            const std::string& bundleID) override {
        ++questions_;
        const auto it = titles_.find({bundleID, action.item.str()});
        if (it == titles_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::pair<std::string, std::string>, std::string> titles_;
    int questions_ = 0;
};

} // namespace velto::test
