#include "platform/linux/keyring/SecretServicePrompt.h"

#include "platform/linux/keyring/SecretServiceConversation.h"

#include <string_view>
#include <utility>

namespace velto::secretservice {
namespace {

// GNOME Keyring names a new keyring (its object and its file) after the label it is made with, and a login
// unlocks, or makes, the one named `login`, labelled "Login".
constexpr const char* kLoginName = "login";
constexpr const char* kLoginLabel = "Login";

Answer answerOf(const Conversation& talk, bool done) {
    if (done) return {Asked::done, {}};
    // Stopped, or declined by the user: dismissed either way.
    if (talk.stopped() || talk.error().empty()) return {Asked::dismissed, {}};
    return {Asked::failed, talk.reason()};
}

} // namespace

std::string promptWindowOf(std::string_view handle) {
    constexpr std::string_view prefix = "x11:";
    if (!handle.starts_with(prefix) || handle.size() == prefix.size() || handle.size() > prefix.size() + 16)
        return {};
    unsigned long long window = 0;
    for (const char c : handle.substr(prefix.size())) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return {};
        window = window * 16 + unsigned(digit);
    }
    return window ? std::to_string(window) : std::string();
}

Answer makeDefaultKeyring(GCancellable* cancellable, const std::string& window) {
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
        const auto prompted = talk.prompt(prompt, Conversation::OnStop::dismiss, window);
        // The path is "/" when nothing was made.
        path = prompted.done && prompted.result &&
                       g_variant_is_of_type(prompted.result.get(), G_VARIANT_TYPE_OBJECT_PATH)
                   ? g_variant_get_string(prompted.result.get(), nullptr)
                   : "/";
    }
    const bool done = path != "/";
    // Its name stays `login`; a label that did not take changes nothing else.
    if (done)
        talk.call(path.c_str(), kPropertiesInterface, "Set",
                  g_variant_new("(ssv)", kCollectionInterface, "Label", g_variant_new_string(kLoginLabel)),
                  nullptr);
    return answerOf(talk, done);
}

Answer unlockObjects(const std::vector<std::string>& objectPaths, GCancellable* cancellable,
                     const std::string& window) {
    Conversation talk(cancellable);
    std::vector<std::string> paths = objectPaths;
    if (paths.empty()) {
        const Variant alias =
            talk.call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        if (!alias) return {Asked::failed, talk.reason()};
        const char* path = nullptr;
        g_variant_get(alias.get(), "(&o)", &path);
        if (std::string_view(path) == "/") return {Asked::failed, "there is no default keyring"};
        paths.emplace_back(path);
    }
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    for (const auto& path : paths) {
        if (!g_variant_is_object_path(path.c_str())) {
            g_variant_builder_clear(&objects);
            return {Asked::failed, "\"" + path + "\" names no keyring or item"};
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
    const auto prompted = talk.prompt(prompt, Conversation::OnStop::leave, window);
    if (prompted.dismissed && prompted.askedNobody) return {Asked::refused, {}};
    return answerOf(talk, prompted.done);
}

} // namespace velto::secretservice
