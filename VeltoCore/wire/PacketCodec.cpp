#include "VeltoCore/wire/PacketCodec.h"

#include "VeltoCore/base/Utf8.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <string>

namespace velto {

namespace {

[[noreturn]] void malformed(const char* label) {
    throw ProtocolError::malformedField(label);
}

// ---- Writing ----------------------------------------------------------------------------------------------

// IEEE round-to-nearest narrowing, spelled out so a value beyond the single-precision range becomes an
// infinity instead of undefined behaviour.
float narrow(double v) {
    if (std::isfinite(v) && std::fabs(v) > double(FLT_MAX)) {
        constexpr double overflowThreshold = 3.4028235677973366e38; // FLT_MAX + half an ulp
        if (std::fabs(v) >= overflowThreshold) return std::signbit(v) ? -INFINITY : INFINITY;
        return std::signbit(v) ? -FLT_MAX : FLT_MAX;
    }
    return float(v);
}

void writeKey(ByteWriter& w, const IdempotencyKey& k) {
    w.writeUInt64(k.high);
    w.writeUInt64(k.low);
}

void writeSize(ByteWriter& w, const Size2& s) {
    w.writeDouble(s.width);
    w.writeDouble(s.height);
}

void writeBool(ByteWriter& w, bool b) {
    w.writeUInt8(b ? 1 : 0);
}

// Clipped to `limit` bytes at a whole scalar. Text that is not UTF-8 is repaired first, so the peer never
// receives a field it must refuse.
void writeText(ByteWriter& w, const std::string& text, std::size_t limit) {
    if (utf8::isValid(text)) {
        w.writeBytes(utf8::bytesOf(utf8::clipped(text, limit)));
    } else {
        const std::string repaired = utf8::repaired(text);
        w.writeBytes(utf8::bytesOf(utf8::clipped(repaired, limit)));
    }
}

template <class T> std::size_t sentCount(const std::vector<T>& list, std::size_t maximum) {
    return std::min(list.size(), maximum);
}

void writeBody(ByteWriter& w, const Hello& m) {
    w.writeUInt8(m.protocolVersion);
    writeKey(w, m.deviceID);
    writeText(w, m.deviceName, Hello::maximumNameBytes);
    writeSize(w, m.surfaceSize);
    writeKey(w, m.idempotencyKey);
}
void writeBody(ByteWriter& w, const HelloAck& m) {
    writeBool(w, m.accepted);
    writeSize(w, m.displayBounds);
    writeKey(w, m.idempotencyKey);
}
void writeBody(ByteWriter& w, const PairingChallenge& m) {
    w.writeBytes(m.nonce);
    writeKey(w, m.idempotencyKey);
}
void writeBody(ByteWriter& w, const PairingResponse& m) {
    w.writeBytes(m.proof);
    writeKey(w, m.idempotencyKey);
}
void writeBody(ByteWriter& w, const PointerFrame& m) {
    w.writeUInt32(m.generation);
    w.writeUInt8(m.buttons.rawValue);
    w.writeUInt8(m.modifiers.rawValue);
    w.writeUInt8(m.pressCounters.left);
    w.writeUInt8(m.pressCounters.right);
    w.writeUInt8(m.pressCounters.middle);
    const std::size_t n = sentCount(m.samples, PointerFrame::maximumSampleCount);
    w.writeUInt8(uint8_t(n));
    // The most frequent body: grow once and store the samples in place.
    const std::size_t at = w.storage.size();
    w.storage.resize(at + 16 * n);
    uint8_t* p = w.storage.data() + at;
    for (std::size_t i = 0; i < n; ++i, p += 16) {
        ByteWriter::storeLittleEndian(p, m.samples[i].elapsedNanoseconds);
        ByteWriter::storeLittleEndian(p + 8, std::bit_cast<uint32_t>(m.samples[i].x));
        ByteWriter::storeLittleEndian(p + 12, std::bit_cast<uint32_t>(m.samples[i].y));
    }
}
void writeBody(ByteWriter& w, const GestureBoundary& m) {
    w.writeUInt8(uint8_t(m.edge));
    w.writeUInt8(uint8_t(m.mode));
    w.writeUInt32(m.generation);
}
void writeBody(ByteWriter& w, const ScrollFrame& m) {
    w.writeUInt32(m.generation);
    w.writeFloat(narrow(m.displacement.x));
    w.writeFloat(narrow(m.displacement.y));
    w.writeFloat(narrow(m.velocity.x));
    w.writeFloat(narrow(m.velocity.y));
}
void writeBody(ByteWriter& w, const SwipeFrame& m) {
    w.writeUInt32(m.generation);
    w.writeUInt8(uint8_t(m.axis));
    w.writeFloat(m.progress);
}
void writeBody(ByteWriter& w, const PinchFrame& m) {
    w.writeUInt32(m.generation);
    w.writeFloat(m.magnification);
}
void writeBody(ByteWriter& w, const PointerAbsolute& m) {
    w.writeFloat(m.x);
    w.writeFloat(m.y);
}
void writeBody(ByteWriter& w, const ReleaseAll& m) {
    w.writeUInt8(uint8_t(m.reason));
}
void writeBody(ByteWriter& w, const Heartbeat& m) {
    w.writeUInt32(m.token);
}
void writeBody(ByteWriter& w, const HeartbeatAck& m) {
    w.writeUInt32(m.token);
}
void writeBody(ByteWriter& w, const TimeSyncRequest& m) {
    w.writeInt64(m.originateTime);
}
void writeBody(ByteWriter& w, const TimeSyncReply& m) {
    w.writeInt64(m.originateTime);
    w.writeInt64(m.receiveTime);
    w.writeInt64(m.transmitTime);
}
void writeBody(ByteWriter& w, const DeckAction& m) {
    w.writeUInt32(m.buttonID);
    writeKey(w, m.idempotencyKey);
}
void writeBody(ByteWriter& w, const DeckActionAck& m) {
    w.writeUInt32(m.buttonID);
    writeBool(w, m.succeeded);
    writeKey(w, m.idempotencyKey);
}
void writeBody(ByteWriter& w, const LinkPreferenceMessage& m) {
    w.writeUInt8(uint8_t(m.preference));
}
void writeBody(ByteWriter& w, const GestureTuningMessage& m) {
    for (float v : {m.singleTapMaximumTravelPoints, m.multiTapMaximumTravelPoints, m.dragConfirmationPoints,
                    m.swipeAxisLockPoints, m.swipeFullProgressPoints, m.swipeCommitProgress,
                    m.restingTravelPoints, m.dragWindowSeconds, m.holdDragDelaySeconds})
        w.writeFloat(v);
}
void writeBody(ByteWriter& w, const ContextControlsMessage& m) {
    constexpr std::size_t limit = ContextControlsMessage::maximumStringBytes;
    writeText(w, m.appName, limit);
    writeText(w, m.focusedApp, limit);
    const std::size_t n = sentCount(m.controls, ContextControlsMessage::maximumControls);
    w.writeUInt8(uint8_t(n));
    for (std::size_t i = 0; i < n; ++i) {
        const ControlDescriptor& c = m.controls[i];
        w.writeUInt16(c.identifier);
        writeText(w, c.symbol, limit);
        writeText(w, c.label, limit);
        writeBool(w, c.isPrimary);
    }
}
void writeSlot(ByteWriter& w, const DockSlot& s, bool running) {
    w.writeUInt8(s.slot);
    writeText(w, s.bundleID, DockSlot::maximumStringBytes);
    writeText(w, s.name, DockSlot::maximumStringBytes);
    w.writeBigBytes(s.iconPNG);
    writeBool(w, running);
}
void writeBody(ByteWriter& w, const DockDeckMessage& m) {
    w.writeUInt32(m.generation);
    w.writeUInt8(m.page);
    w.writeUInt8(m.pageCount);
    const std::size_t n = sentCount(m.slots, DockDeckMessage::maximumSlots);
    w.writeUInt8(uint8_t(n));
    for (std::size_t i = 0; i < n; ++i)
        writeSlot(w, m.slots[i], m.slots[i].isRunning);
}
void writeBody(ByteWriter& w, const SliderStateMessage& m) {
    const std::size_t n = sentCount(m.entries, SliderStateMessage::maxEntries);
    w.writeUInt8(uint8_t(n));
    for (std::size_t i = 0; i < n; ++i) {
        w.writeUInt8(m.entries[i].kind);
        w.writeUInt8(SliderStateMessage::entryPayloadByteCount);
        w.writeFloat(m.entries[i].value);
        writeBool(w, m.entries[i].settable);
    }
}
void writeBody(ByteWriter& w, const DockRunningMessage& m) {
    w.writeUInt32(m.generation);
    w.writeUInt64(m.running);
    w.writeUInt64(m.microphone);
}
void writeBody(ByteWriter& w, const DeckBindingsMessage& m) {
    constexpr std::size_t limit = DeckBindingsMessage::maximumLabelBytes;
    w.writeUInt32(m.generation);
    const std::size_t n = sentCount(m.keys, DockDeckMessage::maximumTotalSlots);
    w.writeUInt8(uint8_t(n));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& k = m.keys[i];
        w.writeUInt8(k.slot);
        writeText(w, k.up, limit);
        writeText(w, k.down, limit);
        writeText(w, k.left, limit);
        writeText(w, k.right, limit);
    }
}
void writeBody(ByteWriter& w, const DeckAppearanceMessage& m) {
    w.writeFloat(m.refraction);
    w.writeFloat(m.aberration);
    w.writeFloat(m.specular);
    w.writeFloat(m.bevel);
    w.writeFloat(m.edgeLight);
    writeBool(w, m.pressBurst);
}
void writeBody(ByteWriter& w, const TrackpadLookMessage& m) {
    writeText(w, m.look, TrackpadLookMessage::maximumNameBytes);
}
void writeBody(ByteWriter& w, const DisplayPaceMessage& m) {
    writeBool(w, m.halved);
}
void writeBody(ByteWriter& w, const StripTileMessage& m) {
    writeBool(w, m.enabled);
}
void writeBody(ByteWriter& w, const DockRailMessage& m) {
    w.writeUInt32(m.generation);
    w.writeUInt8(uint8_t(m.position));
    w.writeUInt8(uint8_t(m.orientation));
    const std::size_t n = sentCount(m.slots, DockRailMessage::maximumSlots);
    w.writeUInt8(uint8_t(n));
    // The dock's running marks travel in railRunning.
    for (std::size_t i = 0; i < n; ++i)
        writeSlot(w, m.slots[i], false);
}
void writeBody(ByteWriter& w, const RailRunningMessage& m) {
    w.writeUInt32(m.generation);
    w.writeUInt8(m.running);
}
void writeBody(ByteWriter& w, const DeckRequestMessage& m) {
    w.writeUInt8(m.page);
}
void writeBody(ByteWriter& w, const PathReportMessage& m) {
    w.writeUInt8(m.attempt ? wireValue(*m.attempt) : 0);
    w.writeUInt8(wireValue(m.medium));
    w.writeUInt8(uint8_t((m.isExpensive ? 1 : 0) | (m.isConstrained ? 2 : 0)));
    writeText(w, m.interfaceName, PathReportMessage::maximumInterfaceNameBytes);
}
void writeBody(ByteWriter& w, const DockPressMessage& m) {
    w.writeUInt8(m.slot);
    w.writeUInt32(m.generation);
    w.writeUInt8(uint8_t(m.kind));
}
void writeBody(ByteWriter& w, const RailPressMessage& m) {
    w.writeUInt8(m.slot);
    w.writeUInt32(m.generation);
}
void writeBody(ByteWriter& w, const SliderSetMessage& m) {
    w.writeUInt8(uint8_t(m.kind));
    w.writeFloat(m.value);
}
void writeBody(ByteWriter& w, const Goodbye& m) {
    w.writeUInt8(m.reason);
}

// Fields whose length the producer bounds and the encoder does not clip: refuse before writing anything.
void checkLengthPrefix(std::size_t length, uint64_t limit, const char* label) {
    if (uint64_t(length) > limit) throw EncodeError::fieldTooLong(label, length, limit);
}
void checkEncodable(const Payload& payload) {
    if (const auto* c = std::get_if<PairingChallenge>(&payload)) {
        checkLengthPrefix(c->nonce.size(), 0xFFFF, "pairingChallenge.nonce");
    } else if (const auto* r = std::get_if<PairingResponse>(&payload)) {
        checkLengthPrefix(r->proof.size(), 0xFFFF, "pairingResponse.proof");
    } else if (const auto* d = std::get_if<DockDeckMessage>(&payload)) {
        for (std::size_t i = 0; i < sentCount(d->slots, DockDeckMessage::maximumSlots); ++i)
            checkLengthPrefix(d->slots[i].iconPNG.size(), 0xFFFFFFFFull, "dockDeck.iconPNG");
    } else if (const auto* rail = std::get_if<DockRailMessage>(&payload)) {
        for (std::size_t i = 0; i < sentCount(rail->slots, DockRailMessage::maximumSlots); ++i)
            checkLengthPrefix(rail->slots[i].iconPNG.size(), 0xFFFFFFFFull, "dockRail.iconPNG");
    }
}

// Room for the whole packet, so a fresh encode allocates once: 64 bytes cover every fixed-size message; the
// list messages are estimated from what will be sent.
std::size_t textHint(const std::string& s, std::size_t limit) {
    return 2 + std::min(s.size(), limit);
}
std::size_t slotsHint(const std::vector<DockSlot>& slots, std::size_t maximum) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < sentCount(slots, maximum); ++i)
        n += 6 + textHint(slots[i].bundleID, DockSlot::maximumStringBytes) +
             textHint(slots[i].name, DockSlot::maximumStringBytes) + slots[i].iconPNG.size();
    return n;
}
std::size_t encodedSizeHint(const Payload& payload) {
    std::size_t body = 0;
    if (const auto* f = std::get_if<PointerFrame>(&payload)) {
        body = 10 + 16 * sentCount(f->samples, PointerFrame::maximumSampleCount);
    } else if (const auto* d = std::get_if<DockDeckMessage>(&payload)) {
        body = 7 + slotsHint(d->slots, DockDeckMessage::maximumSlots);
    } else if (const auto* r = std::get_if<DockRailMessage>(&payload)) {
        body = 7 + slotsHint(r->slots, DockRailMessage::maximumSlots);
    } else if (const auto* b = std::get_if<DeckBindingsMessage>(&payload)) {
        body = 5;
        for (std::size_t i = 0; i < sentCount(b->keys, DockDeckMessage::maximumTotalSlots); ++i) {
            const auto& k = b->keys[i];
            body += 1;
            for (const std::string* t : {&k.up, &k.down, &k.left, &k.right})
                body += textHint(*t, DeckBindingsMessage::maximumLabelBytes);
        }
    } else if (const auto* c = std::get_if<ContextControlsMessage>(&payload)) {
        constexpr std::size_t text = 2 + ContextControlsMessage::maximumStringBytes;
        body =
            1 + 2 * text + sentCount(c->controls, ContextControlsMessage::maximumControls) * (3 + 2 * text);
    }
    return std::max<std::size_t>(64, std::size_t(WireFormat::headerSize) + body);
}

