#include "VeltoMacKit/actions/MediaKeyPoster.h"

namespace velto {

MediaKeyPoster::MediaKeyPoster(std::shared_ptr<InputInjector> injector)
    : injector_(std::move(injector)) {}

SystemDefinedEvent MediaKeyPoster::event(DeckMediaKey key, bool down) {
    const int64_t state = down ? SystemDefinedEvent::kKeyDown : SystemDefinedEvent::kKeyUp;
    SystemDefinedEvent e;
    e.subtype = SystemDefinedEvent::kMediaKeySubtype;
    e.modifierFlags = uint64_t(state);
    e.data1 = (int64_t(key) << 16) | state;
    e.data2 = -1;
    e.timestampNanoseconds = 0;
    return e;
}

bool MediaKeyPoster::post(DeckMediaKey key) {
    if (!injector_ || !injector_->canPostMediaKey(uint16_t(key))) return false;
    injector_->post(event(key, true));
    injector_->post(event(key, false));
    return true;
}

} // namespace velto
