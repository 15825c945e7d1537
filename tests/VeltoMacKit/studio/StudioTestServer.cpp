/*
 * Plays the studio's end of the web socket so that client tests can run against real connections.
 * The constructor starts an accept loop, which starts one session coroutine for each socket; the
 * session does the upgrade, says hello if its manner calls for it, and hands each parsed frame to
 * the shared state, which replies through the connection's send queue. Connections have no lock
 * and belong to the io_context, which one thread at a time must run, so calls that send or close
 * are posted there. Options and records are guarded by a mutex, which lets a test read them from
 * its own thread.
 */
#include "StudioTestServer.h"

#include "VeltoMacKit/studio/OBSClient.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <mutex>

namespace velto::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = StudioTestServer::Json;

// With this token a co_await returns the error as its first value instead of throwing, so the end
// of a connection is an ordinary result to record.
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
// Bit 2, value 4: both the intent written into scene events and the bit a client must have
// subscribed to.
constexpr int64_t sceneEvents = 1 << 2;

// One client's connection; touched only on the server's io_context.
struct Peer : std::enable_shared_from_this<Peer> {
    explicit Peer(tcp::socket socket)
        : ws(std::move(socket)) {}

    // Messages queue up because a web socket stream allows one write at a time. Before the upgrade
    // they only wait, and the first send after it starts them in order; once closing has begun
    // they are discarded.
    void send(std::string text, bool binary = false) {
        if (closing) return;
        outbox.emplace_back(std::move(text), binary);
        writeNext();
    }
    void send(const Json& frame) { send(frame.dump()); }

    // Does nothing before the upgrade or on a second call. The ending isn't recorded here but in
    // the session, whose pending read fails when the connection closes.
    void close(uint16_t code, std::string reason) {
        if (closing || !upgraded) return;
        closing = true;
        // The handler does no work; its captured pointer keeps the stream alive until the close
        // has finished.
        ws.async_close(websocket::close_reason(websocket::close_code(code), reason),
                       [self = shared_from_this()](beast::error_code) {});
    }

    // Closes the TCP socket beneath the web socket, so no close frame goes out and the session
    // records an ending without a code.
    void drop() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    // Starts a write only when none is running; the completion handler then calls it again until
    // the queue is empty. After an error the chain stops and the rest stays unsent.
    void writeNext() {
        if (writing || outbox.empty() || !upgraded) return;
        writing = true;
        ws.binary(outbox.front().second);
        // The buffer points into the front entry, which therefore must stay in place until the
        // handler pops it. Adding to the back of a deque leaves references to its entries valid.
        ws.async_write(asio::buffer(outbox.front().first),
                       [self = shared_from_this()](beast::error_code error, std::size_t) {
                           self->writing = false;
                           self->outbox.pop_front();
                           if (!error) self->writeNext();
                       });
    }

    websocket::stream<beast::tcp_stream> ws;
    // Each message with its binary flag; while a write runs, the front entry is the one being
    // written.
    std::deque<std::pair<std::string, bool>> outbox;
    bool writing = false;
    bool upgraded = false;
    bool closing = false;
    bool identified = false;
    // The bit mask from the client's identification; 0 means no events.
    int64_t subscriptions = 0;
};

// Repeats the request's type and id so that the client can match the answer to what it asked. Null
// data leaves out responseData.
Json response(const Json& d, bool ok, int code, Json data = nullptr) {
    Json out = {{"requestType", d.value("requestType", "")},
                {"requestId", d.value("requestId", "")},
                {"requestStatus", {{"result", ok}, {"code", code}}}};
    if (!data.is_null()) out["responseData"] = std::move(data);
    return {{"op", 7}, {"d", std::move(out)}};
}

} // namespace

// The coroutines and posted tasks share ownership of this, so it outlives the server object for as
// long as one of them still needs it.
struct StudioTestServer::State : std::enable_shared_from_this<State> {
    // Port 0 lets the system pick a free port, which is read back at once. That needs the acceptor
    // declared before the port, since members are initialised in order of declaration.
    State(asio::io_context& io, Options options)
        : io(io)
        , acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
        , port(acceptor.local_endpoint().port())
        , options(std::move(options)) {}

