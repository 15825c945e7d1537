#pragma once

// Calls on the desktop's Secret Service over the session bus, sent to its well-known name, so that a daemon
// that restarted is reached as the one before was; and the prompts (the service's own dialogs) they lead to.
// Each call is awaited on a main context of the conversation's own that nothing else runs, on the calling
// thread. Cancelling the caller's cancellable, from any thread, ends the wait at once, without waiting on the
// service, which may not answer; a prompt on screen is then dismissed only where the service is known to take
// its dialog down with it, and left to the user everywhere else.

#include <atomic>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>

namespace velto::secretservice {

inline constexpr const char* kService = "org.freedesktop.secrets";
inline constexpr const char* kServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
inline constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
inline constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// How long a call on the keyring waits: one started on demand may take a moment to answer; one that takes
// longer does not answer.
inline constexpr int kKeyringTimeoutMs = 10000;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The one connection every call on the keyring goes over, and the watch's signals come by, kept for the
// process's life: a service grants access per connection (KeePassXC lets a connection read the items it made
// or the user let it read, holds "Deny All & Future" for it, and lists each connection in its settings as an
// application of its own, to be disconnected there). One that closed (the bus went) is replaced. A new
// reference; none without a session bus, `error` saying why.
GDBusConnection* keyringBus(GCancellable* cancellable, GError** error);

// Why a call on the service failed, in the words the user is told: "it did not answer in time", "it is not
// running", or what the service said, without GDBus's own prefix.
std::string reasonOf(const GError* error);

class Conversation {
public:
    // `timeoutMs`: how long one call may wait for its answer; -1 for the bus's own default.
    explicit Conversation(GCancellable* cancellable, int timeoutMs = -1);
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Asking ended because the caller cancelled it.
    bool stopped() const { return stopped_; }
    // Why the last call failed, in the service's words; empty when it did not.
    const std::string& error() const { return error_; }
    // The D-Bus error name of the last failure ("org.freedesktop.Secret.Error.IsLocked"); empty when the
    // failure came with none.
    const std::string& errorName() const { return errorName_; }
    // The last failure was an object of the service (a keyring, an item) not being there (any more); the
    // service itself is there.
    bool objectGone() const { return objectGone_; }
    // The last call had no answer within its time.
    bool timedOut() const { return timedOut_; }
    // Why the last call came to nothing, in the words the user is told: "Velto is quitting", "it did not
    // answer in time", "it is not running", or what the service said, without GDBus's own prefix.
    std::string reason() const;

    // The method's reply; none when it failed (error() says why) or was stopped.
    Variant call(const char* path, const char* interface, const char* method, GVariant* arguments,
                 const char* replyType, GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE);

    // What a stop does to a prompt on screen: dismisses it where the service is known to end its dialog on
    // Prompt.Dismiss (dismissEndsDialogs()), or leaves it to the user and only stops waiting. A dialog left
    // is the user's: its answer comes to nobody.
    enum class OnStop { dismiss, leave };
    // How a prompt ended: done with its result (which may be empty), or dismissed; otherwise it was stopped
    // (stopped()) or failed (error() says why).
    struct Prompted {
        bool done = false;
        bool dismissed = false;
        // It ended sooner than any person answers a dialog: nobody was asked, and the service answered by a
        // decision it holds (KeePassXC after "Deny All & Future").
        bool askedNobody = false;
        Variant result;
    };
    // Runs the prompt and waits for its `Completed` answer, however long the user takes, or at most `waitMs`
    // where that is given (then, not done, timedOut() says so). `window` is the window its dialog belongs to,
    // in the form the service takes ("" for none).
    Prompted prompt(const char* path, OnStop onStop, const std::string& window = {}, int waitMs = -1);

    // The connection that serves the Secret Service now, by its unique name on the bus (":1.42"): a daemon
    // that restarted has another. Empty when nobody does, or the bus does not say.
    std::string serviceOwner();
    // The program that serves the Secret Service now, by its process's name as /proc gives it
    // ("gnome-keyring-d", "keepassxc"); empty when the bus does not say.
    std::string serviceProgram();
    // Whether the service serving now is known to take a prompt's dialog down when the prompt is dismissed.
    // KeePassXC answers Prompt.Dismiss with Completed but leaves its dialog up, and dies once the user
    // closes it (its new-database wizard); a service not known is taken to do the same.
    static bool dismissEndsDialogs(const std::string& program);

private:
    struct Reply;
    void failed(GError* error);
    // A question to the bus itself, answered at once; its reply, or none.
    Variant askBus(const char* method, const char* replyType);
    void stop();
    static void onCancelled(GCancellable*, gpointer self);
    static void onReply(GObject* bus, GAsyncResult* result, gpointer data);
    static void onFlushed(GObject* bus, GAsyncResult* result, gpointer self);
    static void onCompleted(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant* parameters, gpointer data);
    static void onOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant* parameters, gpointer data);

    GMainContext* context_;
    // The same, for onCancelled on the cancelling thread: GLib hands it over under its own lock, which
    // ThreadSanitizer does not see.
    std::atomic<GMainContext*> reachedThrough_{nullptr};
    // This conversation's calls, cancelled by a stop.
    GCancellable* calls_;
    GCancellable* cancellable_;
    gulong cancelledHandler_ = 0;
    GDBusConnection* bus_ = nullptr;
    int timeoutMs_;
    bool stopped_ = false;
    std::string error_;
    std::string errorName_;
    bool objectGone_ = false;
    bool timedOut_ = false;
    // The prompt on screen, while it is, and whether a stop dismisses it.
    std::string shown_;
    bool dismissOnStop_ = false;
    bool completed_ = false;
    bool dismissed_ = false;
    bool vanished_ = false;
    bool dismissing_ = false;
    Variant result_;
};

} // namespace velto::secretservice
