/*
 * Takes screenshots and toggles screen recordings through D-Bus calls made on one
 * PortalConnection. The constructor opens it and asks what the bus offers; the replies arrive
 * later and set atomic flags, which the caller reads before choosing this way or the desktop's
 * tools. screenshot() and toggleRecording() return once the call is handed over, and their outcome
 * comes through the handlers. Without a connection the flags stay false.
 */
#include "platform/linux/dbus/DesktopCapture.h"

#include "VeltoCore/base/VeltoLog.h"

#include <cstring>
#include <glib.h>

namespace velto {

namespace {

const Logger kLog{kMacSubsystem, "deck"};

constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
constexpr const char* kShellPath = "/org/gnome/Shell/Screencast";

// The local file a file:// URI names; empty for anything else.
std::string localPath(const std::string& uri) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    std::string out = path ? path : "";
    g_free(path);
    return out;
}

} // namespace

DesktopCapture::DesktopCapture(Options options)
    : options_(std::move(options)) {
    connection_ = PortalConnection::open(options_.connection);
    if (!connection_) return;
    // The version's value does not matter: that the property can be read shows that the portal has
    // the interface.
    connection_->readProperty(kScreenshot, "version",
                              [this](std::optional<sdbus::Variant> version, const std::string&) {
                                  screenshot_ = version.has_value();
                              });
    // The recorder runs, or the bus starts it on demand.
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
        // Only NameHasOwner takes an argument, and it answers with a boolean where the other
        // answers with a list of names. Both handlers only ever set recorder_ to true, so the
        // replies may come in either order and a no from one does not undo a yes from the other.
        const bool owner = std::strcmp(method, "NameHasOwner") == 0;
        connection_->callOn(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            [owner](sdbus::MethodCall& m) {
                if (owner) m << std::string(kShellScreencast);
            },
            [this, owner](sdbus::MethodReply* reply, const std::string&) {
                if (!reply) return;
                if (owner) {
                    bool owned = false;
                    *reply >> owned;
                    if (owned) recorder_ = true;
                    return;
                }
                std::vector<std::string> names;
                *reply >> names;
                for (const auto& name : names)
                    if (name == kShellScreencast) recorder_ = true;
            });
    }
}

DesktopCapture::~DesktopCapture() {
    // The handlers capture this, so the connection goes while the members they use are still
    // alive.
    connection_.reset();
}

void DesktopCapture::screenshot() {
    if (!connection_) return;
    PortalConnection::Results options;
    options["interactive"] = sdbus::Variant(true);
    options["modal"] = sdbus::Variant(false);
    connection_->request(
        kScreenshot, "Screenshot", [](sdbus::MethodCall& m) { m << std::string(); }, std::move(options),
        [this](uint32_t response, const PortalConnection::Results& results) {
            if (response != 0) return; // the user cancelled
            // A missing uri and one that names no local file both end as an empty path.
            const auto uri = resultValue<std::string>(results, "uri");
            const std::string path = uri ? localPath(*uri) : std::string();
            if (path.empty()) {
                kLog("deck: the screenshot came back without a picture");
                return;
            }
            if (options_.toClipboard) options_.toClipboard(path);
        },
        [](const std::string& error) { kLog("deck: the desktop took no screenshot: " + error); });
}

void DesktopCapture::toggleRecording(std::function<void(bool taken, const std::string& error)> done) {
    if (!connection_) {
        // Here done runs on the caller's thread, before this method returns.
        done(false, "there is no session bus");
        return;
    }
    // Taken once, so that the method called and the handling of its reply agree even if recording_
    // changes in between.
    const bool stopping = recording_;
    connection_->callOn(
        kShellScreencast, kShellPath, kShellScreencast, stopping ? "StopScreencast" : "Screencast",
        [stopping](sdbus::MethodCall& m) {
            // The recorder names the file; the template follows GNOME's own.
            if (!stopping) m << std::string("Screencast from %d %t.webm") << PortalConnection::Results{};
        },
        [this, stopping, done = std::move(done)](sdbus::MethodReply* reply, const std::string& error) {
            bool taken = false;
            if (reply) *reply >> taken;
            // A refused stop means nothing of ours records any more either.
            recording_ = taken && !stopping;
            if (!reply && error.starts_with("org.freedesktop.DBus.Error.AccessDenied")) recorder_ = false;
            done(taken, error);
        });
}

} // namespace velto
