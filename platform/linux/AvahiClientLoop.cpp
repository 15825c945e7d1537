#include "platform/linux/AvahiClientLoop.h"

#include "VeltoCore/base/CloseOnExec.h"
#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/dbus/SystemBusWatch.h"

#include <avahi-common/error.h>
#include <avahi-common/timeval.h>
#include <new>
#include <string>
#include <unistd.h>

namespace velto {
namespace {

const Logger kLog{kNetSubsystem, "discovery"};

constexpr int kRetrySeconds = 5;

} // namespace

AvahiClientLoop::AvahiClientLoop(StateHandler handler)
    : handler_(std::move(handler))
    , busWatch_(SystemBusWatch::processWatch()) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) throw std::bad_alloc();
    // Avahi makes its wake-up pipe without close-on-exec, and says nothing of its descriptors.
    setCloseOnExecFrom(STDERR_FILENO + 1);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    reconnect_ = api->timeout_new(api, nullptr, &AvahiClientLoop::onReconnect, this);
    // The thread is not running yet, so nothing else touches the client while it is made.
    connect();
    started_ = avahi_threaded_poll_start(poll_) == 0;
    if (!started_) kLog("avahi: could not start the event loop thread");
    // The bus back: a client that could not be made without it is made now rather than at its next retry.
    if (busWatch_ && started_)
        busListener_ = busWatch_->listen([this](SystemBusWatch::State state) {
            if (state != SystemBusWatch::State::up) return;
            Lock lock(*this);
            if (!stopping_ && !client_) scheduleReconnect(0);
        });
}

AvahiClientLoop::~AvahiClientLoop() {
    // Waits for a call of the listener in progress, which takes the loop's lock: before the thread stops.
    if (busListener_) busWatch_->unlisten(busListener_);
    if (started_) avahi_threaded_poll_stop(poll_);
    // The thread has ended: nothing runs concurrently with the frees below.
    stopping_ = true;
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    if (reconnect_) api->timeout_free(reconnect_);
    avahi_threaded_poll_free(poll_);
}

AvahiClientLoop::Lock::Lock(const AvahiClientLoop& loop)
    : poll_(loop.poll_) {
    avahi_threaded_poll_lock(poll_);
}

AvahiClientLoop::Lock::~Lock() {
    avahi_threaded_poll_unlock(poll_);
}

bool AvahiClientLoop::isConnected() const {
    if (!client_) return false;
    const AvahiClientState state = avahi_client_get_state(client_);
    return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
           state == AVAHI_CLIENT_S_COLLISION;
}

void AvahiClientLoop::connect() {
    int error = 0;
    // With NO_FAIL a missing daemon is waited for; only a missing bus makes this fail.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                           &AvahiClientLoop::onClientState, this, &error);
    if (client) {
        client_ = client;
        unreachableLogged_ = false;
        // Made on a bus taken as away: it is back.
        if (busWatch_) busWatch_->connectionMade();
        return;
    }
    if (!unreachableLogged_) {
        kLog(std::string("avahi: the service daemon cannot be reached (") + avahi_strerror(error) +
             ") - trying again");
        unreachableLogged_ = true;
    }
    scheduleReconnect(kRetrySeconds);
}

void AvahiClientLoop::scheduleReconnect(int seconds) {
    if (!reconnect_) return;
    struct timeval when;
    avahi_elapse_time(&when, unsigned(seconds) * 1000, 0);
    avahi_threaded_poll_get(poll_)->timeout_update(reconnect_, &when);
}

void AvahiClientLoop::onClientState(AvahiClient* client, AvahiClientState state, void* self) {
    auto* loop = static_cast<AvahiClientLoop*>(self);
    if (loop->stopping_) return;
    loop->client_ = client;
    loop->handler_(client, state);
    if (state != AVAHI_CLIENT_FAILURE) return;
    const int error = avahi_client_errno(client);
    // The client's connection to the system bus ended: the watch asks whether the bus went.
    if (error == AVAHI_ERR_DISCONNECTED)
        if (loop->busWatch_) loop->busWatch_->connectionEnded("Avahi's client", avahi_strerror(error));
    kLog(std::string("avahi: lost the service daemon (") + avahi_strerror(error) + ") - waiting for it");
    // Freeing a client from inside its own callback is unsafe; the timer does it from the loop.
    loop->scheduleReconnect(0);
}

void AvahiClientLoop::onReconnect(AvahiTimeout* timeout, void* self) {
    auto* loop = static_cast<AvahiClientLoop*>(self);
    avahi_threaded_poll_get(loop->poll_)->timeout_update(timeout, nullptr);
    if (loop->client_) avahi_client_free(loop->client_);
    loop->client_ = nullptr;
    loop->connect();
}

} // namespace velto
