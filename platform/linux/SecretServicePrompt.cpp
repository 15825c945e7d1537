#include "platform/linux/SecretServicePrompt.h"

#include <atomic>
#include <gio/gio.h>
#include <memory>
#include <string_view>
#include <utility>

namespace velto::secretservice {
namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
// GNOME Keyring names a new keyring (its object and its file) after the label it is made with, and a login
// unlocks, or makes, the one named `login`, labelled "Login".
constexpr const char* kLoginName = "login";
constexpr const char* kLoginLabel = "Login";

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Calls on the service, and the prompts they lead to, each awaited on a main context of this object's own
// that nothing else runs. A cancel of the caller's cancellable, from any thread, reaches it through that
// context: the wait ends, and a prompt on screen is dismissed where that is safe.
class Conversation {
public:
    explicit Conversation(GCancellable* cancellable)
        : context_(g_main_context_new())
        , calls_(g_cancellable_new())
        , cancellable_(cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, calls_, &error);
        if (!bus_) failed(error);
        reachedThrough_.store(context_, std::memory_order_release);
        // Called at once, here, when it is cancelled already.
        if (cancellable_)
            cancelledHandler_ = g_cancellable_connect(cancellable_, G_CALLBACK(onCancelled), this, nullptr);
    }
    ~Conversation() {
        // Waits for a cancel under way on another thread; a stop it queued runs in the loop below.
        if (cancelledHandler_) g_cancellable_disconnect(cancellable_, cancelledHandler_);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        if (bus_) g_object_unref(bus_);
        if (cancellable_) g_object_unref(cancellable_);
        g_object_unref(calls_);
        g_main_context_unref(context_);
    }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Asking ended because the caller cancelled it.
    bool stopped() const { return stopped_; }
    // Why a call failed, in the service's words.
    const std::string& error() const { return error_; }

    // The method's reply; none when it failed (error() says why) or was stopped.
    Variant call(const char* path, const char* interface, const char* method, GVariant* arguments,
                 const char* replyType, GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE) {
        if (stopped_ || !bus_) {
            if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
            return {};
        }
        Reply reply;
        g_dbus_connection_call(bus_, kService, path, interface, method, arguments,
                               replyType ? G_VARIANT_TYPE(replyType) : nullptr, flags, -1, calls_, onReply,
                               &reply);
        // Comes soon after a stop too: the stop cancels it.
        while (!reply.in)
            g_main_context_iteration(context_, TRUE);
        if (!reply.value && !stopped_) failed(reply.error);
        g_clear_error(&reply.error);
        return Variant(reply.value);
    }

    // What a stop does to a prompt on screen: dismisses it, or leaves it to the user and only stops waiting.
    enum class OnStop { dismiss, leave };

    // Shows the prompt and waits for the user's answer: its result, or none when the user dismissed it, the
    // caller stopped it (stopped()), or it failed (error() says why).
    Variant prompt(const char* path, OnStop onStop) {
        shown_ = path;
        dismissOnStop_ = onStop == OnStop::dismiss;
        const guint completion =
            g_dbus_connection_signal_subscribe(bus_, kService, kPromptInterface, "Completed", path, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, onCompleted, this, nullptr);
        const guint departure = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            kService, G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, this, nullptr);
        // The window the dialog belongs to is unknown here: none.
        const Variant shown = call(path, kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr,
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START);
        if (shown || completed_)
            while (!completed_ && !vanished_ && !stopped_)
                g_main_context_iteration(context_, TRUE);
        // A dismissal is on its way out before this returns, so that a process that ends next still sends it.
        while (dismissing_)
            g_main_context_iteration(context_, TRUE);
        g_dbus_connection_signal_unsubscribe(bus_, completion);
        g_dbus_connection_signal_unsubscribe(bus_, departure);
        shown_.clear();
        if (vanished_ && !completed_) error_ = "the keyring service has left the session";
        if (!completed_ || dismissed_) return {};
        return std::move(result_);
    }