// ---- Reading ----------------------------------------------------------------------------------------------

IdempotencyKey readKey(ByteReader& r) {
    IdempotencyKey k;
    k.high = r.readUInt64();
    k.low = r.readUInt64();
    return k;
}

Size2 readSize(ByteReader& r) {
    Size2 s;
    s.width = r.readDouble();
    s.height = r.readDouble();
    return s;
}

bool readBool(ByteReader& r, const char* label) {
    const uint8_t b = r.readUInt8();
    if (b > 1) malformed(label);
    return b == 1;
}

bool textFits(std::span<const uint8_t> bytes, std::size_t limit) {
    return bytes.size() <= limit && utf8::isValid(bytes);
}
std::string toString(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
// The length test comes first, so an overlong field fails on its length whatever its bytes are.
std::string readText(ByteReader& r, std::size_t limit, const char* label) {
    const auto bytes = r.readBytesView();
    if (!textFits(bytes, limit)) malformed(label);
    return toString(bytes);
}

bool finite(float v) {
    return std::isfinite(v);
}
bool within(float v, float magnitude) {
    return finite(v) && std::fabs(v) <= magnitude;
}
float readChecked(ByteReader& r, FloatRange range, const char* label) {
    const float v = r.readFloat();
    if (!finite(v) || !range.contains(v)) malformed(label);
    return v;
}

Hello readHello(ByteReader& r) {
    Hello m;
    m.protocolVersion = r.readUInt8();
    m.deviceID = readKey(r);
    m.deviceName = readText(r, Hello::maximumNameBytes, "hello.deviceName");
    m.surfaceSize = readSize(r);
    m.idempotencyKey = readKey(r);
    const Size2 s = m.surfaceSize;
    if (!std::isfinite(s.width) || !std::isfinite(s.height) || !(std::min(s.width, s.height) > 0))
        malformed("hello.surfaceSize");
    return m;
}

HelloAck readHelloAck(ByteReader& r) {
    HelloAck m;
    m.accepted = readBool(r, "helloAck.accepted");
    m.displayBounds = readSize(r);
    m.idempotencyKey = readKey(r);
    if (!std::isfinite(m.displayBounds.width) || !std::isfinite(m.displayBounds.height))
        malformed("helloAck.displayBounds");
    return m;
}

// Reads into `m`, reusing its sample storage.
void readPointerFrame(ByteReader& r, PointerFrame& m) {
    m.generation = r.readUInt32();
    m.buttons = ButtonMask::fromRaw(r.readUInt8());
    m.modifiers = ModifierMask::fromRaw(r.readUInt8());
    m.pressCounters.left = r.readUInt8();
    m.pressCounters.right = r.readUInt8();
    m.pressCounters.middle = r.readUInt8();
    const uint8_t count = r.readUInt8();
    if (count > PointerFrame::maximumSampleCount) malformed("pointerFrame.sampleCount");
    constexpr std::ptrdiff_t sampleBytes = 16;
    if (r.remaining() >= count * sampleBytes) {
        // Every sample is present, so only a bad value can fail: read the run without per-field bounds
        // checks.
        const std::span<const uint8_t> run = r.take(count * sampleBytes);
        m.samples.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const uint8_t* p = run.data() + i * sampleBytes;
            PointerSample& s = m.samples[i];
            s.elapsedNanoseconds = ByteReader::loadLittleEndian<uint64_t>(p);
            s.x = std::bit_cast<float>(ByteReader::loadLittleEndian<uint32_t>(p + 8));
            s.y = std::bit_cast<float>(ByteReader::loadLittleEndian<uint32_t>(p + 12));
            if (!finite(s.x) || !finite(s.y)) malformed("pointerFrame.sample");
        }
        return;
    }
    // Short input: one sample at a time, so a bad sample still wins over the shortfall after it.
    m.samples.clear();
    m.samples.reserve(count);
    for (uint8_t i = 0; i < count; ++i) {
        PointerSample s;
        s.elapsedNanoseconds = r.readUInt64();
        s.x = r.readFloat();
        s.y = r.readFloat();
        if (!finite(s.x) || !finite(s.y)) malformed("pointerFrame.sample");
        m.samples.push_back(s);
    }
}

