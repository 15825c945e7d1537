#include "VeltoCore/wire/PacketCodec.h"
#include "WireBytes.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace velto {
namespace {

using test::Body;
using test::decodeError;
using test::packetBytes;
using Bytes = std::vector<uint8_t>;
using MT = MessageType;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Body hello(const std::string& name, double width, double height) {
    return Body{}.u8(10).key(1, 2).text(name).f64(width).f64(height).key(3, 4);
}

Body& deckSlot(Body& b, uint8_t slot, uint32_t icon = 0, uint8_t running = 0,
               const std::string& bundle = "a.b", const std::string& name = "App") {
    return b.u8(slot).text(bundle).text(name).blob(icon).u8(running);
}

Body deckPage(uint8_t page, uint8_t pageCount, std::initializer_list<uint8_t> slots, uint32_t icon = 0) {
    Body b = Body{}.u32(1).u8(page).u8(pageCount).u8(uint8_t(slots.size()));
    for (uint8_t s : slots)
        deckSlot(b, s, icon);
    return b;
}

Body rail(std::initializer_list<uint8_t> slots, uint32_t icon = 0, uint8_t running = 0) {
    Body b = Body{}.u32(1).u8(0).u8(0).u8(uint8_t(slots.size()));
    for (uint8_t s : slots)
        deckSlot(b, s, icon, running);
    return b;
}

Body floats(std::initializer_list<float> values) {
    Body b;
    for (float v : values)
        b.f32(v);
    return b;
}

// A valid tuning with one value replaced.
Body tuning(int index = -1, float value = 0) {
    std::array<float, 9> v{10, 16, 6, 14, 200, 0.25f, 8, 0.17f, 0.7f};
    if (index >= 0) v[std::size_t(index)] = value;
    Body b;
    for (float f : v)
        b.f32(f);
    return b;
}

Body appearance(int index = -1, float value = 0, uint8_t burst = 0) {
    std::array<float, 5> v{7.5f, 0.61f, 0.85f, 0.05f, 0.11f};
    if (index >= 0) v[std::size_t(index)] = value;
    Body b;
    for (float f : v)
        b.f32(f);
    return b.u8(burst);
}

Body samples(std::initializer_list<std::pair<float, float>> points, uint8_t count) {
    Body b = Body{}.u32(1).u8(1).u8(0).u8(0).u8(0).u8(0).u8(count);
    for (auto [x, y] : points)
        b.u64(5).f32(x).f32(y);
    return b;
}

struct DecodeCase {
    const char* what;
    MT type;
    Body body;
    std::optional<ProtocolError> expected; // none: decodes
};

ProtocolError bad(const char* label) {
    return ProtocolError::malformedField(label);
}
const ProtocolError kBlob = ProtocolError::malformedField("blob exceeds its ceiling");

void runDecodeCases(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        const Bytes bytes = packetBytes(c.type, c.body);
        if (c.expected) {
            EXPECT_EQ(decodeError(bytes), *c.expected) << c.what << ": " << decodeError(bytes).description();
        } else {
            EXPECT_NO_THROW(PacketCodec::decode(bytes)) << c.what;
        }
    }
}

