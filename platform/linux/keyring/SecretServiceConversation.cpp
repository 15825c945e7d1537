/*
 * Runs blocking conversations with the Secret Service on top of GDBus's asynchronous calls. A
 * conversation starts a call with a reply slot on its stack, then turns its own main context until
 * the callback has filled the slot; a prompt is awaited in the same loop, through signals that set
 * flags. Replies, signals, the time limit and a stop are thus all handled on the conversation's
 * thread, and its plain fields need no lock. The one step taken on another thread is a cancel,
 * which just queues the stop onto that context. The connection beneath is shared by the whole
 * process and guarded by a mutex.
 */
#include "platform/linux/keyring/SecretServiceConversation.h"

#include <fstream>
#include <mutex>
#include <string>
#include <utility>

namespace velto::secretservice {

namespace {

// Guards `held` and `heldAddress`, which change together. It stays locked while a connection is
// made, so two threads asking at once end up with the same one.
std::mutex heldMutex;
GDBusConnection* held = nullptr;
// The session bus's address it was made for.
std::string heldAddress;

// How soon after its dialog was asked for a prompt that ends has asked nobody: no person reads a dialog and
// answers it in that time.
constexpr gint64 kNobodyAskedUs = 250000;

} // namespace

// The address is looked up on every call, so a session bus that moved is noticed by comparing it
// with the one remembered. Where connecting fails, `held` stays null and the next call tries
// again.
GDBusConnection* keyringBus(GCancellable* cancellable, GError** error) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, error);
    if (!address) return nullptr;
    std::lock_guard lock(heldMutex);
    if (held && (g_dbus_connection_is_closed(held) || heldAddress != address)) g_clear_object(&held);
    // A connection of the keyring's own rather than GLib's shared one: one the bus closed is only replaced,
    // and ends no process.
    if (!held) {
        held = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, error);
        heldAddress = address;
    }
    g_free(address);
    // The caller gets a reference of its own to release; the static one keeps the connection alive
    // between conversations.
    return held ? G_DBUS_CONNECTION(g_object_ref(held)) : nullptr;
}

// Where one asynchronous call leaves its outcome. It lives on the waiting method's stack, so that
// method may not return before `in` is set, not even after a stop.
struct Conversation::Reply {
    bool in = false;
    GVariant* value = nullptr;
    GError* error = nullptr;
};

Conversation::Conversation(GCancellable* cancellable, int timeoutMs)
    : context_(g_main_context_new())
    , calls_(g_cancellable_new())
    , cancellable_(cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr)
    , timeoutMs_(timeoutMs) {
    // GDBus delivers replies and signals to the context that was the thread's default when the
    // call or subscription was made. Without this push they would go to another context and the
    // loops here would wait for nothing. It also ties the object to this thread: the destructor
    // pops it, so nested conversations must end in reverse order.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = keyringBus(calls_, &error);
    if (!bus_) failed(error);
    g_clear_error(&error);
    // Set before the handler is connected, because the handler may run inside that very connect
    // and reads it.
    reachedThrough_.store(context_, std::memory_order_release);
    // Called at once, here, when it is cancelled already.
    if (cancellable_)
        cancelledHandler_ = g_cancellable_connect(cancellable_, G_CALLBACK(onCancelled), this, nullptr);
}

Conversation::~Conversation() {
    // Waits for a cancel under way on another thread; a stop it queued runs in the loop below.
    if (cancelledHandler_) g_cancellable_disconnect(cancellable_, cancelledHandler_);
    // Does not block: it runs just what is ready. A queued stop holds a bare pointer to this
    // object, so it has to run before the members are released.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    if (bus_) g_object_unref(bus_);
    if (cancellable_) g_object_unref(cancellable_);
    g_object_unref(calls_);
    g_main_context_unref(context_);
}

// The known failures are matched first, and anything else is quoted. For instance
// "GDBus.Error:org.freedesktop.Secret.Error.IsLocked: Locked" becomes "it said: Locked".
std::string reasonOf(const GError* error) {
    if (!error) return "it gave no answer";
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT))
        return "it did not answer in time";
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return "it is not running";
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE))
        return "what was asked for is not there any more";
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return "the session bus has closed";
    // Stripping the prefix rewrites the message in place, so it is done on a copy.
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string words = std::string("it said: ") + copy->message;
    g_error_free(copy);
    return words;
}

