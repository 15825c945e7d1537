#pragma once

#include "VeltoMacKit/NetworkInterfaces.h"

#include <mutex>

namespace velto::test {

// An interface list set by the test; none makes the listing fail.
class FakeNetworkInterfaces final : public NetworkInterfaces {
public:
    static InterfaceAddress ipv4(std::string name, std::string host,
                                 uint32_t flags = InterfaceAddress::up | InterfaceAddress::running) {
        return {std::move(name), flags, InterfaceAddress::Family::ipv4, std::move(host)};
    }
    // A cable-side interface with one self-assigned address.
    static std::vector<InterfaceAddress> cable(std::string name = "enx1", std::string host = "169.254.3.7") {
        return {ipv4(std::move(name), std::move(host))};
    }

    std::optional<std::vector<InterfaceAddress>> addresses() override {
        std::lock_guard lock(mutex_);
        ++calls_;
        return list_;
    }
    void set(std::optional<std::vector<InterfaceAddress>> list) {
        std::lock_guard lock(mutex_);
        list_ = std::move(list);
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<InterfaceAddress>> list_ = std::vector<InterfaceAddress>{};
    int calls_ = 0;
};

} // namespace velto::test