TEST(MessageBodiesTest, LinkHandshakeAndTiming) {
    const std::string lone = std::string(127, 'a') + "\x80";
    runDecodeCases({
        {"128-byte name", MT::hello, hello(std::string(128, 'n'), 390, 844), {}},
        {"129-byte name", MT::hello, hello(std::string(129, 'n'), 390, 844), bad("hello.deviceName")},
        {"lone continuation", MT::hello, hello(lone, 390, 844), bad("hello.deviceName")},
        {"overlong encoding", MT::hello, hello("\xC0\xAF", 390, 844), bad("hello.deviceName")},
        {"surrogate", MT::hello, hello("\xED\xA0\x80", 390, 844), bad("hello.deviceName")},
        {"above U+10FFFF", MT::hello, hello("\xF4\x90\x80\x80", 390, 844), bad("hello.deviceName")},
        {"cut scalar", MT::hello, hello("ab\xE2\x82", 390, 844), bad("hello.deviceName")},
        {"length before content", MT::hello, hello(std::string(200, '\xFF'), 390, 844),
         bad("hello.deviceName")},
        {"four-byte scalar", MT::hello, hello("\xF0\x9F\x98\x80", 390, 844), {}},
        {"zero width", MT::hello, hello("p", 0, 800), bad("hello.surfaceSize")},
        {"negative zero", MT::hello, hello("p", -0.0, 800), bad("hello.surfaceSize")},
        {"infinite width", MT::hello, hello("p", INFINITY, 800), bad("hello.surfaceSize")},
        {"NaN height", MT::hello, hello("p", 390, NAN), bad("hello.surfaceSize")},
        {"390 x 844", MT::hello, hello("p", 390, 844), {}},
        {"size tested after key", MT::hello, Body{}.u8(10).key().text("p").f64(0).f64(0).u64(1).u32(0),
         ProtocolError::truncated(8, 4)},
        {"ack 0 x 0", MT::helloAck, Body{}.u8(1).f64(0).f64(0).key(), {}},
        {"ack negative bounds", MT::helloAck, Body{}.u8(0).f64(-5).f64(-1).key(), {}},
        {"ack NaN height", MT::helloAck, Body{}.u8(1).f64(10).f64(NAN).key(), bad("helloAck.displayBounds")},
        {"ack accepted 2", MT::helloAck, Body{}.u8(2).f64(NAN).f64(NAN).key(), bad("helloAck.accepted")},
        {"release reason 4", MT::releaseAll, Body{}.u8(4), bad("releaseAll.reason")},
        {"goodbye 255", MT::goodbye, Body{}.u8(255), {}},
        {"empty nonce", MT::pairingChallenge, Body{}.u16(0).key(), {}},
        {"nonce past end", MT::pairingChallenge, Body{}.u16(40).key(), ProtocolError::truncated(40, 16)},
        {"ack succeeded 2", MT::deckActionAck, Body{}.u32(1).u8(2).key(), bad("deckActionAck.succeeded")},
        {"ack key cut", MT::deckActionAck, Body{}.u32(1).u8(1).u64(0).raw({0, 0, 0, 0, 0, 0, 0}),
         ProtocolError::truncated(8, 7)},
    });
}

TEST(MessageBodiesTest, LinkHandshakeAndTimingValues) {
    for (uint8_t raw = 0; raw < 4; ++raw) {
        const Packet p = PacketCodec::decode(packetBytes(MT::releaseAll, Body{}.u8(raw)));
        EXPECT_EQ(std::get<ReleaseAll>(p.payload).reason, ReleaseAll::allReasons[raw]);
    }
    const Packet sync{1, 0, TimeSyncRequest{-1}};
    const Bytes bytes = PacketCodec::encode(sync, 10);
    EXPECT_EQ(test::bodyOf(bytes), Bytes(8, 0xFF));
    EXPECT_EQ(PacketCodec::decode(bytes), sync);
    const Bytes challenge = PacketCodec::encode({1, 0, PairingChallenge{{}, {5, 6}}}, 10);
    EXPECT_EQ(test::bodyOf(challenge).size(), 18u);
    EXPECT_TRUE(std::get<PairingChallenge>(PacketCodec::decode(challenge).payload).nonce.empty());
}

