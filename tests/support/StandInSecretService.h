#pragma once

// A Secret Service (org.freedesktop.secrets) on a test bus, for the answers no real service gives on demand:
// keyrings (collections) with the labels other services give theirs ("Passwords" for a KeePassXC database,
// "kdewallet" for a KWallet wallet), locked or not, with items locked one by one; items whose properties come
// with the wrong type; an encrypted session refused, answered with a value that is not a key, or refused in
// KWallet's words when it lacks its crypto plugin; an unlock whose dialog says done and did nothing; and a
// write answered with an error after it was done, or half done (KWallet makes the item before it finds it
// cannot read the secret: "Can't find session"). Secrets cross the bus encrypted as the protocol's one
// algorithm has them ("dh-ietf1024-sha256-aes128-cbc-pkcs7"), or in the clear in a "plain" session. Every
// call is counted, by method and object, so that a test can tell what a client asked. Served on a
// connection and thread of its own (BusStandIn); the state it serves is read from any thread.

#include "tests/support/BusStandIn.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <gio/gio.h>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velto::test {

class StandInSecretService {
public:
    static constexpr const char* servicePath = "/org/freedesktop/secrets";

    // How OpenSession answers the one encrypted session clients ask for ("dh-ietf1024-sha256-aes128-cbc-
    // pkcs7"); "plain" is always served.
    enum class Encryption {
        // Served, as GNOME Keyring, KeePassXC and KWallet with its crypto plugin serve it.
        offered,
        // NotSupported: only "plain" is served.
        refused,
        // With the value 1 for the service's public value: no key comes of it.
        notAKey,
        // With a string where the public value's bytes belong.
        notBytes,
        // InvalidArgs, in KWallet 5.103's words when its crypto plugin is not installed.
        noCryptoPlugin,
    };
    // How an Unlock's prompt ends when it is run.
    enum class Unlocking {
        unlocks,
        // Completed, not dismissed, with nothing unlocked: a service that says done and did nothing.
        saysDoneDoesNothing,
        dismissed,
        // Unlocked, and the service leaves the bus right after it says so, as one that ends then does.
        unlocksAndLeaves,
    };

    // How CreateItem and SetSecret answer.
    enum class Writing {
        writes,
        // The session the first write comes in is forgotten just then, as KWallet forgets one now and then:
        // the write makes the item (its attributes, no secret) and answers "Can't find session", and so does
        // every later call in that session. Other sessions are kept.
        forgetsASession,
        // Every write is done, and answered with an error all the same.
        errsAfterDoing,
        // Every write makes the item (its attributes, no secret) and answers with an error.
        errsHalfDone,
    };

    // How GetAll gives an item's Attributes.
    enum class AttributesGiven {
        text,
        // As a{sv} (each value a string in a variant) where a{ss} belongs.
        variants,
        // Not at all.
        none,
    };
    struct Item {
        std::map<std::string, std::string> attributes;
        std::string label;
        std::vector<uint8_t> secret;
        // Locked on its own, in a keyring that need not be.
        bool locked = false;
        AttributesGiven attributesGiven = AttributesGiven::text;
        uint64_t created = 1700000000;
    };
    struct Collection {
        // Its object path's last element.
        std::string name;
        std::string label;
        bool locked = false;
        std::vector<Item> items;
    };
    struct Setup {
        std::vector<Collection> collections;
        // The collection the "default" alias names; none for "/".
        std::string defaultCollection;
        Encryption encryption = Encryption::offered;
        Unlocking unlocking = Unlocking::unlocks;
        Writing writing = Writing::writes;
        // Another program's item, made in the keyring the first CreateItem goes to as that write is answered:
        // what a write does not make, its take-back leaves.
        std::optional<Item> madeBesideAWrite;
        // Served as kwalletd serves it: the service also owns org.kde.kwalletd5, whose isOpen says which
        // wallets (keyrings' labels) it holds open while their collections still say locked; an Unlock's
        // prompt opens such a wallet at once, and one it does not hold open only after its password dialog,
        // which nobody here answers.
        struct Wallets {
            std::vector<std::string> open;
            // Its idle close shuts them all right after it answers an Unlock.
            bool closeOnUnlock = false;
        };
        std::optional<Wallets> kwallet;
        // As kwalletd, which makes its wallets' collections only after it has taken its name and says nothing
        // when they are there: they are served this long after the name is taken.
        int collectionsAfterMs = 0;
    };

