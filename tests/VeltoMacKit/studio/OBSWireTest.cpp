/*
 * Pins the edge of the studio protocol with tables of literal input: how received text becomes a
 * typed value, which JSON goes back, what the authentication string works out to, and which host
 * and port pairs make a web socket address. Each test calls plain functions and compares whole
 * results, so the rows don't depend on one another and no server is started. Built frames are
 * compared as JSON values, where member order doesn't count, while the encoding test compares the
 * exact text.
 */
#include "VeltoMacKit/studio/OBSWire.h"

#include "VeltoMacKit/studio/OBSClient.h"
#include "VeltoMacKit/studio/StudioURL.h"

#include <gtest/gtest.h>

namespace velto {

// Readable failures for the parse table.
void PrintTo(const OBSWire::Incoming& incoming, std::ostream* out) {
    // Looked up by the variant's index(), so the names must stand in the order of the alternatives
    // of OBSWire::Incoming. An alternative added there needs its name at the same position here,
    // or this reads past the end.
    static const char* const names[] = {"hello", "event", "response", "identified", "ignored"};
    *out << names[incoming.index()];
    // A hello that asks for no authentication prints as the bare word. get_if gives null for the
    // other alternatives, so at most one of these blocks adds details.
    if (const auto* hello = std::get_if<OBSWire::Hello>(&incoming); hello && hello->authentication)
        *out << "(" << hello->authentication->challenge << ", " << hello->authentication->salt << ")";
    if (const auto* event = std::get_if<OBSWire::Event>(&incoming))
        *out << "(" << event->type << ", " << event->data.dump() << ")";
    if (const auto* response = std::get_if<OBSWire::Response>(&incoming))
        *out << "(" << response->id << ", " << response->ok << ", " << response->data.dump() << ")";
}

namespace {

using Json = OBSWire::Json;
using Auth = OBSWire::Hello::Authentication;

// One message as it arrives and the value it must parse to, payload included.
struct ParseCase {
    std::string bytes;
    OBSWire::Incoming expected;
};

// Malformed input has to come back as Ignored, not as an exception. A hello with absent or null
// authentication asks for none, but one whose authentication is there and incomplete is ignored as
// a whole, so it can't pass for a hello without a password. Events and responses are more lenient:
// a member of the wrong type becomes an empty string, false or an empty object.
TEST(OBSWireTest, ReadsTheFourFrameKindsAndIgnoresEverythingElse) {
    const Json sceneData = {{"sceneName", "Main"}};
    // The op is judged by its numeric value: 0.0 counts as 0, while 0.5, "0" and true match
    // nothing. 18446744073709551615 is the largest unsigned 64-bit number and would turn into -1
    // if forced into a signed one. The byte \xff can't occur in UTF-8, so the last row fails
    // although its JSON structure is complete.
    const std::vector<ParseCase> cases = {
        // Hello
        {R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1}})", OBSWire::Hello{}},
        {R"({"op":0})", OBSWire::Hello{}},
        {R"({"op":0,"d":{"authentication":null}})", OBSWire::Hello{}},
        {R"({"op":0,"d":{"authentication":{"challenge":"c","salt":"s","extra":1}}})",
         OBSWire::Hello{Auth{"c", "s"}}},
        {R"({"op":0.0,"d":{"authentication":{"challenge":"c","salt":"s"}}})", OBSWire::Hello{Auth{"c", "s"}}},
        {R"({"op":0,"d":{"authentication":{"challenge":"c"}}})", OBSWire::Ignored{}},
        {R"({"op":0,"d":{"authentication":{"challenge":"c","salt":7}}})", OBSWire::Ignored{}},
        {R"({"op":0,"d":{"authentication":"c:s"}})", OBSWire::Ignored{}},
        // Identified
        {R"({"op":2,"d":{"negotiatedRpcVersion":1}})", OBSWire::Identified{}},
        {R"({"op":2,"d":[]})", OBSWire::Identified{}},
        // Event
        {R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged","eventIntent":4,"eventData":{"sceneName":"Main"}}})",
         OBSWire::Event{"CurrentProgramSceneChanged", sceneData}},
        {R"({"op":5,"d":{"eventType":3,"eventData":[1]}})", OBSWire::Event{"", Json::object()}},
        {R"({"op":5,"d":"x"})", OBSWire::Event{"", Json::object()}},
        // RequestResponse
        {R"({"op":7,"d":{"requestType":"GetSceneList","requestId":"scene-list","requestStatus":{"result":true,"code":100},"responseData":{"sceneName":"Main"}}})",
         OBSWire::Response{"scene-list", true, sceneData}},
        {R"({"op":7,"d":{"requestId":"x","requestStatus":{"result":false,"code":600}}})",
         OBSWire::Response{"x", false, Json::object()}},
        {R"({"op":7,"d":{"requestId":"x","requestStatus":{"code":100}}})",
         OBSWire::Response{"x", false, Json::object()}},
        {R"({"op":7,"d":{"requestId":1,"requestStatus":true,"responseData":[]}})",
         OBSWire::Response{"", false, Json::object()}},
        // Everything else
        {R"({"op":1,"d":{}})", OBSWire::Ignored{}},
        {R"({"op":3,"d":{}})", OBSWire::Ignored{}},
        {R"({"op":4,"d":{}})", OBSWire::Ignored{}},
        {R"({"op":6,"d":{}})", OBSWire::Ignored{}},
        {R"({"op":8,"d":{}})", OBSWire::Ignored{}},
        {R"({"op":9,"d":{}})", OBSWire::Ignored{}},
        {R"({"op":-1})", OBSWire::Ignored{}},
        {R"({"op":18446744073709551615})", OBSWire::Ignored{}},
        {R"({"op":0.5})", OBSWire::Ignored{}},
        {R"({"op":"0"})", OBSWire::Ignored{}},
        {R"({"op":true})", OBSWire::Ignored{}},
        {R"({"d":{}})", OBSWire::Ignored{}},
        {R"([{"op":2}])", OBSWire::Ignored{}},
        {"not json", OBSWire::Ignored{}},
        {"", OBSWire::Ignored{}},
        {"{\"op\":2,\"d\":{\"x\":\"\xff\"}}", OBSWire::Ignored{}},
    };
    // The raw bytes in the message tell which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(OBSWire::parse(c.bytes), c.expected) << c.bytes;
}

