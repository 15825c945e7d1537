#pragma once

// What a private GNOME Keyring (PrivateKeyring.h) would show the user, without a screen: this stands in for
// the desktop's prompter on the private bus (the name GNOME Keyring asks to show its password dialogs),
// speaks the prompter's protocol with the keyring (its password travels through the keyring's own secret
// exchange) and counts the dialogs shown. A dialog is answered as Cancel does, left open, as by a user who is
// away, or answered with a password, as a user who types one does (a new keyring's, or the one that unlocks
// it). Beside it, what a test does to the login keyring without any dialog: lock it, unlock it, log in as the
// desktop does, and look at which keyring is the default one.

#include "tests/support/BusStandIn.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velto::test {

class KeyringPrompter {
public:
    enum class Answer { cancel, never, password };

    // With `password`, every password dialog is answered with `typed` and every confirmation with yes.
    explicit KeyringPrompter(Answer answer = Answer::cancel, std::string typed = {})
        : answer_(answer)
        , typed_(std::move(typed))
        , bus_(
              busAddress(), "org.gnome.keyring.SystemPrompter", "/org/gnome/keyring/Prompter",
              "<node><interface name='org.gnome.keyring.internal.Prompter'>"
              "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
              "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
              "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
              "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
              "</interface></node>",
              [this](const char* sender, const char* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation) {
                  this->method(sender, method, parameters, invocation);
              },
              [this] {
                  // A dialog still open goes as Cancel does.
                  for (auto& [key, conversation] : conversations_)
                      if (conversation.showing) answerNow(key, false);
                  conversations_.clear();
              }) {}
    KeyringPrompter(const KeyringPrompter&) = delete;
    KeyringPrompter& operator=(const KeyringPrompter&) = delete;

    bool running() const { return bus_.running(); }
    // Dialogs shown so far.
    int prompts() const { return prompts_; }
    // Dialogs on screen now.
    int open() const { return open_; }

    // Answers the dialogs left open as Cancel does, and every later one; from any thread.
    void cancelOpenDialogs() { answerOpenDialogs(Answer::cancel); }
    // Leaves every later dialog open; from any thread.
    void leaveLaterDialogsOpen() {
        bus_.invoke([this] { answer_ = Answer::never; });
    }
    // Answers the dialogs left open with the password, and every later one; from any thread.
    void typeIntoOpenDialogs(std::string typed) {
        bus_.invoke([this, typed = std::move(typed)] { typed_ = typed; });
        answerOpenDialogs(Answer::password);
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
        return pid_t(pid);
    }
    static constexpr const char* loginKeyring = "/org/freedesktop/secrets/collection/login";

