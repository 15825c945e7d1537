#pragma once

// What a private GNOME Keyring (PrivateKeyring.h) would show the user, without a screen: this stands in for
// the desktop's prompter on the private bus (the name GNOME Keyring asks to show its password dialogs) and
// counts the dialogs asked for. A dialog is answered as Cancel does, or left open, as by a user who is away.
// Beside it, the two things a test does to the login keyring without any dialog: lock it and unlock it.

#include <atomic>
#include <cstdlib>
#include <gio/gio.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace velto::test {

class KeyringPrompter {
public:
    enum class Answer { cancel, never };

    explicit KeyringPrompter(Answer answer = Answer::cancel)
        : answer_(answer)
        , context_(g_main_context_new())
        , loop_(g_main_loop_new(context_, FALSE)) {
        std::atomic<int> ready{0};
        thread_ = std::thread([this, &ready] {
            g_main_context_push_thread_default(context_);
            // Told once: the constructor's `ready` is gone as soon as it has seen the answer.
            const bool owned = own();
            ready = owned ? 1 : -1;
            if (owned) g_main_loop_run(loop_);
            for (auto* held : held_)
                g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "gone");
            held_.clear();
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
    ~KeyringPrompter() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    KeyringPrompter(const KeyringPrompter&) = delete;
    KeyringPrompter& operator=(const KeyringPrompter&) = delete;

    bool running() const { return running_; }
    // Dialogs asked for so far.
    int prompts() const { return prompts_; }

    // Answers the dialogs left open as Cancel does, and every later one; from any thread.
    void cancelOpenDialogs() {
        g_main_context_invoke(
            context_,
            [](gpointer self) {
                auto* prompter = static_cast<KeyringPrompter*>(self);
                prompter->answer_ = Answer::cancel;
                for (auto* held : std::exchange(prompter->held_, {}))
                    g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed",
                                                               "cancelled");
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // The private bus (the test environment may point the usual variable elsewhere).
    static std::string busAddress() {
        const char* bus = std::getenv("VELTO_PRIVATE_BUS");
        return bus ? bus : "";
    }
    // The keyring daemon's process, asked of the bus; 0 when none answers.
    static pid_t servicePid() {
        GDBusConnection* bus = connect();
        if (!bus) return 0;
        unsigned pid = 0;
        if (GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr)) {
            g_variant_get(reply, "(u)", &pid);
            g_variant_unref(reply);
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return pid_t(pid);
    }
    // Locks the login keyring, as a screen lock or the user does; no dialog.
    static bool lock() {
        return call("org.freedesktop.Secret.Service", "Lock",
                    g_variant_new_parsed("([@o '/org/freedesktop/secrets/collection/login'],)"));
    }
    // Unlocks it with its password, as a login does; no dialog.
    static bool unlock(const std::string& password) {
        GDBusConnection* bus = connect();
        if (!bus) return false;
        bool done = false;
        GVariant* opened = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (opened) {
            const char* session = nullptr;
            GVariant* output = nullptr;
            g_variant_get(opened, "(v&o)", &output, &session);
            GVariant* secret = g_variant_new(
                "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                "text/plain");
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            done = reply;
            if (reply) g_variant_unref(reply);
            g_variant_unref(output);
            g_variant_unref(opened);
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return done;
    }

private:
    static GDBusConnection* connect() {
        const std::string address = busAddress();
        if (address.empty()) return nullptr;
        return g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    static bool call(const char* interface, const char* method, GVariant* arguments) {
        GDBusConnection* bus = connect();
        if (!bus) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method, arguments, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return reply;
    }

    bool own() {
        connection_ = connect();
        if (!connection_) return false;
        static const char* const xml =
            "<node><interface name='org.gnome.keyring.internal.Prompter'>"
            "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
            "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
            "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
            "</interface></node>";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer self) {
                auto* prompter = static_cast<KeyringPrompter*>(self);
                if (std::string(method) == "StopPrompting") {
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                    return;
                }
                ++prompter->prompts_;
                if (prompter->answer_ == Answer::never)
                    prompter->held_.push_back(invocation);
                else
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, "org.freedesktop.DBus.Error.Failed", "cancelled");
            },
            nullptr,
            nullptr,
            {}};
        const unsigned registered = g_dbus_connection_register_object(
            connection_, "/org/gnome/keyring/Prompter", node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        if (!registered) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u /* DO_NOT_QUEUE */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!reply) return false;
        unsigned result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1; // the primary owner
    }

    Answer answer_;
    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    std::vector<GDBusMethodInvocation*> held_;
    std::atomic<int> prompts_{0};
    bool running_ = false;
    std::thread thread_;
};

} // namespace velto::test