    // An item as Velto writes it, in the schema of generic passwords: its service and, for most, an account.
    static Item itemOf(const std::string& service, std::optional<std::string> account, std::string label,
                       std::span<const uint8_t> secret) {
        Item item;
        item.attributes = {{"service", service}, {"xdg:schema", "com.velto.GenericPassword"}};
        if (account) item.attributes["account"] = *account;
        item.label = std::move(label);
        item.secret.assign(secret.begin(), secret.end());
        return item;
    }

    static std::string collectionPath(const std::string& name) {
        return std::string(servicePath) + "/collection/" + name;
    }
    // The `index`th item (from 0) the setup gives the collection.
    static std::string itemPath(const std::string& collection, std::size_t index) {
        return collectionPath(collection) + "/" + std::to_string(index + 1);
    }

    // Serves on the bus at `address`; running() says whether it owns the name.
    StandInSecretService(std::string address, Setup setup)
        : setup_(std::move(setup))
        , interfaces_(g_dbus_node_info_new_for_xml(kInterfaces, nullptr))
        , bus_(
              std::move(address), "org.freedesktop.secrets", servicePath, kInterfaces,
              [this](const char*, const char*, GVariant*, GDBusMethodInvocation* invocation) {
                  handle(invocation);
              },
              [this] { unregisterAll(); }) {
        if (!bus_.running()) return;
        // Every object is there before a client can ask for it, unless the setup says otherwise.
        if (setup_.collectionsAfterMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(setup_.collectionsAfterMs));
        std::promise<void> registered;
        bus_.invoke([this, &registered] {
            registerAll();
            registered.set_value();
        });
        registered.get_future().wait();
    }
    StandInSecretService(const StandInSecretService&) = delete;
    StandInSecretService& operator=(const StandInSecretService&) = delete;

    bool running() const { return bus_.running(); }

    // Calls so far of `method` ("Service.SearchItems", "Collection.SearchItems", "Prompt.Prompt",
    // "Properties.GetAll": the interface's last name and the method's), on the object at `path` or on any.
    int calls(std::string_view method, std::string_view path = {}) const {
        std::lock_guard lock(mutex_);
        return int(std::count_if(calls_.begin(), calls_.end(), [&](const auto& call) {
            return call.second == method && (path.empty() || call.first == path);
        }));
    }
    // Password dialogs kwalletd would have shown (Setup::kwallet): prompts run for a wallet it did not hold
    // open.
    int passwordDialogs() const {
        std::lock_guard lock(mutex_);
        return passwordDialogs_;
    }
    // The window each prompt was run for, in order ("" for none).
    std::vector<std::string> promptWindows() const {
        std::lock_guard lock(mutex_);
        return promptWindows_;
    }
    // Whether the keyring (collection's object path) or item is locked now.
    bool locked(const std::string& path) const {
        std::lock_guard lock(mutex_);
        return lockedNow(path);
    }
    // The secrets of the items with these attributes among theirs, in every keyring.
    std::vector<std::vector<uint8_t>> secretsOf(const std::map<std::string, std::string>& attributes) const {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<uint8_t>> secrets;
        for (const auto& [path, item] : items_)
            if (matches(item, attributes)) secrets.push_back(item.secret);
        return secrets;
    }

private:
    // The Service's first: BusStandIn serves the first interface at the service's own path.
    static constexpr const char* kInterfaces =
        "<node>"
        "<interface name='org.freedesktop.Secret.Service'>"
        "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
        "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
        "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>"
        "<arg type='ao' direction='out'/></method>"
        "<method name='Unlock'><arg type='ao' direction='in'/><arg type='ao' direction='out'/>"
        "<arg type='o' direction='out'/></method>"
        "<method name='Lock'><arg type='ao' direction='in'/><arg type='ao' direction='out'/>"
        "<arg type='o' direction='out'/></method>"
        "<method name='GetSecrets'><arg type='ao' direction='in'/><arg type='o' direction='in'/>"
        "<arg type='a{o(oayays)}' direction='out'/></method>"
        "<method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
        "<property name='Collections' type='ao' access='read'/>"
        "<signal name='CollectionChanged'><arg type='o'/></signal>"
        "</interface>"
        "<interface name='org.freedesktop.Secret.Collection'>"
        "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>"
        "</method>"
        "<method name='CreateItem'><arg type='a{sv}' direction='in'/><arg type='(oayays)' direction='in'/>"
        "<arg type='b' direction='in'/><arg type='o' direction='out'/><arg type='o' "
        "direction='out'/></method>"
        "<property name='Items' type='ao' access='read'/>"
        "<property name='Label' type='s' access='readwrite'/>"
        "<property name='Locked' type='b' access='read'/>"
        "<property name='Created' type='t' access='read'/>"
        "<property name='Modified' type='t' access='read'/>"
        "</interface>"
        "<interface name='org.freedesktop.Secret.Item'>"
        "<method name='Delete'><arg type='o' direction='out'/></method>"
        "<method name='GetSecret'><arg type='o' direction='in'/><arg type='(oayays)' "
        "direction='out'/></method>"
        "<method name='SetSecret'><arg type='(oayays)' direction='in'/></method>"
        "<property name='Locked' type='b' access='read'/>"
        "<property name='Attributes' type='a{ss}' access='readwrite'/>"
        "<property name='Label' type='s' access='readwrite'/>"
        "<property name='Created' type='t' access='read'/>"
        "<property name='Modified' type='t' access='read'/>"
        "</interface>"
        "<interface name='org.freedesktop.Secret.Prompt'>"
        "<method name='Prompt'><arg type='s' direction='in'/></method>"
        "<method name='Dismiss'/>"
        "<signal name='Completed'><arg type='b'/><arg type='v'/></signal>"
        "</interface>"
        "<interface name='org.freedesktop.Secret.Session'><method name='Close'/></interface>"
        "<interface name='org.kde.KWallet'>"
        "<method name='isOpen'><arg type='s' direction='in'/><arg type='b' direction='out'/></method>"
        "</interface>"
        "</node>";
    static constexpr const char* kLockedError = "org.freedesktop.Secret.Error.IsLocked";

