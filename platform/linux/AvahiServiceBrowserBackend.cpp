#include "platform/linux/AvahiServiceBrowserBackend.h"

#include "net/DiscoveryError.h"
#include "platform/linux/AvahiClientLoop.h"
#include "platform/linux/AvahiTxt.h"

#include <algorithm>
#include <atomic>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <list>
#include <net/if.h>

namespace velto {
namespace {

namespace asio = boost::asio;

std::string interfaceName(AvahiIfIndex index) {
    char name[IF_NAMESIZE] = {};
    if (index < 0 || !if_indextoname(unsigned(index), name)) return {};
    return name;
}

std::optional<asio::ip::address> toAddress(const AvahiAddress& a, AvahiIfIndex interface) {
    if (a.proto == AVAHI_PROTO_INET) return asio::ip::address_v4(ntohl(a.data.ipv4.address));
    if (a.proto == AVAHI_PROTO_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(a.data.ipv6.address), std::end(a.data.ipv6.address), bytes.begin());
        asio::ip::address_v6 v6(bytes);
        if (v6.is_link_local() && interface >= 0) v6.scope_id(unsigned(interface));
        return v6;
    }
    return std::nullopt;
}

bool refusesThisProcess(int error) {
    return error == AVAHI_ERR_ACCESS_DENIED || error == AVAHI_ERR_NOT_PERMITTED;
}

// What the handlers are called through; the browse closes it on cancel so queued calls do nothing.
struct Outbox {
    std::atomic<bool> open{true};
    ServiceBrowserBackend::Handlers handlers;
};

class AvahiBrowse final : public ServiceBrowserBackend::Browse {
public:
    AvahiBrowse(asio::any_io_executor executor, std::string type, ServiceBrowserBackend::Handlers handlers)
        : strand_(asio::make_strand(std::move(executor)))
        , type_(std::move(type)) {
        outbox_->handlers = std::move(handlers);
        post(BrowseState{BrowseState::Kind::setup, BrowseState::kNoError});
        loop_ = std::make_unique<AvahiClientLoop>(
            [this](AvahiClient* client, AvahiClientState state) { onClientState(client, state); });
    }

    ~AvahiBrowse() override { cancel(); }

    void cancel() override {
        outbox_->open = false;
        loop_.reset(); // stops the thread and frees the client with the browser and every resolver
        items_.clear();
    }

private:
    // One instance on one interface and protocol, and what it last resolved to.
    struct Item {
        AvahiBrowse* owner = nullptr;
        AvahiIfIndex interface = AVAHI_IF_UNSPEC;
        AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
        std::string name;
        std::string type;
        std::string domain;
        AvahiServiceResolver* resolver = nullptr;
        bool resolved = false;
        uint64_t resolvedOrder = 0;
        std::string hostName;
        std::optional<HostPortEndpoint> address;
        TxtRecord txt;
    };

    void post(BrowseState state) {
        asio::post(strand_, [outbox = outbox_, state] {
            if (outbox->open) outbox->handlers.stateChanged(state);
        });
    }

    // Everything below runs on the loop's thread with its lock held.

    void onClientState(AvahiClient* client, AvahiClientState state) {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            if (!browser_ && !failed_) startBrowser(client);
            break;
        case AVAHI_CLIENT_CONNECTING:
            post(BrowseState{BrowseState::Kind::waiting, BrowseState::kServiceNotRunning});
            break;
        case AVAHI_CLIENT_FAILURE:
            // What was found is no longer known. The objects are freed now, while their callbacks still find
            // what they point to; freeing them on a lost connection only releases memory.
            dropItems();
            if (browser_) avahi_service_browser_free(browser_);
            browser_ = nullptr;
            failed_ = false;
            publish();
            if (refusesThisProcess(avahi_client_errno(client)))
                post(BrowseState{BrowseState::Kind::waiting, BrowseState::kPolicyDenied});
            break;
        }
    }