    // Locks the login keyring (or another), as a screen lock or the user does; no dialog.
    static bool lock(const std::string& keyring = loginKeyring) {
        const char* paths[] = {keyring.c_str(), nullptr};
        return call("org.freedesktop.Secret.Service", "Lock",
                    g_variant_new("(@ao)", g_variant_new_objv(paths, -1)));
    }
    // Makes another keyring (a collection's object path) the default one, as a keyring manager does.
    static bool makeDefault(const std::string& keyring) {
        return call("org.freedesktop.Secret.Service", "SetAlias",
                    g_variant_new("(so)", "default", keyring.c_str()));
    }
    // Unlocks it with its password, as a login does; no dialog. On the one connection every question here
    // shares, through a session that is closed once the unlock is answered.
    static bool unlock(const std::string& password) {
        return inPlainSession([&](GDBusConnection* bus, const char* session) {
            GVariant* secret = g_variant_new(
                "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                "text/plain");
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
            return reply != nullptr;
        });
    }

    // The default keyring's object path ("/" where there is none); empty when the keyring does not answer.
    static std::string defaultKeyring() {
        GDBusConnection* bus = connect();
        if (!bus) return {};
        std::string path;
        if (GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                10000, nullptr, nullptr)) {
            const char* found = nullptr;
            g_variant_get(reply, "(&o)", &found);
            path = found;
            g_variant_unref(reply);
        }
        return path;
    }
    // Makes another keyring, labelled `label`, as a keyring manager does: the service's dialog asks for its
    // password, which a prompter of the test's answers. Its object path; empty when it was not made.
    static std::string makeKeyring(const std::string& label) {
        GDBusConnection* bus = connect();
        if (!bus) return {};
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string(label.c_str()));
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "CreateCollection", g_variant_new("(a{sv}s)", &properties, ""), G_VARIANT_TYPE("(oo)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!reply) return {};
        const char* made = nullptr;
        const char* prompt = nullptr;
        g_variant_get(reply, "(&o&o)", &made, &prompt);
        std::string path = made;
        if (std::string_view(prompt) != "/") path = runPrompt(bus, prompt);
        g_variant_unref(reply);
        return path == "/" ? std::string() : path;
    }
    // An item for a phone as another program leaves one (a restored backup, a second copy): written into that
    // keyring, which must be unlocked. Whether it was.
    static bool plant(const std::string& keyring, const std::string& service, const std::string& account,
                      const std::string& label, const std::vector<uint8_t>& secret) {
        return inPlainSession([&](GDBusConnection* bus, const char* session) {
            GVariantBuilder attributes;
            g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
            g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
            g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
            g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "com.velto.GenericPassword");
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                                  g_variant_new_string(label.c_str()));
            g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                                  g_variant_builder_end(&attributes));
            GVariant* value =
                g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1),
                              "application/octet-stream");
            GVariant* made = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", keyring.c_str(), "org.freedesktop.Secret.Collection",
                "CreateItem", g_variant_new("(a{sv}@(oayays)b)", &properties, value, FALSE),
                G_VARIANT_TYPE("(oo)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (!made) return false;
            const char* item = nullptr;
            g_variant_get(made, "(&o&o)", &item, nullptr);
            const bool done = std::string_view(item) != "/";
            g_variant_unref(made);
            return done;
        });
    }
    // A keyring's label; empty when it cannot be read.
    static std::string label(const std::string& keyring) {
        GDBusConnection* bus = connect();
        if (!bus) return {};
        std::string text;
        if (GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", keyring.c_str(), "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Label"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr)) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                text = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        return text;
    }
    // Hands the keyring daemon the user's password as a desktop login does (GNOME Keyring's PAM module,
    // through the daemon's control socket): it unlocks the keyring named `login`, or makes one of that name.
    // Whether the daemon took it.
    static bool logIn(const std::string& password) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime) return false;
        const std::string path = std::string(runtime) + "/keyring/control";
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            ::close(socket);
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size());
        bool taken = false;
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // A nul byte first, with which the daemon checks who is asking; then the request: its length,
            // "unlock" (1) and the password, each length a big-endian 32-bit number.
            std::string request(1, '\0');
            const auto number = [&](uint32_t value) {
                for (int shift = 24; shift >= 0; shift -= 8)
                    request.push_back(char((value >> shift) & 0xFF));
            };
            number(uint32_t(12 + password.size()));
            number(1);
            number(uint32_t(password.size()));
            request += password;
            unsigned char reply[8] = {};
            size_t got = 0;
            if (::write(socket, request.data(), request.size()) == ssize_t(request.size()))
                while (got < sizeof reply) {
                    const ssize_t n = ::read(socket, reply + got, sizeof reply - got);
                    if (n <= 0) break;
                    got += size_t(n);
                }
            // The length (8), then the result: 0 when it was done.
            taken = got == sizeof reply && reply[4] == 0 && reply[5] == 0 && reply[6] == 0 && reply[7] == 0;
        }
        ::close(socket);
        return taken;
    }

