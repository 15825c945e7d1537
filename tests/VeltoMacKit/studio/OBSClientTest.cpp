/*
 * Tests OBSClient against a studio server over real loopback sockets, with client, server and test
 * sharing one io_context that moves only while a test pumps it. A fixture supplies the client with
 * in-memory defaults, a fake password store and a virtual clock, and records what the client tells
 * its observer and its scene callback. Connection tests start the server first, aim a client at
 * its port, connect, pump until a condition holds, then compare the client's state with the frames
 * the server received. Since no handler runs between pumps, a check placed right after a call sees
 * what that call did by itself. The password tests at the end need no server and work on the store
 * alone.
 */
#include "VeltoMacKit/studio/OBSClient.h"

#include "StudioTestServer.h"
#include "VeltoCore/runtime/VirtualClock.h"
#include "tests/support/FakeStudioPasswordStore.h"
#include "tests/support/InMemoryUserDefaults.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <regex>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Server = test::StudioTestServer;
using Status = OBSClient::Status;
using Strings = std::vector<std::string>;

const std::string authFailed(OBSClient::passwordRefusedText);

// The client against a studio on 127.0.0.1, everything on one io_context run by the test's thread. Set-up
// deadlines run on the virtual clock; everything else is real sockets, waited for with a bound.
struct OBSClientFixture : ::testing::Test {
    // Declared first so that it is destroyed last, after the server, the client and the clock that
    // work on it.
    asio::io_context io;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<test::InMemoryUserDefaults> defaults = std::make_shared<test::InMemoryUserDefaults>();
    // Handed to the client when it is created, so a test that swaps in another store must do so
    // before makeClient.
    std::shared_ptr<test::FakeStudioPasswordStore> passwords =
        std::make_shared<test::FakeStudioPasswordStore>();
    // Empty until startServer, and makeClientForServer reads its port, so the server has to be
    // started before that call.
    std::optional<Server> server;
    std::shared_ptr<OBSClient> client;
    std::vector<OBSClient::Property> told;
    // Each status as it was at the moment of telling, so one that is passed through within a
    // single pump is still on record, where polling could miss it.
    std::vector<Status> statuses;
    // Counts calls of the scene callback. The first one after a connect shows that the scene list
    // has arrived.
    int sceneChanges = 0;

    OBSClientFixture() { clock->drive(io); }
    // The client goes before the server, and the pump afterwards lets handlers still queued for
    // either run while the clock, the stores and the recorders are alive.
    ~OBSClientFixture() override {
        client.reset();
        server.reset();
        settle();
    }

    void startServer(Server::Options options) { server.emplace(io, std::move(options)); }
    std::shared_ptr<OBSClient> makeClient() {
        // The recorders are emptied before the client exists, so what they hold afterwards belongs
        // to this client alone.
        told.clear();
        statuses.clear();
        sceneChanges = 0;
        auto made = OBSClient::create({io.get_executor(), {}, defaults, passwords, clock, {}});
        // The observer keeps a raw pointer because a shared one, stored inside the client itself,
        // would keep the client alive for good. The fixture's client field would not do either, as
        // it is assigned only after this function returns.
        made->addObserver([this, c = made.get()](OBSClient::Property p) {
            told.push_back(p);
            if (p == OBSClient::Property::status) statuses.push_back(c->status());
        });
        made->setOnSceneChanged([this] { ++sceneChanges; });
        return made;
    }
    // A client aimed at the server.
    void makeClientForServer() {
        // The setters also write to the defaults and tell observers, so told is usually not empty
        // after this.
        client = makeClient();
        client->setHost("127.0.0.1");
        client->setPort(server->port());
    }

    // Runs the io_context until `done` holds; false after five seconds.
    bool runUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // run_for leaves the context stopped when it runs out of work, and a stopped context
            // returns at once from later runs, so it is restarted before each slice.
            io.restart();
            io.run_for(2ms);
        }
        return true;
    }
    // Lets whatever is under way finish: a short while of real time.
    void settle() {
        const auto end = std::chrono::steady_clock::now() + 50ms;
        while (std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_for(2ms);
        }
    }
    // Looks at the present status only. To check the path taken to it, compare the statuses list.
    bool reached(const Status& status) {
        return runUntil([&] { return client->status() == status; });
    }
    // Connected, and the scene list has come.
    void connectFully() {
        client->connect();
        ASSERT_TRUE(reached(Status::connected()));
        ASSERT_TRUE(runUntil([&] { return sceneChanges > 0; }));
    }
    // The scenes are given in the studio's order, which the client turns round: A, B, C here is
    // expected as C, B, A from client->scenes(). A current scene of nullopt is allowed.
    static Server::Options studio(Strings scenes = {"A", "B", "C"},
                                  std::optional<std::string> current = "B") {
        Server::Options options;
        options.scenes = std::move(scenes);
        options.currentScene = std::move(current);
        return options;
    }
    std::vector<Json> sceneRequests() const {
        std::vector<Json> out;
        // Reading requestType with an empty default passes over a request that has none instead of
        // throwing.
        for (const auto& d : server->framesWithOp(6))
            if (d.value("requestType", "") == "SetCurrentProgramScene") out.push_back(d);
        return out;
    }
    // Identifying asks for the list once, and each change of the list asks again, so tests compare
    // this count before and after an event.
    int sceneListRequests() const {
        const auto types = server->requestTypes();
        return int(std::count(types.begin(), types.end(), "GetSceneList"));
    }
};

