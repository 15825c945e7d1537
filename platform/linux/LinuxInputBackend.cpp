#include "platform/linux/LinuxInputBackend.h"

#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/InputBackendError.h"
#include "platform/linux/UinputInputInjector.h"
#include "platform/linux/X11InputInjector.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace velto {

namespace {
const Logger kLog{kMacSubsystem, "poster"};
}

uint64_t UnavailableInputInjector::uptimeNanoseconds() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

std::shared_ptr<InputInjector> LinuxInputBackend::make(std::shared_ptr<HotKeyProvider> hotKeys) {
    std::string reasons;
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        try {
            auto injector = std::make_shared<X11InputInjector>(hotKeys);
            kLog(std::string("input backend: xtest on ") + display);
            return injector;
        } catch (const InputBackendError& e) {
            reasons += " · xtest " + e.description();
        }
    }
    if (UinputInputInjector::isPresent()) {
        try {
            auto injector = std::make_shared<UinputInputInjector>(hotKeys);
            kLog("input backend: uinput");
            return injector;
        } catch (const InputBackendError& e) {
            reasons += " · uinput " + e.description();
        }
    }
    kLog("input backend: none" + reasons);
    return std::make_shared<UnavailableInputInjector>();
}

} // namespace velto
