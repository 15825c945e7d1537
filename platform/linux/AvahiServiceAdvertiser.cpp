#include "platform/linux/AvahiServiceAdvertiser.h"

#include "VeltoCore/base/VeltoLog.h"
#include "platform/linux/AvahiClientLoop.h"
#include "platform/linux/AvahiTxt.h"

#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <optional>

namespace velto {
namespace {

const Logger kLog{kNetSubsystem, "discovery"};

// Enough for any real network; a name that keeps colliding is given up rather than renamed forever.
constexpr int kMaxRenames = 32;

std::string avahiError(AvahiClient* client) {
    return client ? avahi_strerror(avahi_client_errno(client)) : "no client";
}

// The callback target, shared with the posted calls so that they can outlive the advertiser.
struct RegistrationOutbox {
    std::mutex mutex;
    std::function<void(bool)> callback;
};

} // namespace

struct AvahiServiceAdvertiser::Impl {
    explicit Impl(boost::asio::any_io_executor executor)
        : strand(boost::asio::make_strand(std::move(executor))) {
        loop = std::make_unique<AvahiClientLoop>(
            [this](AvahiClient* client, AvahiClientState state) { onClientState(client, state); });
    }

    ~Impl() {
        // The loop first: its thread stops and the client goes, taking the group with it.
        loop.reset();
    }

    // Everything below runs under the loop's lock.

    void onClientState(AvahiClient* client, AvahiClientState state) {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (wanted) publish(client);
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The host name is being (re)registered: services go back up once the client runs again.
            if (group) avahi_entry_group_reset(group);
            setRegistered(false);
            break;
        case AVAHI_CLIENT_FAILURE:
            group = nullptr; // freed with the client
            setRegistered(false);
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
        static_cast<Impl*>(self)->groupState(g, state);
    }

    void groupState(AvahiEntryGroup* g, AvahiEntryGroupState state) {
        if (g != group) return;
        AvahiClient* client = avahi_entry_group_get_client(g);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            setRegistered(true);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            setRegistered(false);
            if (!rename()) {
                avahi_entry_group_reset(group);
                break;
            }
            publish(client);
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            kLog("avahi: advertising \"" + name + "\" failed (" + avahiError(client) + ")");
            avahi_entry_group_reset(group);
            setRegistered(false);
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    bool rename() {
        if (++renames > kMaxRenames) {
            kLog("avahi: no free name for \"" + wanted->name + "\" - not advertising");
            return false;
        }
        char* alternative = avahi_alternative_service_name(name.c_str());
        const std::string previous = name;
        name = alternative ? alternative : name;
        avahi_free(alternative);
        kLog("avahi: the name \"" + previous + "\" is taken - advertising as \"" + name + "\"");
        return true;
    }

    AvahiProtocol protocol() const { return wanted->ipv4Only ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC; }

    // Puts `wanted` up under `name`, withdrawing whatever the group held. A service that cannot be added
    // leaves the group empty rather than half built.
    void publish(AvahiClient* client) {
        if (!group) {
            group = avahi_entry_group_new(client, &Impl::onGroupState, this);
            if (!group) {
                kLog("avahi: cannot advertise (" + avahiError(client) + ")");
                return;
            }
        } else if (!avahi_entry_group_is_empty(group)) {
            avahi_entry_group_reset(group);
        }
        setRegistered(false);
        const AvahiStringListPtr txt = toAvahiStringList(wanted->txt);
        int result = AVAHI_ERR_COLLISION;
        while (result == AVAHI_ERR_COLLISION) {
            result = avahi_entry_group_add_service_strlst(
                group, AVAHI_IF_UNSPEC, protocol(), AvahiPublishFlags(0), name.c_str(), wanted->type.c_str(),
                nullptr, nullptr, wanted->port, txt.get());
            if (result == AVAHI_ERR_COLLISION && !rename()) break;
        }
        if (result >= 0) result = avahi_entry_group_commit(group);
        if (result < 0) {
            kLog("avahi: cannot advertise \"" + name + "\" (" + avahi_strerror(result) + ")");
            avahi_entry_group_reset(group);
        }
    }

    void setRegistered(bool value) {
        if (value == registered) return;
        registered = value;
        boost::asio::post(strand, [outbox = outbox, value] {
            std::function<void(bool)> callback;
            {
                std::lock_guard lock(outbox->mutex);
                callback = outbox->callback;
            }
            if (callback) callback(value);
        });
    }

    bool canUpdateInPlace(const AdvertisedService& next) const {
        if (!wanted || !group || wanted->name != next.name || wanted->type != next.type ||
            wanted->port != next.port || wanted->ipv4Only != next.ipv4Only)
            return false;
        const int state = avahi_entry_group_get_state(group);
        return state == AVAHI_ENTRY_GROUP_REGISTERING || state == AVAHI_ENTRY_GROUP_ESTABLISHED;
    }

    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<RegistrationOutbox> outbox = std::make_shared<RegistrationOutbox>();
    std::optional<AdvertisedService> wanted;
    std::string name; // the name in use: the wanted one, or the alternative a collision led to
    int renames = 0;
    AvahiEntryGroup* group = nullptr;
    bool registered = false;
    std::unique_ptr<AvahiClientLoop> loop; // last: made when the rest is ready, destroyed first
};

AvahiServiceAdvertiser::AvahiServiceAdvertiser(boost::asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}

AvahiServiceAdvertiser::~AvahiServiceAdvertiser() = default;

void AvahiServiceAdvertiser::setRegistrationChanged(std::function<void(bool)> callback) {
    std::lock_guard lock(impl_->outbox->mutex);
    impl_->outbox->callback = std::move(callback);
}

void AvahiServiceAdvertiser::advertise(AdvertisedService service) {
    AvahiClientLoop::Lock lock(*impl_->loop);
    Impl& i = *impl_;
    if (i.canUpdateInPlace(service)) {
        const AvahiStringListPtr txt = toAvahiStringList(service.txt);
        const int result = avahi_entry_group_update_service_txt_strlst(
            i.group, AVAHI_IF_UNSPEC, service.ipv4Only ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC,
            AvahiPublishFlags(0), i.name.c_str(), service.type.c_str(), nullptr, txt.get());
        i.wanted = std::move(service);
        if (result >= 0) return;
        kLog("avahi: cannot update the record of \"" + i.name + "\" (" + avahi_strerror(result) +
             ") - advertising it anew");
    } else {
        i.wanted = std::move(service);
        i.name = i.wanted->name;
        i.renames = 0;
    }
    if (i.loop->isConnected() && avahi_client_get_state(i.loop->client()) == AVAHI_CLIENT_S_RUNNING)
        i.publish(i.loop->client());
}

void AvahiServiceAdvertiser::stopAdvertising() {
    AvahiClientLoop::Lock lock(*impl_->loop);
    Impl& i = *impl_;
    i.wanted.reset();
    if (i.group) avahi_entry_group_reset(i.group);
    i.setRegistered(false);
}

} // namespace velto