TEST_F(OBSClientFixture, StartsFromTheStoredHostAndPort) {
    struct Case {
        // nullopt leaves the key out of the defaults altogether, which differs from storing an
        // empty or zero value.
        std::optional<Json> host, port;
        std::string expectedHost;
        int64_t expectedPort;
    };
    // An empty host is kept as it is, while port 0 gives the default 4455. A value of the wrong
    // type, such as the number 7 as host or the string 4456 as port, also gives the default. Port
    // -3 is kept, since refusing an unusable port is left to connect().
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "localhost", 4455},
        {Json("studio.local"), Json(4456), "studio.local", 4456},
        {Json(""), Json(0), "", 4455},
        {Json(7), Json("4456"), "localhost", 4455},
        {Json("h"), Json(-3), "h", -3},
    };
    for (const auto& c : cases) {
        // A new store for each case, so that nothing written by the case before shows through a
        // nullopt.
        defaults = std::make_shared<test::InMemoryUserDefaults>();
        if (c.host) defaults->set(OBSClient::hostKey, *c.host);
        if (c.port) defaults->set(OBSClient::portKey, *c.port);
        const auto made = OBSClient::create({io.get_executor(), {}, defaults, passwords, clock, {}});
        EXPECT_EQ(made->host(), c.expectedHost);
        EXPECT_EQ(made->port(), c.expectedPort);
        EXPECT_EQ(made->status(), Status::disconnected());
    }
}

TEST_F(OBSClientFixture, HostAndPortAreStoredOnEveryWriteAndToldOnlyWhenChanged) {
    client = makeClient();
    told.clear();
    // With empty defaults these values are already in effect, so both writes are counted and yet
    // no observer is told.
    client->setHost("localhost");
    client->setPort(4455);
    EXPECT_EQ(defaults->writes(), 2);
    EXPECT_EQ(defaults->value(OBSClient::hostKey), UserDefaults::Value("localhost"));
    EXPECT_EQ(defaults->value(OBSClient::portKey), UserDefaults::Value(4455));
    EXPECT_TRUE(told.empty());

    client->setHost("studio.local");
    client->setPort(4460);
    EXPECT_EQ(told, (std::vector{OBSClient::Property::host, OBSClient::Property::port}));
    EXPECT_EQ(defaults->value(OBSClient::hostKey), UserDefaults::Value("studio.local"));
    EXPECT_EQ(defaults->value(OBSClient::portKey), UserDefaults::Value(4460));
    EXPECT_EQ(client->status(), Status::disconnected()) << "settings never connect";
}

TEST_F(OBSClientFixture, AStudioWithoutAPasswordIdentifiesAndGivesItsScenesInItsOwnListsOrder) {
    startServer(studio({"A", "B", "C"}, "B"));
    makeClientForServer();
    client->connect();
    // Checked before any pump: connect() sets this status itself, without waiting for the socket.
    EXPECT_EQ(client->status(), Status::connecting());
    ASSERT_TRUE(runUntil([&] { return sceneChanges > 0; }));

    EXPECT_EQ(client->status(), Status::connected());
    EXPECT_TRUE(client->isIdentified());
    // The server's list A, B, C comes out reversed, while the current scene is passed on by name
    // and does not depend on the order.
    EXPECT_EQ(client->scenes(), (Strings{"C", "B", "A"}));
    EXPECT_EQ(client->currentScene(), "B");
    EXPECT_EQ(sceneChanges, 1);
    EXPECT_EQ(statuses, (std::vector{Status::connecting(), Status::connected()}));
    EXPECT_EQ(server->offeredProtocols(), Strings{"obswebsocket.json"});
    // The whole payload is compared, so this also shows that no authentication field is sent when
    // the hello asks for none.
    EXPECT_EQ(server->framesWithOp(1),
              std::vector{Json::parse(R"({"rpcVersion":1,"eventSubscriptions":4})")});
    // The list request carries a fixed id, and a response is matched by it. Scene switches carry a
    // fresh id each.
    EXPECT_EQ(server->framesWithOp(6),
              std::vector{Json::parse(R"({"requestType":"GetSceneList","requestId":"scene-list"})")});
    EXPECT_EQ(passwords->reads(), 0) << "nothing asked for the password";
}

