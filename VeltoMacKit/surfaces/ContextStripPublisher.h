#pragma once

// The phone's context strip: a row of controls for the application in front on the desktop, such as an
// IDE's debugger steps, a browser's back and forward or a meeting app's mute. Decides which controls the
// frontmost app gets from a fixed table of 25 apps (any other app gets none), publishes them whenever they
// change, and maps a pressed control back to the key chord that performs it in the app last published.
//
// The table is keyed by the catalogue's identifiers; an app on this desktop is looked up by its own
// identifier, then by its catalogue identifier. Chords keep the stored key codes and flags. Made through
// create(); confined to the main executor; watches activations from construction on, polls once a second
// from the first start() on.

#include "VeltoCore/wire/Messages.h"
#include "VeltoMacKit/surfaces/SurfacePoll.h"
#include "VeltoMacKit/surfaces/SurfacePorts.h"
#include "input/InputInjector.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class ContextStripPublisher : public std::enable_shared_from_this<ContextStripPublisher> {
    struct Token {};

public:
    // A chord to post: a virtual key code and the modifier flags.
    struct Keystroke {
        uint16_t keyCode = 0;
        EventFlags flags;
        bool operator==(const Keystroke&) const = default;
    };
    struct Entry {
        ControlDescriptor descriptor;
        Keystroke keystroke;
        bool operator==(const Entry&) const = default;
    };

    using Send = std::function<void(ContextControlsMessage)>;
    using OnActivation = std::function<void(const RunningApplication&)>;

    // The controls of every app in the table, by catalogue identifier, in the order the strip shows them.
    static const std::map<std::string, std::vector<Entry>>& entriesByApp();

    // Sends nothing and starts no poll yet; watches activations. Throws std::invalid_argument without an
    // executor, a clock or a workspace.
    static std::shared_ptr<ContextStripPublisher> create(SurfacePorts ports, Send send,
                                                         OnActivation onActivation);
    ContextStripPublisher(Token, SurfacePorts ports, Send send, OnActivation onActivation);
    ~ContextStripPublisher();
    ContextStripPublisher(const ContextStripPublisher&) = delete;
    ContextStripPublisher& operator=(const ContextStripPublisher&) = delete;

    // For a new session: polls, forgets what was sent and publishes the current strip.
    void start();
    void stop();
    void startPolling();
    bool isPolling() const { return poll_.isRunning(); }

    // Sends the frontmost app's strip when it differs from the last one sent.
    void publishIfChanged();
    // The frontmost app's strip; all empty when no app with an identifier is in front.
    ContextControlsMessage currentMessage();
    // The chord of that control in the app last published; none before anything was published or for a
    // control that app does not have.
    std::optional<Keystroke> keystroke(uint16_t control) const;

    const std::optional<ContextControlsMessage>& lastSent() const { return lastSent_; }

private:
    void watchWorkspace();
    void activated();
    const std::vector<Entry>* entries(const std::string& bundleID) const;

    SurfacePorts ports_;
    std::optional<ContextControlsMessage> lastSent_;
    SurfacePoll poll_;
    std::optional<Workspace::ObserverID> observer_;
    Send send_;
    OnActivation onActivation_;
};

} // namespace velto