PointerFrame readPointerFrame(ByteReader& r) {
    PointerFrame m;
    readPointerFrame(r, m);
    return m;
}

GestureBoundary readGestureBoundary(ByteReader& r) {
    GestureBoundary m;
    const auto edge = gestureEdgeFromRaw(r.readUInt8());
    if (!edge) malformed("gestureBoundary.edge");
    m.edge = *edge;
    const auto mode = gestureModeFromRaw(r.readUInt8());
    if (!mode) malformed("gestureBoundary.mode");
    m.mode = *mode;
    m.generation = r.readUInt32();
    return m;
}

ScrollFrame readScrollFrame(ByteReader& r) {
    ScrollFrame m;
    m.generation = r.readUInt32();
    const float dx = r.readFloat(), dy = r.readFloat();
    if (!finite(dx) || !finite(dy)) malformed("scrollFrame.displacement");
    const float vx = r.readFloat(), vy = r.readFloat();
    if (!within(vx, ScrollFrame::maximumVelocity) || !within(vy, ScrollFrame::maximumVelocity))
        malformed("scrollFrame.velocity");
    m.displacement = {dx, dy};
    m.velocity = {vx, vy};
    return m;
}

SwipeFrame readSwipeFrame(ByteReader& r) {
    SwipeFrame m;
    m.generation = r.readUInt32();
    const auto axis = swipeAxisFromRaw(r.readUInt8());
    if (!axis) malformed("swipeFrame.axis");
    m.axis = *axis;
    m.progress = r.readFloat();
    if (!within(m.progress, SwipeFrame::maximumProgress)) malformed("swipeFrame.progress");
    return m;
}

