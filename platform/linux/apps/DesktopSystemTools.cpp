/*
 * Turns the deck's system keys into actions on this desktop and reports back in sentences or
 * flags. Screenshots and recording go to the desktop capture when it offers them, else to the
 * first program found from a fixed list. The camera is a desktop entry found through GIO and
 * handed to the opener, while display sleep and locking are callbacks from the options. Camera
 * look-ups run on GIO's thread and can fail with a reason, which is kept apart from finding no
 * camera.
 */
#include "platform/linux/apps/DesktopSystemTools.h"

#include "platform/linux/apps/GioAppIndex.h"

#include <future>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>
#include <string_view>

namespace velto {

namespace {

constexpr std::string_view kNoCamera = "no camera app is installed";
constexpr std::string_view kNoRecorder = "no screen recorder is installed";

// Compares whole pieces between semicolons, so a longer name that merely contains the wanted one
// does not match. With "AudioVideo;Camera;" the first piece ends at 10, 11 characters are dropped,
// and "Camera" then matches. A last piece without a semicolon is still compared.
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

// GLib allocates the path it returns, so it is copied before being freed; not found becomes an
// empty string.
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
    // Filled in once here, because calling an empty std::function throws and the searches below
    // call it unchecked.
    if (!options_.findProgram) options_.findProgram = programOnPath;
}

namespace {

std::optional<std::string> installedCamera() {
    std::optional<std::string> found;
    GList* all = g_app_info_get_all();
    // Stops at the first match; a matching entry without a file name leaves the result empty and
    // the search goes on.
    for (GList* item = all; item && !found; item = item->next) {
        auto* info = G_DESKTOP_APP_INFO(item->data);
        if (g_app_info_should_show(G_APP_INFO(info)) &&
            inCategory(g_desktop_app_info_get_categories(info), "Camera"))
            if (const char* file = g_desktop_app_info_get_filename(info)) found = file;
    }
    g_list_free_full(all, g_object_unref);
    if (found) return found;
    // Reached only when no shown entry lists the category. These are tried by ID in this order,
    // without asking whether they should be shown.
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

// The installed camera app's entry in `entry`; why it cannot be told, when it cannot.
std::optional<std::string> lookUpCamera(std::optional<std::string>& entry) {
    // Two results to tell apart: a returned reason means the look-up gave no answer, while no
    // reason and an empty entry means it ran and found no camera.
    return GioAppIndex::answerWithin(entry, installedCamera);
}

} // namespace

std::optional<std::string> DesktopSystemTools::cameraEntry() {
    std::optional<std::string> entry;
    lookUpCamera(entry);
    return entry;
}

std::optional<std::string> DesktopSystemTools::missing(DeckOperation::Kind kind) {
    switch (kind) {
    case DeckOperation::Kind::cameraPreview: {
        std::optional<std::string> entry;
        if (auto why = lookUpCamera(entry)) return why;
        if (!entry) return std::string(kNoCamera);
        break;
    }
    case DeckOperation::Kind::screenRecording:
        // Follows the same order as screenRecording, but only looks and starts nothing.
        if (options_.capture && options_.capture->offersRecording()) break;
        for (const auto& tool : recordingTools())
            if (!options_.findProgram(tool.program).empty()) return std::nullopt;
        return std::string(kNoRecorder);
    default:
        break;
    }
    return std::nullopt;
}

std::optional<std::string> DesktopSystemTools::cameraPreview() {
    std::optional<std::string> entry;
    if (auto why = lookUpCamera(entry)) return why;
    if (!entry) return std::string(kNoCamera);
    return options_.opener->openApplication(*entry);
}

std::optional<std::string> DesktopSystemTools::startFirst(const std::vector<Tool>& tools) {
    for (const auto& tool : tools) {
        // The search runs at each press, so a tool installed meanwhile is found.
        const std::string path = options_.findProgram(tool.program);
        if (path.empty()) continue;
        options_.processes->launch(path, tool.arguments);
        return tool.program;
    }
    return std::nullopt;
}

bool DesktopSystemTools::screenshot() {
    if (options_.capture && options_.capture->offersScreenshot()) {
        options_.capture->screenshot();
        return true;
    }
    return startFirst(screenshotTools()).has_value();
}

std::string DesktopSystemTools::screenRecording() {
    // A second press before the recorder answered the first would not know which way to go.
    std::lock_guard lock(recording_);
    if (!options_.capture || !options_.capture->offersRecording()) {
        if (const auto tool = startFirst(recordingTools())) return *tool + " was opened to record the screen";
        return "this desktop has no screen recorder";
    }
    struct Answer {
        bool taken = false;
        std::string error;
    };
    auto answer = std::make_shared<std::promise<Answer>>();
    auto answered = answer->get_future();
    // Read before the toggle, since the answer tells only whether it was taken, not which way it
    // went.
    const bool stopping = options_.capture->isRecording();
    // The callback shares ownership of the promise, so an answer that comes after the wait has
    // ended still has somewhere to go.
    options_.capture->toggleRecording([answer](bool taken, const std::string& error) {
        answer->set_value({taken, error});
    });
    // No tool is opened after a timeout: the recorder may still act on the request, and a second
    // one could then run beside it.
    if (answered.wait_for(kRecorderAnswer) != std::future_status::ready)
        return "the desktop's recorder did not answer";
    const Answer got = answered.get();
    if (got.taken) return stopping ? "screen recording stopped" : "screen recording started";
    // With the error "denied" and only peek installed, a refused start reads "the desktop's
    // recorder refused (denied), so peek was opened".
    const std::string why = got.error.empty() ? std::string() : " (" + got.error + ")";
    // Returns before the fallback, which would open another recorder while the first still runs.
    if (stopping) return "the desktop's recorder would not stop" + why;
    // GNOME lets only its own programs record: the installed tool does it instead.
    if (const auto tool = startFirst(recordingTools()))
        return "the desktop's recorder refused" + why + ", so " + *tool + " was opened";
    return "the desktop's recorder refused" + why + ", and no screen recording tool is installed";
}

bool DesktopSystemTools::sleepDisplays() {
    // An unset callback gives the same false as a failed one.
    return options_.displaysOff && options_.displaysOff();
}

std::optional<std::string> DesktopSystemTools::lockScreen() {
    if (!options_.lock) return "this desktop has no session lock";
    return options_.lock();
}

} // namespace velto