    asio::io_context& io;
    tcp::acceptor acceptor;
    const uint16_t port;
    // Only on the io_context.
    std::vector<std::weak_ptr<Peer>> peers;

    // Guards the members below it. It isn't recursive, so code that holds it must not call a
    // method that locks it too, such as sceneList() or ended().
    mutable std::mutex mutex;
    Options options;
    int connections = 0;
    std::vector<std::optional<uint16_t>> endings;
    std::vector<std::string> protocols;
    std::vector<Json> frames;

    // Must run on the io_context. The sessions own their peers, so the entry of a finished one no
    // longer locks and is passed over.
    template <typename F> void eachPeer(F f) {
        for (auto& weak : peers)
            if (auto peer = weak.lock()) f(*peer);
    }

    // Reaches only connections that have identified themselves and asked for scene events.
    void broadcastEvent(const std::string& type, const Json& data) {
        const Json frame = {{"op", 5},
                            {"d", {{"eventType", type}, {"eventIntent", sceneEvents}, {"eventData", data}}}};
        eachPeer([&](Peer& peer) {
            if (peer.identified && (peer.subscriptions & sceneEvents)) peer.send(frame);
        });
    }

    // Lists the scenes in the order of the options, with indexes from 0; the current scene is null
    // when there is none. The client shows them the other way round: {"A", "B"} here is {"B", "A"}
    // in OBSClientThreadedTest.
    Json sceneList() {
        std::lock_guard lock(mutex);
        Json scenes = Json::array();
        for (std::size_t i = 0; i < options.scenes.size(); ++i)
            scenes.push_back({{"sceneIndex", i}, {"sceneName", options.scenes[i]}});
        return {
            {"currentProgramSceneName", options.currentScene ? Json(*options.currentScene) : Json(nullptr)},
            {"scenes", std::move(scenes)}};
    }

    // Checks the password before the protocol version, and marks the peer as identified only when
    // both pass. A password that is set but empty is still demanded.
    void identify(Peer& peer, const Json& d) {
        std::optional<std::string> password;
        {
            // Copied so that the hashing and sending below happen without the lock.
            std::lock_guard lock(mutex);
            password = options.password;
        }
        if (password) {
            // Uses the client's own function, so this shows that the client fed it the right
            // password, salt and challenge; the function's result is pinned in OBSWireTest.
            const auto expected = OBSClient::authenticationString(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password->data()),
                                         password->size()),
                salt, challenge);
            const auto given = d.find("authentication");
            if (given == d.end() || *given != expected) return peer.close(4009, "Authentication failed.");
        }
        // A missing version reads as 0 and is refused as well.
        if (d.value("rpcVersion", 0) != 1) return peer.close(4010, "Unsupported RPC version.");
        peer.identified = true;
        peer.subscriptions = d.value("eventSubscriptions", int64_t(0));
        peer.send(Json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
    }

    // Before identification any request closes the connection. Afterwards each one gets a
    // response: 204 for a type not handled here, 600 for a scene that isn't in the list.
    void request(Peer& peer, const Json& d) {
        if (!peer.identified) return peer.close(4007, "Not identified.");
        const std::string type = d.value("requestType", "");
        if (type == "GetSceneList") return peer.send(response(d, true, 100, sceneList()));
        if (type != "SetCurrentProgramScene") return peer.send(response(d, false, 204));
        const std::string name = d.value(Json::json_pointer("/requestData/sceneName"), "");
        bool known = false;
        {
            // Search and switch share one lock, so setScenes() on another thread can't replace the
            // list between them.
            std::lock_guard lock(mutex);
            known = std::find(options.scenes.begin(), options.scenes.end(), name) != options.scenes.end();
            if (known) options.currentScene = name;
        }
        if (!known) return peer.send(response(d, false, 600));
        // The response is queued before the event, so the client that asked receives them in that
        // order.
        peer.send(response(d, true, 100));
        broadcastEvent("CurrentProgramSceneChanged", {{"sceneName", name}});
    }

    // Text that failed to parse is no object and stops here. An op that isn't an integer becomes
    // -1, which matches neither branch.
    void answer(Peer& peer, const Json& frame) {
        if (!frame.is_object() || !frame.contains("op")) return;
        const Json d = frame.value("d", Json::object());
        const int op = frame["op"].is_number_integer() ? frame["op"].get<int>() : -1;
        if (op == 1) identify(peer, d);
        if (op == 6) request(peer, d);
    }

    // Called once as a connection ends; nullopt stands for an end without a close frame.
    void ended(std::optional<uint16_t> code) {
        std::lock_guard lock(mutex);
        endings.push_back(code);
    }
};