PinchFrame readPinchFrame(ByteReader& r) {
    PinchFrame m;
    m.generation = r.readUInt32();
    m.magnification = r.readFloat();
    if (!within(m.magnification, PinchFrame::maximumMagnification)) malformed("pinchFrame.magnification");
    return m;
}

PointerAbsolute readPointerAbsolute(ByteReader& r) {
    constexpr FloatRange unit{0, 1};
    PointerAbsolute m;
    m.x = r.readFloat();
    m.y = r.readFloat();
    if (!finite(m.x) || !finite(m.y) || !unit.contains(m.x) || !unit.contains(m.y))
        malformed("pointerAbsolute.position");
    return m;
}

SliderSetMessage readSliderSet(ByteReader& r) {
    constexpr FloatRange unit{0, 1};
    const uint8_t kind = r.readUInt8();
    const float value = r.readFloat();
    const auto k = SliderSetMessage::kindFromRaw(kind);
    if (!k || !finite(value) || !unit.contains(value)) malformed("sliderSet");
    return {*k, value};
}

ReleaseAll readReleaseAll(ByteReader& r) {
    const auto reason = ReleaseAll::reasonFromRaw(r.readUInt8());
    if (!reason) malformed("releaseAll.reason");
    return {*reason};
}

TimeSyncReply readTimeSyncReply(ByteReader& r) {
    TimeSyncReply m;
    m.originateTime = r.readInt64();
    m.receiveTime = r.readInt64();
    m.transmitTime = r.readInt64();
    return m;
}

