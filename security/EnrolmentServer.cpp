#include "security/EnrolmentServer.h"

#include "VeltoCore/base/ConstantTime.h"
#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/base/VeltoLog.h"
#include "security/PairingKeys.h"

#include <fmt/format.h>
#include <memory>
#include <ostream>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace velto {
namespace {

const Logger kKeysLog{kMacSubsystem, "keys"};

bool isLineBreak(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// White space and line breaks as the trimming set knows them: separators, tab and the line breaks.
bool isTrimmed(UChar32 c) {
    const auto category = u_charType(c);
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
           category == U_PARAGRAPH_SEPARATOR || c == 0x09 || isLineBreak(c);
}

bool isDropped(UChar32 first) {
    const auto category = u_charType(first);
    return isLineBreak(first) || category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

} // namespace

std::optional<std::string> EnrolmentServer::cleanedName(std::string_view deviceName) {
    const auto text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(deviceName.data(), int32_t(deviceName.size())));

    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isTrimmed(text.char32At(start)))
        start = text.moveIndex32(start, 1);
    while (end > start && isTrimmed(text.char32At(text.moveIndex32(end, -1))))
        end = text.moveIndex32(end, -1);
    const icu::UnicodeString trimmed = text.tempSubStringBetween(start, end);

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::nullopt;
    characters->setText(trimmed);

    icu::UnicodeString kept;
    std::size_t count = 0;
    for (int32_t from = characters->first(), to = characters->next();
         to != icu::BreakIterator::DONE && count < maximumNameCharacters;
         from = to, to = characters->next()) {
        if (isDropped(trimmed.char32At(from))) continue;
        kept.append(trimmed, from, to - from);
        ++count;
    }
    if (count == 0) return std::nullopt;
    std::string out;
    kept.toUTF8String(out);
    return out;
}

void PrintTo(const EnrolmentServer::Step& step, std::ostream* os) {
    std::visit(
        [os](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, EnrolmentServer::Step::Reply>) {
                *os << "reply(" << name(payloadType(s.payload));
                if (const auto* ack = std::get_if<HelloAck>(&s.payload))
                    *os << ", accepted: " << ack->accepted;
                *os << ")";
            } else if constexpr (std::is_same_v<T, EnrolmentServer::Step::Admit>) {
                *os << "admit(" << DeviceIDText::encode(s.deviceID) << ", psk: <redacted>)";
            } else if constexpr (std::is_same_v<T, EnrolmentServer::Step::Refuse>) {
                *os << "refuse(" << toString(s.refusal) << ")";
            } else if constexpr (std::is_same_v<T, EnrolmentServer::Step::Undecided>) {
                *os << "undecided(" << s.why << ")";
            } else {
                *os << "remember(";
                PrintTo(s.peer, os);
                *os << ")";
            }
        },
        step.value);
}

EnrolmentServer::EnrolmentServer(IdempotencyKey macDeviceID, Size2 displayBounds,
                                 std::shared_ptr<TrustStore> store, PairingPolicy policy)
    : macDeviceID_(macDeviceID)
    , displayBounds_(displayBounds)
    , store_(std::move(store))
    , policy_(std::move(policy)) {}

void EnrolmentServer::clearPendingChallenge() {
    challengedPeer_.reset();
    challengeNonce_.reset();
    challengeKind_.reset();
}

void EnrolmentServer::cancelPairing() {
    policy_.cancelPairing();
    clearPendingChallenge();
    offeredName_.reset();
}

void EnrolmentServer::resetPendingChallenge() {
    clearPendingChallenge();
    offeredName_.reset();
}

EnrolmentServer::Step EnrolmentServer::helloAck(bool accepted, const IdempotencyKey& answering) const {
    return Step::reply(HelloAck{accepted, displayBounds_, answering});
}

std::vector<EnrolmentServer::Step> EnrolmentServer::handle(const Payload& payload, int64_t at,
                                                           const NonceProvider& nonceProvider) {
    if (const auto* hello = std::get_if<Hello>(&payload)) return handleHello(*hello, nonceProvider);
    if (const auto* response = std::get_if<PairingResponse>(&payload)) return handleResponse(*response, at);
    return {Step::refuse(PairingRefusal::noPairingInProgress)};
}