TEST_F(OBSClientFixture, AuthenticatesWithTheStoredPassword) {
    struct Case {
        std::optional<std::string> studioPassword;
        std::optional<std::vector<uint8_t>> stored;
        Status expected;
        // The store cannot tell, and why.
        std::optional<std::string> unreadable = std::nullopt;
    };
    const auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // Each row sets a studio password, even if empty, so each hello asks for authentication. A
    // wrong or missing password is still answered, and the failure comes from the studio's
    // refusal. In the row ending in 0xff the valid bytes before it are not used: the item as a
    // whole counts as no password.
    const std::vector<Case> cases = {
        {"s3cret pässword", bytes("s3cret pässword"), Status::connected()},
        {"s3cret", bytes("wrong"), Status::failed(authFailed)},
        {"s3cret", std::nullopt, Status::failed(authFailed)},
        // A studio asking for authentication with an empty password: the empty stored password answers.
        {"", std::nullopt, Status::connected()},
        // Bytes that are not UTF-8 read as no password.
        {"", std::vector<uint8_t>{0xff, 0xfe}, Status::connected()},
        {"s3cret", std::vector<uint8_t>{'s', '3', 'c', 'r', 'e', 't', 0xff}, Status::failed(authFailed)},
        // A password that cannot be read is no empty one: the client says why and does not identify.
        {"", std::nullopt, Status::failed("The OBS password cannot be read: its keyring is locked."),
         "its keyring is locked"},
    };
    for (const auto& c : cases) {
        Server::Options options = studio();
        options.password = c.studioPassword;
        startServer(options);
        // A new store for each case, so that reads() counts from zero and no planted item is
        // carried over.
        passwords = std::make_shared<test::FakeStudioPasswordStore>();
        if (c.stored) passwords->plantBytes(*c.stored);
        passwords->failReads(c.unreadable);
        makeClientForServer();
        client->connect();
        EXPECT_TRUE(reached(c.expected)) << client->status().value.index();
        if (c.unreadable) {
            // The failure has been reported already, so the pump gives a frame that was wrongly
            // sent time to reach the server before its absence is checked.
            settle();
            EXPECT_TRUE(server->framesWithOp(1).empty());
        } else {
            // ASSERT rather than EXPECT, as the next line indexes the first frame.
            ASSERT_EQ(server->framesWithOp(1).size(), 1u);
            EXPECT_TRUE(server->framesWithOp(1)[0].contains("authentication"));
        }
        EXPECT_EQ(passwords->reads(), 1) << "read when the hello asks for it";
        // The same order as in the fixture's destructor, so that the next case starts with no
        // handler left from this one.
        client.reset();
        server.reset();
        settle();
    }
}

TEST_F(OBSClientFixture, SwitchesScenesAndFollowsTheStudiosSceneEvents) {
    startServer(studio({"A", "B", "C"}, "B"));
    makeClientForServer();
    connectFully();

    client->setScene("A");
    ASSERT_TRUE(runUntil([&] { return client->currentScene() == "A"; }));
    ASSERT_EQ(sceneRequests().size(), 1u);
    EXPECT_EQ(sceneRequests()[0]["requestData"], Json({{"sceneName", "A"}}));
    const std::string id = sceneRequests()[0]["requestId"];
    // The form of a random version 4 UUID in upper case: the third group starts with 4 and the
    // fourth with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << id;
    // The list on connecting was the first change and the switch to A is the second. The switch to
    // C then makes three, and the event without a name makes the four expected below.
    EXPECT_EQ(sceneChanges, 2);

    client->setScene("C");
    ASSERT_TRUE(runUntil([&] { return client->currentScene() == "C"; }));
    EXPECT_NE(sceneRequests()[1]["requestId"], id) << "every request has its own id";

    // The event without a scene name leaves no current scene, and still tells.
    server->sendEvent("CurrentProgramSceneChanged", Json::object());
    ASSERT_TRUE(runUntil([&] { return !client->currentScene(); }));
    EXPECT_EQ(sceneChanges, 4);

    // Every change of the scene list asks for it again.
    int requests = sceneListRequests();
    for (const char* event : {"SceneCreated", "SceneRemoved", "SceneNameChanged", "SceneListChanged"}) {
        // The new scene goes last in the studio's list, so it comes first in the client's reversed
        // one, which is how the loop knows the new list has arrived. The list is set before the
        // event goes out, so the request that the event causes is answered with it.
        server->setScenes({"A", "B", "C", event}, "A");
        server->sendEvent(event, {{"sceneName", event}});
        ASSERT_TRUE(runUntil([&] { return client->scenes().front() == event; })) << event;
        EXPECT_EQ(sceneListRequests(), ++requests) << event;
        EXPECT_EQ(client->currentScene(), "A");
    }
    // Neither an event about items within a scene nor one about the preview may cause a list
    // request or move the current scene.
    server->sendEvent("SceneItemCreated", Json::object());
    server->sendEvent("CurrentPreviewSceneChanged", {{"sceneName", "B"}});
    settle();
    EXPECT_EQ(sceneListRequests(), requests);
    EXPECT_EQ(client->currentScene(), "A");
}

