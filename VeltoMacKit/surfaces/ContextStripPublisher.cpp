#include "VeltoMacKit/surfaces/ContextStripPublisher.h"

#include <stdexcept>

namespace velto {

namespace {

using Entry = ContextStripPublisher::Entry;

constexpr EventFlags kNone{};
constexpr EventFlags kShift = EventFlags::shift();
constexpr EventFlags kOption = EventFlags::option();
constexpr EventFlags kControlCommand = EventFlags::control() | EventFlags::command();
constexpr EventFlags kCommand = EventFlags::command();

Entry entry(StripControl control, const char* symbol, const char* label, uint16_t keyCode, EventFlags flags) {
    return Entry{ControlDescriptor{uint16_t(control), symbol, label, false}, {keyCode, flags}};
}

std::map<std::string, std::vector<Entry>> makeTable() {
    using C = StripControl;
    const std::vector<Entry> xcode{
        entry(C::buildAndRun, "arrowtriangle.right.fill", "Continue", 16, kControlCommand),
        entry(C::stepOver, "arrow.turn.up.right", "Step Over", 97, kNone),
        entry(C::stepInto, "arrow.down.to.line", "Step Into", 98, kNone),
        entry(C::stepOut, "arrow.up.to.line", "Step Out", 100, kNone),
    };
    const std::vector<Entry> jetBrains{
        entry(C::buildAndRun, "arrowtriangle.right.fill", "Continue", 101, kNone),
        entry(C::stepOver, "arrow.turn.up.right", "Step Over", 100, kNone),
        entry(C::stepInto, "arrow.down.to.line", "Step Into", 98, kNone),
        entry(C::stepOut, "arrow.up.to.line", "Step Out", 100, kShift),
    };
    const std::vector<Entry> code{
        entry(C::buildAndRun, "arrowtriangle.right.fill", "Continue", 96, kNone),
        entry(C::stepOver, "arrow.turn.up.right", "Step Over", 109, kNone),
        entry(C::stepInto, "arrow.down.to.line", "Step Into", 103, kNone),
        entry(C::stepOut, "arrow.up.to.line", "Step Out", 103, kShift),
    };
    const std::vector<Entry> browser{
        entry(C::navigateBack, "chevron.backward", "Back", 33, kCommand),
        entry(C::navigateForward, "chevron.forward", "Forward", 30, kCommand),
    };
    const std::vector<Entry> player{
        entry(C::skipBackward, "backward.fill", "Back", 123, kNone),
        entry(C::playPause, "playpause.fill", "Play or Pause", 49, kNone),
        entry(C::skipForward, "forward.fill", "Forward", 124, kNone),
        entry(C::volumeDown, "speaker.wave.1.fill", "Volume Down", 125, kNone),
        entry(C::volumeUp, "speaker.wave.3.fill", "Volume Up", 126, kNone),
    };
    const std::vector<Entry> finder{
        entry(C::navigateBack, "chevron.backward", "Back", 33, kCommand),
        entry(C::navigateUp, "arrow.up", "Enclosing Folder", 126, kCommand),
    };
    const std::vector<Entry> notes{
        entry(C::navigateBack, "chevron.backward", "Back", 123, kOption | kCommand),
    };
    const std::vector<Entry> slides{
        entry(C::presentPrevious, "chevron.backward", "Previous", 123, kNone),
        entry(C::presentNext, "chevron.forward", "Next", 124, kNone),
    };
    const std::vector<Entry> mail{
        entry(C::archive, "archivebox.fill", "Archive", 0, kControlCommand),
    };
    const std::vector<Entry> chat{
        entry(C::toggleMute, "mic.slash.fill", "Mute", 46, kControlCommand),
    };
    const std::vector<Entry> meeting{
        entry(C::toggleMute, "mic.slash.fill", "Mute", 0, kShift | kCommand),
        entry(C::toggleCamera, "video.slash.fill", "Camera", 9, kShift | kCommand),
    };

    std::map<std::string, std::vector<Entry>> table;
    table["com.apple.dt.Xcode"] = xcode;
    for (const char* id : {"com.jetbrains.intellij", "com.jetbrains.intellij.ce", "com.jetbrains.pycharm",
                           "com.jetbrains.pycharm.ce", "com.jetbrains.WebStorm", "com.jetbrains.goland",
                           "com.jetbrains.CLion", "com.jetbrains.rider"})
        table[id] = jetBrains;
    for (const char* id : {"com.microsoft.VSCode", "com.vscodium"})
        table[id] = code;
    for (const char* id :
         {"com.apple.Safari", "com.apple.SafariTechnologyPreview", "com.google.Chrome", "com.brave.Browser",
          "com.microsoft.edgemac", "company.thebrowser.Browser", "org.mozilla.firefox"})
        table[id] = browser;
    table["com.westbridge.stremio5-mac"] = player;
    table["com.apple.finder"] = finder;
    table["md.obsidian"] = notes;
    table["com.apple.iWork.Keynote"] = slides;
    table["com.apple.mail"] = mail;
    table["net.whatsapp.WhatsApp"] = chat;
    table["us.zoom.xos"] = meeting;
    return table;
}

} // namespace

const std::map<std::string, std::vector<Entry>>& ContextStripPublisher::entriesByApp() {
    static const std::map<std::string, std::vector<Entry>> table = makeTable();
    return table;
}

std::shared_ptr<ContextStripPublisher> ContextStripPublisher::create(SurfacePorts ports, Send send,
                                                                     OnActivation onActivation) {
    if (!ports.mainExecutor || !ports.clock || !ports.workspace)
        throw std::invalid_argument(
            "the context strip publisher needs an executor, a clock and the workspace");
    auto publisher = std::make_shared<ContextStripPublisher>(Token{}, std::move(ports), std::move(send),
                                                             std::move(onActivation));
    publisher->watchWorkspace();
    return publisher;
}

ContextStripPublisher::ContextStripPublisher(Token, SurfacePorts ports, Send send, OnActivation onActivation)
    : ports_(std::move(ports))
    , send_(std::move(send))
    , onActivation_(std::move(onActivation)) {}

ContextStripPublisher::~ContextStripPublisher() {
    if (observer_) ports_.workspace->removeObserver(*observer_);
}

void ContextStripPublisher::watchWorkspace() {
    observer_ = observeOn(
        *ports_.workspace, ports_.mainExecutor, weak_from_this(),
        +[](Workspace::Change change) { return change == Workspace::Change::activated; },
        &ContextStripPublisher::activated);
}

void ContextStripPublisher::activated() {
    // The app in front now, which may have changed again since the notification was sent.
    if (auto front = ports_.workspace->frontmostApplication(); front && onActivation_) onActivation_(*front);
    publishIfChanged();
}

void ContextStripPublisher::start() {
    startPolling();
    lastSent_.reset();
    publishIfChanged();
}

void ContextStripPublisher::stop() {
    poll_.stop();
}

void ContextStripPublisher::startPolling() {
    poll_.start(ports_.mainExecutor, ports_.clock, weak_from_this(), &ContextStripPublisher::publishIfChanged,
                ports_.logger);
}

void ContextStripPublisher::publishIfChanged() {
    ContextControlsMessage message = currentMessage();
    if (lastSent_ == message) return;
    lastSent_ = message;
    send_(std::move(message));
}

const std::vector<Entry>* ContextStripPublisher::entries(const std::string& bundleID) const {
    const auto& table = entriesByApp();
    if (const auto own = table.find(bundleID); own != table.end()) return &own->second;
    if (!ports_.catalogueIdentifier) return nullptr;
    const auto catalogue = ports_.catalogueIdentifier(bundleID);
    if (!catalogue) return nullptr;
    const auto found = table.find(*catalogue);
    return found == table.end() ? nullptr : &found->second;
}

ContextControlsMessage ContextStripPublisher::currentMessage() {
    const auto front = ports_.workspace->frontmostApplication();
    if (!front || !front->bundleID) return {};
    ContextControlsMessage message;
    const bool named = front->localizedName && !front->localizedName->empty();
    message.appName = named ? *front->localizedName : *front->bundleID;
    message.focusedApp = *front->bundleID;
    if (const auto* list = entries(*front->bundleID))
        for (const auto& e : *list)
            message.controls.push_back(e.descriptor);
    return message;
}

std::optional<ContextStripPublisher::Keystroke> ContextStripPublisher::keystroke(uint16_t control) const {
    if (!lastSent_) return std::nullopt;
    const auto* list = entries(lastSent_->focusedApp);
    if (!list) return std::nullopt;
    for (const auto& e : *list)
        if (e.descriptor.identifier == control) return e.keystroke;
    return std::nullopt;
}

} // namespace velto