namespace {

// Reads beneath the web socket and throws the bytes away, so a close frame is taken in but never
// answered, while the loop still notices when the client hangs up.
asio::awaitable<void> silentlyHold(std::shared_ptr<StudioTestServer::State> state,
                                   std::shared_ptr<Peer> peer) {
    std::array<char, 512> sink;
    for (;;) {
        auto [error, n] =
            co_await beast::get_lowest_layer(peer->ws).async_read_some(asio::buffer(sink), tupled);
        if (error) break;
    }
    state->ended(std::nullopt);
}

// Serves one connection from the upgrade to its end. The local pointer keeps the peer alive, as
// the list in the state holds only a weak one.
asio::awaitable<void> session(std::shared_ptr<StudioTestServer::State> state, tcp::socket socket) {
    auto peer = std::make_shared<Peer>(std::move(socket));
    state->peers.push_back(peer);
    StudioTestServer::Manner manner;
    {
        std::lock_guard lock(state->mutex);
        ++state->connections;
        manner = state->options.manner;
    }
    if (manner == StudioTestServer::Manner::silentAfterAccept) {
        co_await silentlyHold(state, peer);
        co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    // The upgrade request is read separately from the accept, so that the offered subprotocol can
    // be recorded and the answer chosen before the response goes out.
    auto [readError, n] = co_await http::async_read(peer->ws.next_layer(), buffer, upgrade, tupled);
    if (readError) {
        state->ended(std::nullopt);
        co_return;
    }
    const std::string offered(upgrade[http::field::sec_websocket_protocol]);
    std::optional<std::string> answer;
    {
        std::lock_guard lock(state->mutex);
        state->protocols.push_back(offered);
        answer = state->options.protocol;
    }
    // A protocol set in the options wins. Otherwise only "obswebsocket.json" is echoed, and any
    // other offer gets a response without the field.
    if (!answer && offered == "obswebsocket.json") answer = offered;
    peer->ws.set_option(websocket::stream_base::decorator([answer](websocket::response_type& r) {
        if (answer) r.set(http::field::sec_websocket_protocol, *answer);
    }));
    auto [acceptError] = co_await peer->ws.async_accept(upgrade, tupled);
    if (acceptError) {
        state->ended(std::nullopt);
        co_return;
    }
    // From here on the peer may write and close.
    peer->upgraded = true;
    // With silentAfterUpgrade the loop below still reads and records frames but answers none.
    const bool speaks =
        manner == StudioTestServer::Manner::studio || manner == StudioTestServer::Manner::deafAfterIdentified;
    if (speaks) {
        std::optional<std::string> password;
        {
            std::lock_guard lock(state->mutex);
            password = state->options.password;
        }
        Json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
        if (password)
            d["authentication"] = {{"challenge", StudioTestServer::challenge},
                                   {"salt", StudioTestServer::salt}};
        peer->send(Json{{"op", 0}, {"d", std::move(d)}});
    }
    for (;;) {
        // A new buffer for each message, because a read appends to what the buffer already holds.
        beast::flat_buffer message;
        auto [error, size] = co_await peer->ws.async_read(message, tupled);
        if (error) {
            std::optional<uint16_t> code;
            // Only this error means that a close frame arrived; after any other there is no code
            // to report.
            if (error == websocket::error::closed) code = uint16_t(peer->ws.reason().code);
            state->ended(code);
            co_return;
        }
        // With exceptions turned off, bad text gives a discarded value, which is recorded like any
        // other frame.
        const Json frame = Json::parse(beast::buffers_to_string(message.data()), nullptr, false);
        {
            // Recorded before it is answered, so a test that has seen the reply also finds the
            // frame.
            std::lock_guard lock(state->mutex);
            state->frames.push_back(frame);
        }
        if (speaks) state->answer(*peer, frame);
        // The answer just given may have identified the peer. After a refusal it hasn't, and
        // reading goes on.
        if (manner == StudioTestServer::Manner::deafAfterIdentified && peer->identified) {
            co_await silentlyHold(state, peer);
            co_return;
        }
    }
}

// Ends at the first accept error, which closing the acceptor brings about. Each session is a
// coroutine of its own, so connections are served side by side.
asio::awaitable<void> acceptLoop(std::shared_ptr<StudioTestServer::State> state) {
    for (;;) {
        auto [error, socket] = co_await state->acceptor.async_accept(tupled);
        if (error) co_return;
        asio::co_spawn(state->io, session(state, std::move(socket)), asio::detached);
    }
}

} // namespace

// The port is already listening once the state exists, so port() can be used before the io_context
// runs.
StudioTestServer::StudioTestServer(asio::io_context& io, Options options)
    : state_(std::make_shared<State>(io, std::move(options))) {
    asio::co_spawn(io, acceptLoop(state_), asio::detached);
}

// Only posts the work, as acceptor and peers belong to the io_context; that has to keep running
// for the connections to be dropped.
StudioTestServer::~StudioTestServer() {
    asio::post(state_->io, [state = state_] {
        beast::error_code ignored;
        state->acceptor.close(ignored);
        state->eachPeer([](Peer& peer) { peer.drop(); });
    });
}

uint16_t StudioTestServer::port() const {
    return state_->port;
}

int StudioTestServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

// Returns a copy, as the other record accessors do, so a test has to ask again to see later
// endings.
std::vector<std::optional<uint16_t>> StudioTestServer::endings() const {
    std::lock_guard lock(state_->mutex);
    return state_->endings;
}

std::vector<std::string> StudioTestServer::offeredProtocols() const {
    std::lock_guard lock(state_->mutex);
    return state_->protocols;
}

std::vector<Json> StudioTestServer::frames() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
}

