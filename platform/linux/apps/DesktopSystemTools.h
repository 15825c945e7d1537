#pragma once

// The desktop's own tools behind the deck's system keys: the installed camera app, the desktop portal's
// interactive screenshot (its picture on the clipboard) or GNOME Shell's recorder, else the first installed
// screenshot or screen-recording tool (also where GNOME's recorder refuses us), the displays' power and the
// session lock. Where the desktop has none, the key says so.

#include "VeltoMacKit/actions/DeckDesktop.h"
#include "platform/linux/dbus/DesktopCapture.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace velto {

class DesktopSystemTools final : public SystemTools {
public:
    struct Tool {
        const char* program;
        std::vector<std::string> arguments;
    };
    // In order of preference; each is started with its arguments when it is on the PATH.
    static const std::vector<Tool>& screenshotTools();
    static const std::vector<Tool>& recordingTools();

    struct Options {
        std::shared_ptr<AppOpener> opener;
        std::shared_ptr<ProcessLauncher> processes;
        // False when it failed.
        std::function<bool()> displaysOff;
        // Why the session did not lock; none when it did.
        std::function<std::optional<std::string>()> lock;
        // The full path of a program on the PATH, or empty; GLib's search when unset.
        std::function<std::string(const std::string&)> findProgram;
        // The desktop's own screenshot (to the clipboard) and recorder over D-Bus, tried before the tools.
        std::shared_ptr<DesktopCapture> capture;
    };

    explicit DesktopSystemTools(Options options);

    // The camera key without a camera app (or while GIO cannot index the installed applications), the
    // recording key without the desktop's recorder or a recording tool.
    std::optional<std::string> missing(DeckOperation::Kind kind) override;
    std::optional<std::string> cameraPreview() override;
    bool screenshot() override;
    // Waits (bounded) for the desktop's recorder to answer; presses are taken one at a time.
    std::string screenRecording() override;
    bool sleepDisplays() override;
    std::optional<std::string> lockScreen() override;

    // The entry of the installed camera app: the first listed entry in the Camera category, else one of the
    // well-known camera apps; none when there is none, or when GIO cannot index the installed applications
    // or does not answer.
    static std::optional<std::string> cameraEntry();

    // How long a press waits for the desktop's recorder to answer.
    static constexpr std::chrono::seconds kRecorderAnswer{8};

private:
    // The program of the tool started, none when none is installed.
    std::optional<std::string> startFirst(const std::vector<Tool>& tools);

    Options options_;
    std::mutex recording_;
};

} // namespace velto
