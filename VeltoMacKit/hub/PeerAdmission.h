#pragma once

// Admission: a link the listener (or the Bluetooth server) accepted proves itself here: the key it came in
// under still pairs, its hello picks the wire version, the enrolment answers, pairs or admits it, and an
// admitted link becomes the live session.

#include "VeltoCore/base/IdempotencyKey.h"
#include "VeltoCore/base/TimestampSource.h"
#include "VeltoCore/link/ListenerMachine.h"
#include "VeltoCore/link/OutboundSequencer.h"
#include "VeltoCore/runtime/SleepClock.h"
#include "VeltoMacKit/hub/HubPart.h"
#include "VeltoMacKit/hub/HubTasks.h"
#include "net/LinkPath.h"
#include "security/TrustStore.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

class PairingWindow;
class Transport;
struct PairedPeer;

class PeerAdmission {
public:
    static constexpr Duration handshakePacketLimit = std::chrono::seconds(8);
    // How long an admitted phone's second look-up in the store is waited for: every other link waits
    // meanwhile.
    static constexpr Duration admissionReadLimit = std::chrono::seconds(2);
    static constexpr uint8_t newestWireVersion = 10;
    static constexpr uint8_t oldestWireVersion = 8;

    struct Ports {
        // Where the paired phones are kept: a pairing is saved there, and an admitted phone looked up there
        // once more, away from the main executor.
        std::shared_ptr<TrustStore> store;
        std::shared_ptr<SleepClock> sleepClock;
        std::shared_ptr<TimestampSource> timestamps;
        // Numbers every packet the hub sends.
        std::shared_ptr<OutboundSequencer> outbound;
        IdempotencyKey deviceID;
        // Where the pairing's store calls run: a keyring may be slow, or ask the user to make it first, and
        // the main executor goes on serving meanwhile. None makes them where they are awaited.
        asio::any_io_executor storeCalls;
        // The phones as the hub last read them, looked up on the main executor without waiting on the
        // store, and what stands for an admitted phone while the store cannot be read; none uses `store`.
        std::shared_ptr<TrustStore> known;
    };

    // What admission needs of the hub.
    class Context : public HubPartContext {
    public:
        virtual ListenerState state() const = 0;
        virtual bool send(ListenerEvent event, std::string_view reason) = 0;
        virtual void setFailure(std::optional<HubFailure> failure) = 0;
        virtual PairingWindow& pairing() = 0;
        // A phone was paired: the paired devices follow the store.
        virtual void reloadPairedDevices() = 0;
        // This phone was paired and saved: it is known from now on.
        virtual void noteSaved(const PairedPeer& peer) {
            (void)peer;
            reloadPairedDevices();
        }
        // The phone left before its pairing was saved: the pairing did not complete. With `stayed`, its key
        // could not be taken back and is still stored, until it can be.
        virtual void pairingDidNotComplete(const std::string& phoneName,
                                           const std::optional<PendingTakeBack>& stayed) {
            (void)phoneName;
            (void)stayed;
        }
        // A pairing that was not saved may have left its key in the store all the same: taken back once the
        // store lets it.
        virtual void undoLater(const PendingTakeBack& undo) { (void)undo; }
        virtual void healthLines() = 0;
        virtual void storeLinkPath(const LinkPath& path) = 0;
        virtual void setConnectedPeerName(std::optional<std::string> name) = 0;
        // Runs the live session on the admitted link; returns once it has finished.
        virtual asio::awaitable<void> runSession(std::shared_ptr<Transport> link, IdempotencyKey peer) = 0;
    };

    PeerAdmission(Context& context, HubTasks tasks, Ports ports);

    asio::awaitable<void> admit(std::shared_ptr<Transport> link);
    // The link proving itself, none between admissions.
    const std::shared_ptr<Transport>& link() const { return link_; }
    // The hub drops the link proving itself; it is aborted after the work in hand.
    void dropLink();
    // Holds `link` as the one proving itself while its handshake runs elsewhere.
    void hold(std::shared_ptr<Transport> link) { link_ = std::move(link); }
    // Velto quits: a pairing being saved is cut short (its link goes with the listener), and that is said
    // now, as the save's own end may never be heard.
    void quit();

private:
    struct Attempt;
    // Whether the pre-shared key a network link came in under is still one of a paired phone or of the
    // pending pairing secret.
    bool keyStillPairs(const std::shared_ptr<Transport>& link);
    void end(Attempt& attempt, std::string_view reason);
    const std::shared_ptr<TrustStore>& known() const { return ports_.known ? ports_.known : ports_.store; }

    Context& context_;
    HubTasks tasks_;
    Ports ports_;
    std::shared_ptr<Transport> link_;
    // The name of the phone whose pairing is being saved, while it is.
    std::optional<std::string> saving_;
    // Set by quit(): a save cut short then is not the keyring's failure.
    bool quitting_ = false;
};

} // namespace velto