    struct CollectionState {
        std::string label;
        bool locked = false;
    };
    // An unlock asked for, run when its prompt is.
    struct PromptState {
        std::vector<std::string> unlock;
    };

    static bool matches(const Item& item, const std::map<std::string, std::string>& wanted) {
        return std::all_of(wanted.begin(), wanted.end(), [&](const auto& attribute) {
            const auto at = item.attributes.find(attribute.first);
            return at != item.attributes.end() && at->second == attribute.second;
        });
    }
    static std::string collectionOf(const std::string& itemPath) {
        return itemPath.substr(0, itemPath.rfind('/'));
    }
    static std::map<std::string, std::string> dictionary(GVariant* attributes) {
        std::map<std::string, std::string> out;
        GVariantIter iter;
        const char* key = nullptr;
        const char* value = nullptr;
        g_variant_iter_init(&iter, attributes);
        while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
            out.emplace(key, value);
        return out;
    }
    static GVariant* objects(const std::vector<std::string>& paths) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
        for (const auto& path : paths)
            g_variant_builder_add(&builder, "o", path.c_str());
        return g_variant_builder_end(&builder);
    }
    static GVariant* bytes(const std::vector<uint8_t>& data) {
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
    }
    static std::vector<uint8_t> bytesOf(GVariant* array) {
        gsize size = 0;
        const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(array, &size, 1));
        return std::vector<uint8_t>(data, data + size);
    }

    struct VariantUnref {
        void operator()(GVariant* v) const {
            if (v) g_variant_unref(v);
        }
    };
    using Variant = std::unique_ptr<GVariant, VariantUnref>;
    struct BnFree {
        void operator()(BIGNUM* n) const { BN_clear_free(n); }
    };
    using Bn = std::unique_ptr<BIGNUM, BnFree>;

    // The service's side of the exchange: its public value and the key both sides reach (the 1024-bit group
    // of RFC 2409, HKDF-SHA256 of the shared value, 16 bytes); none for a client value outside [2, p - 2].
    static std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>
    exchange(const std::vector<uint8_t>& theirs) {
        const Bn prime(BN_get_rfc2409_prime_1024(nullptr));
        Bn generator(BN_new()), mine(BN_new()), ours(BN_new()),
            peer(BN_bin2bn(theirs.data(), int(theirs.size()), nullptr)), shared(BN_new()),
            top(BN_dup(prime.get()));
        BN_CTX* ctx = BN_CTX_new();
        BN_set_word(generator.get(), 2);
        BN_sub_word(top.get(), 1);
        if (!peer || BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), top.get()) >= 0) {
            BN_CTX_free(ctx);
            return std::nullopt;
        }
        BN_sub_word(top.get(), 2);
        BN_rand_range(mine.get(), top.get());
        BN_add_word(mine.get(), 2);
        BN_mod_exp(ours.get(), generator.get(), mine.get(), prime.get(), ctx);
        BN_mod_exp(shared.get(), peer.get(), mine.get(), prime.get(), ctx);
        BN_CTX_free(ctx);
        const int length = BN_num_bytes(prime.get());
        std::vector<uint8_t> published(std::size_t(length), 0), value(std::size_t(length), 0), key(16, 0);
        BN_bn2binpad(ours.get(), published.data(), length);
        BN_bn2binpad(shared.get(), value.data(), length);
        std::size_t keyLength = key.size();
        EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
        const bool derived = kdf && EVP_PKEY_derive_init(kdf) > 0 &&
                             EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()) > 0 &&
                             EVP_PKEY_CTX_set1_hkdf_key(kdf, value.data(), int(value.size())) > 0 &&
                             EVP_PKEY_derive(kdf, key.data(), &keyLength) > 0;
        EVP_PKEY_CTX_free(kdf);
        if (!derived) return std::nullopt;
        return std::pair{published, key};
    }
    // AES-128-CBC with PKCS#7 padding; none when it does not open.
    static std::optional<std::vector<uint8_t>> cbc(bool encrypt, const std::vector<uint8_t>& key,
                                                   const std::vector<uint8_t>& iv,
                                                   const std::vector<uint8_t>& input) {
        if (key.size() != 16 || iv.size() != 16) return std::nullopt;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        std::vector<uint8_t> out(input.size() + 16);
        int written = 0, last = 0;
        const bool done =
            ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &written, input.data(), int(input.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + written, &last) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!done) return std::nullopt;
        out.resize(std::size_t(written + last));
        return out;
    }

    const CollectionState* collectionAt(const std::string& path) const {
        const auto at = collections_.find(path);
        return at == collections_.end() ? nullptr : &at->second;
    }
    const Item* itemAt(const std::string& path) const {
        const auto at = items_.find(path);
        return at == items_.end() ? nullptr : &at->second;
    }
    bool lockedNow(const std::string& path) const {
        if (const auto* collection = collectionAt(path)) return collection->locked;
        const auto* item = itemAt(path);
        return item && item->locked;
    }
    // An item's secret is given only while neither it nor its keyring is locked.
    bool readable(const std::string& itemPath) const {
        const auto* item = itemAt(itemPath);
        const auto* collection = collectionAt(collectionOf(itemPath));
        return item && !item->locked && collection && !collection->locked;
    }

    // On the stand-in's thread, before any client asks.
    void registerAll() {
        std::lock_guard lock(mutex_);
        for (const auto& collection : setup_.collections) {
            const std::string path = collectionPath(collection.name);
            collections_[path] = {collection.label, collection.locked};
            order_.push_back(path);
            registerObject(path, "org.freedesktop.Secret.Collection");
            for (std::size_t i = 0; i < collection.items.size(); ++i)
                addItem(itemPath(collection.name, i), collection.items[i]);
        }
        if (setup_.kwallet) {
            registerObject("/modules/kwalletd5", "org.kde.KWallet");
            GVariant* owned = g_dbus_connection_call_sync(
                bus_.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.kde.kwalletd5", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (owned) g_variant_unref(owned);
        }
    }
    void addItem(const std::string& path, Item item) {
        items_[path] = std::move(item);
        registerObject(path, "org.freedesktop.Secret.Item");
    }
    void registerObject(const std::string& path, const char* interface) {
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
               GDBusMethodInvocation* invocation,
               gpointer self) { static_cast<StandInSecretService*>(self)->handle(invocation); },
            // Properties come to the method handler too: an item may give them with the wrong type.
            nullptr,
            nullptr,
            {}};
        const unsigned id = g_dbus_connection_register_object(
            bus_.connection(), path.c_str(), g_dbus_node_info_lookup_interface(interfaces_, interface),
            &vtable, this, nullptr, nullptr);
        if (id) registrations_[path] = id;
    }
    void unregisterAll() {
        for (const auto& [path, id] : registrations_)
            g_dbus_connection_unregister_object(bus_.connection(), id);
        registrations_.clear();
        g_dbus_node_info_unref(interfaces_);
    }

    // On the stand-in's thread: every call of every object.
    void handle(GDBusMethodInvocation* invocation) {
        const std::string path = g_dbus_method_invocation_get_object_path(invocation);
        const std::string_view interface = g_dbus_method_invocation_get_interface_name(invocation);
        const std::string method = g_dbus_method_invocation_get_method_name(invocation);
        GVariant* parameters = g_dbus_method_invocation_get_parameters(invocation);
        const std::string shortName(interface.substr(interface.rfind('.') + 1));
        std::vector<std::string> changed;
        std::optional<std::pair<std::string, GVariant*>> completed;
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(path, shortName + "." + method);
            if (shortName == "Prompt" && std::string_view(method) == "Prompt" &&
                g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
                const char* window = nullptr;
                g_variant_get(parameters, "(&s)", &window);
                promptWindows_.emplace_back(window);
            }
            if (shortName == "Properties")
                properties(invocation, path, method, parameters);
            else if (shortName == "Service")
                service(invocation, method, parameters, changed);
            else if (shortName == "Collection")
                collection(invocation, path, method, parameters);
            else if (shortName == "Item")
                item(invocation, path, method, parameters);
            else if (shortName == "Prompt")
                completed = prompt(invocation, path, method, changed);
            else if (shortName == "KWallet")
                walletOpen(invocation, parameters);
            else
                g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        // Told as a service tells them, after the answer to the call.
        for (const auto& collection : changed)
            emitChanged(collection);
        if (!completed) return;
        g_dbus_connection_emit_signal(bus_.connection(), nullptr, completed->first.c_str(),
                                      "org.freedesktop.Secret.Prompt", "Completed", completed->second,
                                      nullptr);
        if (setup_.unlocking == Unlocking::unlocksAndLeaves)
            g_dbus_connection_call(bus_.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ReleaseName",
                                   g_variant_new("(s)", "org.freedesktop.secrets"), nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    void emitChanged(const std::string& collection) {
        g_dbus_connection_emit_signal(bus_.connection(), nullptr, servicePath,
                                      "org.freedesktop.Secret.Service", "CollectionChanged",
                                      g_variant_new("(o)", collection.c_str()), nullptr);
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "Locked", g_variant_new_boolean(locked(collection)));
        g_dbus_connection_emit_signal(
            bus_.connection(), nullptr, collection.c_str(), "org.freedesktop.DBus.Properties",
            "PropertiesChanged",
            g_variant_new("(sa{sv}as)", "org.freedesktop.Secret.Collection", &changed, nullptr), nullptr);
    }

    // A property of the object at `path`; none where it has none of that name.
    GVariant* property(const std::string& path, std::string_view interface, std::string_view name,
                       bool forGetAll) const {
        if (path == servicePath) {
            if (name == "Collections") return objects(order_);
            return nullptr;
        }
        if (const auto* collection = collectionAt(path); collection && interface.ends_with("Collection")) {
            if (name == "Label") return g_variant_new_string(collection->label.c_str());
            if (name == "Locked") return g_variant_new_boolean(collection->locked);
            if (name == "Created" || name == "Modified") return g_variant_new_uint64(1700000000);
            if (name == "Items") {
                std::vector<std::string> paths;
                for (const auto& [itemPath, item] : items_)
                    if (collectionOf(itemPath) == path) paths.push_back(itemPath);
                return objects(paths);
            }
            return nullptr;
        }
        if (const auto* item = itemAt(path); item && interface.ends_with("Item")) {
            if (name == "Label") return g_variant_new_string(item->label.c_str());
            if (name == "Locked") return g_variant_new_boolean(item->locked || !readable(path));
            if (name == "Created" || name == "Modified") return g_variant_new_uint64(item->created);
            if (name == "Attributes") {
                // Only in GetAll: GDBus itself refuses a Get answered with another type than declared.
                if (forGetAll && item->attributesGiven == AttributesGiven::none) return nullptr;
                const bool asVariants = forGetAll && item->attributesGiven == AttributesGiven::variants;
                GVariantBuilder builder;
                g_variant_builder_init(&builder, G_VARIANT_TYPE(asVariants ? "a{sv}" : "a{ss}"));
                for (const auto& [key, value] : item->attributes)
                    if (asVariants)
                        g_variant_builder_add(&builder, "{sv}", key.c_str(),
                                              g_variant_new_string(value.c_str()));
                    else
                        g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
                return g_variant_builder_end(&builder);
            }
        }
        return nullptr;
    }

    void properties(GDBusMethodInvocation* invocation, const std::string& path, const std::string& method,
                    GVariant* parameters) {
        const char* interface = nullptr;
        const char* name = nullptr;
        if (method == "Get") {
            g_variant_get(parameters, "(&s&s)", &interface, &name);
            if (GVariant* value = property(path, interface, name, false))
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            else
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.InvalidArgs", "No such property");
        } else if (method == "GetAll") {
            g_variant_get(parameters, "(&s)", &interface);
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
            for (const char* each :
                 {"Label", "Locked", "Created", "Modified", "Items", "Attributes", "Collections"})
                if (GVariant* value = property(path, interface, each, true))
                    g_variant_builder_add(&all, "{sv}", each, value);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &all));
        } else {
            GVariant* value = nullptr;
            g_variant_get(parameters, "(&s&sv)", &interface, &name, &value);
            const std::string_view property(name);
            auto item = items_.find(path);
            auto collection = collections_.find(path);
            if (property == "Label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
                (item != items_.end() || collection != collections_.end())) {
                (item != items_.end() ? item->second.label : collection->second.label) =
                    g_variant_get_string(value, nullptr);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            } else {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.InvalidArgs", "Not writable");
            }
            g_variant_unref(value);
        }
    }

    void service(GDBusMethodInvocation* invocation, const std::string& method, GVariant* parameters,
                 std::vector<std::string>& changed) {
        if (method == "OpenSession") {
            const char* algorithm = nullptr;
            GVariant* input = nullptr;
            g_variant_get(parameters, "(&sv)", &algorithm, &input);
            const Variant theirs(input);
            const std::string session = std::string(servicePath) + "/session/s" + std::to_string(++sessions_);
            const bool plain = std::string_view(algorithm) == "plain";
            const bool dh = std::string_view(algorithm) == "dh-ietf1024-sha256-aes128-cbc-pkcs7";
            if (dh && setup_.encryption == Encryption::noCryptoPlugin) {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                    "createDLGroup failed: maybe libqca-ossl is missing");
                return;
            }
            if (!plain && (!dh || setup_.encryption == Encryption::refused)) {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.NotSupported", "Algorithm not supported");
                return;
            }
            GVariant* output = nullptr;
            std::optional<std::vector<uint8_t>> key;
            if (plain) {
                output = g_variant_new_string("");
            } else if (setup_.encryption == Encryption::notAKey) {
                output = bytes({1});
            } else if (setup_.encryption == Encryption::notBytes) {
                output = g_variant_new_string("not a key");
            } else {
                const auto exchanged = g_variant_is_of_type(theirs.get(), G_VARIANT_TYPE_BYTESTRING)
                                           ? exchange(bytesOf(theirs.get()))
                                           : std::nullopt;
                if (!exchanged) {
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, "org.freedesktop.DBus.Error.InvalidArgs", "Client public key is invalid");
                    return;
                }
                output = bytes(exchanged->first);
                key = exchanged->second;
            }
            registerObject(session, "org.freedesktop.Secret.Session");
            sessionKeys_[session] = key;
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(vo)", output, session.c_str()));
        } else if (method == "ReadAlias") {
            const char* name = nullptr;
            g_variant_get(parameters, "(&s)", &name);
            const std::string alias = std::string_view(name) == "default" &&
                                              !setup_.defaultCollection.empty() &&
                                              collections_.contains(collectionPath(setup_.defaultCollection))
                                          ? collectionPath(setup_.defaultCollection)
                                          : "/";
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", alias.c_str()));
        } else if (method == "SearchItems") {
            GVariant* wanted = g_variant_get_child_value(parameters, 0);
            const auto attributes = dictionary(wanted);
            g_variant_unref(wanted);
            std::vector<std::string> unlocked, locked;
            for (const auto& [path, item] : items_)
                if (matches(item, attributes)) (readable(path) ? unlocked : locked).push_back(path);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ao@ao)", objects(unlocked), objects(locked)));
        } else if (method == "GetSecrets") {
            GVariantIter* paths = nullptr;
            const char* session = nullptr;
            g_variant_get(parameters, "(ao&o)", &paths, &session);
            if (!sessionKeys_.contains(session) || session == forgotten_) {
                g_variant_iter_free(paths);
                noSession(invocation, "org.freedesktop.DBus.Error.UnknownObject", session);
                return;
            }
            GVariantBuilder secrets;
            g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
            const char* path = nullptr;
            while (g_variant_iter_next(paths, "&o", &path))
                if (readable(path))
                    g_variant_builder_add(&secrets, "{o@(oayays)}", path, secretOf(path, session));
            g_variant_iter_free(paths);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{o(oayays)})", &secrets));
        } else if (method == "Unlock" || method == "Lock") {
            GVariantIter* paths = nullptr;
            g_variant_get(parameters, "(ao)", &paths);
            std::vector<std::string> done, asked;
            const char* path = nullptr;
            while (g_variant_iter_next(paths, "&o", &path))
                (method == "Unlock" && lockedNow(path) ? asked : done).push_back(path);
            g_variant_iter_free(paths);
            if (method == "Lock")
                for (const auto& each : done)
                    setLocked(each, true, changed);
            std::string prompt = "/";
            if (!asked.empty()) {
                prompt = std::string(servicePath) + "/prompt/p" + std::to_string(++promptsMade_);
                prompts_[prompt] = {asked};
                registerObject(prompt, "org.freedesktop.Secret.Prompt");
            }
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(@ao@o)", objects(done), g_variant_new_object_path(prompt.c_str())));
            if (method == "Unlock" && setup_.kwallet && setup_.kwallet->closeOnUnlock)
                setup_.kwallet->open.clear();
        }
    }

    void walletOpen(GDBusMethodInvocation* invocation, GVariant* parameters) {
        const char* wallet = "";
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
            g_variant_get(parameters, "(&s)", &wallet);
        const auto& open = setup_.kwallet->open;
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(b)", std::find(open.begin(), open.end(), wallet) != open.end()));
    }
    // kwalletd's prompt: a wallet not held open waits on its password dialog.
    bool waitsOnADialog(const std::vector<std::string>& unlock) const {
        if (!setup_.kwallet) return false;
        const auto& open = setup_.kwallet->open;
        return std::any_of(unlock.begin(), unlock.end(), [&](const std::string& path) {
            const auto* collection = collectionAt(path);
            return collection && std::find(open.begin(), open.end(), collection->label) == open.end();
        });
    }

    GVariant* secretOf(const std::string& path, const char* session) const {
        const auto& secret = items_.at(path).secret;
        const auto& key = sessionKeys_.at(session);
        if (!key)
            return g_variant_new("(o@ay@ays)", session, bytes({}), bytes(secret), "application/octet-stream");
        std::vector<uint8_t> iv(16);
        RAND_bytes(iv.data(), int(iv.size()));
        const auto sealed = cbc(true, *key, iv, secret);
        return g_variant_new("(o@ay@ays)", session, bytes(iv), bytes(sealed.value_or(std::vector<uint8_t>{})),
                             "application/octet-stream");
    }

    void noSession(GDBusMethodInvocation* invocation, const char* error, const std::string& session) {
        g_dbus_method_invocation_return_dbus_error(invocation, error,
                                                   ("Can't find session " + session).c_str());
    }

    void setLocked(const std::string& path, bool locked, std::vector<std::string>& changed) {
        if (auto collection = collections_.find(path); collection != collections_.end()) {
            collection->second.locked = locked;
            changed.push_back(path);
        } else if (auto item = items_.find(path); item != items_.end()) {
            item->second.locked = locked;
        }
    }

    void collection(GDBusMethodInvocation* invocation, const std::string& path, const std::string& method,
                    GVariant* parameters) {
        if (method == "SearchItems") {
            GVariant* wanted = g_variant_get_child_value(parameters, 0);
            const auto attributes = dictionary(wanted);
            g_variant_unref(wanted);
            std::vector<std::string> found;
            for (const auto& [itemPath, item] : items_)
                if (collectionOf(itemPath) == path && matches(item, attributes)) found.push_back(itemPath);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", objects(found)));
            return;
        }
        // CreateItem
        if (collectionAt(path)->locked) {
            g_dbus_method_invocation_return_dbus_error(invocation, kLockedError, "The collection is locked");
            return;
        }
        GVariant* properties = nullptr;
        GVariant* secret = nullptr;
        gboolean replace = FALSE;
        g_variant_get(parameters, "(@a{sv}@(oayays)b)", &properties, &secret, &replace);
        Item made;
        const char* label = nullptr;
        if (g_variant_lookup(properties, "org.freedesktop.Secret.Item.Label", "&s", &label))
            made.label = label;
        if (GVariant* attributes = g_variant_lookup_value(
                properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"))) {
            made.attributes = dictionary(attributes);
            g_variant_unref(attributes);
        }
        const std::string session = sessionOf(secret);
        forgetOnce(session);
        const auto value = valueOf(secret);
        g_variant_unref(properties);
        g_variant_unref(secret);
        // The item is made before its secret is read, as KWallet makes it.
        const bool written = value && setup_.writing != Writing::errsHalfDone;
        if (written) made.secret = *value;
        std::string madePath;
        for (auto& [itemPath, item] : items_)
            if (replace && collectionOf(itemPath) == path && item.attributes == made.attributes) {
                if (written) item.secret = made.secret;
                item.label = made.label;
                madePath = itemPath;
            }
        if (madePath.empty()) {
            madePath = path + "/" + std::to_string(++made_ + 1000);
            addItem(madePath, std::move(made));
        }
        if (auto beside = std::exchange(setup_.madeBesideAWrite, std::nullopt))
            addItem(path + "/" + std::to_string(++made_ + 1000), std::move(*beside));
        if (!value) return noSession(invocation, "org.freedesktop.DBus.Error.InvalidObjectPath", session);
        if (setup_.writing == Writing::errsHalfDone || setup_.writing == Writing::errsAfterDoing) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "The item could not be written");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", madePath.c_str(), "/"));
    }

    void forgetOnce(const std::string& session) {
        if (setup_.writing == Writing::forgetsASession && forgotten_.empty()) forgotten_ = session;
    }
    static std::string sessionOf(GVariant* secret) {
        const char* session = nullptr;
        g_variant_get_child(secret, 0, "&o", &session);
        return session;
    }
    // The secret's value as it was meant, opened with its session's key; none where the session is not
    // known (any more) or the value does not open.
    std::optional<std::vector<uint8_t>> valueOf(GVariant* secret) const {
        const std::string session = sessionOf(secret);
        const auto key = sessionKeys_.find(session);
        if (key == sessionKeys_.end() || session == forgotten_) return std::nullopt;
        GVariant* parameters = g_variant_get_child_value(secret, 1);
        GVariant* value = g_variant_get_child_value(secret, 2);
        const auto iv = bytesOf(parameters), data = bytesOf(value);
        g_variant_unref(parameters);
        g_variant_unref(value);
        if (!key->second) return data;
        return cbc(false, *key->second, iv, data);
    }

    void item(GDBusMethodInvocation* invocation, const std::string& path, const std::string& method,
              GVariant* parameters) {
        if (!readable(path)) {
            g_dbus_method_invocation_return_dbus_error(invocation, kLockedError, "The item is locked");
            return;
        }
        if (method == "Delete") {
            items_.erase(path);
            if (const auto id = registrations_.find(path); id != registrations_.end()) {
                g_dbus_connection_unregister_object(bus_.connection(), id->second);
                registrations_.erase(id);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/"));
        } else if (method == "GetSecret") {
            const char* session = nullptr;
            g_variant_get(parameters, "(&o)", &session);
            if (!sessionKeys_.contains(session) || session == forgotten_)
                return noSession(invocation, "org.freedesktop.DBus.Error.UnknownObject", session);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@(oayays))", secretOf(path, session)));
        } else {
            GVariant* secret = g_variant_get_child_value(parameters, 0);
            const std::string session = sessionOf(secret);
            forgetOnce(session);
            const auto value = valueOf(secret);
            g_variant_unref(secret);
            if (!value) return noSession(invocation, "org.freedesktop.DBus.Error.UnknownObject", session);
            if (setup_.writing != Writing::errsHalfDone) items_[path].secret = *value;
            if (setup_.writing == Writing::errsHalfDone || setup_.writing == Writing::errsAfterDoing) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                           "The secret could not be written");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // The prompt's Completed signal, where the call ends it.
    std::optional<std::pair<std::string, GVariant*>> prompt(GDBusMethodInvocation* invocation,
                                                            const std::string& path,
                                                            const std::string& method,
                                                            std::vector<std::string>& changed) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        const auto asked = prompts_.find(path);
        if (asked == prompts_.end()) return std::nullopt;
        if (method == "Prompt" && waitsOnADialog(asked->second.unlock)) {
            ++passwordDialogs_;
            return std::nullopt;
        }
        const auto unlock = std::exchange(asked->second.unlock, {});
        const bool dismissed = method == "Dismiss" || setup_.unlocking == Unlocking::dismissed;
        std::vector<std::string> unlocked;
        if (!dismissed && setup_.unlocking != Unlocking::saysDoneDoesNothing)
            for (const auto& each : unlock) {
                setLocked(each, false, changed);
                unlocked.push_back(each);
            }
        prompts_.erase(asked);
        return std::pair{path, g_variant_new("(bv)", dismissed, objects(unlocked))};
    }

    Setup setup_;
    GDBusNodeInfo* interfaces_;
    mutable std::mutex mutex_;
    // Keyrings and items by object path; the keyrings' order as the setup gives them.
    std::map<std::string, CollectionState> collections_;
    std::vector<std::string> order_;
    std::map<std::string, Item> items_;
    std::map<std::string, PromptState> prompts_;
    std::map<std::string, unsigned> registrations_;
    int sessions_ = 0;
    // Each session's key; none for one in the clear.
    std::map<std::string, std::optional<std::vector<uint8_t>>> sessionKeys_;
    // The session the service has forgotten.
    std::string forgotten_;
    int promptsMade_ = 0;
    int made_ = 0;
    int passwordDialogs_ = 0;
    // Each call: its object's path and "Interface.Method".
    std::vector<std::pair<std::string, std::string>> calls_;
    std::vector<std::string> promptWindows_;
    // Declared last: its thread, which serves the state above, stops before that goes.
    BusStandIn bus_;
};

} // namespace velto::test