// Works from what failed() and prompt() recorded, since the GError is freed by then. The stop is
// tested first: a call that was stopped records no error, and would otherwise read as "it gave no
// answer".
std::string Conversation::reason() const {
    if (stopped_) return "Velto is quitting";
    if (timedOut_) return "it did not answer in time";
    if (errorName_ == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        errorName_ == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return "it is not running";
    if (objectGone_) return "what was asked for is not there any more";
    if (!bus_) return "there is no session bus";
    return error_.empty() ? std::string("it gave no answer") : "it said: " + error_;
}

// Clears what the last failure left, sends the call and turns the context until onReply() has run.
// Other sources run in that loop too, so a prompt's signals or a stop can arrive before this
// returns.
Variant Conversation::call(const char* path, const char* interface, const char* method, GVariant* arguments,
                           const char* replyType, GDBusCallFlags flags) {
    error_.clear();
    errorName_.clear();
    objectGone_ = timedOut_ = false;
    if (stopped_ || !bus_) {
        // g_variant_new() gives a floating reference that the D-Bus call would have consumed. As
        // no call is made, it is sunk and released here.
        if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
        if (!stopped_ && error_.empty()) error_ = "no session bus";
        return {};
    }
    Reply reply;
    // With a `replyType`, GDBus turns a reply of another type into an error, so callers can unpack
    // the reply without checking it again.
    g_dbus_connection_call(bus_, kService, path, interface, method, arguments,
                           replyType ? G_VARIANT_TYPE(replyType) : nullptr, flags, timeoutMs_, calls_,
                           onReply, &reply);
    // Comes soon after a stop too: the stop cancels it.
    while (!reply.in)
        g_main_context_iteration(context_, TRUE);
    // After a stop the error is merely our own cancellation, and is not recorded as the service's
    // failure.
    if (!reply.value && !stopped_) failed(reply.error);
    g_clear_error(&reply.error);
    return Variant(reply.value);
}

// Leaves the recorded error alone, so the reason for the last call() survives a question to the
// bus. It keeps to its own time limit, whatever the conversation's is.
Variant Conversation::askBus(const char* method, const char* replyType) {
    if (!bus_ || stopped_) return {};
    Reply reply;
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           method, g_variant_new("(s)", kService), G_VARIANT_TYPE(replyType),
                           G_DBUS_CALL_FLAGS_NONE, kKeyringTimeoutMs, calls_, onReply, &reply);
    while (!reply.in)
        g_main_context_iteration(context_, TRUE);
    g_clear_error(&reply.error);
    return Variant(reply.value);
}

std::string Conversation::serviceOwner() {
    const Variant reply = askBus("GetNameOwner", "(s)");
    if (!reply) return {};
    const char* owner = nullptr;
    // "&s" borrows the text from the reply; it is copied into the returned string before the reply
    // is released.
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner;
}

std::string Conversation::serviceProgram() {
    const Variant reply = askBus("GetConnectionUnixProcessID", "(u)");
    if (!reply) return {};
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    std::string program;
    // Linux cuts this name to 15 characters, so "gnome-keyring-daemon" reads as "gnome-keyring-d".
    // If the process has ended by now, the name stays empty, which dismissEndsDialogs() takes as
    // unknown.
    if (pid) std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), program);
    return program;
}

bool Conversation::dismissEndsDialogs(const std::string& program) {
    // GNOME Keyring's prompter ends the dialog a dismissed prompt showed.
    return program == "gnome-keyring-d" || program == "gnome-keyring-daemon";
}

// Subscribes, asks for the dialog, then waits until one of the flags set by onCompleted(),
// onOwnerChanged(), stop() or the time limit ends the loop. The flags are read afterwards in a
// fixed order, as several may be set at once.
Conversation::Prompted Conversation::prompt(const char* path, OnStop onStop, const std::string& window,
                                            int waitMs) {
    // Asked before the dialog is up: a stop must not wait on the bus.
    dismissOnStop_ = onStop == OnStop::dismiss && dismissEndsDialogs(serviceProgram());
    // Set before the call, so that a stop arriving while the call is under way already knows which
    // prompt to dismiss.
    shown_ = path;
    completed_ = dismissed_ = vanished_ = false;
    result_.reset();
    // Subscribed before the prompt is asked for: a service may complete it at once, and that
    // signal would otherwise be missed.
    const guint completion =
        g_dbus_connection_signal_subscribe(bus_, kService, kPromptInterface, "Completed", path, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, onCompleted, this, nullptr);
    // The bus's signal is filtered by its first argument, so just changes of this service's name
    // arrive. Without it, a service that died with its dialog up would be waited for without end.
    const guint departure = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kService, G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, this, nullptr);
    // The answer comes by the signal, however long the user takes; the call itself returns at once.
    const int timeout = std::exchange(timeoutMs_, -1);
    const Variant shown = call(path, kPromptInterface, "Prompt", g_variant_new("(s)", window.c_str()),
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START);
    timeoutMs_ = timeout;
    // Example: `Completed` 30 ms after this is 30000 µs, under the 250000 limit, so nobody was
    // asked; after 2 s it is 2000000, and somebody was. One that came during the call itself
    // counts as at once.
    const gint64 shownAt = g_get_monotonic_time();
    bool outOfTime = false;
    GSource* limit = nullptr;
    if (waitMs >= 0) {
        // Attached to this conversation's context, so its expiry also wakes the blocking loop
        // below. A `waitMs` of 0 still makes a limit; a negative one makes none.
        limit = g_timeout_source_new(guint(waitMs));
        g_source_set_callback(
            limit,
            [](gpointer over) {
                *static_cast<bool*>(over) = true;
                return G_SOURCE_REMOVE;
            },
            &outOfTime, nullptr);
        g_source_attach(limit, context_);
    }
    // The answer may have come while the call was still waiting for its reply, so it counts even
    // where the call failed. With neither, the error call() recorded stands.
    if (shown || completed_)
        while (!completed_ && !vanished_ && !stopped_ && !outOfTime)
            g_main_context_iteration(context_, TRUE);
    if (limit) {
        // The source points at `outOfTime` on this stack, so it is destroyed before the function
        // can return.
        g_source_destroy(limit);
        g_source_unref(limit);
    }
    // An answer that came together with the limit wins.
    if (outOfTime && !completed_) {
        timedOut_ = true;
        error_ = "no answer";
    }
    // Ended sooner than anyone could read a dialog, let alone answer it: nobody was asked (KeePassXC answers
    // from its next turn of its event loop where it holds a decision for this connection).
    const bool endedAtOnce = completed_ && g_get_monotonic_time() - shownAt < kNobodyAskedUs;
    // A dismissal is on its way out before this returns, so that a process that ends next still sends it.
    while (dismissing_)
        g_main_context_iteration(context_, TRUE);
    g_dbus_connection_signal_unsubscribe(bus_, completion);
    g_dbus_connection_signal_unsubscribe(bus_, departure);
    // From here a stop finds no prompt to dismiss.
    shown_.clear();
    if (vanished_ && !completed_) error_ = "the keyring service has left the session";
    Prompted prompted;
    // A stop outweighs an answer: the caller then sees neither done nor dismissed, and asks
    // stopped().
    if (!completed_ || stopped_) return prompted;
    prompted.done = !dismissed_;
    prompted.dismissed = dismissed_;
    prompted.askedNobody = endedAtOnce;
    prompted.result = std::move(result_);
    return prompted;
}