std::vector<EnrolmentServer::Step> EnrolmentServer::handleHello(const Hello& hello,
                                                                const NonceProvider& nonceProvider) {
    offeredName_ = cleanedName(hello.deviceName);
    const auto challenge = [&](IdempotencyKey phone, PendingChallenge kind) {
        auto nonce = nonceProvider();
        challengedPeer_ = phone;
        challengeNonce_ = nonce;
        challengeKind_ = std::move(kind);
        return std::vector<Step>{Step::reply(PairingChallenge{std::move(nonce), hello.idempotencyKey})};
    };
    // A returning phone is challenged whether or not a window is open; one whose stored key is unusable is
    // treated as a phone that is not paired.
    auto known = store_->peer(hello.deviceID);
    if (known.isUnknown()) return {Step::undecided(known.problem().why)};
    if (known.isFound()) {
        if (known->hasUsableKey()) return challenge(known->deviceID, Identity{std::move(known).value()});
        kKeysLog(known->unusableKeyLine());
    }
    // Even a window past its lifetime or consumed: the response then meets the policy's refusal.
    if (policy_.isPairing()) return challenge(hello.deviceID, Enrolment{});
    return {helloAck(false, hello.idempotencyKey), Step::refuse(PairingRefusal::noPairingInProgress)};
}

std::vector<EnrolmentServer::Step> EnrolmentServer::handleResponse(const PairingResponse& response,
                                                                   int64_t at) {
    if (!challengedPeer_ || !challengeNonce_ || !challengeKind_)
        return {Step::refuse(PairingRefusal::noPairingInProgress)};
    const IdempotencyKey phone = *challengedPeer_;
    const std::vector<uint8_t> nonce = *challengeNonce_;
    const PendingChallenge kind = *challengeKind_;
    clearPendingChallenge();

    if (const auto* identity = std::get_if<Identity>(&kind)) {
        // The store again: the phone may have been forgotten, or paired anew, since it was challenged.
        const auto stored = store_->peer(phone);
        if (stored.isUnknown()) return {Step::undecided(stored.problem().why)};
        const bool paired = stored.isFound() && stored->hasUsableKey();
        const PairedPeer& checked = paired ? *stored : identity->peer;
        const auto expected = PairingKeys::sessionProof(checked.key(), nonce, macDeviceID_, phone);
        if (ConstantTime::equal(response.proof, expected)) {
            if (paired)
                return {helloAck(true, response.idempotencyKey), Step::admit(phone, stored->keyBytes)};
            // The key of a forgotten phone proves nothing, and costs an open window no attempt.
            return {helloAck(false, response.idempotencyKey), Step::refuse(PairingRefusal::incorrect)};
        }
        if (!policy_.isPairing())
            return {helloAck(false, response.idempotencyKey), Step::refuse(PairingRefusal::incorrect)};
        // A known phone that read the code pairs again: its proof may come from the pairing secret.
    }
    return enrol(response, phone, nonce, at);
}

std::vector<EnrolmentServer::Step> EnrolmentServer::enrol(const PairingResponse& response,
                                                          const IdempotencyKey& phone,
                                                          const std::vector<uint8_t>& nonce, int64_t at) {
    const auto outcome = policy_.offerProof(at, [&](const PairingSecret& secret) {
        return ConstantTime::equal(response.proof, PairingKeys::proof(secret, nonce, macDeviceID_, phone));
    });
    if (const auto refusal = outcome.refusal())
        return {helloAck(false, response.idempotencyKey), Step::refuse(*refusal)};

    const auto secret = policy_.activeSecret(at);
    if (!secret) return {Step::refuse(PairingRefusal::expired)};
    const auto key = PairingKeys::derivePSK(*secret, macDeviceID_, phone);
    std::string name = offeredName_ ? *offeredName_ : fmt::format("paired-{:x}", phone.low);
    return {Step::remember(PairedPeer{phone, std::move(name), key.secret()}),
            helloAck(true, response.idempotencyKey), Step::admit(phone, key.secret())};
}

} // namespace velto