TEST(MessageBodiesTest, TouchStream) {
    std::initializer_list<std::pair<float, float>> none{};
    runDecodeCases({
        {"no samples", MT::pointerFrame, samples(none, 0), {}},
        {"65 announced", MT::pointerFrame, samples(none, 65), bad("pointerFrame.sampleCount")},
        {"255 announced", MT::pointerFrame, samples(none, 255), bad("pointerFrame.sampleCount")},
        {"x infinite", MT::pointerFrame, samples({{kInf, 0}}, 1), bad("pointerFrame.sample")},
        {"y NaN", MT::pointerFrame, samples({{0, kNaN}}, 1), bad("pointerFrame.sample")},
        {"x 1e30", MT::pointerFrame, samples({{1e30f, -1e30f}}, 1), {}},
        {"bad sample before a missing one", MT::pointerFrame, samples({{kNaN, 0}}, 2),
         bad("pointerFrame.sample")},
        {"missing second sample", MT::pointerFrame, samples({{1, 1}}, 2), ProtocolError::truncated(8, 0)},
        {"edge 0 before mode", MT::gestureBoundary, Body{}.u8(0), bad("gestureBoundary.edge")},
        {"edge 4", MT::gestureBoundary, Body{}.u8(4).u8(1).u32(0), bad("gestureBoundary.edge")},
        {"mode 5", MT::gestureBoundary, Body{}.u8(1).u8(5).u32(0), bad("gestureBoundary.mode")},
        {"mode 0", MT::gestureBoundary, Body{}.u8(3).u8(0).u32(0), bad("gestureBoundary.mode")},
        {"cancelled pinch", MT::gestureBoundary, Body{}.u8(3).u8(4).u32(0), {}},
        {"velocity 100000", MT::scrollFrame, Body{}.u32(1).f32(0).f32(0).f32(100000).f32(-100000), {}},
        {"velocity 100001", MT::scrollFrame, Body{}.u32(1).f32(0).f32(0).f32(100001).f32(0),
         bad("scrollFrame.velocity")},
        {"velocity NaN", MT::scrollFrame, Body{}.u32(1).f32(0).f32(0).f32(0).f32(kNaN),
         bad("scrollFrame.velocity")},
        {"displacement 1e20", MT::scrollFrame, Body{}.u32(1).f32(1e20f).f32(-1e20f).f32(0).f32(0), {}},
        {"displacement infinite", MT::scrollFrame, Body{}.u32(1).f32(0).f32(-kInf).f32(1e9f).f32(0),
         bad("scrollFrame.displacement")},
        {"axis 0", MT::swipeFrame, Body{}.u32(1).u8(0).f32(0), bad("swipeFrame.axis")},
        {"axis 3", MT::swipeFrame, Body{}.u32(1).u8(3).f32(0), bad("swipeFrame.axis")},
        {"progress -16", MT::swipeFrame, Body{}.u32(1).u8(2).f32(-16), {}},
        {"progress 16.5", MT::swipeFrame, Body{}.u32(1).u8(1).f32(16.5f), bad("swipeFrame.progress")},
        {"aim (1, 0)", MT::pointerAbsolute, floats({1, 0}), {}},
        {"aim (-0, 0)", MT::pointerAbsolute, floats({-0.0f, 0}), {}},
        {"aim x 1.0001", MT::pointerAbsolute, floats({1.0001f, 0.5f}), bad("pointerAbsolute.position")},
        {"aim x -0.0001", MT::pointerAbsolute, floats({-0.0001f, 0.5f}), bad("pointerAbsolute.position")},
        {"aim y NaN", MT::pointerAbsolute, floats({0.5f, kNaN}), bad("pointerAbsolute.position")},
        {"slider kind 4", MT::sliderSet, Body{}.u8(4).f32(0.5f), bad("sliderSet")},
        {"slider value 1.5", MT::sliderSet, Body{}.u8(0).f32(1.5f), bad("sliderSet")},
        {"slider value NaN", MT::sliderSet, Body{}.u8(3).f32(kNaN), bad("sliderSet")},
        {"slider reads both first", MT::sliderSet, Body{}.u8(9).u16(0), ProtocolError::truncated(4, 2)},
        {"slider 1", MT::sliderSet, Body{}.u8(3).f32(1), {}},
        {"pinch -4", MT::pinchFrame, Body{}.u32(1).f32(-4), {}},
        {"pinch 4.01", MT::pinchFrame, Body{}.u32(1).f32(4.01f), bad("pinchFrame.magnification")},
    });
}

TEST(MessageBodiesTest, PointerFrameSampleCounts) {
    PointerFrame frame;
    frame.buttons = ButtonMask::left();
    frame.pressCounters = {1, 2, 3};
    for (int i = 0; i < 70; ++i)
        frame.samples.push_back({uint64_t(i), float(i), float(-i)});
    const Bytes bytes = PacketCodec::encode({1, 2, frame}, 10);
    EXPECT_EQ(bytes.size(), 16u + 10 + 16 * 64);
    EXPECT_EQ(bytes[16 + 9], 64);
    const auto decoded = std::get<PointerFrame>(PacketCodec::decode(bytes).payload);
    ASSERT_EQ(decoded.samples.size(), 64u);
    EXPECT_EQ(decoded.samples.back(), (PointerSample{63, 63, -63}));
    EXPECT_EQ(decoded.pressCounters, (PressCounters{1, 2, 3}));

    frame.samples.clear();
    EXPECT_EQ(test::bodyOf(PacketCodec::encode({1, 2, frame}, 10)).size(), 10u);
}

