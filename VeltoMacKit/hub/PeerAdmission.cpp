#include "VeltoMacKit/hub/PeerAdmission.h"

#include "VeltoCore/base/DeviceIDText.h"
#include "VeltoCore/base/VeltoLog.h"
#include "VeltoCore/link/NegotiatedTransport.h"
#include "VeltoCore/link/Transport.h"
#include "VeltoCore/runtime/Quietly.h"
#include "VeltoCore/wire/ProtocolError.h"
#include "VeltoMacKit/actions/OffThreadWithin.h"
#include "VeltoMacKit/hub/PairedKeys.h"
#include "VeltoMacKit/hub/PairingWindow.h"
#include "net/SocketTransport.h"
#include "net/WithDeadline.h"
#include "security/PairingKeys.h"
#include "security/TrustStore.h"
#include "security/TrustStoreError.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace velto {

namespace {

// A failure for the log: a keychain's in its own words first.
std::string explained(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TrustStoreError& e) {
        return e.explained();
    } catch (...) {
    }
    return describeError(error);
}

bool isUnsupportedVersion(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProtocolError& e) {
        return e.kind() == ProtocolError::Kind::unsupportedVersion;
    } catch (...) {
    }
    return false;
}

} // namespace

struct PeerAdmission::Attempt {
    std::shared_ptr<Transport> incoming;
    // The incoming link, then its version-limited wrapper.
    std::shared_ptr<Transport> current;
    ListenerState stateAtArrival = ListenerState::stopped;
    bool ended = false;
    // Its phone paired in this admission, and the pairing was saved.
    bool enrolled = false;

    bool servingAtArrival() const { return stateAtArrival == ListenerState::serving; }
};

PeerAdmission::PeerAdmission(Context& context, HubTasks tasks, Ports ports)
    : context_(context)
    , tasks_(std::move(tasks))
    , ports_(std::move(ports)) {}

void PeerAdmission::dropLink() {
    auto link = std::move(link_);
    link_.reset();
    tasks_.abortLater(std::move(link));
}

bool PeerAdmission::keyStillPairs(const std::shared_ptr<Transport>& link) {
    const auto socket = underlyingSocket(link);
    const auto identity = socket ? socket->control()->pskIdentity() : std::nullopt;
    if (!identity) return true; // a link without a pre-shared key of its own (Bluetooth is sealed per phone)
    const auto& pending = context_.pairing().pendingSecret();
    if (pending && *identity == PairingKeys::linkKey(
                                    PairingKeys::derivePSK(*pending, ports_.deviceID, IdempotencyKey::zero()))
                                    .control.identity)
        return true;
    const auto peers = known()->allPeers();
    return std::any_of(peers.begin(), peers.end(), [&](const PairedPeer& peer) {
        return peer.hasUsableKey() && *identity == PairingKeys::linkKey(peer.key()).control.identity;
    });
}