// Optional members are left out altogether, not sent as null: authentication when the hello asked
// for none, requestData when the request has no data. The subscription value 4 is the single bit
// that StudioTestServer tests before it sends a scene event.
TEST(OBSWireTest, BuiltFramesCarryOnlyTheMembersTheyNeed) {
    EXPECT_EQ(OBSWire::identify(std::nullopt),
              Json::parse(R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":4}})"));
    EXPECT_EQ(OBSWire::identify("abc"),
              Json::parse(R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":4,"authentication":"abc"}})"));
    EXPECT_EQ(OBSWire::request("GetSceneList", "scene-list"),
              Json::parse(R"({"op":6,"d":{"requestType":"GetSceneList","requestId":"scene-list"}})"));
    EXPECT_EQ(OBSWire::request("SetCurrentProgramScene", "id", Json{{"sceneName", "A"}}),
              Json::parse(R"({"op":6,"d":{"requestType":"SetCurrentProgramScene","requestId":"id",)"
                          R"("requestData":{"sceneName":"A"}}})"));
}

// Members come out sorted by key at each level, which is why "d" stands before "op" and
// "requestData" before "requestId". The "ü" stays as its UTF-8 bytes and isn't turned into an
// escape.
TEST(OBSWireTest, EncodingIsCompactAndRefusesTextThatIsNotUtf8) {
    const auto text =
        OBSWire::encode(OBSWire::request("SetCurrentProgramScene", "id", Json{{"sceneName", "Bühne 1"}}));
    EXPECT_EQ(text, R"({"d":{"requestData":{"sceneName":"Bühne 1"},"requestId":"id",)"
                    R"("requestType":"SetCurrentProgramScene"},"op":6})");
    // \xc3 opens a two-byte UTF-8 sequence that never gets its second byte. The caller gets
    // nullopt for it and must be ready for a frame that can't be sent.
    EXPECT_EQ(OBSWire::encode(OBSWire::request("SetCurrentProgramScene", "id", Json{{"sceneName", "\xc3"}})),
              std::nullopt);
}

