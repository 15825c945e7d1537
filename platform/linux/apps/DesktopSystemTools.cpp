#include "platform/linux/apps/DesktopSystemTools.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <string_view>

namespace velto {

namespace {

bool inCategory(const char* categories, std::string_view wanted) {
    if (!categories) return false;
    std::string_view list(categories);
    while (!list.empty()) {
        const auto end = list.find(';');
        if (list.substr(0, end) == wanted) return true;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return false;
}

std::string programOnPath(const std::string& name) {
    char* found = g_find_program_in_path(name.c_str());
    std::string out = found ? found : "";
    g_free(found);
    return out;
}

} // namespace

const std::vector<DesktopSystemTools::Tool>& DesktopSystemTools::screenshotTools() {
    static const std::vector<Tool> tools{
        {"gnome-screenshot", {"--interactive"}},
        {"spectacle", {"--region"}},
        {"xfce4-screenshooter", {"--region", "--clipboard"}},
        {"flameshot", {"gui"}},
        {"ksnip", {"--rectarea"}},
    };
    return tools;
}

const std::vector<DesktopSystemTools::Tool>& DesktopSystemTools::recordingTools() {
    static const std::vector<Tool> tools{
        {"kooha", {}},
        {"simplescreenrecorder", {}},
        {"vokoscreenNG", {}},
        {"peek", {}},
    };
    return tools;
}

DesktopSystemTools::DesktopSystemTools(Options options)
    : options_(std::move(options)) {
    if (!options_.findProgram) options_.findProgram = programOnPath;
}

std::optional<std::string> DesktopSystemTools::cameraEntry() {
    std::optional<std::string> found;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item && !found; item = item->next) {
        auto* info = G_DESKTOP_APP_INFO(item->data);
        if (g_app_info_should_show(G_APP_INFO(info)) &&
            inCategory(g_desktop_app_info_get_categories(info), "Camera"))
            if (const char* file = g_desktop_app_info_get_filename(info)) found = file;
    }
    g_list_free_full(all, g_object_unref);
    if (found) return found;
    for (const char* id : {"org.gnome.Snapshot.desktop", "org.gnome.Cheese.desktop", "org.kde.kamoso.desktop",
                           "guvcview.desktop"}) {
        GDesktopAppInfo* info = g_desktop_app_info_new(id);
        if (!info) continue;
        if (const char* file = g_desktop_app_info_get_filename(info)) found = file;
        g_object_unref(info);
        if (found) return found;
    }
    return std::nullopt;
}

void DesktopSystemTools::cameraPreview() {
    if (const auto entry = cameraEntry()) options_.opener->openApplication(*entry);
}

bool DesktopSystemTools::startFirst(const std::vector<Tool>& tools) {
    for (const auto& tool : tools) {
        const std::string path = options_.findProgram(tool.program);
        if (path.empty()) continue;
        options_.processes->launch(path, tool.arguments);
        return true;
    }
    return false;
}

bool DesktopSystemTools::screenshot() {
    if (options_.capture && options_.capture->offersScreenshot()) {
        options_.capture->screenshot();
        return true;
    }
    return startFirst(screenshotTools());
}

bool DesktopSystemTools::screenRecording() {
    if (options_.capture && options_.capture->offersRecording()) {
        // A recorder that refuses (GNOME lets only its own callers record) leaves it to the tools.
        options_.capture->toggleRecording(
            [processes = options_.processes, find = options_.findProgram](bool ok) {
                if (ok) return;
                for (const auto& tool : recordingTools())
                    if (const std::string path = find(tool.program); !path.empty())
                        return processes->launch(path, tool.arguments);
            });
        return true;
    }
    return startFirst(recordingTools());
}

bool DesktopSystemTools::sleepDisplays() {
    return options_.displaysOff && options_.displaysOff();
}

std::optional<std::string> DesktopSystemTools::lockScreen() {
    if (!options_.lock) return "this desktop has no session lock";
    return options_.lock();
}

} // namespace velto
