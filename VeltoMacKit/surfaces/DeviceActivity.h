#pragma once

// Which applications are recording from a microphone right now: an app key glows while its app records, and
// the mute-microphone key shows whenever anything does.

#include <set>
#include <string>
#include <vector>

namespace velto {

class AudioCaptureClients {
public:
    virtual ~AudioCaptureClients() = default;
    // The application identifier of every process capturing audio input, an empty text for one without;
    // empty when that cannot be read.
    virtual std::vector<std::string> capturingApplications() = 0;
};

struct DeviceActivity {
    // The identifiers of the capturing applications. A helper process named after its app
    // ("com.example.App.helper.Renderer") also marks the app itself ("com.example.App").
    static std::set<std::string> audioInputBundleIDs(AudioCaptureClients& clients);
};

} // namespace velto