TEST_F(OBSClientFixture, SceneListResponsesAsTheStudioMaySendThem) {
    startServer(studio({"A"}, "A"));
    makeClientForServer();
    connectFully();
    struct Case {
        std::string responseData;
        Strings scenes;
        std::optional<std::string> current;
    };
    // Entries that are objects without a string name are skipped: A, nameless, 5, C leaves A and
    // C, reversed to C, A. An entry that is no object, like the bare string B, empties the whole
    // list, as does a scenes value that is no array. A current scene that is missing or no string
    // becomes nullopt.
    const std::vector<Case> cases = {
        {R"({"currentProgramSceneName":"A","scenes":[{"sceneName":"A"},{"sceneIndex":1},{"sceneName":5},{"sceneName":"C"}]})",
         {"C", "A"},
         "A"},
        {R"({"currentProgramSceneName":"A"})", {}, "A"},
        {R"({"scenes":[{"sceneName":"A"},{"sceneName":"B"}]})", {"B", "A"}, std::nullopt},
        {R"({"currentProgramSceneName":7,"scenes":[{"sceneName":"A"},"B"]})", {}, std::nullopt},
        {R"({"scenes":{"sceneName":"A"}})", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each response is told exactly once, even if it changes nothing: the last two rows both
        // end in an empty list with no current scene, and the second still counts.
        const int before = sceneChanges;
        // Nobody asked for this response. The client takes it because it carries the list
        // request's id and a true result.
        server->sendText(R"({"op":7,"d":{"requestType":"GetSceneList","requestId":"scene-list",)"
                         R"("requestStatus":{"result":true,"code":100},"responseData":)" +
                         c.responseData + "}}");
        ASSERT_TRUE(runUntil([&] { return sceneChanges == before + 1; })) << c.responseData;
        EXPECT_EQ(client->scenes(), c.scenes) << c.responseData;
        EXPECT_EQ(client->currentScene(), c.current) << c.responseData;
    }
}

TEST_F(OBSClientFixture, FramesTheClientDoesNotUseChangeNothingAndReceivingGoesOn) {
    startServer(studio({"A", "B"}, "B"));
    makeClientForServer();
    connectFully();
    const int changes = sceneChanges;
    // These cover ops the client has no use for, text that is not JSON or not an object, a second
    // hello, and list responses with a false result, no result or a foreign id. The three
    // responses carry an empty scene list, so taking one of them would show in the check of
    // scenes() below.
    for (
        const char* text : {
            R"({"op":3,"d":{"eventSubscriptions":0}})",
            R"({"op":8,"d":{}})",
            R"({"op":1,"d":{"rpcVersion":1}})",
            "not json",
            R"([{"op":5}])",
            R"({"op":0,"d":{"authentication":7}})",
            R"({"op":7,"d":{"requestId":"scene-list","requestStatus":{"result":false},"responseData":{"scenes":[]}}})",
            R"({"op":7,"d":{"requestId":"scene-list","requestStatus":{"code":100},"responseData":{"scenes":[]}}})",
            R"({"op":7,"d":{"requestId":"other","requestStatus":{"result":true},"responseData":{"scenes":[]}}})",
        })
        server->sendText(text);
    // A binary message is read like a text one.
    server->sendBinary(
        R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":"A"}}})");
    // Messages on one connection arrive in order and this event was sent last, so once its scene
    // is seen, the frames before it have been dealt with.
    ASSERT_TRUE(runUntil([&] { return client->currentScene() == "A"; }));
    EXPECT_EQ(sceneChanges, changes + 1);
    EXPECT_EQ(client->scenes(), (Strings{"B", "A"}));
    EXPECT_EQ(client->status(), Status::connected());
    EXPECT_EQ(server->framesWithOp(1).size(), 1u) << "a second hello is not answered";
}

TEST_F(OBSClientFixture, AParkedSceneIsSentAfterTheNextIdentification) {
    startServer(studio({"A", "B", "C"}, "A"));
    // A port nothing listens on: the first attempt is refused.
    client = makeClient();
    client->setHost("127.0.0.1");
    {
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block,
        // which leaves a port number that nothing listens on.
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        client->setPort(probe.local_endpoint().port());
    }
    client->setScene("B");
    // Only one scene can wait, so C takes the place of B.
    client->setScene("C");
    settle();
    EXPECT_EQ(client->status(), Status::disconnected()) << "parking starts no connection";
    EXPECT_EQ(client->sceneAwaitingIdentify(), "C");

    client->connect();
    ASSERT_TRUE(reached(Status::failed(std::string(OBSClient::unreachableText))));
    EXPECT_EQ(client->sceneAwaitingIdentify(), "C") << "kept through failures";

    client->setPort(server->port());
    client->connect();
    ASSERT_TRUE(runUntil([&] { return client->currentScene() == "C"; }));
    // The list is asked for first and the parked scene follows. There is a single switch request,
    // so B was not sent at all.
    EXPECT_EQ(server->requestTypes(), (Strings{"GetSceneList", "SetCurrentProgramScene"}));
    EXPECT_EQ(sceneRequests()[0]["requestData"], Json({{"sceneName", "C"}}));
    EXPECT_EQ(client->sceneAwaitingIdentify(), std::nullopt);
}

TEST_F(OBSClientFixture, AStudioEndingTheConnectionFailsItAndTheLastReportStays) {
    struct Case {
        // Takes the server as an argument because each case runs against a server built later,
        // inside the loop.
        std::function<void(Server&)> end;
        std::string text;
    };
    // A reason given by the studio follows a colon, and without one the sentence simply ends. Code
    // 4010 gives the same text with or without a reason, so there the code outranks the reason.
    const std::vector<Case> cases = {
        {[](Server& s) { s.closeAll(1001, "Server stopping."); },
         "OBS closed the connection: Server stopping."},
        {[](Server& s) { s.closeAll(1000, ""); }, "OBS closed the connection."},
        {[](Server& s) { s.dropAll(); }, "OBS closed the connection."},
        // The studio's own refusals are told by their codes, with or without a reason.
        {[](Server& s) { s.closeAll(4009, ""); }, std::string(OBSClient::passwordRefusedText)},
        {[](Server& s) { s.closeAll(4010, ""); }, std::string(OBSClient::unsupportedVersionText)},
        {[](Server& s) { s.closeAll(4010, "Unsupported RPC version."); },
         std::string(OBSClient::unsupportedVersionText)},
    };
    for (const auto& c : cases) {
        startServer(studio({"A", "B"}, "B"));
        makeClientForServer();
        connectFully();
        const int changes = sceneChanges;
        c.end(*server);
        EXPECT_TRUE(reached(Status::failed(c.text))) << c.text;
        EXPECT_FALSE(client->isIdentified());
        // The scenes, the current scene and the change count stay as they were before the end;
        // only the status and isIdentified change.
        EXPECT_EQ(client->scenes(), (Strings{"B", "A"}));
        EXPECT_EQ(client->currentScene(), "B");
        EXPECT_EQ(sceneChanges, changes);
        settle();
        EXPECT_EQ(server->connections(), 1) << "no second attempt follows";
        client.reset();
        server.reset();
        settle();
    }
}

TEST_F(OBSClientFixture, AStudioThatNeverSaysHelloFailsAtTheSetupLimit) {
    for (const auto manner : {Server::Manner::silentAfterAccept, Server::Manner::silentAfterUpgrade}) {
        Server::Options options;
        options.manner = manner;
        startServer(options);
        makeClientForServer();
        client->connect();
        // Virtual time stands still until the test advances it, so this is still the instant at
        // which connect() was called, however long the real sockets take.
        const auto started = clock->now();
        // Waits until the server has reached the point where it falls silent: a bare accepted
        // connection in one manner, a finished upgrade request in the other. The same limit covers
        // both.
        ASSERT_TRUE(runUntil([&] {
            return manner == Server::Manner::silentAfterAccept ? server->connections() == 1
                                                               : server->offeredProtocols().size() == 1;
        }));
        // advance takes an instant, not a step. The first call stops one nanosecond short of the
        // limit, where the client must still be connecting, and the second lands exactly on it,
        // where it must fail.
        clock->advance(started.advanced(OBSClient::setupLimit - 1ns));
        settle();
        EXPECT_EQ(client->status(), Status::connecting());
        clock->advance(started.advanced(OBSClient::setupLimit));
        EXPECT_TRUE(reached(Status::failed(std::string(OBSClient::timedOutText))));
        EXPECT_TRUE(runUntil([&] { return server->endings().size() == 1; })) << "the socket is closed";
        client.reset();
        server.reset();
        settle();
    }
}

TEST_F(OBSClientFixture, AServerThatAnswersInASubprotocolNotOfferedIsNoStudio) {
    Server::Options options = studio();
    options.protocol = "chat.example";
    startServer(options);
    makeClientForServer();
    client->connect();
    // The client offers obswebsocket.json, so an answer naming another protocol ends the attempt
    // before any hello is looked at.
    EXPECT_TRUE(reached(Status::failed(std::string(OBSClient::notStudioText))));
    EXPECT_TRUE(runUntil([&] { return server->endings().size() == 1; })) << "the socket is closed";
    EXPECT_TRUE(server->framesWithOp(1).empty()) << "no identification went out";
}

TEST_F(OBSClientFixture, ARefusedConnectionIsToldByItsErrorCode) {
    client = makeClient();
    client->setHost("127.0.0.1");
    {
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        client->setPort(probe.local_endpoint().port());
    }
    client->connect();
    EXPECT_TRUE(reached(Status::failed(std::string(OBSClient::unreachableText))));
    // Exactly two statuses were told, and the second is the failure just reached, so nothing came
    // in between.
    EXPECT_EQ(statuses, (std::vector{Status::connecting(), client->status()}));
}

TEST_F(OBSClientFixture, AnAddressThatIsNotOneFailsBeforeAnyConnect) {
    startServer(studio());
    makeClientForServer();
    connectFully();
    struct Case {
        std::string host;
        int64_t port;
    };
    // Ports must lie within 1 to 65535, so 0, -1 and 65536 fall just outside or below. A host must
    // be a bare name or address: empty, or with a slash, a user part, a space, a scheme or a port
    // of its own, it is refused.
    const std::vector<Case> cases = {
        {"127.0.0.1", 0},      {"127.0.0.1", -1},        {"127.0.0.1", 65536}, {"", 4455},
        {"a/b", 4455},         {"user@127.0.0.1", 4455}, {"my studio", 4455},  {"ws://127.0.0.1", 4455},
        {"127.0.0.1:1", 4455},
    };
    for (const auto& c : cases) {
        client->setHost(c.host);
        client->setPort(c.port);
        client->connect();
        // No pump between connect() and this check, so the refusal is made within the call itself.
        EXPECT_EQ(client->status(), Status::failed(std::string(OBSClient::badAddressText)))
            << c.host << c.port;
    }
    settle();
    // Still the one connection from connectFully, so none of the bad addresses reached the server.
    // It was closed with code 1001 because connecting anew gives up the live connection even when
    // the new address is refused.
    EXPECT_EQ(server->connections(), 1);
    EXPECT_EQ(server->endings(), std::vector<std::optional<uint16_t>>{1001})
        << "the old connection went away";
}

TEST_F(OBSClientFixture, ConnectWhileConnectingDoesNothingAndWhileConnectedStartsAnew) {
    startServer(studio());
    makeClientForServer();
    client->connect();
    // Both calls come while the first attempt is under way and are ignored, so the server counts
    // one connection.
    client->connect();
    client->connectIfNeeded();
    ASSERT_TRUE(runUntil([&] { return sceneChanges == 1; }));
    EXPECT_EQ(server->connections(), 1);
    client->connectIfNeeded();
    settle();
    EXPECT_EQ(server->connections(), 1);

    statuses.clear();
    // On a live connection connect() drops it and starts over. Both statuses are told within the
    // call, before any pump.
    client->connect();
    EXPECT_EQ(statuses, (std::vector{Status::disconnected(), Status::connecting()}));
    ASSERT_TRUE(runUntil([&] { return sceneChanges == 2; }));
    // Gives the old socket's close time to arrive, so that the next check can show it was not
    // taken for a failure of the new connection.
    settle();
    // The replaced connection's end changed nothing.
    EXPECT_EQ(statuses, (std::vector{Status::disconnected(), Status::connecting(), Status::connected()}));
    EXPECT_EQ(server->connections(), 2);
    EXPECT_EQ(server->endings(), std::vector<std::optional<uint16_t>>{1001});

    // After a failure, the runner's connect goes ahead.
    server->closeAll(1001, "Server stopping.");
    ASSERT_TRUE(runUntil([&] { return client->status().is<Status::Failed>(); }));
    client->connectIfNeeded();
    EXPECT_EQ(client->status(), Status::connecting());
    EXPECT_TRUE(runUntil([&] { return sceneChanges == 3; }));
}

TEST_F(OBSClientFixture, AnObserverThatReconnectsOnIdentificationGetsACleanConnection) {
    startServer(studio());
    makeClientForServer();
    bool reconnected = false;
    client->addObserver([&](OBSClient::Property p) {
        // The flag limits this to one reconnect; without it each identification would start
        // another connection without end.
        if (p == OBSClient::Property::status && client->status() == Status::connected() && !reconnected) {
            reconnected = true;
            client->connect();
        }
    });
    client->connect();
    ASSERT_TRUE(
        runUntil([&] { return server->connections() == 2 && client->status() == Status::connected(); }));
    ASSERT_TRUE(runUntil([&] { return sceneChanges == 1; }));
    settle();
    EXPECT_EQ(client->status(), Status::connected())
        << "nothing was sent on the new connection before its hello";
    // The observer replaced the connection while the client was still handling its identification.
    // One list request in total shows that the handling did not carry on with the request it would
    // otherwise have sent, and only the second connection asked.
    EXPECT_EQ(server->requestTypes(), std::vector<std::string>{"GetSceneList"});
}

// What the field is told once a write or read has told all: held so, and nothing wrong.
OBSClient::PasswordState holding(OBSClient::PasswordState::Held held) {
    OBSClient::PasswordState state;
    // The other fields keep their defaults, so comparing a whole state with this one also checks
    // that nothing is being written, waiting, locked or left with a problem text.
    state.held = held;
    return state;
}

SecretBytes text(std::string_view typed) {
    return SecretBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(typed.data()), typed.size()));
}

