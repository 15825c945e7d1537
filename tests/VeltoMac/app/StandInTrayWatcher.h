#pragma once

// A panel's StatusNotifierWatcher on a test bus, as kded and the desktops' trays run it: it takes the items
// that register, says whether a host shows them (and when one comes or goes), and can be slow: every call is
// answered `delay` after it came, as by a watcher on a machine busy starting the desktop. What it says of
// hosts is true (a host shows the items while it has its own name on the bus, as Plasma's tray does), or
// what kded's watcher says with no tray at all, or what a desktop shell that is its own host says.
// StandInTrayHost is a host of its own beside the watcher, as a Plasma tray beside kded.

#include "tests/support/BusStandIn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gio/gio.h>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace velto::test {

// Takes (or gives up) a well-known name for `connection`; whether that was done.
inline bool holdName(GDBusConnection* connection, const std::string& name, bool hold) {
    if (!connection) return false;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", hold ? "RequestName" : "ReleaseName",
                                    hold ? g_variant_new("(su)", name.c_str(), 4u /* do not queue */)
                                         : g_variant_new("(s)", name.c_str()),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1; // primary owner; released
}

// A name for a host of this test process, as hosts take theirs.
inline std::string hostName() {
    static std::atomic<int> hosts{0};
    return "org.kde.StatusNotifierHost-" + std::to_string(::getpid()) + "-" + std::to_string(++hosts);
}

class StandInTrayWatcher {
public:
    // What the watcher says of hosts.
    enum class Answers {
        // The truth: a host shows the items while it holds its own name on the bus, said as it comes and
        // goes.
        honestly,
        // Yes, with no host at all, and never a word of hosts coming or going (kded's watcher without a tray;
        // hosts of their own may come beside it).
        alwaysYes,
        // Yes, as the watcher a desktop's shell runs as its own host: no host name, and each item's picture
        // is read, to be shown, once it registered.
        asItsOwnHost,
    };

    StandInTrayWatcher(const std::string& address, bool host,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                       Answers answers = Answers::honestly)
        : host_(host || answers != Answers::honestly)
        , answers_(answers)
        , delay_(delay)
        , standIn_(
              address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kInterfaceXml,
              [this](const char* sender, const char* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation) { called(sender, method, parameters, invocation); }) {
        if (answers_ == Answers::honestly && host) holdName(standIn_.connection(), hostName_, true);
    }

    bool running() const { return standIn_.running(); }
    // The items registered, as answered.
    std::vector<std::string> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // How many registrations came in, answered or not.
    int registrationsAsked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // A host starts or stops showing the items, its name on the bus with it: said as kded's watcher says it.
    // Only for a watcher that answers honestly.
    void setHost(bool host) {
        holdName(standIn_.connection(), hostName_, host);
        {
            std::lock_guard lock(mutex_);
            host_ = host;
        }
        standIn_.invoke([this, host] {
            g_dbus_connection_emit_signal(
                standIn_.connection(), nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr, nullptr);
        });
    }

private:
    static constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

    // A call held until it is answered; its invocation is let go unanswered if the stand-in ends first.
    struct Held {
        StandInTrayWatcher* self;
        std::string sender;
        std::string method;
        GVariant* parameters;
        GDBusMethodInvocation* invocation;
    };

    // On the stand-in's thread. With no property handler of its own, GDBus hands Get and GetAll here too.
    void called(const char* sender, const char* method, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            std::lock_guard lock(mutex_);
            ++asked_;
        }
        auto* held = new Held{this, sender ? sender : "", method, g_variant_ref(parameters), invocation};
        GSource* source = g_timeout_source_new(guint(delay_.count()));
        g_source_set_callback(
            source,
            [](gpointer data) {
                auto* held = static_cast<Held*>(data);
                held->self->answer(*held);
                held->invocation = nullptr;
                return G_SOURCE_REMOVE;
            },
            held,
            [](gpointer data) {
                auto* held = static_cast<Held*>(data);
                if (held->invocation) g_object_unref(held->invocation);
                g_variant_unref(held->parameters);
                delete held;
            });
        g_source_attach(source, g_main_context_get_thread_default());
        g_source_unref(source);
    }

    GVariant* property(const std::string& name) const {
        std::lock_guard lock(mutex_);
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& item : items_)
            g_variant_builder_add(&list, "s", item.c_str());
        return g_variant_builder_end(&list);
    }

    void answer(const Held& call) {
        if (call.method == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            g_variant_get(call.parameters, "(&s)", &service);
            // kded's form: the service with the item's path, a registration already there taken as it is.
            const std::string item = std::string(service) + "/StatusNotifierItem";
            {
                std::lock_guard lock(mutex_);
                if (std::find(items_.begin(), items_.end(), item) == items_.end()) items_.push_back(item);
            }
            g_dbus_connection_emit_signal(standIn_.connection(), nullptr, "/StatusNotifierWatcher",
                                          "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", item.c_str()), nullptr);
            g_dbus_method_invocation_return_value(call.invocation, nullptr);
            // The shell reads what it shows.
            if (answers_ == Answers::asItsOwnHost)
                g_dbus_connection_call(standIn_.connection(), call.sender.c_str(), "/StatusNotifierItem",
                                       "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"),
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr, nullptr);
        } else if (call.method == "Get") {
            const char* name = nullptr;
            g_variant_get(call.parameters, "(&s&s)", nullptr, &name);
            g_dbus_method_invocation_return_value(call.invocation, g_variant_new("(v)", property(name)));
        } else if (call.method == "GetAll") {
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
            for (const char* name :
                 {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"})
                g_variant_builder_add(&all, "{sv}", name, property(name));
            g_dbus_method_invocation_return_value(call.invocation, g_variant_new("(a{sv})", &all));
        } else {
            g_dbus_method_invocation_return_value(call.invocation, nullptr);
        }
    }

    mutable std::mutex mutex_;
    bool host_;
    const Answers answers_;
    const std::string hostName_ = hostName();
    std::vector<std::string> items_;
    int asked_ = 0;
    std::chrono::milliseconds delay_;
    // Last: its thread, which calls into the members above, is joined first.
    BusStandIn standIn_;
};

// A StatusNotifier host beside the watcher, as Plasma's tray beside kded: its own connection to the bus, its
// own host name on it, registered with the watcher there is. It shows nothing; it goes when destroyed, as a
// killed tray does.
class StandInTrayHost {
public:
    explicit StandInTrayHost(const std::string& address)
        : connection_(g_dbus_connection_new_for_address_sync(
              address.c_str(),
              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, nullptr)) {
        running_ = holdName(connection_, name_, true);
        if (!running_) return;
        if (GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost",
                g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
                nullptr))
            g_variant_unref(reply);
    }
    ~StandInTrayHost() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    StandInTrayHost(const StandInTrayHost&) = delete;
    StandInTrayHost& operator=(const StandInTrayHost&) = delete;

    bool running() const { return running_; }

private:
    GDBusConnection* connection_;
    const std::string name_ = hostName();
    bool running_ = false;
};

} // namespace velto::test