DeckAction readDeckAction(ByteReader& r) {
    DeckAction m;
    m.buttonID = r.readUInt32();
    m.idempotencyKey = readKey(r);
    return m;
}

DeckActionAck readDeckActionAck(ByteReader& r) {
    DeckActionAck m;
    m.buttonID = r.readUInt32();
    m.succeeded = readBool(r, "deckActionAck.succeeded");
    m.idempotencyKey = readKey(r);
    return m;
}

DockPressMessage readDockPress(ByteReader& r) {
    DockPressMessage m;
    m.slot = r.readUInt8();
    m.generation = r.readUInt32();
    const auto kind = DockPressMessage::kindFromRaw(r.readUInt8());
    if (!kind) malformed("dockPress.kind");
    m.kind = *kind;
    return m;
}

RailPressMessage readRailPress(ByteReader& r) {
    RailPressMessage m;
    m.slot = r.readUInt8();
    if (m.slot >= DockRailMessage::maximumSlots) malformed("railPress.slot");
    m.generation = r.readUInt32();
    return m;
}

LinkPreferenceMessage readLinkPreference(ByteReader& r) {
    const auto p = linkPreferenceFromRaw(r.readUInt8());
    if (!p) malformed("linkPreference.preference");
    return {*p};
}

GestureTuningMessage readGestureTuning(ByteReader& r) {
    using M = GestureTuningMessage;
    GestureTuningMessage m;
    m.singleTapMaximumTravelPoints = readChecked(r, M::distanceRange, "gestureTuning.singleTap");
    m.multiTapMaximumTravelPoints = readChecked(r, M::distanceRange, "gestureTuning.multiTap");
    m.dragConfirmationPoints = readChecked(r, M::distanceRange, "gestureTuning.drag");
    m.swipeAxisLockPoints = readChecked(r, M::distanceRange, "gestureTuning.axisLock");
    m.swipeFullProgressPoints = readChecked(r, M::distanceRange, "gestureTuning.fullTravel");
    m.swipeCommitProgress = readChecked(r, M::commitRange, "gestureTuning.commit");
    m.restingTravelPoints = readChecked(r, M::distanceRange, "gestureTuning.resting");
    m.dragWindowSeconds = readChecked(r, M::secondsRange, "gestureTuning.dragWindow");
    m.holdDragDelaySeconds = readChecked(r, M::secondsRange, "gestureTuning.holdDragDelay");
    return m;
}