asio::awaitable<void> PeerAdmission::admit(std::shared_ptr<Transport> link) {
    auto owner = context_.owner();
    auto& context = context_;
    Attempt attempt{link, link, context.state()};

    // The listener keeps a forgotten phone's key until its next restart: such a link neither reconnects nor
    // spends an attempt of an open pairing window.
    if (!keyStillPairs(link)) {
        context.log("refused a link under the key of a phone that is no longer paired");
        co_await link->abort();
        co_return;
    }
    if (!context.send(ListenerEvent::peerConnected, "a peer connected")) {
        context.log("refused another link: one peer is already proving itself");
        co_await link->abort();
        co_return;
    }
    context.pairing().enrolment().resetPendingChallenge();
    link_ = link;

    if (auto path = reportedPath(link)) {
        if (!attempt.servingAtArrival()) context.storeLinkPath(*path);
        context.log(fmt::format("link: this computer is on {}", path->summary()));
    }

    for (;;) {
        std::optional<Packet> packet;
        std::exception_ptr error;
        auto receive = [current = attempt.current] { return current->receivePacket(); };
        try {
            packet = co_await withDeadline(*ports_.sleepClock, handshakePacketLimit, receive);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            context.log(fmt::format("handshake ended: {}", describeError(error)));
            if (isUnsupportedVersion(error) && !attempt.servingAtArrival())
                context.setFailure(HubFailure::of(HubFailure::Doing::admittingAPeer, error));
            end(attempt, "the link died before it proved anything");
            co_return;
        }

        const MessageType type = packet->type();
        context.log(fmt::format("handshake: received {}", name(type)));

        if (attempt.current == attempt.incoming) {
            const auto* hello = std::get_if<Hello>(&packet->payload);
            if (!hello) {
                context.log("handshake ended: the first packet was not hello");
                co_await attempt.current->abort();
                end(attempt, "the peer spoke before hello");
                co_return;
            }
            if (hello->protocolVersion < oldestWireVersion) {
                auto tooOld =
                    std::make_exception_ptr(ProtocolError::unsupportedVersion(hello->protocolVersion));
                context.log(fmt::format("handshake ended: {}", describeError(tooOld)));
                if (!attempt.servingAtArrival())
                    context.setFailure(HubFailure::of(HubFailure::Doing::admittingAPeer, tooOld));
                co_await attempt.current->abort();
                end(attempt, "the peer's wire version is unsupported");
                co_return;
            }
            const uint8_t negotiated = std::min(hello->protocolVersion, newestWireVersion);
            auto reporter = [weak = weakPart(owner, this), main = tasks_.mainExecutor(),
                             negotiated](MessageType withheld) {
                asio::post(main, [weak, negotiated, withheld] {
                    if (auto self = weak.lock())
                        self->context_.log(
                            fmt::format("wire: suppressed {} for version {}", name(withheld), negotiated));
                });
            };
            auto wrapper = std::make_shared<NegotiatedTransport>(attempt.current, negotiated, reporter);
            // A hub that dropped this link meanwhile holds another admission's link, or none: leave it be.
            if (link_ == attempt.current) {
                link_ = wrapper;
            }
            attempt.current = wrapper;
            context.log(fmt::format("wire: negotiated version {}", negotiated));
        }

        auto steps = context.pairing().enrolment().handle(packet->payload, ports_.timestamps->nanoseconds(),
                                                          [] { return PairingKeys::generateNonce(32); });

        for (auto& step : steps) {
            if (auto* reply = std::get_if<EnrolmentServer::Step::Reply>(&step.value)) {
                context.log(fmt::format("handshake: replying {}", name(payloadType(reply->payload))));
                auto outgoing = ports_.outbound->packet(std::move(reply->payload), ports_.timestamps->now());
                // The admission goes on whatever becomes of the reply; the phone times out or tries again.
                co_await quietly(attempt.current->sendPacket(std::move(outgoing)));
                continue;
            }
            if (auto* refuse = std::get_if<EnrolmentServer::Step::Refuse>(&step.value)) {
                const auto text = fmt::format("refused: {}", toString(refuse->refusal));
                context.log(text);
                co_await attempt.current->close();
                end(attempt, text);
                co_return;
            }
            if (const auto* undecided = std::get_if<EnrolmentServer::Step::Undecided>(&step.value)) {
                // Neither admitted nor told it is unknown: it tries again once the phones can be read.
                context.log(fmt::format("handshake ended: cannot tell whether the phone is paired - {}",
                                        undecided->why));
                co_await attempt.current->abort();
                end(attempt, "the paired phones cannot be read");
                co_return;
            }
            if (auto* remember = std::get_if<EnrolmentServer::Step::Remember>(&step.value)) {
                std::exception_ptr saveError;
                // Saved only while the phone is still there to take its acceptance: one that gave up waiting
                // holds no key for the pairing, which would then stand for nobody. What became of it: kept,
                // or not, and what stayed in the keychain all the same when taking it back failed.
                struct Saved {
                    bool kept = false;
                    std::optional<std::string> why;
                    std::optional<PendingTakeBack> stayed;
                    // Not saved, and the write could not be seen undone: what to take back once it can be.
                    std::exception_ptr notSaved;
                    std::optional<PendingTakeBack> undoLater;
                    // Where it was kept, where the store has more than one place: "the Work keyring".
                    std::optional<std::string> where;
                };
                Saved saved;
                // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
                auto save = [store = ports_.store, peer = remember->peer,
                             socket = underlyingSocket(attempt.current)]() -> Saved {
                    const auto gone = [&] { return socket && socket->controlEnded(); };
                    if (gone()) return {};
                    // A store that cannot tell what the phone holds is not written over. One only a locked
                    // keyring may hold is: the write itself refuses a locked item, and says where.
                    const auto looked = store->peer(peer.deviceID);
                    if (looked.isUnknown() && !looked.problem().withheld)
                        throw TrustStoreError::unreadable(looked.problem().why);
                    // What taking the pairing back puts back is what the write itself went over, never the
                    // look above: the keyring may have been unlocked between the two.
                    Lookup<PairedPeer> earlier;
                    try {
                        earlier = store->remember(peer);
                    } catch (const TrustStoreError& e) {
                        if (!e.undoPending()) throw;
                        Saved notSaved{.notSaved = std::current_exception(),
                                       .undoLater = PendingTakeBack{peer, std::nullopt}};
                        if (e.earlier()) notSaved.undoLater->earlier = *e.earlier();
                        return notSaved;
                    }
                    if (!gone()) return {.kept = true, .where = store->newPhonesPlace()};
                    // Went over what it could not read (copies that disagreed): nothing of that can be put
                    // back, and the new key is taken out.
                    PendingTakeBack takeBack{peer, std::nullopt};
                    if (earlier.isFound()) takeBack.earlier = earlier.value();
                    try {
                        if (takeBack.earlier)
                            store->remember(*takeBack.earlier);
                        else
                            store->forget(peer.deviceID);
                    } catch (const TrustStoreError& e) {
                        return {.why = e.explained(), .stayed = std::move(takeBack)};
                    } catch (...) {
                        return {.why = describeError(std::current_exception()),
                                .stayed = std::move(takeBack)};
                    }
                    return {};
                };
                saving_ = remember->peer.displayName;
                try {
                    saved = co_await offThread(ports_.storeCalls, std::move(save));
                } catch (...) {
                    saveError = std::current_exception();
                }
                saving_.reset();
                if (saved.notSaved) saveError = saved.notSaved;
                if (saveError) {
                    // Cut short by a quit, which has said so already: nothing of the keyring's to tell.
                    if (!quitting_) {
                        context.log(fmt::format("PAIRING NOT SAVED: {}", explained(saveError)));
                        context.setFailure(HubFailure::of(HubFailure::Doing::savingAPairing, saveError));
                    }
                    context.pairing().notSaved();
                    // The new key may still stand where the phone's working one was: taken back once it can
                    // be.
                    if (saved.undoLater) context.undoLater(*saved.undoLater);
                    co_await attempt.current->close();
                    end(attempt, "the pairing could not be saved");
                    co_return;
                }
                if (!saved.kept) {
                    if (saved.stayed)
                        context.log(
                            fmt::format("pairing with {} did not complete - the phone left before it "
                                        "was saved, and its key could not be taken back: {}; it stays "
                                        "in {} until it can be",
                                        escapedPhoneText(remember->peer.displayName), saved.why.value_or(""),
                                        PairedKeys::holderOf(*ports_.store)));
                    else
                        context.log(fmt::format("pairing with {} did not complete - the phone left before it "
                                                "was saved, so nothing was kept",
                                                escapedPhoneText(remember->peer.displayName)));
                    co_await attempt.current->close();
                    end(attempt, "the phone left before its pairing was saved");
                    context.pairingDidNotComplete(remember->peer.displayName, saved.stayed);
                    co_return;
                }
                attempt.enrolled = true;
                context.noteSaved(remember->peer);
                context.pairing().markKeysStale();
                context.healthLines();
                context.log(
                    saved.where
                        ? fmt::format("paired with {} - kept in {}",
                                      escapedPhoneText(remember->peer.displayName), *saved.where)
                        : fmt::format("paired with {}", escapedPhoneText(remember->peer.displayName)));
                continue;
            }
            const auto& admitted = std::get<EnrolmentServer::Step::Admit>(step.value);
            // The store again: the phone may have been forgotten while its acceptance went out. A store that
            // cannot be read now, or not soon (a keyring that does not answer), says nothing of it: the phone
            // as the hub knows it stands. Every other link waits while this one proves itself, so the wait is
            // short.
            auto lookUp = [store = ports_.store, id = admitted.deviceID] { return store->peer(id); };
            auto read = co_await offThreadWithin(ports_.storeCalls, ports_.sleepClock, admissionReadLimit,
                                                 std::move(lookUp));
            Lookup<PairedPeer> known =
                read ? std::move(*read)
                     : Lookup<PairedPeer>::unknown("the paired phones did not answer in time");
            if (known.isUnknown() && ports_.known) {
                if (auto remembered = ports_.known->peer(admitted.deviceID); !remembered.isUnknown())
                    known = std::move(remembered);
            }
            // The hub may have dropped this link while the last reply was going out or the store was read (a
            // stop, a listener failure, a pairing window): then nothing here is its to change, and no session
            // may start on a link that is already gone.
            if (link_ != attempt.current) {
                end(attempt, "the link was dropped before it was admitted");
                co_return;
            }
            // A returning phone that left meanwhile is not admitted: nothing an admission does is done for
            // it. One that has just paired is, whether it stays or not: its pairing is complete, and the
            // window that showed its code closes.
            if (const auto socket = underlyingSocket(attempt.current);
                !attempt.enrolled && socket && socket->controlEnded()) {
                context.log("handshake ended: the phone left before it was admitted");
                co_await attempt.current->abort();
                end(attempt, "the phone left before it was admitted");
                co_return;
            }
            if (known.isUnknown()) {
                context.log(fmt::format("handshake ended: cannot tell whether the phone is still paired - {}",
                                        known.problem().why));
                co_await attempt.current->abort();
                end(attempt, "the paired phones cannot be read");
                co_return;
            }
            if (!known.isFound() || known->keyBytes != admitted.psk) {
                const std::string text = "refused: the phone is no longer paired";
                context.log(text);
                co_await attempt.current->close();
                end(attempt, text);
                co_return;
            }
            context.setFailure(std::nullopt);
            context.log(fmt::format("admitted {}", DeviceIDText::encode(admitted.deviceID).substr(0, 8)));
            link_.reset();
            context.pairing().takeCodeOff(known->displayName);
            context.setConnectedPeerName(known->displayName);
            if (!context.send(ListenerEvent::peerAdmitted, "a second link was admitted")) {
                co_await attempt.current->abort();
                end(attempt, "the link was dropped before it was admitted");
                co_return;
            }
            co_await context.runSession(attempt.current, admitted.deviceID);
            co_return;
        }
    }
}

void PeerAdmission::quit() {
    quitting_ = true;
    if (saving_)
        context_.log(
            fmt::format("pairing with {} did not complete - Velto is quitting while it is being saved",
                        escapedPhoneText(*saving_)));
}

void PeerAdmission::end(Attempt& attempt, std::string_view reason) {
    if (attempt.ended) return;
    attempt.ended = true;
    context_.log(fmt::format("admission ended: {}", reason));

    // Only the admission whose link the hub holds may end the hub's admitting state; a stale one (its link
    // dropped by the hub meanwhile) ends only itself, or it would take a newer admission's link down.
    const bool holdsItsLink = link_ && link_ == attempt.current;
    if (!holdsItsLink) {
        tasks_.abortLater(attempt.current);
        return;
    }
    if (context_.send(ListenerEvent::admissionEnded, reason)) return;
    auto taken = std::move(link_);
    link_.reset();
    tasks_.abortLater(std::move(taken));
}

} // namespace velto
