#include "platform/linux/input/UinputInputInjector.h"

#include "platform/linux/input/InputBackendError.h"
#include "platform/linux/input/MacKeyMap.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/uinput.h>
#include <optional>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace velto {

namespace {

int32_t clamp32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

void writeEvent(int fd, uint16_t type, uint16_t code, int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    // A full kernel queue drops the event, as a busy device would.
    [[maybe_unused]] const auto written = ::write(fd, &event, sizeof event);
}

bool createDevice(int fd, const char* name, uint16_t product) {
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1209;
    setup.id.product = product;
    setup.id.version = 1;
    std::strncpy(setup.name, name, UINPUT_MAX_NAME_SIZE - 1);
    return ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
}

// An absolute pointer: two axes and a button, which tells it from a touch screen or a pen tablet. None when
// the kernel refuses it.
int openTablet(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    bool made = ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 && ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 &&
                ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 && ioctl(fd, UI_SET_KEYBIT, BTN_LEFT) == 0;
    for (const uint16_t axis : {uint16_t(ABS_X), uint16_t(ABS_Y)}) {
        uinput_abs_setup abs{};
        abs.code = axis;
        abs.absinfo.minimum = 0;
        abs.absinfo.maximum = UinputInputInjector::kAbsoluteMaximum;
        made = made && ioctl(fd, UI_SET_ABSBIT, axis) == 0 && ioctl(fd, UI_ABS_SETUP, &abs) == 0;
    }
    if (made && createDevice(fd, UinputInputInjector::kTabletName, 0x5646)) return fd;
    ::close(fd);
    return -1;
}

// How long the end waits for a reader to take the releases.
constexpr std::chrono::milliseconds kReleaseReadBound{250};

// Watches the event node of the device made on `fd` for a read, as from the compositor or X server that reads
// the device. Reads before the watch are not seen.
class ReadWatch {
public:
    explicit ReadWatch(int fd) {
        char name[64] = {};
        if (ioctl(fd, UI_GET_SYSNAME(sizeof name - 1), name) < 0) return;
        std::error_code error;
        const auto device = std::filesystem::path("/sys/devices/virtual/input") / name;
        for (const auto& entry : std::filesystem::directory_iterator(device, error)) {
            const std::string node = entry.path().filename().string();
            if (!node.starts_with("event")) continue;
            inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            if (inotify_ >= 0 &&
                ::inotify_add_watch(inotify_, ("/dev/input/" + node).c_str(), IN_ACCESS) < 0) {
                ::close(inotify_);
                inotify_ = -1;
            }
            break;
        }
    }
    ~ReadWatch() {
        if (inotify_ >= 0) ::close(inotify_);
    }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    // Until a reader reads the device, or `bound` has passed; the bound alone where nothing can be watched.
    void wait(std::chrono::milliseconds bound) const {
        pollfd watched{inotify_, POLLIN, 0};
        if (inotify_ >= 0)
            ::poll(&watched, 1, int(bound.count()));
        else
            std::this_thread::sleep_for(bound);
    }

private:
    int inotify_ = -1;
};

} // namespace

std::optional<int32_t> UinputInputInjector::absoluteValue(double fraction) {
    if (std::isnan(fraction)) return std::nullopt;
    return int32_t(std::lround(std::clamp(fraction, 0.0, 1.0) * kAbsoluteMaximum));
}

bool UinputInputInjector::isPresent(const std::string& path) {
    return ::access(path.c_str(), W_OK) == 0;
}

UinputInputInjector::UinputInputInjector(std::shared_ptr<HotKeyProvider> hotKeys, const std::string& path,
                                         Tuning tuning)
    : DesktopInputInjector(std::move(hotKeys), tuning) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw InputBackendError::deviceFailed("open", errno);
    auto fail = [this](const char* step) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw InputBackendError::deviceFailed(step, error);
    };
    if (ioctl(fd_, UI_SET_EVBIT, EV_KEY) < 0 || ioctl(fd_, UI_SET_EVBIT, EV_REL) < 0 ||
        ioctl(fd_, UI_SET_EVBIT, EV_SYN) < 0)
        fail("events");
    for (const int code : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES})
        if (ioctl(fd_, UI_SET_RELBIT, code) < 0) fail("axes");
    for (const int code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE})
        if (ioctl(fd_, UI_SET_KEYBIT, code) < 0) fail("buttons");
    for (const auto& entry : MacKeyMap::entries())
        if (ioctl(fd_, UI_SET_KEYBIT, int(entry.evdevCode)) < 0) fail("keys");
    for (const auto& entry : MacKeyMap::mediaKeys())
        if (ioctl(fd_, UI_SET_KEYBIT, int(entry.evdevCode)) < 0) fail("keys");

    if (!createDevice(fd_, "Velto virtual input", 0x5645)) fail("create");
    tabletFd_ = openTablet(path);
}