TEST_F(OBSClientFixture, ThePasswordIsTheStoredItemsUtf8Text) {
    using Password = Lookup<SecretBytes>;
    EXPECT_EQ(OBSClient::storedPassword(*passwords), Password::absent());
    // Two items are planted so that the store below has to replace both and leave a single one.
    passwords->plant("old");
    passwords->plant("older");
    EXPECT_TRUE(OBSClient::storePassword(*passwords, text("nëw")).isDone());
    // The ë is stored as the two bytes c3 ab, so three letters make four bytes.
    EXPECT_EQ(passwords->items(), (std::vector<std::vector<uint8_t>>{{'n', 0xc3, 0xab, 'w'}}));
    EXPECT_EQ(OBSClient::storedPassword(*passwords), Password::found(text("nëw")));
    // Storing an empty password removes the item instead of keeping an empty one.
    EXPECT_TRUE(OBSClient::storePassword(*passwords, SecretBytes()).isDone());
    EXPECT_TRUE(passwords->items().empty());
    EXPECT_EQ(OBSClient::storedPassword(*passwords), Password::absent());
    // Bytes that are not UTF-8 are no password the studio could take.
    passwords->plantBytes({'p', 0xc3});
    // 0xc3 opens a two-byte sequence that is not finished here, so the lookup says absent although
    // an item exists.
    EXPECT_EQ(OBSClient::storedPassword(*passwords), Password::absent());
    passwords->failReads("the keyring did not answer");
    // A failed read is told apart from an absent item and carries its reason, so a caller does not
    // mistake it for having no password.
    EXPECT_EQ(OBSClient::storedPassword(*passwords), Password::unknown("the keyring did not answer"));
}