ContextControlsMessage readContextControls(ByteReader& r) {
    constexpr std::size_t limit = ContextControlsMessage::maximumStringBytes;
    ContextControlsMessage m;
    m.appName = readText(r, limit, "contextControls.appName");
    m.focusedApp = readText(r, limit, "contextControls.focusedApp");
    const uint8_t count = r.readUInt8();
    if (count > ContextControlsMessage::maximumControls) malformed("contextControls.count");
    m.controls.reserve(count);
    for (uint8_t i = 0; i < count; ++i) {
        ControlDescriptor c;
        c.identifier = r.readUInt16();
        c.symbol = readText(r, limit, "contextControls.symbol");
        c.label = readText(r, limit, "contextControls.label");
        c.isPrimary = readBool(r, "contextControls.isPrimary");
        m.controls.push_back(std::move(c));
    }
    return m;
}

// Both texts are read before either is tested.
void readSlotTexts(ByteReader& r, DockSlot& s, const char* label) {
    const auto bundleID = r.readBytesView();
    const auto name = r.readBytesView();
    if (!textFits(bundleID, DockSlot::maximumStringBytes) || !textFits(name, DockSlot::maximumStringBytes))
        malformed(label);
    s.bundleID = toString(bundleID);
    s.name = toString(name);
}

DockDeckMessage readDockDeck(ByteReader& r) {
    DockDeckMessage m;
    m.generation = r.readUInt32();
    m.page = r.readUInt8();
    m.pageCount = r.readUInt8();
    if (m.pageCount < 1 || m.pageCount > DockDeckMessage::maximumPages || m.page >= m.pageCount)
        malformed("dockDeck.page");
    const uint8_t count = r.readUInt8();
    if (count > DockDeckMessage::maximumSlots) malformed("dockDeck.count");
    const unsigned first = unsigned(m.page) * DockDeckMessage::maximumSlots;
    const unsigned last = first + DockDeckMessage::maximumSlots - 1;
    uint64_t seen = 0; // slots are below 60
    m.slots.reserve(count);
    for (uint8_t i = 0; i < count; ++i) {
        DockSlot s;
        s.slot = r.readUInt8();
        if (s.slot < first || s.slot > last || (seen >> s.slot & 1)) malformed("dockDeck.position");
        seen |= uint64_t(1) << s.slot;
        readSlotTexts(r, s, "dockDeck.slot");
        s.iconPNG = r.readBigBytes(DockSlot::maximumIconBytes);
        s.isRunning = readBool(r, "dockDeck.isRunning");
        m.slots.push_back(std::move(s));
    }
    return m;
}

SliderStateMessage readSliderState(ByteReader& r) {
    constexpr FloatRange unit{0, 1};
    SliderStateMessage m;
    const uint8_t count = r.readUInt8();
    if (count > SliderStateMessage::maxEntries) malformed("sliderState.count");
    m.entries.reserve(count);
    for (uint8_t i = 0; i < count; ++i) {
        SliderStateMessage::Entry e;
        e.kind = r.readUInt8();
        const uint8_t length = r.readUInt8();
        if (length > SliderStateMessage::maximumEntryPayloadBytes) malformed("sliderState.entry");
        if (length < SliderStateMessage::entryPayloadByteCount) {
            r.skip(length);
            e.value = 0;
            e.settable = false;
        } else {
            e.value = r.readFloat();
            const uint8_t settable = r.readUInt8();
            if (!finite(e.value) || !unit.contains(e.value) || settable > 1) malformed("sliderState.value");
            e.settable = settable == 1;
            r.skip(length - SliderStateMessage::entryPayloadByteCount);
        }
        m.entries.push_back(e);
    }
    return m;
}

DockRunningMessage readDockRunning(ByteReader& r) {
    DockRunningMessage m;
    m.generation = r.readUInt32();
    m.running = r.readUInt64();
    m.microphone = r.readUInt64();
    return m;
}