UinputInputInjector::~UinputInputInjector() {
    std::lock_guard lock(mutex_);
    // Events a reader has not read when the device goes are lost with it (the kernel answers its next read
    // with ENODEV), and a compositor may then keep a button down: releases are given until they are read.
    std::optional<ReadWatch> reader;
    if (holdsAnythingLocked()) reader.emplace(fd_);
    releaseEverythingLocked();
    if (reader) reader->wait(kReleaseReadBound);
    for (const int fd : {fd_, tabletFd_}) {
        if (fd < 0) continue;
        ioctl(fd, UI_DEV_DESTROY);
        ::close(fd);
    }
}

bool UinputInputInjector::aimAt(Vec2 fraction) {
    const auto x = absoluteValue(fraction.x);
    const auto y = absoluteValue(fraction.y);
    if (tabletFd_ < 0 || !x || !y) return false;
    writeEvent(tabletFd_, EV_ABS, ABS_X, *x);
    writeEvent(tabletFd_, EV_ABS, ABS_Y, *y);
    writeEvent(tabletFd_, EV_SYN, SYN_REPORT, 0);
    return true;
}

EventFlags UinputInputInjector::currentFlags() {
    std::lock_guard lock(mutex_);
    return heldModifiersLocked();
}

void UinputInputInjector::emit(uint16_t type, uint16_t code, int32_t value) {
    writeEvent(fd_, type, code, value);
    pending_ = true;
}

void UinputInputInjector::moveBy(int64_t dx, int64_t dy) {
    if (dx != 0) emit(EV_REL, REL_X, clamp32(dx));
    if (dy != 0) emit(EV_REL, REL_Y, clamp32(dy));
}

void UinputInputInjector::setButton(MouseButton button, bool down) {
    const uint16_t code = button == MouseButton::left    ? BTN_LEFT
                          : button == MouseButton::right ? BTN_RIGHT
                                                         : BTN_MIDDLE;
    emit(EV_KEY, code, down ? 1 : 0);
    flush(); // a press and its release must not share one report
}

void UinputInputInjector::setKey(uint16_t macKeyCode, bool down) {
    const auto code = MacKeyMap::evdevCode(macKeyCode);
    if (!code) return;
    emit(EV_KEY, *code, down ? 1 : 0);
    flush();
}

void UinputInputInjector::setMediaKey(uint16_t keyType, bool down) {
    const auto key = MacKeyMap::mediaKey(keyType);
    if (!key) return;
    emit(EV_KEY, key->evdevCode, down ? 1 : 0);
    flush();
}

void UinputInputInjector::wheel(int32_t vertical, int32_t horizontal) {
    // High-resolution motion for smooth scrolling, and a whole click whenever a detent fills up for
    // readers that only know the classic wheel. Horizontal is positive rightwards here.
    int32_t clicks[2] = {0, 0};
    const int32_t amounts[2] = {vertical, horizontal};
    for (int axis = 0; axis < 2; ++axis) {
        const int64_t total = int64_t(wheelResidue_[axis]) + amounts[axis];
        clicks[axis] = clamp32(total / kWheelStep);
        wheelResidue_[axis] = int32_t(total % kWheelStep);
    }
    if (vertical != 0) emit(EV_REL, REL_WHEEL_HI_RES, vertical);
    if (horizontal != 0) emit(EV_REL, REL_HWHEEL_HI_RES, clamp32(-int64_t(horizontal)));
    if (clicks[0] != 0) emit(EV_REL, REL_WHEEL, clicks[0]);
    if (clicks[1] != 0) emit(EV_REL, REL_HWHEEL, clamp32(-int64_t(clicks[1])));
}

void UinputInputInjector::wheelClicks(int32_t vertical, int32_t horizontal) {
    if (vertical != 0) {
        emit(EV_REL, REL_WHEEL_HI_RES, clamp32(int64_t(vertical) * kWheelStep));
        emit(EV_REL, REL_WHEEL, vertical);
    }
    if (horizontal != 0) {
        emit(EV_REL, REL_HWHEEL_HI_RES, clamp32(-int64_t(horizontal) * kWheelStep));
        emit(EV_REL, REL_HWHEEL, clamp32(-int64_t(horizontal)));
    }
}

void UinputInputInjector::wheelGestureBegan() {
    wheelResidue_[0] = wheelResidue_[1] = 0;
}

void UinputInputInjector::flush() {
    if (!pending_) return;
    pending_ = false;
    emit(EV_SYN, SYN_REPORT, 0);
    pending_ = false;
}

} // namespace velto
