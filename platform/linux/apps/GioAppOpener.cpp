#include "platform/linux/apps/GioAppOpener.h"

#include "VeltoCore/base/ProcessEnvironment.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "platform/linux/apps/DesktopEntryFile.h"
#include "platform/linux/apps/GioAppIndex.h"

#include <filesystem>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>
#include <unistd.h>

namespace velto {

namespace {

template <class T> struct GObjectDeleter {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Runs in the child before exec: away from our session, so the app outlives us and our terminal.
void newSession(gpointer) {
    ::setsid();
}

// A launch context that gives the started app the user's environment: without it GIO hands on Velto's own.
GObjectPtr<GAppLaunchContext> usersEnvironment() {
    GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
    for (const auto& [name, value] : ProcessEnvironment::userValues()) {
        if (value)
            g_app_launch_context_setenv(context.get(), name.c_str(), value->c_str());
        else
            g_app_launch_context_unsetenv(context.get(), name.c_str());
    }
    return context;
}

// GLib's message, or `fallback` when it gave none; the error is freed.
std::string reason(GError* error, std::string_view fallback) {
    std::string text = error && error->message && *error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return text;
}

AppOpener::Failure launchInfo(GAppInfo* info, const std::vector<std::string>& uris) {
    if (!info || !G_IS_DESKTOP_APP_INFO(info)) return "its entry could not be read";
    GList* list = nullptr;
    for (auto it = uris.rbegin(); it != uris.rend(); ++it)
        list = g_list_prepend(list, const_cast<char*>(it->c_str()));
    GError* error = nullptr;
    const bool launched = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(info), list, usersEnvironment().get(), G_SPAWN_SEARCH_PATH, newSession, nullptr,
        nullptr, nullptr, &error);
    g_list_free(list);
    if (launched) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    return reason(error, "it could not be started");
}

// Launches the entry at `path` with `uris`; on GIO's thread.
AppOpener::Failure launchFile(const std::string& path, const std::vector<std::string>& uris) {
    GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
    return launchInfo(G_APP_INFO(info.get()), uris);
}

// Opens `url` with its scheme's default handler, else by its content type; on GIO's thread.
AppOpener::Failure openByDefault(const std::string& url) {
    char* parsed = g_uri_parse_scheme(url.c_str());
    const std::string scheme = parsed ? parsed : "";
    g_free(parsed);
    GObjectPtr<GAppInfo> handler(scheme.empty() ? nullptr
                                                : g_app_info_get_default_for_uri_scheme(scheme.c_str()));
    AppOpener::Failure handlerFailure;
    if (handler) {
        handlerFailure = launchInfo(handler.get(), {url});
        if (!handlerFailure) return std::nullopt;
    }
    // Files and anything without a scheme handler go by their content type.
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), usersEnvironment().get(), &error)) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    // The handler's own failure says more than the fallback's.
    if (handlerFailure) {
        if (error) g_error_free(error);
        return handlerFailure;
    }
    // GIO says only "Operation not supported" for a scheme nothing handles.
    if (!handler && !scheme.empty())
        return "no app here opens " + scheme + ": links (" + reason(error, "no handler") + ")";
    return reason(error, "nothing here opens it");
}

// What `open` (GIO's look-ups and the launch they lead to) answered on GIO's thread, or why GIO could not
// tell (GioAppIndex).
template <class Open> AppOpener::Failure throughGio(Open open) {
    AppOpener::Failure failure;
    if (auto why = GioAppIndex::answerWithin(failure, std::move(open), GioAppIndex::kLaunchBound)) return why;
    return failure;
}

std::string desktopIDOf(const std::string& path) {
    if (auto id = DesktopEntryBundles::desktopFileID(path)) return *id;
    return std::filesystem::path(path).stem().string();
}

// Field codes stand alone in an argument; "%%" is a literal "%".
bool isFieldCode(const std::string& argument) {
    return argument.size() == 2 && argument[0] == '%' &&
           std::string_view("fFuUdDnNickvm").find(argument[1]) != std::string_view::npos;
}

} // namespace

GioAppOpener::GioAppOpener()
    : GioAppOpener(Options{}) {}

GioAppOpener::GioAppOpener(Options options)
    : options_(std::move(options)) {}

AppOpener::Failure GioAppOpener::launch(const std::string& path, const std::vector<std::string>& uris) {
    return throughGio([path, uris] { return launchFile(path, uris); });
}

AppOpener::Failure GioAppOpener::openApplication(const std::string& path) {
    if (options_.bringForward && options_.bringForward(desktopIDOf(path))) return std::nullopt;
    return launch(path, {});
}

AppOpener::Failure GioAppOpener::launchInBackground(const std::string& path) {
    return launch(path, {});
}

std::optional<std::vector<std::string>> GioAppOpener::commandLine(const std::string& path,
                                                                  const std::vector<std::string>& arguments) {
    const auto entry = DesktopEntryFile::read(path);
    if (!entry || !entry->isApplication()) return std::nullopt;
    const auto exec = entry->string(G_KEY_FILE_DESKTOP_KEY_EXEC);
    if (!exec) return std::nullopt;
    int count = 0;
    char** parsed = nullptr;
    if (!g_shell_parse_argv(exec->c_str(), &count, &parsed, nullptr)) return std::nullopt;
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string argument = parsed[i];
        if (isFieldCode(argument)) continue;
        for (std::size_t at = argument.find("%%"); at != std::string::npos; at = argument.find("%%", at + 1))
            argument.erase(at, 1);
        out.push_back(std::move(argument));
    }
    g_strfreev(parsed);
    if (out.empty()) return std::nullopt;
    out.insert(out.end(), arguments.begin(), arguments.end());
    return out;
}

AppOpener::Failure GioAppOpener::openNewInstance(const std::string& path,
                                                 const std::vector<std::string>& arguments) {
    const auto argv = commandLine(path, arguments);
    if (!argv) return "its entry has no command to run";
    std::vector<char*> raw;
    for (const auto& a : *argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    // Tells the app, and whoever maps processes to apps, which entry it was started from.
    auto environment = ProcessEnvironment::forChildren();
    environment.set("GIO_LAUNCHED_DESKTOP_FILE", path);
    GError* error = nullptr;
    const bool started = g_spawn_async(nullptr, raw.data(), environment.envp(), G_SPAWN_SEARCH_PATH,
                                       newSession, nullptr, nullptr, &error);
    if (started) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    return reason(error, "it could not be started");
}

AppOpener::Failure GioAppOpener::openURL(const std::string& url,
                                         const std::optional<std::string>& application, bool) {
    if (application) return launch(*application, {url});
    return throughGio([url] { return openByDefault(url); });
}

} // namespace velto
