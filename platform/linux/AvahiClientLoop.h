#pragma once

// One client of the Avahi daemon on Avahi's own event-loop thread, connected again whenever the daemon goes
// away and comes back. A client that lost the system bus tells the process's system bus watch, and is made
// again as soon as the watch sees the bus back.
//
// Avahi objects are only touched on that thread (in callbacks, which run with the loop's lock held) or by
// another thread holding the lock; whatever the owner hands to the rest of the program is posted to an Asio
// executor from there, so no caller ever runs inside an Avahi callback and no callback waits for a caller.

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/watch.h>
#include <cstdint>
#include <functional>
#include <memory>

namespace velto {

class SystemBusWatch;

class AvahiClientLoop {
public:
    // Called on the loop's thread, lock held, with every state the client enters. On AVAHI_CLIENT_FAILURE the
    // client is about to be freed with every object made from it: forget them, do not free them.
    using StateHandler = std::function<void(AvahiClient* client, AvahiClientState state)>;

    // Never fails for want of a daemon or a bus: the client waits for the daemon, and a client that cannot be
    // made at all is tried again every few seconds. The handler may be called before this returns.
    explicit AvahiClientLoop(StateHandler handler);
    // Stops the thread, then frees the client and everything made from it. Never call it on the loop's
    // thread.
    ~AvahiClientLoop();
    AvahiClientLoop(const AvahiClientLoop&) = delete;
    AvahiClientLoop& operator=(const AvahiClientLoop&) = delete;

    // Holds the loop's lock; never taken on the loop's thread (callbacks already hold it).
    class Lock {
    public:
        explicit Lock(const AvahiClientLoop& loop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        AvahiThreadedPoll* poll_;
    };

    // Under the lock: the current client, or null between a failure and the next connection.
    AvahiClient* client() const { return client_; }
    // Under the lock: whether objects can be made from the client now.
    bool isConnected() const;

private:
    static void onClientState(AvahiClient* client, AvahiClientState state, void* self);
    static void onReconnect(AvahiTimeout* timeout, void* self);
    void connect();
    void scheduleReconnect(int seconds);

    StateHandler handler_;
    // Set before the thread starts, never changed.
    const std::shared_ptr<SystemBusWatch> busWatch_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiTimeout* reconnect_ = nullptr;
    AvahiClient* client_ = nullptr;
    bool started_ = false;
    bool stopping_ = false;
    bool unreachableLogged_ = false;
    uint64_t busListener_ = 0;
};

} // namespace velto