// Works on the copy from frames(), so the lock isn't held while filtering. A frame without "d"
// counts as an empty object.
std::vector<Json> StudioTestServer::framesWithOp(int op) const {
    std::vector<Json> out;
    for (const auto& frame : frames())
        if (frame.is_object() && frame.value("op", -1) == op) out.push_back(frame.value("d", Json::object()));
    return out;
}

std::vector<std::string> StudioTestServer::requestTypes() const {
    std::vector<std::string> out;
    for (const auto& d : framesWithOp(6))
        out.push_back(d.value("requestType", ""));
    return out;
}

// Sends the text unchecked, identified or not, so a test can deliver broken frames. It returns
// before anything is sent.
void StudioTestServer::sendText(std::string text) {
    asio::post(state_->io, [state = state_, text = std::move(text)] {
        state->eachPeer([&](Peer& peer) { peer.send(text); });
    });
}

void StudioTestServer::sendBinary(std::string bytes) {
    asio::post(state_->io, [state = state_, bytes = std::move(bytes)] {
        state->eachPeer([&](Peer& peer) { peer.send(bytes, true); });
    });
}

// Doesn't change the current scene, so a later scene list may name another one than the event did.
void StudioTestServer::sendEvent(std::string type, Json data) {
    asio::post(state_->io, [state = state_, type = std::move(type), data = std::move(data)] {
        state->broadcastEvent(type, data);
    });
}

// Takes effect at once and sends no event; a client learns of it when it next asks for the list.
void StudioTestServer::setScenes(std::vector<std::string> scenes, std::optional<std::string> current) {
    std::lock_guard lock(state_->mutex);
    state_->options.scenes = std::move(scenes);
    state_->options.currentScene = std::move(current);
}

void StudioTestServer::closeAll(uint16_t code, std::string reason) {
    asio::post(state_->io, [state = state_, code, reason = std::move(reason)] {
        state->eachPeer([&](Peer& peer) { peer.close(code, reason); });
    });
}

// Unlike closeAll(), this also ends connections that haven't been upgraded yet.
void StudioTestServer::dropAll() {
    asio::post(state_->io, [state = state_] { state->eachPeer([](Peer& peer) { peer.drop(); }); });
}

} // namespace velto::test