TEST(MessageBodiesTest, ScrollComponentsAreNarrowedToSinglePrecision) {
    const ScrollFrame sent{1, {0.1, -2.5}, {100000, -0.3}};
    const auto got =
        std::get<ScrollFrame>(PacketCodec::decode(PacketCodec::encode({1, 0, sent}, 10)).payload);
    EXPECT_EQ(got.displacement.x, double(0.1f));
    EXPECT_NE(got.displacement.x, 0.1);
    EXPECT_EQ(got.displacement.y, -2.5);
    EXPECT_EQ(got.velocity.x, 100000);
    EXPECT_EQ(got.velocity.y, double(-0.3f));
    // Just above the largest single-precision value rounds down to it; far above becomes an infinity.
    const ScrollFrame edge{1, {3.40282350e38, -3.4028235e38}, {}};
    const auto edgeBack =
        std::get<ScrollFrame>(PacketCodec::decode(PacketCodec::encode({1, 0, edge}, 10)).payload);
    EXPECT_EQ(edgeBack.displacement.x, double(FLT_MAX));
    EXPECT_EQ(edgeBack.displacement.y, -double(FLT_MAX));
    EXPECT_EQ(decodeError(PacketCodec::encode({1, 0, ScrollFrame{1, {1e300, 0}, {}}}, 10)),
              bad("scrollFrame.displacement"));
    // Out of single range: sent as an infinity, which the receiver refuses.
    const Bytes tooFast = PacketCodec::encode({1, 0, ScrollFrame{1, {}, {0, 1e300}}}, 10);
    EXPECT_EQ(decodeError(tooFast), bad("scrollFrame.velocity"));
}

