#pragma once

// The machine's interfaces and addresses (NetworkPath's upInterfaces and machineAddresses), read once and
// read again only when the kernel announces a change: a non-blocking rtnetlink socket subscribed to link
// and address changes is drained on each look, so an unchanged list costs one recv and no allocation.
// Without that socket (no netlink here) every look reads the list afresh.

#include "net/NetworkPath.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velto {

class InterfaceList {
public:
    struct Snapshot {
        std::vector<NetworkPath::Interface> up;
        std::optional<std::vector<NetworkPath::InterfaceAddress>> addresses;
        // Changes whenever the list is read again.
        uint64_t generation = 0;
    };

    // Watches the network namespace of the calling thread.
    InterfaceList();
    ~InterfaceList();
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;

    // The process's list, for the namespace the process started in.
    static InterfaceList& shared();

    // The list as it stands now. Safe from any thread.
    std::shared_ptr<const Snapshot> current();

private:
    // Whether the kernel has announced a change since the last look (or cannot tell).
    bool changed();

    int netlink_ = -1;
    std::mutex mutex_;
    std::shared_ptr<const Snapshot> snapshot_;
    uint64_t generation_ = 0;
};

} // namespace velto