// What the password field is told: read when looked at, and after each write what the store holds, with
// why it was not stored or cannot be told.
TEST_F(OBSClientFixture, ThePasswordStateFollowsReadsAndWrites) {
    using Held = OBSClient::PasswordState::Held;
    client = makeClient();
    // Creating the client reads nothing: the state stays at its defaults until lookAtPassword.
    EXPECT_EQ(client->passwordState(), OBSClient::PasswordState{});
    passwords->plant("old");
    client->lookAtPassword();
    ASSERT_TRUE(runUntil([&] { return client->passwordState().held == Held::stored; }));

    passwords->failWrites("the keyring refused it");
    client->commitPassword(text("new"));
    // Set within the call, before any pump, so waiting for writing to turn false below cannot
    // succeed too early.
    EXPECT_TRUE(client->passwordState().writing);
    ASSERT_TRUE(runUntil([&] { return !client->passwordState().writing; }));
    EXPECT_EQ(client->passwordState().writeProblem, "The password was not stored: the keyring refused it.");
    EXPECT_EQ(client->passwordState().held, Held::stored) << "the old one is still there";
    EXPECT_FALSE(client->passwordState().locked) << "no Unlock where no lock is why";

    // Writes are still failing, so the removal fails and so does the read that follows it. The two
    // problems are told in separate fields, each with the store's reason put after a colon.
    passwords->failReads("the keyring did not answer");
    client->commitPassword(SecretBytes());
    ASSERT_TRUE(runUntil([&] { return !client->passwordState().writing; }));
    EXPECT_EQ(client->passwordState().writeProblem, "The password was not removed: the keyring refused it.");
    EXPECT_EQ(client->passwordState().readProblem,
              "Velto cannot tell whether a password is stored: the keyring did not answer.");
    EXPECT_EQ(passwords->items().size(), 1u);

    passwords->failReads(std::nullopt);
    passwords->failWrites(std::nullopt);
    client->commitPassword(text("new"));
    ASSERT_TRUE(runUntil([&] { return !client->passwordState().writing; }));
    settle();
    // A write that succeeds also clears both problem texts left by the failed one.
    EXPECT_EQ(client->passwordState(), holding(Held::stored));
    EXPECT_EQ(passwords->items(), (std::vector<std::vector<uint8_t>>{{'n', 'e', 'w'}}));
    client->commitPassword(SecretBytes());
    ASSERT_TRUE(runUntil([&] { return !client->passwordState().writing; }));
    EXPECT_EQ(client->passwordState(), holding(Held::none));
}