// Salt and challenge go into the hash as the text received, without base64 decoding: the last row
// uses the plain words "salt" and "challenge", and nine characters are no whole number of base64
// groups. An empty password still gives a full answer, and a password outside ASCII counts by its
// UTF-8 bytes.
TEST(OBSWireTest, AuthenticationIsThePublishedOne) {
    // Worked out independently with `openssl dgst -sha256 -binary | base64`.
    struct Case {
        std::string password, salt, challenge, expected;
    };
    // These two are also what StudioTestServer hands out in its hello.
    const std::string salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
    const std::string challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
    const std::vector<Case> cases = {
        {"supersecretpassword", salt, challenge, "1Cg894QEH+6ULERZ82Ej/tvhbmqhc8+rD8vB+5bpMn7="},
        {"", salt, challenge, "veXHKDbw5MimhUsmjIA5hzA9OTsXwns/OSeuVqRO1BI="},
        {"pässwörd🙂", "salt", "challenge", "bEDcvR3GyrY6cpZgnEDz3Q0f1nUT0QrKUgjb3dTTi+4="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OBSClient::authenticationString(
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.password.data()),
                                               c.password.size()),
                      c.salt, c.challenge),
                  c.expected)
            << c.password;
}

// The port comes in as a 64-bit number so that values out of range can be seen: 65536 cut to
// sixteen bits would be 0, and so would 1 << 40. A bare IPv6 address gains brackets, and one that
// already has them keeps a single pair.
TEST(StudioURLTest, OnlyANameOrAnAddressAndATcpPortMakeAnAddress) {
    struct Case {
        std::string host;
        int64_t port;
        std::optional<std::string> text;
    };
    // The rows with an explicit length keep the NUL inside the string; built from the literal
    // alone, "::1\0/evil" would end after "::1" and test a valid address.
    const std::vector<Case> cases = {
        {"localhost", 4455, "ws://localhost:4455"},
        {"127.0.0.1", 1, "ws://127.0.0.1:1"},
        {"obs-pc.local", 65535, "ws://obs-pc.local:65535"},
        {"studio_1.example", 4455, "ws://studio_1.example:4455"},
        {"::1", 4455, "ws://[::1]:4455"},
        {"[fe80::1]", 4455, "ws://[fe80::1]:4455"},
        // Ports that TCP does not have.
        {"localhost", 0, std::nullopt},
        {"localhost", -1, std::nullopt},
        {"localhost", 65536, std::nullopt},
        {"localhost", int64_t(1) << 40, std::nullopt},
        // Hosts that would change what the address means, or are no host at all.
        {"", 4455, std::nullopt},
        {"evil.example/path", 4455, std::nullopt},
        {"user@evil.example", 4455, std::nullopt},
        {"user:pw@evil.example", 4455, std::nullopt},
        {"my studio", 4455, std::nullopt},
        {" localhost", 4455, std::nullopt},
        {"localhost\n", 4455, std::nullopt},
        {"ws://localhost", 4455, std::nullopt},
        {"http:localhost", 4455, std::nullopt},
        {"localhost:4455", 4455, std::nullopt},
        {"localhost?x=1", 4455, std::nullopt},
        {"localhost#x", 4455, std::nullopt},
        {"local%68ost", 4455, std::nullopt},
        {"[localhost]", 4455, std::nullopt},
        {"[::1", 4455, std::nullopt},
        {"fe80::1%eth0", 4455, std::nullopt},
        {std::string("::1\0/evil", 9), 4455, std::nullopt},
        {std::string("[::1\0@x]", 9), 4455, std::nullopt},
        {std::string("localhost\0", 10), 4455, std::nullopt},
        {"stüdio.local", 4455, std::nullopt},
        {std::string(254, 'a'), 4455, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = StudioURL::make(c.host, c.port);
        // A refused pair becomes nullopt, so accepted and refused rows share one comparison.
        EXPECT_EQ(url ? std::optional(url->text()) : std::nullopt, c.text) << c.host << " " << c.port;
    }
    // Brackets belong to the written authority only; the host member holds the bare address,
    // whichever way it was typed.
    EXPECT_EQ(StudioURL::make("::1", 4455)->authority(), "[::1]:4455");
    EXPECT_EQ(StudioURL::make("[::1]", 4455)->host, "::1");
}

} // namespace
} // namespace velto