TEST(MessageBodiesTest, DeckSurfacesAndSettings) {
    std::string seventeen(17, 'e');
    runDecodeCases({
        {"page 3 of 4",
         MT::dockDeck,
         deckPage(3, 4, {45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59}),
         {}},
        {"page 4 of 4", MT::dockDeck, deckPage(4, 4, {}), bad("dockDeck.page")},
        {"page 0 of 0", MT::dockDeck, deckPage(0, 0, {}), bad("dockDeck.page")},
        {"page 0 of 5", MT::dockDeck, deckPage(0, 5, {}), bad("dockDeck.page")},
        {"page 1 slot 14", MT::dockDeck, deckPage(1, 2, {14}), bad("dockDeck.position")},
        {"page 1 slot 30", MT::dockDeck, deckPage(1, 2, {30}), bad("dockDeck.position")},
        {"page 1 slot 29", MT::dockDeck, deckPage(1, 2, {15, 29}), {}},
        {"slot 3 twice", MT::dockDeck, deckPage(0, 1, {3, 3}), bad("dockDeck.position")},
        {"16 slots", MT::dockDeck, Body{}.u32(1).u8(0).u8(1).u8(16), bad("dockDeck.count")},
        {"deck icon at ceiling", MT::dockDeck, deckPage(0, 1, {0}, 262144), {}},
        {"deck icon over ceiling", MT::dockDeck,
         Body{}.u32(1).u8(0).u8(1).u8(1).u8(0).text("a").text("b").u32(262145), kBlob},
        {"deck running 2", MT::dockDeck,
         [] {
             Body b = Body{}.u32(1).u8(0).u8(1).u8(1);
             return deckSlot(b, 0, 0, 2);
         }(),
         bad("dockDeck.isRunning")},
        {"deck name not UTF-8", MT::dockDeck,
         [] {
             Body b = Body{}.u32(1).u8(0).u8(1).u8(1);
             return deckSlot(b, 0, 0, 0, "a.b", "\xFF");
         }(),
         bad("dockDeck.slot")},
        {"deck texts read before tested", MT::dockDeck,
         Body{}.u32(1).u8(0).u8(1).u8(1).u8(0).text(std::string(129, 'b')).u16(4),
         ProtocolError::truncated(4, 0)},
        {"rail icon 262144", MT::dockRail, rail({0}, 262144), kBlob},
        {"rail icon 65536", MT::dockRail, rail({0}, 65536), {}},
        {"rail slots 0, 2", MT::dockRail, rail({0, 2}), bad("dockRail.slot")},
        {"rail slots 1", MT::dockRail, rail({1}), bad("dockRail.slot")},
        {"rail bundle too long", MT::dockRail,
         [] {
             Body b = Body{}.u32(1).u8(0).u8(0).u8(1);
             return deckSlot(b, 0, 0, 0, std::string(129, 'x'));
         }(),
         bad("dockRail.slot")},
        {"rail running 2", MT::dockRail, rail({0}, 0, 2), bad("dockRail.isRunning")},
        {"rail position 3", MT::dockRail, Body{}.u32(1).u8(3).u8(0).u8(0), bad("dockRail.position")},
        {"rail orientation 3", MT::dockRail, Body{}.u32(1).u8(2).u8(3).u8(0), bad("dockRail.orientation")},
        {"rail 6 slots", MT::dockRail, Body{}.u32(1).u8(0).u8(0).u8(6), bad("dockRail.count")},
        {"slider entry length 9",
         MT::sliderState,
         Body{}.u8(1).u8(0).u8(9).f32(0.5f).u8(1).u32(0xFFFFFFFF),
         {}},
        {"slider entry length 33", MT::sliderState, Body{}.u8(1).u8(0).u8(33), bad("sliderState.entry")},
        {"slider entry past end", MT::sliderState, Body{}.u8(1).u8(0).u8(20).f32(0.5f).u8(1),
         ProtocolError::truncated(15, 0)},
        {"slider short entry past end", MT::sliderState, Body{}.u8(1).u8(0).u8(3).u8(0),
         ProtocolError::truncated(3, 1)},
        {"slider 9 entries", MT::sliderState, Body{}.u8(9), bad("sliderState.count")},
        {"slider value 2", MT::sliderState, Body{}.u8(1).u8(0).u8(5).f32(2).u8(1), bad("sliderState.value")},
        {"slider settable 2", MT::sliderState, Body{}.u8(1).u8(0).u8(5).f32(1).u8(2),
         bad("sliderState.value")},
        {"commit 0.99", MT::gestureTuning, tuning(5, 0.99f), {}},
        {"commit 0.995", MT::gestureTuning, tuning(5, 0.995f), bad("gestureTuning.commit")},
        {"commit 0.01", MT::gestureTuning, tuning(5, 0.01f), {}},
        {"singleTap 0.5", MT::gestureTuning, tuning(0, 0.5f), bad("gestureTuning.singleTap")},
        {"singleTap tested before the rest is read", MT::gestureTuning, floats({0.5f}),
         bad("gestureTuning.singleTap")},
        {"multiTap 1001", MT::gestureTuning, tuning(1, 1001), bad("gestureTuning.multiTap")},
        {"drag NaN", MT::gestureTuning, tuning(2, kNaN), bad("gestureTuning.drag")},
        {"axisLock 0", MT::gestureTuning, tuning(3, 0), bad("gestureTuning.axisLock")},
        {"fullTravel inf", MT::gestureTuning, tuning(4, kInf), bad("gestureTuning.fullTravel")},
        {"resting 1000", MT::gestureTuning, tuning(6, 1000), {}},
        {"resting 0.99", MT::gestureTuning, tuning(6, 0.99f), bad("gestureTuning.resting")},
        {"dragWindow 0.05", MT::gestureTuning, tuning(7, 0.05f), {}},
        {"dragWindow 0.04", MT::gestureTuning, tuning(7, 0.04f), bad("gestureTuning.dragWindow")},
        {"holdDragDelay 2.01", MT::gestureTuning, tuning(8, 2.01f), bad("gestureTuning.holdDragDelay")},
        {"bevel 0.6", MT::deckAppearance, appearance(3, 0.6f), {}},
        {"bevel 0.61", MT::deckAppearance, appearance(3, 0.61f), bad("deckAppearance.bevel")},
        {"refraction 30", MT::deckAppearance, appearance(0, 30), {}},
        {"refraction 30.5", MT::deckAppearance, appearance(0, 30.5f), bad("deckAppearance.refraction")},
        {"aberration -0.1", MT::deckAppearance, appearance(1, -0.1f), bad("deckAppearance.aberration")},
        {"specular 3.1", MT::deckAppearance, appearance(2, 3.1f), bad("deckAppearance.specular")},
        {"edgeLight NaN", MT::deckAppearance, appearance(4, kNaN), bad("deckAppearance.edgeLight")},
        {"pressBurst 2", MT::deckAppearance, appearance(-1, 0, 2), bad("deckAppearance.pressBurst")},
        {"attempt 0", MT::pathReport, Body{}.u8(0).u8(1).u8(0).text("en0"), {}},
        {"attempt 5", MT::pathReport, Body{}.u8(5).u8(1).u8(0).text(""), bad("pathReport.attempt")},
        {"medium 7", MT::pathReport, Body{}.u8(1).u8(7).u8(0).text(""), bad("pathReport.medium")},
        {"flags 4", MT::pathReport, Body{}.u8(1).u8(1).u8(4).text(""), bad("pathReport.flags")},
        {"17-byte interface", MT::pathReport, Body{}.u8(1).u8(1).u8(0).text(seventeen),
         bad("pathReport.interfaceName")},
        {"rail press slot 5", MT::railPress, Body{}.u8(5), bad("railPress.slot")},
        {"rail press slot 4", MT::railPress, Body{}.u8(4).u32(9), {}},
        {"dock press slot 200", MT::dockPress, Body{}.u8(200).u32(1).u8(5), {}},
        {"dock press kind 6", MT::dockPress, Body{}.u8(0).u32(1).u8(6), bad("dockPress.kind")},
        {"deck request 3", MT::deckRequest, Body{}.u8(3), {}},
        {"deck request 4", MT::deckRequest, Body{}.u8(4), bad("deckRequest.page")},
        {"link preference 5", MT::linkPreference, Body{}.u8(5), bad("linkPreference.preference")},
        {"display pace 2", MT::displayPace, Body{}.u8(2), bad("displayPace.halved")},
        {"strip tile 2", MT::stripTile, Body{}.u8(2), bad("stripTile.enabled")},
        {"look 33 bytes", MT::trackpadLook, Body{}.text(std::string(33, 'l')), bad("trackpadLook.look")},
        {"look 32 bytes", MT::trackpadLook, Body{}.text(std::string(32, 'l')), {}},
        {"controls appName", MT::contextControls, Body{}.text(std::string(65, 'a')),
         bad("contextControls.appName")},
        {"controls focusedApp", MT::contextControls, Body{}.text("Mail").text("\xC3"),
         bad("contextControls.focusedApp")},
        {"controls count 9", MT::contextControls, Body{}.text("").text("").u8(9),
         bad("contextControls.count")},
        {"control symbol", MT::contextControls,
         Body{}.text("").text("").u8(1).u16(11).text(std::string(65, 's')), bad("contextControls.symbol")},
        {"control label", MT::contextControls,
         Body{}.text("").text("").u8(1).u16(11).text("play").text("\xFE"), bad("contextControls.label")},
        {"control isPrimary 2", MT::contextControls,
         Body{}.text("").text("").u8(1).u16(11).text("play").text("Play").u8(2),
         bad("contextControls.isPrimary")},
        {"bindings count 61", MT::deckBindings, Body{}.u32(1).u8(61), bad("deckBindings.count")},
        {"bindings slot 60", MT::deckBindings, Body{}.u32(1).u8(1).u8(60), bad("deckBindings.slot")},
        {"bindings slot twice", MT::deckBindings,
         Body{}.u32(1).u8(2).u8(7).text("").text("").text("").text("").u8(7), bad("deckBindings.slot")},
        {"bindings label 65", MT::deckBindings,
         Body{}.u32(1).u8(1).u8(59).text("up").text(std::string(65, 'd')), bad("deckBindings.label")},
    });
}

