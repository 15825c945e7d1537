#pragma once

// The streaming studio's remote control over obs-websocket 5. It keeps at most one connection, identifies
// with RPC version 1 and subscribes to scene events alone, follows the studio's scene list and program
// scene, and asks the studio to switch its program scene. It never reconnects by itself and writes no log
// line: `status` is its only report.
//
// Confined to its main executor: every member is called there, and every result of the web socket (which
// lives on the network executor) comes back there. Made through create() so that its tasks can hold it
// weakly.

#include "VeltoCore/base/Lookup.h"
#include "VeltoCore/base/Timestamp.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoCore/runtime/TaskHandle.h"
#include "VeltoMacKit/UserDefaults.h"
#include "VeltoMacKit/studio/OBSWire.h"
#include "VeltoMacKit/studio/StudioPasswordStore.h"

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto {

class OBSConnection;
class OBSConnectionError;
class OffThreadCalls;

class OBSClient : public std::enable_shared_from_this<OBSClient> {
    struct Token {};

public:
    struct Status {
        struct Failed {
            // Shown to the user as it stands.
            std::string text;
            bool operator==(const Failed&) const = default;
        };
        struct Disconnected {
            bool operator==(const Disconnected&) const = default;
        };
        // Started, and the studio has not confirmed the identification yet.
        struct Connecting {
            bool operator==(const Connecting&) const = default;
        };
        struct Connected {
            bool operator==(const Connected&) const = default;
        };
        std::variant<Failed, Disconnected, Connecting, Connected> value = Disconnected{};

        static Status failed(std::string text) { return {Failed{std::move(text)}}; }
        static Status disconnected() { return {Disconnected{}}; }
        static Status connecting() { return {Connecting{}}; }
        static Status connected() { return {Connected{}}; }
        template <typename Case> bool is() const { return std::holds_alternative<Case>(value); }
        bool operator==(const Status&) const = default;
    };

    // The observed fields. A write that leaves a value equal tells nobody, except `onSceneChanged`.
    enum class Property : uint8_t {
        status,
        scenes,
        currentScene,
        onSceneChanged,
        host,
        port,
        task,
        identified,
        sceneAwaitingIdentify,
        passwordState,
    };
    using Observer = std::function<void(Property)>;
    using ObserverID = uint64_t;

    struct Ports {
        asio::any_io_executor mainExecutor;
        // Where the web socket lives; none means the main executor.
        asio::any_io_executor networkExecutor;
        // The standard domain.
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<StudioPasswordStore> passwords;
        // Bounds setting a connection up.
        std::shared_ptr<SleepClock> sleepClock;
        // Where the password store is called, which may wait on the keyring: one thread, so that reads and
        // writes keep their order; a stopping handle whose end cuts a call under way short (the store's
        // stopAsking) before it joins. None calls it on the main executor, for tests whose store answers at
        // once.
        std::shared_ptr<OffThreadCalls> passwordCalls;
    };

    // What the password field shows of the stored password: whether there is one and why that, or the
    // last text typed, is not known to be stored. Never the password itself.
    struct PasswordState {
        enum class Held : uint8_t { unknown, stored, none };
        // As last seen: unknown until a read or a write could tell, and kept when a later one cannot.
        Held held = Held::unknown;
        // A password committed is being stored.
        bool writing = false;
        // What keeps it is locked: the password cannot be told, or the one committed is not stored, until the
        // user's Unlock opens it. The field offers that Unlock.
        bool locked = false;
        // A password committed while it was locked waits (in memory) for the Unlock, or for the next one.
        bool waiting = false;
        // The keyring's Unlock asked for from the field is under way.
        bool unlocking = false;
        // Why it cannot be told whether one is stored; empty once a read or a write could tell.
        std::string readProblem;
        // Why the text last typed was not stored (or the password not removed); empty once a write is done.
        std::string writeProblem;
        bool operator==(const PasswordState&) const = default;
    };

    static constexpr std::string_view hostKey = "com.velto.mac.obs.host";
    static constexpr std::string_view portKey = "com.velto.mac.obs.port";
    static constexpr std::string_view defaultHost = "localhost";
    static constexpr int64_t defaultPort = 4455;
    // From connect() to the studio's confirmation of the identification; a studio that takes longer (one
    // that accepts the connection and never says hello) fails the attempt.
    static constexpr Duration setupLimit = std::chrono::seconds(10);

    static constexpr std::string_view badAddressText = "bad address";
    static constexpr std::string_view unreachableText =
        "OBS is not reachable. Is it running, with the WebSocket server on?";
    static constexpr std::string_view timedOutText = "OBS did not answer in time.";
    static constexpr std::string_view closedText = "OBS closed the connection.";
    // The studio's close codes 4009 and 4010.
    static constexpr std::string_view passwordRefusedText = "OBS did not accept the password.";
    static constexpr std::string_view unsupportedVersionText =
        "OBS does not support the WebSocket protocol version Velto speaks.";
    static constexpr std::string_view notStudioText = "That port does not speak the OBS WebSocket protocol.";
    static constexpr std::string_view sceneListRequestID = "scene-list";

    // Throws std::invalid_argument when a port is missing. Reads host and port; connects nowhere.
    static std::shared_ptr<OBSClient> create(Ports ports);
    OBSClient(Token, Ports ports);
    // Ends every connection at once, without waiting for the studio to answer: no connection may outlive the
    // network executor it lives on, which goes soon after the client at shutdown.
    ~OBSClient();
    OBSClient(const OBSClient&) = delete;
    OBSClient& operator=(const OBSClient&) = delete;

    // ---- Observation
    ObserverID addObserver(Observer observer);
    void removeObserver(ObserverID id);

    // ---- Views
    const Status& status() const { return status_; }
    // The studio's scene names, in the reverse of the order its scene list gives them: the order its own
    // scene list shows them in. Kept through failures and new connections.
    const std::vector<std::string>& scenes() const { return scenes_; }
    // The program scene as the studio last reported it.
    const std::optional<std::string>& currentScene() const { return currentScene_; }
    bool isIdentified() const { return identified_; }
    // A scene asked for before the identification, sent right after the next one.
    const std::optional<std::string>& sceneAwaitingIdentify() const { return sceneAwaitingIdentify_; }

    // ---- Settings; a change takes effect at the next connect().
    const std::string& host() const { return host_; }
    // Also stored in the user defaults when unchanged.
    void setHost(std::string host);
    int64_t port() const { return port_; }
    void setPort(int64_t port);
    // Run on the main executor each time the current scene has been assigned from a report of the studio,
    // also when it kept its value.
    void setOnSceneChanged(std::function<void()> callback);

    // ---- The password, which lives only in its store, and in memory only as SecretBytes.
    // The stored password; absent when there is none, or its bytes are not UTF-8 (no password the studio
    // could take); cannot tell when the store cannot. From any thread: only the store is called.
    static Lookup<SecretBytes> storedPassword(StudioPasswordStore& store);
    // Puts the password in place of the stored one (written over where it is); the empty one removes it.
    // From any thread: only the store is called.
    static StudioPasswordStore::Outcome storePassword(StudioPasswordStore& store,
                                                      const SecretBytes& password);

    const PasswordState& passwordState() const { return passwordState_; }
    // Reads whether a password is stored, off the main executor; `passwordState` follows.
    void lookAtPassword();
    // Stores `password` (UTF-8) off the main executor, the empty one removes it; `passwordState` follows. For
    // a password the user has finished typing (the field committed), never one per key. One write at a time:
    // one committed while another is written replaces the one waiting, so the latest is stored last. Where
    // what keeps it is locked, nobody is asked: it waits for unlockPassword(), or the next commit.
    void commitPassword(SecretBytes password);
    // The user's Unlock next to the field: the keyring's own dialogs, off the main executor; then a password
    // waiting is stored, or the stored one looked at again.
    void unlockPassword();

    // ---- Operations
    // Drops any connection (close code 1001) and starts a new one, unless one is being set up.
    void connect();
    // connect(), unless connected or connecting.
    void connectIfNeeded();
    // Asks the studio to switch its program scene when connected; otherwise keeps the name, replacing any
    // kept before, for the next identification. Starts no connection.
    void setScene(std::string name);

    // The published obs-websocket authentication: base64(sha256(base64(sha256(password + salt)) +
    // challenge)).
    static std::string authenticationString(std::span<const uint8_t> password, std::string_view salt,
                                            std::string_view challenge);
    // The user's sentence for a failed or ended connection.
    static std::string failureText(const OBSConnectionError& error);

private:
    void dropConnection();
    // `password`: what the store held, read for a hello that asks for authentication.
    void handle(const OBSWire::Incoming& incoming, const std::optional<Lookup<SecretBytes>>& password);
    void handleEvent(const OBSWire::Event& event);
    void handleResponse(const OBSWire::Response& response);
    void connectionFailed(std::string text);
    // Drops the frame without a connection or when it cannot be encoded.
    void send(const OBSWire::Json& frame);
    // A request with a fresh random id.
    void request(std::string_view type, OBSWire::Json data);
    void requestSceneList();
    void assignCurrentScene(std::optional<std::string> scene);

    static asio::awaitable<void> follow(std::weak_ptr<OBSClient> weak,
                                        std::shared_ptr<OBSConnection> connection);
    static asio::awaitable<void> writePasswords(std::weak_ptr<OBSClient> weak);
    static asio::awaitable<void> readPassword(std::weak_ptr<OBSClient> weak);
    static asio::awaitable<void> unlockThenWrite(std::weak_ptr<OBSClient> weak);
    // Where the password store is called; none for the main executor.
    asio::any_io_executor passwordExecutor() const;
    static asio::awaitable<void> watchSetup(std::weak_ptr<OBSClient> weak,
                                            std::shared_ptr<OBSConnection> connection,
                                            std::shared_ptr<SleepClock> clock, SleepInstant deadline);

    template <typename T> void assign(T& field, T value, Property property) {
        if (field == value) return;
        field = std::move(value);
        notify(property);
    }
    void notify(Property property);

    Ports ports_;
    std::map<ObserverID, Observer> observers_;
    ObserverID nextObserverID_ = 1;

    Status status_;
    std::vector<std::string> scenes_;
    std::optional<std::string> currentScene_;
    std::function<void()> onSceneChanged_;
    std::string host_;
    int64_t port_ = defaultPort;
    std::shared_ptr<OBSConnection> task_;
    // Connections dropped for a new one, while they may still wait for the studio's answer to their close.
    std::vector<std::weak_ptr<OBSConnection>> closing_;
    bool identified_ = false;
    std::optional<std::string> sceneAwaitingIdentify_;
    // The set-up deadline of the current connection.
    TaskHandle setupWatch_;
    PasswordState passwordState_;
    // The latest password committed, not yet handed to the store.
    std::shared_ptr<const SecretBytes> pendingPassword_;
    // One committed while what keeps it was locked: stored after the Unlock, or dropped by a newer commit.
    std::shared_ptr<const SecretBytes> waitingPassword_;
    TaskHandle passwordWriter_;
    TaskHandle passwordReader_;
    TaskHandle passwordUnlock_;
};

} // namespace velto