private:
    // The prompter's half of a secret exchange ("sx-aes-1"): Diffie-Hellman in the 1536-bit group of RFC
    // 3526, HKDF-SHA256 of the shared value to an AES-128 key, the secret sent AES-CBC encrypted.
    class Exchange {
    public:
        Exchange()
            : prime_(BN_get_rfc3526_prime_1536(nullptr))
            , private_(BN_new())
            , public_(BN_new()) {
            BN_rand(private_, 1535, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD);
            BIGNUM* generator = BN_new();
            BN_set_word(generator, 2);
            BN_CTX* ctx = BN_CTX_new();
            BN_mod_exp(public_, generator, private_, prime_, ctx);
            BN_CTX_free(ctx);
            BN_free(generator);
        }
        ~Exchange() {
            BN_free(prime_);
            BN_clear_free(private_);
            BN_free(public_);
        }
        Exchange(const Exchange&) = delete;
        Exchange& operator=(const Exchange&) = delete;

        // Takes the other side's public value from its message. `padded`: the shared value is taken at the
        // prime's full length, leading zero bytes and all.
        bool receive(const char* text, bool padded) {
            if (!key_.empty()) return true;
            GKeyFile* file = g_key_file_new();
            bool done = false;
            if (g_key_file_load_from_data(file, text, -1, G_KEY_FILE_NONE, nullptr)) {
                gchar* value = g_key_file_get_value(file, "sx-aes-1", "public", nullptr);
                if (value) {
                    gsize length = 0;
                    guchar* bytes = g_base64_decode(value, &length);
                    BIGNUM* peer = BN_bin2bn(bytes, int(length), nullptr);
                    BIGNUM* shared = BN_new();
                    BN_CTX* ctx = BN_CTX_new();
                    BN_mod_exp(shared, peer, private_, prime_, ctx);
                    // The keyring reads an unlock's password through libgcr, which takes the shared value
                    // without leading zero bytes, and a new keyring's through its own key store, which takes
                    // it padded to the prime's length: one shared value in 256 starts with a zero byte, and
                    // there only the matching form gives the keyring's key.
                    std::vector<unsigned char> input(
                        size_t(padded ? BN_num_bytes(prime_) : BN_num_bytes(shared)));
                    BN_bn2binpad(shared, input.data(), int(input.size()));
                    key_.resize(16);
                    EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
                    size_t keyLength = key_.size();
                    done = EVP_PKEY_derive_init(kdf) > 0 && EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()) > 0 &&
                           EVP_PKEY_CTX_set1_hkdf_key(kdf, input.data(), int(input.size())) > 0 &&
                           EVP_PKEY_derive(kdf, key_.data(), &keyLength) > 0;
                    if (!done) key_.clear();
                    EVP_PKEY_CTX_free(kdf);
                    BN_CTX_free(ctx);
                    BN_clear_free(shared);
                    BN_free(peer);
                    g_free(bytes);
                    g_free(value);
                }
            }
            g_key_file_unref(file);
            return done;
        }
        // This side's message: its public value, and the secret when there is one.
        std::string send(const std::string* secret) const {
            std::vector<unsigned char> mine(size_t(BN_num_bytes(public_)));
            BN_bn2bin(public_, mine.data());
            std::string text = "[sx-aes-1]\npublic=" + encoded(mine) + "\n";
            if (!secret || key_.empty()) return text;
            std::vector<unsigned char> iv(16);
            RAND_bytes(iv.data(), int(iv.size()));
            std::vector<unsigned char> sealed(secret->size() + 32);
            int written = 0, last = 0;
            EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, key_.data(), iv.data());
            EVP_EncryptUpdate(cipher, sealed.data(), &written,
                              reinterpret_cast<const unsigned char*>(secret->data()), int(secret->size()));
            EVP_EncryptFinal_ex(cipher, sealed.data() + written, &last);
            EVP_CIPHER_CTX_free(cipher);
            sealed.resize(size_t(written + last));
            return text + "secret=" + encoded(sealed) + "\niv=" + encoded(iv) + "\n";
        }

    private:
        static std::string encoded(const std::vector<unsigned char>& bytes) {
            gchar* text = g_base64_encode(bytes.data(), bytes.size());
            std::string out(text);
            g_free(text);
            return out;
        }
        BIGNUM* prime_;
        BIGNUM* private_;
        BIGNUM* public_;
        std::vector<unsigned char> key_;
    };

    // One keyring conversation: the callback it named, the exchange, and whether a dialog is on screen.
    struct Conversation {
        std::unique_ptr<Exchange> exchange = std::make_unique<Exchange>();
        std::string kind;
        bool showing = false;
    };
    using Key = std::pair<std::string, std::string>;

    void answerOpenDialogs(Answer answer) {
        bus_.invoke([this, answer] {
            answer_ = answer;
            for (auto& [key, conversation] : conversations_)
                if (conversation.showing) answerNow(key, answer == Answer::password);
        });
    }

    // On the prompter's thread: the dialog of that conversation is answered.
    void answerNow(const Key& key, bool yes) {
        auto found = conversations_.find(key);
        if (found == conversations_.end() || !found->second.showing) return;
        auto& conversation = found->second;
        conversation.showing = false;
        --open_;
        const bool password = yes && conversation.kind == "password";
        const std::string exchange = conversation.exchange->send(password ? &typed_ : nullptr);
        // A typed password comes with its strength, as the desktop's dialog measures it: the keyring asks
        // whether to keep a new keyring unencrypted when it hears of none.
        ready(key, yes ? "yes" : "no", exchange, password ? 3 : -1);
    }

    void ready(const Key& key, const char* reply, const std::string& exchange, int strength = -1) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        if (strength >= 0)
            g_variant_builder_add(&properties, "{sv}", "password-strength",
                                  g_variant_new_variant(g_variant_new_int32(strength)));
        g_dbus_connection_call(bus_.connection(), key.first.c_str(), key.second.c_str(),
                               "org.gnome.keyring.internal.Prompter.Callback", "PromptReady",
                               g_variant_new("(sa{sv}s)", reply, &properties, exchange.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }

    void method(const char* sender, const char* name, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
        const char* path = nullptr;
        g_variant_get_child(parameters, 0, "&o", &path);
        const Key key{sender, path};
        const std::string method(name);
        // Answered first: the keyring waits for this reply before it listens for what follows.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (method == "BeginPrompting") {
            auto& conversation = conversations_[key];
            ready(key, "", conversation.exchange->send(nullptr));
        } else if (method == "StopPrompting") {
            if (auto found = conversations_.find(key); found != conversations_.end()) {
                if (found->second.showing) --open_;
                conversations_.erase(found);
            }
            g_dbus_connection_call(bus_.connection(), sender, path,
                                   "org.gnome.keyring.internal.Prompter.Callback", "PromptDone", nullptr,
                                   nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
        } else if (method == "PerformPrompt") {
            auto& conversation = conversations_[key];
            const char* kind = nullptr;
            const char* exchange = nullptr;
            g_variant_get_child(parameters, 1, "&s", &kind);
            g_variant_get_child(parameters, 3, "&s", &exchange);
            conversation.kind = kind;
            // Asked for a new keyring's password, the keyring sets "password-new".
            gboolean newPassword = FALSE;
            GVariant* properties = g_variant_get_child_value(parameters, 2);
            if (GVariant* value = g_variant_lookup_value(properties, "password-new", nullptr)) {
                GVariant* inner = g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)
                                      ? g_variant_get_variant(value)
                                      : g_variant_ref(value);
                if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN))
                    newPassword = g_variant_get_boolean(inner);
                g_variant_unref(inner);
                g_variant_unref(value);
            }
            g_variant_unref(properties);
            conversation.exchange->receive(exchange, newPassword);
            conversation.showing = true;
            ++prompts_;
            ++open_;
            if (answer_ != Answer::never) answerNow(key, answer_ == Answer::password);
        }
    }

    // Runs `use` with a session in the clear on the one connection, which it closes after: the secrets a test
    // hands the daemon are its own. Whether `use` said it was done.
    template <typename Use> static bool inPlainSession(Use use) {
        GDBusConnection* bus = connect();
        if (!bus) return false;
        GVariant* opened = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!opened) return false;
        const char* session = nullptr;
        GVariant* output = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        const bool done = use(bus, session);
        if (GVariant* closed = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", session, "org.freedesktop.Secret.Session", "Close", nullptr,
                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr))
            g_variant_unref(closed);
        g_variant_unref(output);
        g_variant_unref(opened);
        return done;
    }

    // Runs the prompt and waits (bounded) for its answer: the result it completed with as text (an object
    // path), or "/" when it was dismissed or did not answer.
    static std::string runPrompt(GDBusConnection* bus, const char* prompt) {
        struct Done {
            bool in = false;
            std::string result = "/";
        } done;
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        const guint completion = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.secrets", "org.freedesktop.Secret.Prompt", "Completed", prompt, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               gpointer data) {
                auto* done = static_cast<Done*>(data);
                done->in = true;
                gboolean dismissed = TRUE;
                GVariant* result = nullptr;
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
                g_variant_get(parameters, "(bv)", &dismissed, &result);
                if (!dismissed && g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH))
                    done->result = g_variant_get_string(result, nullptr);
                g_variant_unref(result);
            },
            &done, nullptr);
        if (GVariant* shown = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", prompt, "org.freedesktop.Secret.Prompt", "Prompt",
                g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr)) {
            g_variant_unref(shown);
            const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
            while (!done.in && g_get_monotonic_time() < until)
                if (!g_main_context_iteration(context, FALSE)) g_usleep(10000);
        }
        g_dbus_connection_signal_unsubscribe(bus, completion);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return done.result;
    }

    // One connection to the private bus for every question a test asks, kept for the process: a daemon asked
    // over thousands of short-lived connections is a source of failures of its own.
    static GDBusConnection* connect() {
        static std::mutex mutex;
        static GDBusConnection* held = nullptr;
        std::lock_guard lock(mutex);
        if (held && g_dbus_connection_is_closed(held)) g_clear_object(&held);
        if (!held) held = openBus();
        return held;
    }
    static GDBusConnection* openBus() {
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
        return reply;
    }

    Answer answer_;
    std::string typed_;
    std::map<Key, Conversation> conversations_;
    std::atomic<int> prompts_{0};
    std::atomic<int> open_{0};
    // Last: its thread serves the members above, and ends before they go.
    BusStandIn bus_;
};

} // namespace velto::test