// Takes the failure's words; the caller still owns `error`.
void Conversation::failed(GError* error) {
    if (error) {
        objectGone_ = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
        timedOut_ = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
        // Read before the prefix is stripped: for an error GLib has no code for, the name stands
        // nowhere but in that prefix. `errorName_` stays empty where there is none.
        if (gchar* name = g_dbus_error_get_remote_error(error)) {
            errorName_ = name;
            g_free(name);
        }
        g_dbus_error_strip_remote_error(error);
    }
    error_ = error ? error->message : "no answer";
}

// On this object's context.
void Conversation::stop() {
    // Set before anything else, so that the waiting loops end on their next check; a second stop
    // does nothing.
    if (std::exchange(stopped_, true)) return;
    if (!shown_.empty() && !completed_ && dismissOnStop_) {
        // No reply is waited for: a service that does not answer holds up nobody.
        g_dbus_connection_call(bus_, kService, shown_.c_str(), kPromptInterface, "Dismiss", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
        // Holds prompt() in its last loop until onFlushed() clears it, which also keeps this
        // object alive for that callback.
        dismissing_ = true;
        g_dbus_connection_flush(bus_, nullptr, onFlushed, this);
    }
    // Ends the call being awaited, if any. The dismissal above was not given this cancellable, so
    // it still goes out.
    g_cancellable_cancel(calls_);
}

// Runs on the cancelling thread, where touching the conversation's fields would be a race. It only
// reads the context and queues stop() there, which wakes a blocked loop; on the conversation's own
// thread, as from the constructor, stop() runs at once.
void Conversation::onCancelled(GCancellable*, gpointer self) {
    g_main_context_invoke(
        static_cast<Conversation*>(self)->reachedThrough_.load(std::memory_order_acquire),
        [](gpointer self) {
            static_cast<Conversation*>(self)->stop();
            return G_SOURCE_REMOVE;
        },
        self);
}

void Conversation::onReply(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* reply = static_cast<Reply*>(data);
    reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &reply->error);
    reply->in = true;
}

// The flag is cleared whether or not the flush worked, or prompt() would wait on a broken
// connection for good.
void Conversation::onFlushed(GObject* bus, GAsyncResult* result, gpointer self) {
    g_dbus_connection_flush_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    static_cast<Conversation*>(self)->dismissing_ = false;
}

void Conversation::onCompleted(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant* parameters, gpointer data) {
    auto* self = static_cast<Conversation*>(data);
    self->completed_ = true;
    // One the service did not write as it should counts as dismissed.
    self->dismissed_ = true;
    // GDBus does not check a signal's arguments against a type, and unpacking others with this
    // format would be an error.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
    // A gboolean is as wide as an int, and g_variant_get() writes all of it: a bool would be too
    // small.
    gboolean dismissed = TRUE;
    GVariant* result = nullptr;
    g_variant_get(parameters, "(bv)", &dismissed, &result);
    self->dismissed_ = dismissed;
    // "v" hands out a new reference to the inner value, which `result_` now owns.
    self->result_.reset(result);
}

// The arguments are the name, its old owner and its new one. An empty new owner means the service
// left; ("org.freedesktop.secrets", ":1.42", "") sets the flag, while a name passed straight to
// another owner does not.
void Conversation::onOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                                  GVariant* parameters, gpointer data) {
    const char* owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &owner);
    if (!*owner) static_cast<Conversation*>(data)->vanished_ = true;
}

} // namespace velto::secretservice
