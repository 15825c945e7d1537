#pragma once

// The desktop's own screenshot and screen recorder over D-Bus: the desktop portal's interactive Screenshot,
// whose picture goes to the clipboard, and GNOME Shell's screencast service, started by one press and stopped
// by the next. What the bus offers is learnt once, in the background, when this is made; until then, and
// where the bus offers neither, the caller uses the desktop's tools instead.

#include "platform/linux/dbus/PortalConnection.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace velto {

class DesktopCapture {
public:
    static constexpr const char* kShellScreencast = "org.gnome.Shell.Screencast";

    struct Options {
        PortalConnection::Options connection;
        // Puts the picture at this path on the clipboard; called on the bus's thread.
        std::function<void(const std::string& path)> toClipboard;
    };

    explicit DesktopCapture(Options options);
    ~DesktopCapture();
    DesktopCapture(const DesktopCapture&) = delete;
    DesktopCapture& operator=(const DesktopCapture&) = delete;

    // Whether the portal offers screenshots, as far as is known yet.
    bool offersScreenshot() const { return screenshot_; }
    // Whether the recorder is there and has not refused this program access.
    bool offersRecording() const { return recorder_; }
    // Whether a recording this started runs, as far as the recorder said.
    bool isRecording() const { return recording_; }

    // Asks for an interactive screenshot; a picture taken goes to the clipboard.
    void screenshot();
    // Starts a recording, or stops the one this started; `done` learns, on the bus's thread, whether the
    // recorder took it and else the bus's error (empty when the recorder just answered no). Only an answer
    // changes what isRecording() says. A recorder that denies access (GNOME lets only its own programs
    // record) is not offered again.
    void toggleRecording(std::function<void(bool taken, const std::string& error)> done);

private:
    Options options_;
    std::atomic<bool> screenshot_{false};
    std::atomic<bool> recorder_{false};
    std::atomic<bool> recording_{false};
    std::unique_ptr<sdbus::IProxy> shell_;
    std::unique_ptr<PortalConnection> connection_;
};

} // namespace velto