DeckBindingsMessage readDeckBindings(ByteReader& r) {
    constexpr std::size_t limit = DeckBindingsMessage::maximumLabelBytes;
    DeckBindingsMessage m;
    m.generation = r.readUInt32();
    const uint8_t count = r.readUInt8();
    if (count > DockDeckMessage::maximumTotalSlots) malformed("deckBindings.count");
    uint64_t seen = 0;
    m.keys.reserve(count);
    for (uint8_t i = 0; i < count; ++i) {
        DeckBindingsMessage::Labels k;
        k.slot = r.readUInt8();
        if (k.slot >= DockDeckMessage::maximumTotalSlots || (seen >> k.slot & 1))
            malformed("deckBindings.slot");
        seen |= uint64_t(1) << k.slot;
        k.up = readText(r, limit, "deckBindings.label");
        k.down = readText(r, limit, "deckBindings.label");
        k.left = readText(r, limit, "deckBindings.label");
        k.right = readText(r, limit, "deckBindings.label");
        m.keys.push_back(std::move(k));
    }
    return m;
}

DeckAppearanceMessage readDeckAppearance(ByteReader& r) {
    using M = DeckAppearanceMessage;
    DeckAppearanceMessage m;
    m.refraction = readChecked(r, M::refractionRange, "deckAppearance.refraction");
    m.aberration = readChecked(r, M::aberrationRange, "deckAppearance.aberration");
    m.specular = readChecked(r, M::specularRange, "deckAppearance.specular");
    m.bevel = readChecked(r, M::bevelRange, "deckAppearance.bevel");
    m.edgeLight = readChecked(r, M::edgeLightRange, "deckAppearance.edgeLight");
    m.pressBurst = readBool(r, "deckAppearance.pressBurst");
    return m;
}

DockRailMessage readDockRail(ByteReader& r) {
    DockRailMessage m;
    m.generation = r.readUInt32();
    const auto position = railPositionFromRaw(r.readUInt8());
    if (!position) malformed("dockRail.position");
    m.position = *position;
    const auto orientation = railOrientationFromRaw(r.readUInt8());
    if (!orientation) malformed("dockRail.orientation");
    m.orientation = *orientation;
    const uint8_t count = r.readUInt8();
    if (count > DockRailMessage::maximumSlots) malformed("dockRail.count");
    m.slots.reserve(count);
    for (uint8_t i = 0; i < count; ++i) {
        DockSlot s;
        s.slot = r.readUInt8();
        if (s.slot != i) malformed("dockRail.slot");
        readSlotTexts(r, s, "dockRail.slot");
        s.iconPNG = r.readBigBytes(DockRailMessage::maximumIconBytes);
        readBool(r, "dockRail.isRunning");
        s.isRunning = false; // the dock's marks travel in railRunning
        m.slots.push_back(std::move(s));
    }
    return m;
}

RailRunningMessage readRailRunning(ByteReader& r) {
    RailRunningMessage m;
    m.generation = r.readUInt32();
    m.running = r.readUInt8();
    return m;
}

DeckRequestMessage readDeckRequest(ByteReader& r) {
    const uint8_t page = r.readUInt8();
    if (page >= DockDeckMessage::maximumPages) malformed("deckRequest.page");
    return {page};
}

PathReportMessage readPathReport(ByteReader& r) {
    PathReportMessage m;
    const uint8_t attempt = r.readUInt8();
    if (attempt > 4) malformed("pathReport.attempt");
    m.attempt = linkAttemptFromWire(attempt);
    const auto medium = linkMediumFromRaw(r.readUInt8());
    if (!medium) malformed("pathReport.medium");
    m.medium = *medium;
    const uint8_t flags = r.readUInt8();
    if (flags > 3) malformed("pathReport.flags");
    m.isExpensive = (flags & 1) != 0;
    m.isConstrained = (flags & 2) != 0;
    m.interfaceName = readText(r, PathReportMessage::maximumInterfaceNameBytes, "pathReport.interfaceName");
    return m;
}