TEST(MessageBodiesTest, DeckSurfaceValues) {
    const auto decode = [](MT type, const Body& body) {
        return PacketCodec::decode(packetBytes(type, body)).payload;
    };

    const auto rail1 = std::get<DockRailMessage>(decode(MT::dockRail, rail({0}, 0, 1)));
    EXPECT_FALSE(rail1.slots[0].isRunning);

    const auto sliders = std::get<SliderStateMessage>(
        decode(MT::sliderState, Body{}.u8(2).u8(255).u8(0).u8(1).u8(9).f32(0.5f).u8(1).u32(7)));
    EXPECT_EQ(sliders.entries[0], (SliderStateMessage::Entry{255, 0, false}));
    EXPECT_EQ(sliders.entries[1], (SliderStateMessage::Entry{1, 0.5f, true}));

    const auto noAttempt =
        std::get<PathReportMessage>(decode(MT::pathReport, Body{}.u8(0).u8(3).u8(3).text("en5")));
    EXPECT_FALSE(noAttempt.attempt);
    EXPECT_EQ(noAttempt.medium, LinkMedium::wiredEthernet);
    EXPECT_TRUE(noAttempt.isExpensive);
    EXPECT_TRUE(noAttempt.isConstrained);
    const auto wired = std::get<PathReportMessage>(decode(MT::pathReport, Body{}.u8(1).u8(0).u8(2).text("")));
    EXPECT_EQ(wired.attempt, LinkAttempt::wired);
    EXPECT_FALSE(wired.isExpensive);
    EXPECT_TRUE(wired.isConstrained);

    // The bounds 0.01, 0.99 and 0.05 compare in single precision.
    const auto commit = std::get<GestureTuningMessage>(decode(MT::gestureTuning, tuning(5, 0.99f)));
    EXPECT_EQ(commit.swipeCommitProgress, 0.99f);
}