    void startBrowser(AvahiClient* client) {
        browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                             nullptr, AvahiLookupFlags(0), &AvahiBrowse::onBrowse, this);
        if (browser_) {
            post(BrowseState{BrowseState::Kind::ready, BrowseState::kNoError});
            return;
        }
        const int error = avahi_client_errno(client);
        if (refusesThisProcess(error)) {
            post(BrowseState{BrowseState::Kind::waiting, BrowseState::kPolicyDenied});
            return;
        }
        failed_ = true;
        post(BrowseState{BrowseState::Kind::failed, BrowseState::kUnknown});
    }

    static void onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags, void* self) {
        auto* b = static_cast<AvahiBrowse*>(self);
        if (browser != b->browser_) return;
        switch (event) {
        case AVAHI_BROWSER_NEW:
            b->add(browser, interface, protocol, name, type, domain);
            break;
        case AVAHI_BROWSER_REMOVE:
            b->remove(interface, protocol, name, type, domain);
            break;
        case AVAHI_BROWSER_FAILURE:
            // The daemon gave the browse up: report it and keep nothing running for it. A later browse starts
            // afresh.
            b->failed_ = true;
            b->dropItems();
            b->publish();
            b->post(BrowseState{BrowseState::Kind::failed, BrowseState::kUnknown});
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    auto find(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
              const char* domain) {
        return std::find_if(items_.begin(), items_.end(), [&](const Item& i) {
            return i.interface == interface && i.protocol == protocol && i.name == name && i.type == type &&
                   i.domain == domain;
        });
    }

    void add(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
             const char* type, const char* domain) {
        if (find(interface, protocol, name, type, domain) != items_.end()) return;
        Item& item = items_.emplace_back();
        item.owner = this;
        item.interface = interface;
        item.protocol = protocol;
        item.name = name;
        item.type = type;
        item.domain = domain;
        // Resolved to an address of the protocol it was announced on: a service announced over IPv4 only is
        // dialled over IPv4.
        item.resolver = avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface,
                                                   protocol, name, type, domain, protocol,
                                                   AvahiLookupFlags(0), &AvahiBrowse::onResolve, &item);
        if (!item.resolver) items_.pop_back();
    }

    void dropItems() {
        for (Item& item : items_)
            if (item.resolver) avahi_service_resolver_free(item.resolver);
        items_.clear();
    }

    void remove(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                const char* domain) {
        const auto it = find(interface, protocol, name, type, domain);
        if (it == items_.end()) return;
        if (it->resolver) avahi_service_resolver_free(it->resolver);
        items_.erase(it);
        publish();
    }

    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                          AvahiResolverEvent event, const char*, const char*, const char*,
                          const char* hostName, const AvahiAddress* address, uint16_t port,
                          AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        auto* item = static_cast<Item*>(userdata);
        if (item->resolver != resolver) return;
        if (event != AVAHI_RESOLVER_FOUND) return; // not resolved (yet): not listed
        AvahiBrowse* b = item->owner;
        item->resolved = true;
        item->resolvedOrder = ++b->resolutions_;
        item->hostName = hostName ? hostName : "";
        item->address.reset();
        if (address)
            if (const auto a = toAddress(*address, interface)) item->address = HostPortEndpoint{*a, port};
        item->txt = fromAvahiStringList(txt);
        b->publish();
    }

    // One result per instance name, over every interface and protocol it resolved on; its record is the one
    // resolved last.
    void publish() {
        std::vector<BrowseResult> results;
        std::vector<uint64_t> order;
        for (const Item& item : items_) {
            if (!item.resolved) continue;
            auto it = std::find_if(results.begin(), results.end(), [&](const BrowseResult& r) {
                const auto& e = std::get<ServiceEndpoint>(r.endpoint);
                return e.name == item.name && e.type == item.type && e.domain == item.domain;
            });
            const std::string interface = interfaceName(item.interface);
            if (it == results.end()) {
                results.push_back(
                    {ServiceEndpoint{item.name, item.type, item.domain, interface, item.hostName, {}},
                     item.txt,
                     {}});
                order.push_back(item.resolvedOrder);
                it = results.end() - 1;
            }
            const auto index = std::size_t(it - results.begin());
            auto& endpoint = std::get<ServiceEndpoint>(it->endpoint);
            if (item.address && std::find(endpoint.addresses.begin(), endpoint.addresses.end(),
                                          *item.address) == endpoint.addresses.end())
                endpoint.addresses.push_back(*item.address);
            if (!interface.empty() &&
                std::find(it->interfaces.begin(), it->interfaces.end(), interface) == it->interfaces.end())
                it->interfaces.push_back(interface);
            if (item.resolvedOrder > order[index]) {
                order[index] = item.resolvedOrder;
                it->txt = item.txt;
            }
        }
        if (results == lastPublished_) return;
        lastPublished_ = results;
        asio::post(strand_, [outbox = outbox_, results = std::move(results)] {
            if (outbox->open) outbox->handlers.resultsChanged(results);
        });
    }

    asio::strand<asio::any_io_executor> strand_;
    std::string type_;
    std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
    AvahiServiceBrowser* browser_ = nullptr;
    bool failed_ = false;
    std::list<Item> items_; // a list: resolvers keep pointers to their items
    uint64_t resolutions_ = 0;
    std::vector<BrowseResult> lastPublished_;
    std::unique_ptr<AvahiClientLoop> loop_; // last: made when the rest is ready, destroyed first
};

} // namespace

AvahiServiceBrowserBackend::AvahiServiceBrowserBackend(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

std::unique_ptr<ServiceBrowserBackend::Browse> AvahiServiceBrowserBackend::browse(std::string type,
                                                                                  Handlers handlers) {
    if (!avahi_is_valid_service_type_strict(type.c_str()))
        throw DiscoveryError::browseFailed(avahi_strerror(AVAHI_ERR_INVALID_SERVICE_TYPE));
    return std::make_unique<AvahiBrowse>(executor_, std::move(type), std::move(handlers));
}

} // namespace velto