Payload readBody(MessageType type, ByteReader& r) {
    switch (type) {
    case MessageType::hello:
        return readHello(r);
    case MessageType::helloAck:
        return readHelloAck(r);
    case MessageType::pairingChallenge: {
        PairingChallenge m;
        m.nonce = r.readBytes();
        m.idempotencyKey = readKey(r);
        return m;
    }
    case MessageType::pairingResponse: {
        PairingResponse m;
        m.proof = r.readBytes();
        m.idempotencyKey = readKey(r);
        return m;
    }
    case MessageType::pointerFrame:
        return readPointerFrame(r);
    case MessageType::gestureBoundary:
        return readGestureBoundary(r);
    case MessageType::scrollFrame:
        return readScrollFrame(r);
    case MessageType::swipeFrame:
        return readSwipeFrame(r);
    case MessageType::pointerAbsolute:
        return readPointerAbsolute(r);
    case MessageType::sliderSet:
        return readSliderSet(r);
    case MessageType::pinchFrame:
        return readPinchFrame(r);
    case MessageType::releaseAll:
        return readReleaseAll(r);
    case MessageType::dockPress:
        return readDockPress(r);
    case MessageType::railPress:
        return readRailPress(r);
    case MessageType::heartbeat:
        return Heartbeat{r.readUInt32()};
    case MessageType::heartbeatAck:
        return HeartbeatAck{r.readUInt32()};
    case MessageType::timeSyncRequest:
        return TimeSyncRequest{r.readInt64()};
    case MessageType::timeSyncReply:
        return readTimeSyncReply(r);
    case MessageType::deckAction:
        return readDeckAction(r);
    case MessageType::deckActionAck:
        return readDeckActionAck(r);
    case MessageType::linkPreference:
        return readLinkPreference(r);
    case MessageType::gestureTuning:
        return readGestureTuning(r);
    case MessageType::contextControls:
        return readContextControls(r);
    case MessageType::dockDeck:
        return readDockDeck(r);
    case MessageType::sliderState:
        return readSliderState(r);
    case MessageType::dockRunning:
        return readDockRunning(r);
    case MessageType::deckBindings:
        return readDeckBindings(r);
    case MessageType::deckAppearance:
        return readDeckAppearance(r);
    case MessageType::trackpadLook:
        return TrackpadLookMessage{readText(r, TrackpadLookMessage::maximumNameBytes, "trackpadLook.look")};
    case MessageType::displayPace:
        return DisplayPaceMessage{readBool(r, "displayPace.halved")};
    case MessageType::stripTile:
        return StripTileMessage{readBool(r, "stripTile.enabled")};
    case MessageType::dockRail:
        return readDockRail(r);
    case MessageType::railRunning:
        return readRailRunning(r);
    case MessageType::deckRequest:
        return readDeckRequest(r);
    case MessageType::pathReport:
        return readPathReport(r);
    case MessageType::goodbye:
        return Goodbye{r.readUInt8()};
    }
    throw ProtocolError::unknownMessageType(uint8_t(type)); // unreachable: the code was checked
}

} // namespace

void PacketCodec::encode(const Packet& packet, uint8_t version, ByteWriter& into) {
    checkEncodable(packet.payload);
    into.writeUInt16(WireFormat::magic);
    into.writeUInt8(version);
    into.writeUInt8(rawValue(packet.type()));
    into.writeUInt32(packet.sequence);
    into.writeUInt64(packet.timestamp);
    std::visit([&](const auto& message) { writeBody(into, message); }, packet.payload);
}

std::vector<uint8_t> PacketCodec::encode(const Packet& packet, uint8_t version) {
    ByteWriter writer(std::ptrdiff_t(encodedSizeHint(packet.payload)));
    encode(packet, version, writer);
    return std::move(writer).bytes();
}

namespace {

struct Header {
    MessageType type;
    uint32_t sequence;
    uint64_t timestamp;
};

Header readHeader(ByteReader& r) {
    const uint16_t magic = r.readUInt16();
    if (magic != WireFormat::magic) throw ProtocolError::badMagic(magic);
    const uint8_t version = r.readUInt8();
    if (version < WireFormat::minimumSpokenVersion || version > WireFormat::version)
        throw ProtocolError::unsupportedVersion(version);
    const uint8_t code = r.readUInt8();
    const auto type = messageTypeFromRaw(code);
    if (!type) throw ProtocolError::unknownMessageType(code);
    const uint32_t sequence = r.readUInt32();
    const uint64_t timestamp = r.readUInt64();
    return {*type, sequence, timestamp};
}

} // namespace

Packet PacketCodec::decode(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    const Header h = readHeader(r);
    Packet packet{h.sequence, h.timestamp, readBody(h.type, r)};
    if (!r.isAtEnd()) throw ProtocolError::trailingBytes(r.remaining());
    return packet;
}

void PacketCodec::decode(std::span<const uint8_t> bytes, Packet& into) {
    ByteReader r(bytes);
    const Header h = readHeader(r);
    if (h.type != MessageType::pointerFrame) {
        Payload payload = readBody(h.type, r);
        if (!r.isAtEnd()) throw ProtocolError::trailingBytes(r.remaining());
        into = Packet{h.sequence, h.timestamp, std::move(payload)};
        return;
    }
    // The most frequent packet reuses the previous frame's sample storage.
    auto* frame = std::get_if<PointerFrame>(&into.payload);
    if (!frame) frame = &into.payload.emplace<PointerFrame>();
    readPointerFrame(r, *frame);
    if (!r.isAtEnd()) throw ProtocolError::trailingBytes(r.remaining());
    into.sequence = h.sequence;
    into.timestamp = h.timestamp;
}

} // namespace velto
