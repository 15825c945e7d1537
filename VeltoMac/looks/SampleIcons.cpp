/*
 * Turns the fixed app identifiers into icon images in steps: identifier to desktop entry file,
 * entry file to PNG bytes, bytes to QImage. A step that fails yields nothing, and build() then
 * leaves that icon out. shared() runs the whole chain at its first call and returns the same
 * vector afterwards, so a later change of default browser does not show until the process
 * restarts.
 */
#include "VeltoMac/looks/SampleIcons.h"

#include "VeltoMacKit/icons/IconRenderer.h"
#include "VeltoMacKit/icons/IconTheme.h"
#include "platform/linux/apps/DesktopEntryIcon.h"
#include "platform/linux/apps/GioAppIndex.h"

#include <cstring>
#include <gio/gdesktopappinfo.h>
#include <memory>
#include <string>

namespace velto {
namespace {

constexpr int kPixels = 256;

// The default-handler lookups hand over a reference that the caller must drop; unique_ptr skips
// this deleter for a null result.
struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using AppInfo = std::unique_ptr<GAppInfo, Unref>;

std::optional<std::string> entryFile(GAppInfo* info) {
    if (!info || !G_IS_DESKTOP_APP_INFO(info)) return std::nullopt;
    // The string belongs to the app info, so it is copied before the info is released. It is null
    // for an app info that was not loaded from a file.
    const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info));
    return file ? std::optional<std::string>(file) : std::nullopt;
}

std::optional<std::string> firstTerminal() {
    GList* all = g_app_info_get_all();
    std::optional<std::string> found;
    for (GList* item = all; item && !found; item = item->next) {
        auto* info = G_APP_INFO(item->data);
        if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info)) continue;
        const char* categories = g_desktop_app_info_get_categories(G_DESKTOP_APP_INFO(info));
        // The categories are one semicolon-separated string, hence the substring search. An entry
        // without a file name leaves `found` empty and the scan goes on.
        if (categories && std::strstr(categories, "TerminalEmulator")) found = entryFile(info);
    }
    g_list_free_full(all, g_object_unref);
    return found;
}

std::optional<std::string> desktopEntryNow(std::string_view bundleID) {
    if (bundleID == "com.apple.Safari")
        return entryFile(AppInfo(g_app_info_get_default_for_uri_scheme("https")).get());
    if (bundleID == "com.apple.mail")
        return entryFile(AppInfo(g_app_info_get_default_for_uri_scheme("mailto")).get());
    if (bundleID == "com.apple.Terminal") return firstTerminal();
    return std::nullopt;
}

// Off the caller's thread: this is the looks pane's, the GUI thread.
std::optional<std::string> desktopEntry(std::string_view bundleID) {
    std::optional<std::string> found;
    // The lambda owns a copy of the identifier, so it does not depend on the storage behind the
    // caller's view.
    GioAppIndex::answerWithin(found, [id = std::string(bundleID)] { return desktopEntryNow(id); });
    return found;
}

} // namespace

std::vector<QImage> SampleIcons::build(const Lookup& lookup, const QImage& fallback) {
    std::vector<QImage> icons;
    for (auto id : bundleIdentifiers)
        if (auto icon = lookup(id); icon && !icon->isNull()) icons.push_back(std::move(*icon));
    // The result has at least one element, though that one may be a null image if the fallback is.
    if (icons.empty()) icons.push_back(fallback);
    return icons;
}

std::optional<QImage> SampleIcons::desktopIcon(std::string_view bundleID) {
    const auto file = desktopEntry(bundleID);
    if (!file) return std::nullopt;
    const auto png = DesktopEntryIcon().pngData(*file, kPixels);
    QImage image;
    if (png.empty() || !image.loadFromData(png.data(), int(png.size()), "PNG")) return std::nullopt;
    return image;
}

QImage SampleIcons::applicationIcon() {
    const auto file = IconTheme("Adwaita").find(DesktopEntryIcon::genericIconName, kPixels);
    return file ? IconRenderer::renderFile(*file, kPixels) : QImage();
}

const std::vector<QImage>& SampleIcons::shared() {
    static const std::vector<QImage> icons = build(desktopIcon, applicationIcon());
    return icons;
}

} // namespace velto
