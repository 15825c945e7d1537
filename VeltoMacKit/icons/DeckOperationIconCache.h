#pragma once

// The operation icons already drawn, by kind and lit state: each is drawn once and then handed out again.

#include "VeltoMacKit/deck/DeckOperation.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace velto {

class DeckOperationIconCache {
public:
    // The PNG of the kind in that state; drawn on first use. Safe from any thread.
    std::vector<uint8_t> pngData(DeckOperation::Kind kind, bool lit);

private:
    std::mutex mutex_;
    std::map<std::pair<DeckOperation::Kind, bool>, std::vector<uint8_t>> drawn_;
};

} // namespace velto