TEST(MessageBodiesTest, EncoderCutsListsToTheirMaximum) {
    ContextControlsMessage controls{"Music", "com.apple.Music", {}};
    for (uint16_t i = 0; i < 10; ++i)
        controls.controls.push_back({i, "play", "Play", i == 0});
    const auto got = std::get<ContextControlsMessage>(
        PacketCodec::decode(PacketCodec::encode({1, 0, controls}, 10)).payload);
    ASSERT_EQ(got.controls.size(), 8u);
    EXPECT_EQ(got.controls[7].identifier, 7);

    DockDeckMessage deck{1, 0, 1, {}};
    for (uint8_t i = 0; i < 20; ++i)
        deck.slots.push_back({i, "b", "n", {}, true});
    EXPECT_EQ(std::get<DockDeckMessage>(PacketCodec::decode(PacketCodec::encode({1, 0, deck}, 10)).payload)
                  .slots.size(),
              15u);

    SliderStateMessage sliders;
    sliders.entries.assign(9, SliderStateMessage::Entry::of(SliderSetMessage::Kind::volume, 0.5f, true));
    const Bytes sliderBytes = PacketCodec::encode({1, 0, sliders}, 10);
    EXPECT_EQ(test::bodyOf(sliderBytes).size(), 1u + 8 * 7);
    EXPECT_EQ(std::get<SliderStateMessage>(PacketCodec::decode(sliderBytes).payload).entries.size(), 8u);

    DeckBindingsMessage bindings;
    for (uint8_t i = 0; i < 62; ++i)
        bindings.keys.push_back({i, "u", "d", "l", "r"});
    EXPECT_EQ(
        std::get<DeckBindingsMessage>(PacketCodec::decode(PacketCodec::encode({1, 0, bindings}, 10)).payload)
            .keys.size(),
        60u);

    DockRailMessage railMessage;
    for (uint8_t i = 0; i < 7; ++i)
        railMessage.slots.push_back({i, "b", "n", {1, 2}, true});
    const auto railBack =
        std::get<DockRailMessage>(PacketCodec::decode(PacketCodec::encode({1, 0, railMessage}, 10)).payload);
    ASSERT_EQ(railBack.slots.size(), 5u);
    EXPECT_FALSE(railBack.slots[0].isRunning); // the running byte is always sent as 0
}

TEST(MessageBodiesTest, EncoderClipsEveryText) {
    const std::string longText(300, 'x');
    ContextControlsMessage controls{longText, longText, {{1, longText, longText, true}}};
    const auto c = std::get<ContextControlsMessage>(
        PacketCodec::decode(PacketCodec::encode({1, 0, controls}, 10)).payload);
    EXPECT_EQ(c.appName.size(), 64u);
    EXPECT_EQ(c.focusedApp.size(), 64u);
    EXPECT_EQ(c.controls[0].symbol.size(), 64u);
    EXPECT_EQ(c.controls[0].label.size(), 64u);

    const auto look = std::get<TrackpadLookMessage>(
        PacketCodec::decode(PacketCodec::encode({1, 0, TrackpadLookMessage{longText}}, 10)).payload);
    EXPECT_EQ(look.look.size(), 32u);
    PathReportMessage path;
    path.interfaceName = longText;
    EXPECT_EQ(std::get<PathReportMessage>(PacketCodec::decode(PacketCodec::encode({1, 0, path}, 10)).payload)
                  .interfaceName.size(),
              16u);
    DockDeckMessage deck{1, 0, 1, {{0, longText, longText, {}, false}}};
    const auto d =
        std::get<DockDeckMessage>(PacketCodec::decode(PacketCodec::encode({1, 0, deck}, 10)).payload);
    EXPECT_EQ(d.slots[0].bundleID.size(), 128u);
    EXPECT_EQ(d.slots[0].name.size(), 128u);
}

