#pragma once

// The real Linux services behind the hub's ports: the TLS/DTLS socket listener advertised through Avahi, the
// paired phones in the keychain, the user defaults as JSON files, XTest input, the host name, the network
// interfaces, the continuous clocks, the phone log drain, the path experiment and the Bluetooth LE server on
// BlueZ. The tray application builds its hub from these, and so do the end-to-end tests.

#include "VeltoCore/base/PrivateFile.h"
#include "VeltoMacKit/VeltoServer.h"
#include "input/InputInjector.h"
#include "security/TrustStore.h"

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

class LogDrain;
class OutputWriter;
class PathExperimentRecorder;

struct DesktopServices {
    struct Options {
        // Where the hub lives; the listener, its sockets and the session pump go to the network executor.
        asio::any_io_executor mainExecutor;
        asio::any_io_executor networkExecutor;
        // The process arguments, program name first.
        std::vector<std::string> arguments;
        // The control channel's port; 0 takes any free one.
        uint16_t controlPort = 0;
        // Where the user defaults ("defaults/") and the paired phones' keys ("keychain/") go instead of the
        // user's own configuration and keychain.
        std::optional<std::filesystem::path> stateDirectory;
        // Binds the listener here instead of every address.
        std::optional<std::string> bindHost;
        // Whether the service is put on the local network.
        bool advertise = true;
        // The X display to post on; empty lets the session choose its backend.
        std::string displayName;
        // Replaces the platform's input backend.
        std::shared_ptr<InputInjector> injector;
        // The window the desktop's consent dialog belongs to ("x11:<XID>"), or empty; from any thread.
        std::function<std::string()> dialogParent;
        // Whether the desktop is asked for consent to post input only once the hub's requestInputAccess() is
        // called (by an application once its window is placed, so that the dialog belongs to it), rather than
        // as the services are made.
        bool askForInputLater = false;
        // Replaces the keychain.
        std::shared_ptr<TrustStore> store;
        // Replace the process-wide phone log drain (UDP 45998 on every interface, in the user's state
        // folder) and path experiment recorder (armed by VELTO_PATH_EXPERIMENT); a recorder given here is
        // armed already.
        std::shared_ptr<LogDrain> phoneLog;
        std::shared_ptr<PathExperimentRecorder> pathExperiment;
        // Puts the picture at a path on the clipboard, from any thread (the deck's screenshot key).
        std::function<void(const std::string&)> imageToClipboard;
        // Given the lines that the services made here write about themselves for the hub log: a settings
        // file set aside, the input backend chosen and later changes of that choice. From any thread, also
        // before the hub exists.
        std::function<void(const std::string&)> hubLog;
        // Given what cuts short every call on the keyring, now and later (the paired phones' and the studio
        // password's), for the quit: it waits on no keyring that does not answer.
        std::function<void(std::function<void()>)> keyringAtQuit;
    };

    // What the process sets once at start-up: the unified log to the journal (and to `terminal`, stderr's
    // writer, for a terminal run), the resource reader and the Wi-Fi channel probe.
    static void installProcessWide(std::shared_ptr<OutputWriter> terminal);

    // Throws when a required service cannot be made (an X display that does not open, a state directory
    // that cannot be created). Every folder of the hub's own state is made owner-only here, however it was
    // left before.
    static VeltoServer::Ports ports(Options options);

    // The keychain trust store for the arguments: the UI-test service, emptied, under "--uitest-reset";
    // inside `stateDirectory` only, when given.
    static std::shared_ptr<TrustStore>
    makeTrustStore(const std::vector<std::string>& arguments,
                   const std::optional<std::filesystem::path>& stateDirectory);

    // Writes `text` to `path` readable by the owner only, replacing the file in one step.
    static void writePrivateFile(const std::filesystem::path& path, const std::string& text);

    // The folder named by --state-dir, checked once (the user's own, never a link in its place) and held
    // open: what is kept below it is reached through that descriptor, so a link put in its place since (to
    // another user's folder) is never followed. The same folder is held for every caller while one keeps
    // it. Throws std::runtime_error saying why a folder cannot be used.
    static HeldPath holdStateFolder(const std::filesystem::path& folder);
};

} // namespace velto
