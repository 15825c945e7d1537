#pragma once

// A stand-in for a service on a test bus: a connection of its own to the bus, on which it serves one
// interface at one object path and owns one well-known name, all on a main context run by a thread of its
// own. Its methods are answered on that thread, and whatever the test hands it with `invoke` runs there too.

#include <atomic>
#include <functional>
#include <gio/gio.h>
#include <string>
#include <thread>
#include <utility>

namespace velto::test {

// Ends `loop` from any thread by way of its own context: a quit asked before the loop has begun to run is
// kept there until it does, where g_main_loop_quit would be lost and a join wait for good.
inline void quitOnItsContext(GMainContext* context, GMainLoop* loop) {
    g_main_context_invoke(
        context,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop);
}

class BusStandIn {
public:
    // Called on the stand-in's thread for each call of the interface's methods.
    using Method = std::function<void(const char* sender, const char* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation)>;
    // `interfaceXml` describes the interface as D-Bus introspection does (one <node> with one <interface>).
    // `atEnd` runs on the thread once the loop has ended, while the connection is still open. The constructor
    // returns once the name is owned, or could not be.
    BusStandIn(std::string address, std::string name, std::string path, std::string interfaceXml,
               Method method, std::function<void()> atEnd = {})
        : method_(std::move(method))
        , atEnd_(std::move(atEnd))
        , context_(g_main_context_new())
        , loop_(g_main_loop_new(context_, FALSE)) {
        std::atomic<int> ready{0};
        // Owner: this object, which quits the loop and joins the thread in its destructor.
        thread_ = std::thread([this, address = std::move(address), name = std::move(name),
                               path = std::move(path), xml = std::move(interfaceXml), &ready] {
            g_main_context_push_thread_default(context_);
            const bool owned = own(address, name, path, xml);
            // Told once: the constructor's `ready` is gone as soon as it has seen the answer.
            ready = owned ? 1 : -1;
            if (owned) g_main_loop_run(loop_);
            if (atEnd_) atEnd_();
            if (connection_) {
                g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
                g_dbus_connection_close_sync(connection_, nullptr, nullptr);
                g_object_unref(connection_);
            }
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_main_context_pop_thread_default(context_);
        });
        while (ready == 0)
            std::this_thread::yield();
        running_ = ready == 1;
    }
    ~BusStandIn() {
        quitOnItsContext(context_, loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    BusStandIn(const BusStandIn&) = delete;
    BusStandIn& operator=(const BusStandIn&) = delete;

    // Whether the stand-in owns its name and serves.
    bool running() const { return running_; }
    // The stand-in's connection; for use on its thread only.
    GDBusConnection* connection() const { return connection_; }

    // Runs `work` on the stand-in's thread.
    template <typename F> void invoke(F work) {
        auto* held = new F(std::move(work));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) {
                (*static_cast<F*>(data))();
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<F*>(data); });
    }

private:
    bool own(const std::string& address, const std::string& name, const std::string& path,
             const std::string& xml) {
        if (address.empty()) return false;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection_) return false;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        if (!node || !node->interfaces || !node->interfaces[0]) {
            if (node) g_dbus_node_info_unref(node);
            return false;
        }
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                static_cast<BusStandIn*>(self)->method_(sender, method, parameters, invocation);
            },
            nullptr,
            nullptr,
            {}};
        const unsigned registered = g_dbus_connection_register_object(
            connection_, path.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        if (!registered) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!reply) return false;
        unsigned result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1; // the primary owner
    }

    Method method_;
    std::function<void()> atEnd_;
    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    bool running_ = false;
    std::thread thread_;
};

} // namespace velto::test