TEST(MessageBodiesTest, TextThatIsNotUtf8IsRepairedBeforeSending) {
    Hello h;
    h.deviceName = "caf\xE9 \xF0\x9F"; // Latin-1 é, then a cut four-byte scalar
    h.surfaceSize = {390, 844};
    const auto back = std::get<Hello>(PacketCodec::decode(PacketCodec::encode({1, 0, h}, 10)).payload);
    EXPECT_EQ(back.deviceName, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(MessageBodiesTest, OverlongNonceIsRefusedNotCut) {
    ByteWriter w;
    w.writeUInt8(0xAA);
    const Packet challenge{1, 0, PairingChallenge{Bytes(65536, 1), {}}};
    try {
        PacketCodec::encode(challenge, 10, w);
        ADD_FAILURE() << "encoded";
    } catch (const EncodeError& e) {
        EXPECT_EQ(e.label(), "pairingChallenge.nonce");
        EXPECT_EQ(e.length(), 65536u);
        EXPECT_EQ(e.limit(), 65535u);
    }
    EXPECT_EQ(w.count(), 1u); // nothing of the packet was written
    EXPECT_THROW(PacketCodec::encode({1, 0, PairingResponse{Bytes(70000, 1), {}}}, 10), EncodeError);
    EXPECT_NO_THROW(PacketCodec::encode({1, 0, PairingResponse{Bytes(65535, 1), {}}}, 10));
}

// One message of every kind: its body size and a lossless round trip.
TEST(MessageBodiesTest, EveryKindRoundTrips) {
    const IdempotencyKey k{0x0102030405060708ull, 0x1112131415161718ull};
    const DockSlot slot{3, "com.apple.Safari", "Safari", {0x89, 'P', 'N', 'G'}, true};
    const std::vector<std::pair<Payload, std::size_t>> cases = {
        {Hello{10, k, "Pixel", {390, 844}, k}, 51 + 5},
        {HelloAck{true, {1920, 1080}, k}, 33},
        {PairingChallenge{{1, 2, 3}, k}, 21},
        {PairingResponse{{4, 5}, k}, 20},
        {PointerFrame{7, {{1, 0.5f, -0.5f}}, ButtonMask::right(), ModifierMask::command(), {1, 2, 3}}, 26},
        {GestureBoundary{GestureEdge::ended, GestureMode::swipe, 9}, 6},
        {ScrollFrame{2, {1.5, -2}, {100, -100}}, 20},
        {SwipeFrame{3, SwipeAxis::vertical, -1.25f}, 9},
        {PinchFrame{4, 0.5f}, 8},
        {PointerAbsolute{0.25f, 1}, 8},
        {ReleaseAll{ReleaseAll::Reason::watchdog}, 1},
        {Heartbeat{0xFFFFFFFF}, 4},
        {HeartbeatAck{5}, 4},
        {TimeSyncRequest{-5}, 8},
        {TimeSyncReply{1, -2, 3}, 24},
        {DeckAction{11, k}, 20},
        {DeckActionAck{11, true, k}, 21},
        {LinkPreferenceMessage{LinkPreference::bluetooth}, 1},
        {GestureTuningMessage::from(GestureThresholds{}), 36},
        {ContextControlsMessage{"Xcode", "com.apple.dt.Xcode", {{60, "play.fill", "Run", true}}},
         2 + 5 + 2 + 18 + 1 + 2 + 2 + 9 + 2 + 3 + 1},
        {DockDeckMessage{5, 0, 2, {slot}}, 7 + 1 + 2 + 16 + 2 + 6 + 4 + 4 + 1},
        {DockRunningMessage{1, 0xF, 0x3}, 20},
        {DeckBindingsMessage{2, {{4, "Up", "", "Left", "R"}}}, 5 + 1 + 2 + 2 + 2 + 2 + 4 + 2 + 1},
        {DeckAppearanceMessage::shipped(), 21},
        {TrackpadLookMessage{"ember"}, 7},
        {DisplayPaceMessage{true}, 1},
        {StripTileMessage{true}, 1},
        {DockRailMessage{6, RailPosition::rightEdge, RailOrientation::landscape, {{0, "b", "n", {9}, false}}},
         7 + 1 + 3 + 3 + 4 + 1 + 1},
        {RailRunningMessage{6, 0x1F}, 5},
        {DeckRequestMessage{2}, 1},
        {PathReportMessage{LinkAttempt::wifiDirect, LinkMedium::peerToPeerWiFi, true, false, "awdl0"},
         3 + 2 + 5},
        {DockPressMessage{200, 3, DockPressMessage::Kind::flickLeft}, 6},
        {RailPressMessage{4, 8}, 5},
        {SliderStateMessage{{{1, 0.5f, true}, {255, 0, false}}}, 1 + 7 + 7},
        {SliderSetMessage{SliderSetMessage::Kind::micGain, 0.75f}, 5},
        {Goodbye{3}, 1},
    };
    ASSERT_EQ(cases.size(), 36u);
    for (const auto& [payload, bodySize] : cases) {
        const Packet p{42, 99, payload};
        const Bytes bytes = PacketCodec::encode(p, 10);
        EXPECT_EQ(bytes[3], rawValue(p.type()));
        EXPECT_EQ(bytes.size() - 16, bodySize) << name(p.type());
        EXPECT_EQ(PacketCodec::decode(bytes), p) << name(p.type());
    }
}

} // namespace
} // namespace velto
