#include "VeltoMacKit/studio/OBSClient.h"

#include "VeltoCore/base/Utf8.h"
#include "VeltoCore/runtime/StrandWait.h"
#include "VeltoMacKit/actions/OffThreadCalls.h"
#include "VeltoMacKit/studio/OBSConnection.h"
#include "VeltoMacKit/studio/StudioURL.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace velto {
namespace {

using Json = OBSWire::Json;

std::string base64(std::span<const unsigned char> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
    out.resize(std::size_t(length));
    return out;
}

// A version-4 UUID in its text form, upper-case.
std::string randomUUIDText() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), int(b.size())) != 1) std::abort(); // no weaker source, ever
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    return fmt::format(
        "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}"
        "{:02X}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The stored port as a whole number; anything else reads as 0.
int64_t storedInteger(const std::optional<UserDefaults::Value>& value) {
    if (!value) return 0;
    if (value->is_number_unsigned()) {
        const auto u = value->get<uint64_t>();
        return u > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : int64_t(u);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        return std::isfinite(d) && std::fabs(d) < 9.0e18 ? int64_t(d) : 0;
    }
    return 0;
}

const Json* member(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The scene names of a scene-list response, in the order the studio's own list shows them.
std::vector<std::string> sceneNames(const Json& data) {
    std::vector<std::string> names;
    const Json* scenes = member(data, "scenes");
    if (!scenes || !scenes->is_array()) return names;
    // A list holding anything but objects is not a scene list at all.
    if (!std::all_of(scenes->begin(), scenes->end(), [](const Json& scene) { return scene.is_object(); }))
        return names;
    for (const Json& scene : *scenes)
        if (auto name = stringMember(scene, "sceneName")) names.push_back(std::move(*name));
    std::reverse(names.begin(), names.end());
    return names;
}

} // namespace

std::shared_ptr<OBSClient> OBSClient::create(Ports ports) {
    if (!ports.mainExecutor) throw std::invalid_argument("OBSClient needs a main executor");
    if (!ports.defaults) throw std::invalid_argument("OBSClient needs the user defaults");
    if (!ports.passwords) throw std::invalid_argument("OBSClient needs a password store");
    if (!ports.sleepClock) throw std::invalid_argument("OBSClient needs a sleep clock");
    if (!ports.networkExecutor) ports.networkExecutor = ports.mainExecutor;
    auto client = std::make_shared<OBSClient>(Token{}, std::move(ports));
    // The keyring tells of a change (an unlock, a leave given, wherever it was asked for) on a thread of its
    // own: the field looks again on the main executor, if the client is still there.
    client->ports_.passwords->setChangeObserver(
        [weak = std::weak_ptr<OBSClient>(client), executor = client->ports_.mainExecutor] {
            asio::post(executor, [weak] {
                if (const auto self = weak.lock()) self->lookAtPassword();
            });
        });
    return client;
}

OBSClient::OBSClient(Token, Ports ports)
    : ports_(std::move(ports)) {
    const auto storedHost = ports_.defaults->value(hostKey);
    host_ = storedHost && storedHost->is_string() ? storedHost->get<std::string>() : std::string(defaultHost);
    const int64_t storedPort = storedInteger(ports_.defaults->value(portKey));
    port_ = storedPort == 0 ? defaultPort : storedPort;
}

OBSClient::~OBSClient() {
    // Waits for a call of the observer under way: none is made after this.
    ports_.passwords->setChangeObserver({});
    setupWatch_.cancel();
    const auto gone = OBSConnectionError::closed(std::nullopt, "");
    if (task_) task_->abort(gone);
    for (const auto& weak : closing_)
        if (const auto connection = weak.lock()) connection->abort(gone);
}

// ---- Observation

OBSClient::ObserverID OBSClient::addObserver(Observer observer) {
    const ObserverID id = nextObserverID_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void OBSClient::removeObserver(ObserverID id) {
    observers_.erase(id);
}

void OBSClient::notify(Property property) {
    // A copy: an observer may add or remove observers.
    auto observers = observers_;
    for (auto& [id, observer] : observers)
        observer(property);
}

// ---- Settings

void OBSClient::setHost(std::string host) {
    ports_.defaults->set(hostKey, host);
    assign(host_, std::move(host), Property::host);
}

void OBSClient::setPort(int64_t port) {
    ports_.defaults->set(portKey, port);
    assign(port_, port, Property::port);
}

void OBSClient::setOnSceneChanged(std::function<void()> callback) {
    onSceneChanged_ = std::move(callback);
    notify(Property::onSceneChanged);
}

// ---- The password

Lookup<SecretBytes> OBSClient::storedPassword(StudioPasswordStore& store) {
    auto secret = store.read();
    if (secret.isUnknown()) return Lookup<SecretBytes>::unknown(secret.problem());
    if (secret.isAbsent() || !utf8::isValid(secret->bytes())) return Lookup<SecretBytes>::absent();
    return secret;
}

StudioPasswordStore::Outcome OBSClient::storePassword(StudioPasswordStore& store,
                                                      const SecretBytes& password) {
    if (password.empty()) return store.write(std::nullopt);
    return store.write(password.bytes());
}

asio::any_io_executor OBSClient::passwordExecutor() const {
    return ports_.passwordCalls ? ports_.passwordCalls->executor() : asio::any_io_executor();
}

void OBSClient::lookAtPassword() {
    // A write under way tells more than a read would.
    if (passwordState_.writing) return;
    // A password waiting on a lock is tried again instead: the keyring may have been unlocked elsewhere (the
    // panel's Unlock, a login). The write asks nobody, and says again that it is locked if it still is. A read
    // under way does not hold it up: its answer yields to the write's, which follows it on the same thread.
    if (waitingPassword_ && !passwordState_.unlocking) {
        pendingPassword_ = std::move(waitingPassword_);
        waitingPassword_.reset();
        auto state = passwordState_;
        state.writing = true;
        assign(passwordState_, std::move(state), Property::passwordState);
        if (!passwordWriter_ || passwordWriter_.isFinished())
            passwordWriter_ = TaskHandle::spawn(ports_.mainExecutor, "studio password writer",
                                                writePasswords(weak_from_this()));
        return;
    }
    // A read under way answers this look too.
    if (passwordReader_ && !passwordReader_.isFinished()) return;
    passwordReader_ =
        TaskHandle::spawn(ports_.mainExecutor, "studio password reader", readPassword(weak_from_this()));
}

void OBSClient::commitPassword(SecretBytes password) {
    pendingPassword_ = std::make_shared<const SecretBytes>(std::move(password));
    // A newer commit takes the place of one that waited on a lock.
    waitingPassword_.reset();
    auto state = passwordState_;
    state.writing = true;
    state.waiting = false;
    assign(passwordState_, std::move(state), Property::passwordState);
    if (passwordWriter_ && !passwordWriter_.isFinished()) return;
    passwordWriter_ =
        TaskHandle::spawn(ports_.mainExecutor, "studio password writer", writePasswords(weak_from_this()));
}

void OBSClient::unlockPassword() {
    if (passwordState_.unlocking) return;
    auto state = passwordState_;
    state.unlocking = true;
    assign(passwordState_, std::move(state), Property::passwordState);
    passwordUnlock_ =
        TaskHandle::spawn(ports_.mainExecutor, "studio password unlock", unlockThenWrite(weak_from_this()));
}

namespace {

using Held = OBSClient::PasswordState::Held;

// What a write came to, and what the store holds after it.
struct Written {
    StudioPasswordStore::Outcome outcome;
    Lookup<Held> held;
};

Lookup<Held> heldIn(const Lookup<SecretBytes>& password) {
    if (password.isUnknown()) return Lookup<Held>::unknown(password.problem());
    return Lookup<Held>::found(password.isFound() ? Held::stored : Held::none);
}

std::string readProblemText(const CannotTell& why) {
    return fmt::format("Velto cannot tell whether a password is stored: {}.", why.why);
}

} // namespace

asio::awaitable<void> OBSClient::readPassword(std::weak_ptr<OBSClient> weak) {
    std::shared_ptr<StudioPasswordStore> store;
    asio::any_io_executor main, calls;
    if (const auto self = weak.lock()) {
        store = self->ports_.passwords;
        main = self->ports_.mainExecutor;
        calls = self->passwordExecutor();
    } else {
        co_return;
    }
    // A task never starts inside the call that spawned it: the handle is stored first.
    co_await asio::post(main, asio::use_awaitable);
    const auto read = [](const std::shared_ptr<StudioPasswordStore>& from) {
        return heldIn(storedPassword(*from));
    };
    const auto held = co_await offThreadOwning(calls, read, store);
    const auto self = weak.lock();
    if (!self) co_return;
    self->passwordReader_ = TaskHandle{};
    // A write began meanwhile: its own answer tells what is stored.
    if (self->passwordState_.writing) co_return;
    auto state = self->passwordState_;
    if (held.isUnknown()) {
        // Cannot tell keeps what was known, and says why.
        state.readProblem = readProblemText(held.problem());
        state.locked = held.problem().withheld || state.waiting;
    } else {
        state.held = *held;
        state.readProblem.clear();
        state.locked = state.waiting;
    }
    self->assign(self->passwordState_, std::move(state), Property::passwordState);
}

asio::awaitable<void> OBSClient::writePasswords(std::weak_ptr<OBSClient> weak) {
    asio::any_io_executor main;
    if (const auto self = weak.lock())
        main = self->ports_.mainExecutor;
    else
        co_return;
    // A task never starts inside the call that spawned it: the handle is stored first.
    co_await asio::post(main, asio::use_awaitable);
    const auto write = [](const std::shared_ptr<StudioPasswordStore>& to,
                          const std::shared_ptr<const SecretBytes>& password) {
        auto outcome = storePassword(*to, *password);
        if (outcome.isDone())
            return Written{outcome, Lookup<Held>::found(password->empty() ? Held::none : Held::stored)};
        // Part of it may have been done: the field tells what is there now.
        return Written{std::move(outcome), heldIn(storedPassword(*to))};
    };
    for (;;) {
        std::shared_ptr<const SecretBytes> password;
        std::shared_ptr<StudioPasswordStore> store;
        asio::any_io_executor calls;
        if (const auto self = weak.lock()) {
            if (!self->pendingPassword_) {
                self->passwordWriter_ = TaskHandle{};
                co_return;
            }
            password = std::move(self->pendingPassword_);
            self->pendingPassword_.reset();
            store = self->ports_.passwords;
            calls = self->passwordExecutor();
        } else {
            co_return;
        }
        const bool removal = password->empty();
        const auto written = co_await offThreadOwning(calls, write, store, password);
        const auto self = weak.lock();
        if (!self) co_return;
        // A later one is stored next: its answer is the one told.
        if (self->pendingPassword_) continue;
        auto state = self->passwordState_;
        state.writing = false;
        state.waiting = false;
        state.locked = false;
        if (written.outcome.isDone()) {
            state.writeProblem.clear();
        } else if (written.outcome.locked) {
            // Nobody was asked: the password waits for the user's Unlock, and says so.
            self->waitingPassword_ = std::move(password);
            state.waiting = true;
            state.locked = true;
            state.writeProblem = fmt::format("The password is not {} yet: {}. Unlock to {} it.",
                                             removal ? "removed" : "stored", *written.outcome.notDone,
                                             removal ? "remove" : "store");
        } else {
            state.writeProblem = fmt::format("The password was not {}: {}.", removal ? "removed" : "stored",
                                             *written.outcome.notDone);
        }
        if (written.held.isUnknown()) {
            state.readProblem = readProblemText(written.held.problem());
            state.locked = state.locked || written.held.problem().withheld;
        } else {
            state.held = *written.held;
            state.readProblem.clear();
        }
        self->assign(self->passwordState_, std::move(state), Property::passwordState);
    }
}

asio::awaitable<void> OBSClient::unlockThenWrite(std::weak_ptr<OBSClient> weak) {
    std::shared_ptr<StudioPasswordStore> store;
    asio::any_io_executor main, calls;
    if (const auto self = weak.lock()) {
        store = self->ports_.passwords;
        main = self->ports_.mainExecutor;
        calls = self->passwordExecutor();
    } else {
        co_return;
    }
    co_await asio::post(main, asio::use_awaitable);
    const auto unlock = [](const std::shared_ptr<StudioPasswordStore>& of) { return of->unlock(); };
    const auto unlocked = co_await offThreadOwning(calls, unlock, store);
    const auto self = weak.lock();
    if (!self) co_return;
    self->passwordUnlock_ = TaskHandle{};
    auto state = self->passwordState_;
    state.unlocking = false;
    if (!unlocked.isDone())
        state.writeProblem = fmt::format("The keyring was not unlocked: {}.", *unlocked.notDone);
    else if (!state.waiting)
        state.writeProblem.clear();
    const bool keepWaiting = !unlocked.isDone() && state.waiting;
    self->assign(self->passwordState_, std::move(state), Property::passwordState);
    // A password waiting is stored now; otherwise the stored one is looked at again. One still locked away
    // waits on, the refusal said.
    if (!keepWaiting) self->lookAtPassword();
}

// ---- Connecting

void OBSClient::connect() {
    if (status_.is<Status::Connecting>()) return;
    dropConnection();
    const auto url = StudioURL::make(host_, port_);
    if (!url) {
        assign(status_, Status::failed(std::string(badAddressText)), Property::status);
        return;
    }
    assign(status_, Status::connecting(), Property::status);
    auto connection = OBSConnection::make(ports_.networkExecutor, *url);
    assign(task_, connection, Property::task);
    const auto deadline = ports_.sleepClock->now().advanced(setupLimit);
    setupWatch_ = TaskHandle::spawn(ports_.mainExecutor, "studio set-up deadline",
                                    watchSetup(weak_from_this(), connection, ports_.sleepClock, deadline));
    TaskHandle::spawn(ports_.mainExecutor, "studio connection", follow(weak_from_this(), connection));
}

void OBSClient::connectIfNeeded() {
    if (status_.is<Status::Connected>() || status_.is<Status::Connecting>()) return;
    connect();
}

void OBSClient::dropConnection() {
    setupWatch_.cancel();
    if (task_) {
        task_->close();
        std::erase_if(closing_, [](const auto& weak) { return weak.expired(); });
        closing_.push_back(task_);
        assign(task_, std::shared_ptr<OBSConnection>(), Property::task);
    }
    assign(identified_, false, Property::identified);
    assign(status_, Status::disconnected(), Property::status);
}

asio::awaitable<void> OBSClient::follow(std::weak_ptr<OBSClient> weak,
                                        std::shared_ptr<OBSConnection> connection) {
    for (;;) {
        OBSConnection::Received received;
        std::exception_ptr unexpected;
        try {
            received = co_await awaitOnStrand(connection->executor(), connection->receive(), nullptr);
        } catch (...) {
            unexpected = std::current_exception();
        }
        // Locked once per turn. A replaced connection's last words (its cancellation) are dropped here, and
        // so is whatever a connection that has failed still delivers.
        const auto current = [&](const std::shared_ptr<OBSClient>& self) {
            return self && self->task_ == connection && !self->status_.is<Status::Failed>();
        };
        OBSWire::Incoming incoming;
        std::optional<Lookup<SecretBytes>> password;
        std::shared_ptr<StudioPasswordStore> store;
        asio::any_io_executor calls;
        if (const auto self = weak.lock(); current(self)) {
            if (const auto* error = std::get_if<OBSConnectionError>(&received)) {
                self->connectionFailed(failureText(*error));
                co_return;
            }
            if (unexpected) {
                connection->close();
                self->connectionFailed(describeError(unexpected));
                co_return;
            }
            incoming = OBSWire::parse(std::get<std::string>(received));
            if (const auto* hello = std::get_if<OBSWire::Hello>(&incoming); hello && hello->authentication) {
                store = self->ports_.passwords;
                calls = self->passwordExecutor();
            }
        } else {
            co_return;
        }
        // Asked for authentication: the keyring may keep the read waiting, so not on the main executor.
        if (store) {
            const auto read = [](const std::shared_ptr<StudioPasswordStore>& from) {
                return storedPassword(*from);
            };
            password = co_await offThreadOwning(calls, read, store);
        }
        const auto self = weak.lock();
        if (!current(self)) co_return;
        try {
            self->handle(incoming, password);
        } catch (...) {
            connection->close();
            self->connectionFailed(describeError(std::current_exception()));
            co_return;
        }
    }
}

asio::awaitable<void> OBSClient::watchSetup(std::weak_ptr<OBSClient> weak,
                                            std::shared_ptr<OBSConnection> connection,
                                            std::shared_ptr<SleepClock> clock, SleepInstant deadline) {
    if (!co_await sleepQuietly(*clock, deadline)) co_return;
    const auto self = weak.lock();
    if (!self || self->task_ != connection || self->identified_ || self->status_.is<Status::Failed>())
        co_return;
    // Failed at once: a name look-up that hangs ends only when the resolver gives up.
    connection->abort(OBSConnectionError::timedOut());
    self->connectionFailed(std::string(timedOutText));
}

void OBSClient::connectionFailed(std::string text) {
    setupWatch_.cancel();
    assign(identified_, false, Property::identified);
    assign(status_, Status::failed(std::move(text)), Property::status);
}

std::string OBSClient::failureText(const OBSConnectionError& error) {
    switch (error.kind()) {
    case OBSConnectionError::Case::refused:
        return std::string(unreachableText);
    case OBSConnectionError::Case::timedOut:
        return std::string(timedOutText);
    case OBSConnectionError::Case::closed:
        // By the code: the reason is the studio's to word, or to leave out.
        if (error.code() == 4009) return std::string(passwordRefusedText);
        if (error.code() == 4010) return std::string(unsupportedVersionText);
        if (error.text().empty()) return std::string(closedText);
        return fmt::format("OBS closed the connection: {}", error.text());
    case OBSConnectionError::Case::unexpectedProtocol:
        return std::string(notStudioText);
    case OBSConnectionError::Case::failed:
        break;
    }
    return error.text();
}

// ---- Messages

void OBSClient::handle(const OBSWire::Incoming& incoming,
                       const std::optional<Lookup<SecretBytes>>& password) {
    if (const auto* hello = std::get_if<OBSWire::Hello>(&incoming)) {
        std::optional<std::string> authentication;
        if (hello->authentication) {
            // Identified only with a password that was read: one that could not be is no empty password.
            if (!password || password->isUnknown()) {
                if (task_) task_->close();
                connectionFailed(fmt::format("The OBS password cannot be read: {}.",
                                             password ? password->problem().why : "it was not asked for"));
                return;
            }
            authentication = authenticationString(
                password->isFound() ? password->value().bytes() : std::span<const uint8_t>(),
                hello->authentication->salt, hello->authentication->challenge);
        }
        send(OBSWire::identify(std::move(authentication)));
    } else if (std::holds_alternative<OBSWire::Identified>(incoming)) {
        setupWatch_.cancel();
        // An observer may start a new connection; nothing of this one is sent on it.
        const auto connection = task_;
        assign(identified_, true, Property::identified);
        assign(status_, Status::connected(), Property::status);
        if (task_ != connection) return;
        requestSceneList();
        if (sceneAwaitingIdentify_) {
            std::string parked = std::move(*sceneAwaitingIdentify_);
            assign(sceneAwaitingIdentify_, std::optional<std::string>(), Property::sceneAwaitingIdentify);
            setScene(std::move(parked));
        }
    } else if (const auto* event = std::get_if<OBSWire::Event>(&incoming)) {
        handleEvent(*event);
    } else if (const auto* response = std::get_if<OBSWire::Response>(&incoming)) {
        handleResponse(*response);
    }
}

void OBSClient::handleEvent(const OBSWire::Event& event) {
    if (event.type == "CurrentProgramSceneChanged") {
        assignCurrentScene(stringMember(event.data, "sceneName"));
    } else if (event.type == "SceneCreated" || event.type == "SceneRemoved" ||
               event.type == "SceneNameChanged" || event.type == "SceneListChanged") {
        requestSceneList();
    }
}

void OBSClient::handleResponse(const OBSWire::Response& response) {
    // The answers to scene switches carry nothing the client keeps.
    if (response.id != sceneListRequestID || !response.ok) return;
    assign(scenes_, sceneNames(response.data), Property::scenes);
    assignCurrentScene(stringMember(response.data, "currentProgramSceneName"));
}

void OBSClient::assignCurrentScene(std::optional<std::string> scene) {
    assign(currentScene_, std::move(scene), Property::currentScene);
    if (onSceneChanged_) {
        // A copy: the callback may replace itself.
        auto callback = onSceneChanged_;
        callback();
    }
}

void OBSClient::setScene(std::string name) {
    if (status_.is<Status::Connected>()) {
        request("SetCurrentProgramScene", Json{{"sceneName", std::move(name)}});
        return;
    }
    assign(sceneAwaitingIdentify_, std::optional<std::string>(std::move(name)),
           Property::sceneAwaitingIdentify);
}

void OBSClient::requestSceneList() {
    send(OBSWire::request("GetSceneList", sceneListRequestID));
}

void OBSClient::request(std::string_view type, Json data) {
    send(OBSWire::request(type, randomUUIDText(), std::move(data)));
}

void OBSClient::send(const Json& frame) {
    if (!task_) return;
    auto text = OBSWire::encode(frame);
    if (!text) return;
    task_->send(std::move(*text));
}

std::string OBSClient::authenticationString(std::span<const uint8_t> password, std::string_view salt,
                                            std::string_view challenge) {
    // base64(sha256(password + salt)) stands for the password itself: it is kept in wiped memory too, and
    // the password is never copied into a plain string.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool hashed = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                        EVP_DigestUpdate(context, password.data(), password.size()) == 1 &&
                        EVP_DigestUpdate(context, salt.data(), salt.size()) == 1 &&
                        EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    if (!hashed) throw std::runtime_error("SHA-256 is not available");
    SecretBytes secret(std::size_t(4 * ((length + 2) / 3) + 1), uint8_t(0));
    const int encoded = EVP_EncodeBlock(secret.data(), digest.data(), int(length));
    ::explicit_bzero(digest.data(), digest.size());
    secret.resize(std::size_t(encoded));
    length = 0;
    context = EVP_MD_CTX_new();
    const bool again = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                       EVP_DigestUpdate(context, secret.data(), secret.size()) == 1 &&
                       EVP_DigestUpdate(context, challenge.data(), challenge.size()) == 1 &&
                       EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    if (!again) throw std::runtime_error("SHA-256 is not available");
    return base64({digest.data(), length});
}

} // namespace velto
