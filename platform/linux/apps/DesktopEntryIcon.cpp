/*
 * Draws an entry's icon by gathering candidate files and rendering them in turn until one gives an
 * image. The entry's own icon comes first and the theme's generic one last, so an unreadable entry
 * or a broken image still ends at the generic icon. All of it runs as a single look on the reader,
 * which keeps "too late" (none) apart from "nothing could be drawn" (empty).
 */
#include "platform/linux/apps/DesktopEntryIcon.h"

#include "VeltoMacKit/icons/IconRenderer.h"
#include "platform/linux/apps/DesktopEntryBundles.h"
#include "platform/linux/apps/DesktopEntryFile.h"

#include <gio/gio.h>
#include <memory>

namespace velto {

namespace {

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// The files the entry's icon may be, in order of preference.
std::vector<std::filesystem::path> iconFiles(const std::string& path, const IconTheme& theme, int pixels) {
    std::vector<std::filesystem::path> out;
    const auto entry = DesktopEntryFile::read(path);
    if (!entry || !entry->isApplication()) return out;
    const std::unique_ptr<GIcon, Unref> icon(entry->icon());
    if (!icon) return out;
    if (G_IS_FILE_ICON(icon.get())) {
        // A GFile without a local path gives null here and adds no candidate.
        if (gchar* file = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon.get())))) {
            out.emplace_back(file);
            g_free(file);
        }
    } else if (G_IS_THEMED_ICON(icon.get())) {
        // The names come as a null-terminated list, still owned by the icon.
        for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon.get())); name && *name;
             ++name)
            if (auto file = theme.find(*name, pixels)) out.push_back(std::move(*file));
    }
    return out;
}

} // namespace

DesktopEntryIcon::DesktopEntryIcon(IconTheme theme)
    : theme_(std::move(theme)) {}

std::optional<std::vector<uint8_t>> DesktopEntryIcon::pngDataWithin(const std::string& path,
                                                                    int pixels) const {
    // Path and theme are captured by value, since the look may still be running after the caller
    // has stopped waiting.
    return DesktopEntryBundles::lookWithin([path, pixels, theme = theme_]() -> std::vector<uint8_t> {
        auto candidates = iconFiles(path, theme, pixels);
        if (auto generic = theme.find(genericIconName, pixels)) candidates.push_back(std::move(*generic));
        for (const auto& file : candidates) {
            const QImage image = IconRenderer::renderFile(file, pixels);
            if (!image.isNull()) return IconRenderer::pngData(image);
        }
        return {};
    });
}

std::vector<uint8_t> DesktopEntryIcon::pngData(const std::string& path, int pixels) const {
    return pngDataWithin(path, pixels).value_or(std::vector<uint8_t>{});
}

} // namespace velto