// A password committed while its keyring is locked asks nobody: the field says it is locked and offers the
// Unlock, and the password waits in memory. The Unlock stores it; a later commit takes its place; an Unlock
// that leaves it locked keeps it waiting; a look after an Unlock made elsewhere stores it, without one.
TEST_F(OBSClientFixture, APasswordCommittedWhileLockedWaitsForTheUnlock) {
    using Held = OBSClient::PasswordState::Held;
    client = makeClient();
    passwords->plant("old");
    passwords->lock("the Login keyring is locked");
    client->lookAtPassword();
    ASSERT_TRUE(runUntil([&] { return client->passwordState().locked; }));
    EXPECT_EQ(client->passwordState().readProblem,
              "Velto cannot tell whether a password is stored: the Login keyring is locked.");
    EXPECT_EQ(passwords->unlocks(), 0) << "a look unlocks nothing";

    client->commitPassword(text("first"));
    // With the keyring locked, a commit ends as waiting and not as writing, and the write problem
    // says what to do about it.
    ASSERT_TRUE(runUntil([&] { return client->passwordState().waiting; }));
    EXPECT_TRUE(client->passwordState().locked);
    EXPECT_FALSE(client->passwordState().writing);
    EXPECT_EQ(client->passwordState().writeProblem,
              "The password is not stored yet: the Login keyring is locked. Unlock to store it.");
    client->commitPassword(text("second"));
    ASSERT_TRUE(runUntil([&] { return client->passwordState().waiting; }));
    EXPECT_EQ(passwords->unlocks(), 0) << "a commit asks nobody";
    EXPECT_EQ(passwords->items(), (std::vector<std::vector<uint8_t>>{{'o', 'l', 'd'}}));

    passwords->failUnlocks("the keyring stays locked");
    client->unlockPassword();
    EXPECT_TRUE(client->passwordState().unlocking);
    // A failed unlock ends with unlocking false, while waiting and locked stay true and the
    // problem text now tells of the unlock.
    ASSERT_TRUE(runUntil([&] { return !client->passwordState().unlocking; }));
    settle();
    EXPECT_TRUE(client->passwordState().waiting) << "kept for the next Unlock";
    EXPECT_TRUE(client->passwordState().locked);
    EXPECT_EQ(client->passwordState().writeProblem, "The keyring was not unlocked: the keyring stays locked.");

    passwords->failUnlocks(std::nullopt);
    client->unlockPassword();
    ASSERT_TRUE(runUntil(
        [&] { return client->passwordState().held == Held::stored && !client->passwordState().waiting; }));
    settle();
    // Only the later commit was kept in memory, so the unlock stores second in place of old, and
    // first never reaches the store.
    EXPECT_EQ(passwords->items(), (std::vector<std::vector<uint8_t>>{{'s', 'e', 'c', 'o', 'n', 'd'}}));
    EXPECT_EQ(client->passwordState(), holding(Held::stored));

    // Unlocked elsewhere (the panel's Unlock): the next look stores what waits.
    passwords->lock("the Login keyring is locked");
    // An empty commit waits just as a typed one does; here it is a removal that is held back.
    client->commitPassword(SecretBytes());
    ASSERT_TRUE(runUntil([&] { return client->passwordState().waiting; }));
    // Lifts the lock without going through the client, so the client learns of it only at the next
    // look.
    passwords->lock(std::nullopt);
    client->lookAtPassword();
    ASSERT_TRUE(runUntil([&] { return client->passwordState().held == Held::none; }));
    EXPECT_TRUE(passwords->items().empty());
    EXPECT_FALSE(client->passwordState().locked);
}

} // namespace
} // namespace velto