private:
    struct Reply {
        bool in = false;
        GVariant* value = nullptr;
        GError* error = nullptr;
    };

    void failed(GError* error) {
        if (error) g_dbus_error_strip_remote_error(error);
        error_ = error ? error->message : "no answer";
        g_clear_error(&error);
    }

    // On this object's context.
    void stop() {
        if (std::exchange(stopped_, true)) return;
        if (!shown_.empty() && !completed_ && dismissOnStop_) {
            // No reply is waited for: a service that does not answer holds up nobody.
            g_dbus_connection_call(bus_, kService, shown_.c_str(), kPromptInterface, "Dismiss", nullptr,
                                   nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
            dismissing_ = true;
            g_dbus_connection_flush(bus_, nullptr, onFlushed, this);
        }
        g_cancellable_cancel(calls_);
    }

    static void onCancelled(GCancellable*, gpointer self) {
        g_main_context_invoke(
            static_cast<Conversation*>(self)->reachedThrough_.load(std::memory_order_acquire),
            [](gpointer self) {
                static_cast<Conversation*>(self)->stop();
                return G_SOURCE_REMOVE;
            },
            self);
    }
    static void onReply(GObject* bus, GAsyncResult* result, gpointer data) {
        auto* reply = static_cast<Reply*>(data);
        reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &reply->error);
        reply->in = true;
    }
    static void onFlushed(GObject* bus, GAsyncResult* result, gpointer self) {
        g_dbus_connection_flush_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        static_cast<Conversation*>(self)->dismissing_ = false;
    }
    static void onCompleted(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant* parameters, gpointer data) {
        auto* self = static_cast<Conversation*>(data);
        self->completed_ = true;
        // One the service did not write as it should counts as dismissed.
        self->dismissed_ = true;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
        gboolean dismissed = TRUE;
        GVariant* result = nullptr;
        g_variant_get(parameters, "(bv)", &dismissed, &result);
        self->dismissed_ = dismissed;
        self->result_.reset(result);
    }
    static void onOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant* parameters, gpointer data) {
        const char* owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &owner);
        if (!*owner) static_cast<Conversation*>(data)->vanished_ = true;
    }

    GMainContext* context_;
    // The same, for onCancelled on the cancelling thread: GLib hands it over under its own lock, which
    // ThreadSanitizer does not see.
    std::atomic<GMainContext*> reachedThrough_{nullptr};
    // This conversation's calls, cancelled by a stop.
    GCancellable* calls_;
    GCancellable* cancellable_;
    gulong cancelledHandler_ = 0;
    GDBusConnection* bus_ = nullptr;
    bool stopped_ = false;
    std::string error_;
    // The prompt on screen, while it is, and whether a stop dismisses it.
    std::string shown_;
    bool dismissOnStop_ = false;
    bool completed_ = false;
    bool dismissed_ = false;
    bool vanished_ = false;
    bool dismissing_ = false;
    Variant result_;
};

Answer answerOf(const Conversation& talk, bool done) {
    if (done) return {Asked::done, {}};
    // Stopped, or declined by the user: dismissed either way.
    if (talk.stopped() || talk.error().empty()) return {Asked::dismissed, {}};
    return {Asked::failed, talk.error()};
}

} // namespace

Answer makeDefaultKeyring(GCancellable* cancellable) {
    Conversation talk(cancellable);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(kLoginName));
    const Variant made = talk.call(kServicePath, kServiceInterface, "CreateCollection",
                                   g_variant_new("(a{sv}s)", &properties, "default"), "(oo)");
    if (!made) return answerOf(talk, false);
    const char* collection = nullptr;
    const char* prompt = nullptr;
    g_variant_get(made.get(), "(&o&o)", &collection, &prompt);
    std::string path = collection;
    if (std::string_view(prompt) != "/") {
        const Variant result = talk.prompt(prompt, Conversation::OnStop::dismiss);
        // The path is "/" when nothing was made.
        path = result && g_variant_is_of_type(result.get(), G_VARIANT_TYPE_OBJECT_PATH)
                   ? g_variant_get_string(result.get(), nullptr)
                   : "/";
    }
    const bool done = path != "/";
    // Its name stays `login`; a label that did not take changes nothing else.
    if (done)
        talk.call(path.c_str(), "org.freedesktop.DBus.Properties", "Set",
                  g_variant_new("(ssv)", kCollectionInterface, "Label", g_variant_new_string(kLoginLabel)),
                  nullptr);
    return answerOf(talk, done);
}

Answer unlockKeyrings(const std::vector<std::string>& collectionPaths, GCancellable* cancellable) {
    Conversation talk(cancellable);
    std::vector<std::string> paths = collectionPaths;
    if (paths.empty()) {
        const Variant alias =
            talk.call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        if (!alias) return answerOf(talk, false);
        const char* path = nullptr;
        g_variant_get(alias.get(), "(&o)", &path);
        if (std::string_view(path) == "/") return {Asked::failed, "there is no login keyring"};
        paths.emplace_back(path);
    }
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    for (const auto& path : paths) {
        if (!g_variant_is_object_path(path.c_str())) {
            g_variant_builder_clear(&objects);
            return {Asked::failed, "\"" + path + "\" names no keyring"};
        }
        g_variant_builder_add(&objects, "o", path.c_str());
    }
    const Variant asked =
        talk.call(kServicePath, kServiceInterface, "Unlock", g_variant_new("(ao)", &objects), "(aoo)");
    if (!asked) return answerOf(talk, false);
    GVariant* unlocked = nullptr;
    const char* prompt = nullptr;
    g_variant_get(asked.get(), "(@ao&o)", &unlocked, &prompt);
    const size_t unlockedAtOnce = g_variant_n_children(unlocked);
    g_variant_unref(unlocked);
    // Nothing to ask the user: unlocked already, or refused outright.
    if (std::string_view(prompt) == "/") {
        if (unlockedAtOnce >= paths.size()) return {Asked::done, {}};
        return {Asked::failed, "the keyring service did not unlock it and asked nobody"};
    }
    // GNOME Keyring (42) aborts when an unlock it is asking for is dismissed (an assertion in its
    // perform_next_unlock), and every keyring goes with it: the dialog is left to the user, whose answer
    // then only unlocks the keyring, and a stop ends the wait for it.
    const Variant result = talk.prompt(prompt, Conversation::OnStop::leave);
    return answerOf(talk, bool(result));
}

} // namespace velto::secretservice
